// SPDX-License-Identifier: Apache-2.0
// End-to-end: signing through Debian's rpmsign and gpg, behind an entry
// program of the test's own that answers the tool's two calls as the SDK's
// signer does. rpmsign's delete run writes a new file and renames it over
// the package, replacing a symbolic link that named it, and its sign run
// writes the signature into that file: the tool has to put back, or keep,
// what the user pointed at, not what rpmsign left at the path.

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/process_runner.h"
#include "tests/e2e_support.h"
#include "tests/file_test_support.h"
#include "tests/test_support.h"

namespace dravelin {
namespace {

// The programs the signing needs, in the order they are looked for.
constexpr const char* kSigningPrograms[] = {"rpmbuild", "rpmsign", "rpmkeys", "gpg", "gpgconf"};

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  const std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const std::string folder = end > start ? folders.substr(start, end - start) : ".";
    if (access((folder + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// What every test of a process shares, made once as it is slow to make
// (tests/programs/signing_material.sh): a gpg key without passphrase
// (key.asc, the key file the tool is given) and its public half (cert.asc,
// the certificate), an unsigned RPM package built with rpmbuild, and an rpm
// database that trusts the key.
class SigningMaterial {
 public:
  // Empty when the programs are there; else which one is missing.
  static const std::string& missing() { return instance().absent; }
  // Empty when the key and the package were made; else why they were not.
  static const std::string& failure() { return instance().error; }
  static fs::path key() { return instance().folder.path() / "key.asc"; }
  static fs::path cert() { return instance().folder.path() / "cert.asc"; }
  static fs::path package() { return instance().folder.path() / "package.rpm"; }
  static fs::path database() { return instance().folder.path() / "database"; }

 private:
  SigningMaterial() {
    for (const char* program : kSigningPrograms) {
      if (!onPath(program)) {
        absent = std::string(program) + " is missing (Debian's rpm and gnupg packages)";
        return;
      }
    }
    const RunResult made = ProcessRunner().runCommand(
        "/bin/bash",
        {std::string(DRAVELIN_TEST_PROGRAMS) + "/signing_material.sh", folder.path().string()});
    if (made.exitCode != 0) {
      error = "could not make a key and a package: " + std::string(made.standardError);
    }
  }
  static const SigningMaterial& instance() {
    static const SigningMaterial material;
    return material;
  }

  const TemporaryFolder folder;
  std::string absent;
  std::string error;
};

// The package is pkgs/a.rpm; links/link.rpm names it through a symbolic
// link from another folder. The entry program "fake"
// (tests/programs/sdk/rpmsign_chroot.sh) signs it with rpmsign, then runs
// the shell code in FAKE_AFTER_SIGN.
class RealSignerTest : public EndToEndTest {
 protected:
  void SetUp() override {
    if (!SigningMaterial::missing().empty()) GTEST_SKIP() << SigningMaterial::missing();
    ASSERT_EQ(SigningMaterial::failure(), "");
    fs::create_directories("fake");
    installProgram("rpmsign_chroot.sh", "fake/sdk-chroot");
    fs::create_directories("pkgs");
    fs::create_directories("links");
    fs::copy_file(SigningMaterial::package(), "pkgs/a.rpm");
    fs::permissions("pkgs/a.rpm", fs::perms(0644));
    fs::create_symlink(linkText, "links/link.rpm");
    original = read("pkgs/a.rpm");
    ASSERT_FALSE(original.empty());
    ASSERT_FALSE(verifies("pkgs/a.rpm")) << "the package is signed before the test signs it";
  }

  std::vector<std::string> signWords(const std::string& package) const {
    return {"sign",
            "--psdkPath",
            "fake",
            "--rpmPath",
            package,
            "--keyPath",
            SigningMaterial::key().string(),
            "--certPath",
            SigningMaterial::cert().string()};
  }
  std::map<std::string, std::string> environment(const std::string& afterSign) const {
    return {{"FAKE_AFTER_SIGN", afterSign}, {"FAKE_SIGNER_LOG", (folder / "signer.log").string()}};
  }

  // Whether rpm finds a signature by the test's key on the package.
  static bool verifies(const std::string& package) {
    const RunResult result = ProcessRunner().runCommand(
        "/usr/bin/env",
        {"rpmkeys", "--dbpath", SigningMaterial::database().string(), "--checksig", package});
    // An unsigned package passes with "digests OK" alone.
    return result.exitCode == 0 && result.standardOutput == package + ": digests signatures OK\n";
  }

  const std::string linkText = "../pkgs/a.rpm";
  std::string original;
};

enum class Named { Directly, ThroughALink };
enum class Outcome { Succeeds, FailsAfterSigning, CancelledAfterSigning };

struct Case {
  const char* label;
  Named named;
  Outcome outcome;
};

// How the row shows in gtest's messages.
void PrintTo(const Case& row, std::ostream* out) { *out << row.label; }

class RealSignerOutcomeTest : public RealSignerTest, public testing::WithParamInterface<Case> {
 protected:
  // What the entry program does once rpmsign has signed.
  static std::string afterSigning(Outcome outcome) {
    switch (outcome) {
      case Outcome::Succeeds:
        return "";
      case Outcome::FailsAfterSigning:
        return "echo 'signed, then failed' >&2; exit 1";
      case Outcome::CancelledAfterSigning:
        return waitForGo();
    }
    return "";
  }
};

// A success leaves the package that the path names signed; a failure or a
// cancel after rpmsign signed leaves it as it was. A link stays the link it
// was, naming the same file.
TEST_P(RealSignerOutcomeTest, ThePackageTheUserNamedIsSignedOrAsItWas) {
  const Case& row = GetParam();
  const std::string path = row.named == Named::Directly ? "pkgs/a.rpm" : "links/link.rpm";
  struct stat before {};
  ASSERT_EQ(stat("pkgs/a.rpm", &before), 0);

  // Its exit code (not used for the cancel) and what it printed.
  RunResult ended{-1, "", ""};
  if (row.outcome == Outcome::CancelledAfterSigning) {
    StartedTool tool(signWords(path), environment(afterSigning(row.outcome)));
    ASSERT_GT(waiting(std::chrono::seconds(60)), 0)
        << "the signer did not come to wait: " << read("signer.log");
    ASSERT_EQ(kill(tool.pid(), SIGTERM), 0);
    const std::optional<int> status = tool.end(std::chrono::seconds(60));
    ASSERT_TRUE(status) << "the tool did not end";
    // Ended by SIGTERM itself, once the package was back.
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
    ended.standardOutput = read("out");
    ended.standardError = read("err");
  } else {
    ended = run(signWords(path), environment(afterSigning(row.outcome)));
  }
  const std::string log = "rpmsign and gpg said: " + read("signer.log");
  switch (row.outcome) {
    case Outcome::Succeeds:
      EXPECT_EQ(ended.exitCode, 0);
      EXPECT_EQ(ended.standardOutput, "RPM signed successfully: " + path + "\n");
      EXPECT_EQ(ended.standardError, "") << log;
      break;
    case Outcome::FailsAfterSigning:
      EXPECT_EQ(ended.exitCode, 1);
      EXPECT_EQ(ended.standardOutput, "");
      EXPECT_EQ(ended.standardError, "Error: Exception: signed, then failed\n\n") << log;
      break;
    case Outcome::CancelledAfterSigning:
      EXPECT_EQ(ended.standardOutput, "");
      EXPECT_EQ(ended.standardError, "") << log;
      break;
  }

  // rpmsign did sign, whatever came after.
  EXPECT_TRUE(verifies("signed-by-rpmsign.rpm")) << log;

  struct stat after {};
  ASSERT_EQ(lstat("pkgs/a.rpm", &after), 0);
  EXPECT_TRUE(S_ISREG(after.st_mode)) << "the file the user named is no regular file now";
  EXPECT_EQ(after.st_mode, before.st_mode);
  if (row.outcome == Outcome::Succeeds) {
    EXPECT_TRUE(verifies("pkgs/a.rpm")) << "the file the user named is not signed";
    EXPECT_TRUE(read("pkgs/a.rpm") == read("signed-by-rpmsign.rpm"))
        << "the file the user named does not hold what rpmsign wrote";
  } else {
    EXPECT_TRUE(read("pkgs/a.rpm") == original) << "the package's bytes are not put back";
  }
  std::error_code error;
  EXPECT_TRUE(fs::is_symlink("links/link.rpm")) << "the link is gone";
  EXPECT_EQ(fs::read_symlink("links/link.rpm", error), linkText) << error.message();

  // Nothing left beside the package or the link.
  EXPECT_EQ(namesIn("pkgs"), std::set<std::string>{"a.rpm"});
  EXPECT_EQ(namesIn("links"), std::set<std::string>{"link.rpm"});
}

const Case kCases[] = {
    {"SucceedsNamedDirectly", Named::Directly, Outcome::Succeeds},
    {"FailsAfterSigningNamedDirectly", Named::Directly, Outcome::FailsAfterSigning},
    {"CancelledAfterSigningNamedDirectly", Named::Directly, Outcome::CancelledAfterSigning},
    {"SucceedsThroughALink", Named::ThroughALink, Outcome::Succeeds},
    {"FailsAfterSigningThroughALink", Named::ThroughALink, Outcome::FailsAfterSigning},
    {"CancelledAfterSigningThroughALink", Named::ThroughALink, Outcome::CancelledAfterSigning},
};
INSTANTIATE_TEST_SUITE_P(Rows, RealSignerOutcomeTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.label; });

std::string nameOf(Named named) {
  return named == Named::Directly ? "NamedDirectly" : "ThroughALink";
}
void PrintTo(Named named, std::ostream* out) { *out << nameOf(named); }

class RealSignerCopyTest : public RealSignerTest, public testing::WithParamInterface<Named> {};

// While rpmsign works, the package's original bytes are kept beside the file
// the path names (for a link, the file it names), with a record of their
// size and checksum, private to the account that signs.
TEST_P(RealSignerCopyTest, TheCopyKeptWhileTheSignerRunsIsWholeAndPrivate) {
  const std::string path = GetParam() == Named::Directly ? "pkgs/a.rpm" : "links/link.rpm";
  const std::string copy = "pkgs/.a.rpm.dravelin-backup";
  const RunResult checksum = ProcessRunner().runCommand("/usr/bin/sha256sum", {"pkgs/a.rpm"});
  ASSERT_EQ(checksum.exitCode, 0);
  struct stat package {};
  ASSERT_EQ(stat("pkgs/a.rpm", &package), 0);
  const std::string record = "1 " + std::to_string(original.size()) + " " +
                             std::string(checksum.standardOutput.substr(0, 64)) + " " +
                             std::to_string(package.st_ino) + " " + octal(package.st_mode) +
                             " kept a.rpm";

  StartedTool tool(signWords(path), environment(waitForGo()));
  ASSERT_GT(waiting(std::chrono::seconds(60)), 0)
      << "the signer did not come to wait: " << read("signer.log");
  struct stat status {};
  if (lstat(copy.c_str(), &status) == 0) {
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_uid, geteuid());
    EXPECT_EQ(status.st_nlink, 1u);
    EXPECT_TRUE(read(copy) == original) << "the copy does not hold the original bytes";
    std::string value(400, '\0');
    const ssize_t length =
        getxattr(copy.c_str(), "user.dravelin.backup", value.data(), value.size());
    EXPECT_GE(length, 0) << "the copy has no record: " << std::strerror(errno);
    value.resize(length > 0 ? static_cast<size_t>(length) : 0);
    EXPECT_EQ(value, record);
  } else {
    ADD_FAILURE() << "no copy at " << copy << ": " << std::strerror(errno);
  }

  // Let the signer end either way, rather than leave it waiting.
  letGo();
  const std::optional<int> ended = tool.end(std::chrono::seconds(60));
  ASSERT_TRUE(ended) << "the tool did not end";
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << *ended << " " << read("err");
  EXPECT_TRUE(verifies("pkgs/a.rpm"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(copy)));
}

INSTANTIATE_TEST_SUITE_P(Rows, RealSignerCopyTest,
                         testing::Values(Named::Directly, Named::ThroughALink),
                         [](const testing::TestParamInfo<Named>& info) {
                           return nameOf(info.param);
                         });

}  // namespace
}  // namespace dravelin
