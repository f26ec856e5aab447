// SPDX-License-Identifier: Apache-2.0
#include "lib/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace dravelin {
namespace {

// The test vectors of FIPS 180-2, and one that spans many blocks.
TEST(Sha256Test, KnownDigests) {
  struct Case {
    std::string bytes;
    std::string digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    Sha256 hash;
    hash.update(c.bytes);
    EXPECT_EQ(hash.finish(), c.digest) << c.bytes.size() << " bytes";
  }
}

// A stream fed in pieces of any size gives the digest of the whole;
// finish() starts the next stream afresh.
TEST(Sha256Test, PiecesGiveTheDigestOfTheWhole) {
  std::string whole = "head";
  whole += std::string(200000, '\0');
  whole += "tail";
  Sha256 once;
  once.update(whole);
  const std::string expected = once.finish();

  Sha256 pieces;
  pieces.update("he");
  pieces.update("ad");
  pieces.update(std::string(65535, '\0'));
  pieces.update("");
  pieces.update(std::string(200000 - 65535, '\0'));
  pieces.update("tail");
  EXPECT_EQ(pieces.finish(), expected);

  pieces.update("abc");
  EXPECT_EQ(pieces.finish(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace dravelin
