// SPDX-License-Identifier: Apache-2.0
#include "command_result/command_result.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace dravelin {
namespace {

using Texts = std::vector<std::string>;

// A value type narrower than Texts.
struct TargetNames : Texts {
  using Texts::Texts;
};

TEST(CommandResultTest, WritesJsonAndTextForms) {
  struct Case {
    Texts texts;
    std::string json;
    std::string text;
  };
  // An empty list and a list of one empty text differ in JSON, [] against [""], but share the
  // plain text {result: []}, since toString adds no quotes. The last row avoids a raw literal,
  // which would keep \xC3 as four characters instead of one byte.
  const Case cases[] = {
      {{"a", "b"}, R"({"result":["a","b"]})", "{result: [a, b]}"},
      {{}, R"({"result":[]})", "{result: []}"},
      {{""}, R"({"result":[""]})", "{result: []}"},
      {{"sdk-5.0.1.20-aarch64"},
       R"({"result":["sdk-5.0.1.20-aarch64"]})",
       "{result: [sdk-5.0.1.20-aarch64]}"},
      {{"q\"b\\t\t"}, R"({"result":["q\"b\\t\t"]})", "{result: [q\"b\\t\t]}"},
      {{"\x01", "\x1f"}, R"({"result":["\u0001","\u001f"]})", "{result: [\x01, \x1f]}"},
      {{"\xC3\xA9/\x7f"}, "{\"result\":[\"\xC3\xA9/\x7f\"]}", "{result: [\xC3\xA9/\x7f]}"},
  };
  for (const Case& c : cases) {
    const CommandResult envelope(c.texts);
    EXPECT_EQ(envelope.toJsonString(), c.json);
    EXPECT_EQ(envelope.toString(), c.text);
  }
}

TEST(CommandResultTest, CarriesTheValueItselfNotACopy) {
  Texts names = {"a"};
  const CommandResult envelope(names);
  const auto map = envelope.toMap();
  // Must come after the envelope and the map are made: had either copied the list, the checks
  // below would miss "b" or find another address.
  names.push_back("b");

  EXPECT_EQ(&envelope.result(), &names);
  EXPECT_EQ(envelope.toJsonString(), R"({"result":["a","b"]})");
  EXPECT_EQ(envelope.toString(), "{result: [a, b]}");
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(&map.at("result").get(), &names);

  // A temporary would leave the envelope dangling, so it is refused.
  static_assert(std::is_constructible_v<CommandResult<Texts>, const Texts&>);
  // Both rvalue forms prefer the deleted const T&& constructor; without it they would bind to
  // const T& and be accepted.
  static_assert(!std::is_constructible_v<CommandResult<Texts>, Texts&&>);
  static_assert(!std::is_constructible_v<CommandResult<Texts>, const Texts&&>);
}

TEST(CommandResultTest, EqualOnlyWhenCarryingTheSameObject) {
  const Texts names = {"a", "b"};
  const Texts sameTexts = {"a", "b"};
  const CommandResult first(names);
  const CommandResult second(names);
  const CommandResult other(sameTexts);

  EXPECT_TRUE(first == second);
  EXPECT_FALSE(first != second);
  EXPECT_EQ(first.hashCode(), second.hashCode());
  EXPECT_EQ(std::hash<CommandResult<Texts>>{}(first), first.hashCode());
  EXPECT_FALSE(first == other);
  EXPECT_TRUE(first != other);

  // The first two envelopes hash and compare alike, so they share one entry; the third carries
  // another object, which leaves two entries from three.
  const std::unordered_set<CommandResult<Texts>> set = {first, second, other};
  EXPECT_EQ(set.size(), 2u);
}

TEST(CommandResultTest, NeverEqualToOtherKindsOfObject) {
  const Texts names = {"a"};
  const CommandResult envelope(names);
  const auto map = envelope.toMap();
  EXPECT_FALSE(envelope == map);
  // With the map on the left, C++20 tries the envelope's operator== with the operands swapped.
  EXPECT_FALSE(map == envelope);
  EXPECT_FALSE(envelope == names);
  EXPECT_TRUE(envelope != std::string("{result: [a]}"));

  // An envelope of another value type, even over the same bytes.
  const std::string text = "a";
  EXPECT_FALSE(envelope == CommandResult(text));
}

TEST(CommandResultTest, EqualToAnEnvelopeOfANarrowerTypeOverTheSameObject) {
  const TargetNames names = {"a"};
  const TargetNames otherNames = {"a"};
  // The type is spelled out because deduction would give CommandResult<TargetNames>; the envelope
  // then points at the Texts base inside names, with no copy made.
  const CommandResult<Texts> wide(names);
  const CommandResult<TargetNames> narrow(names);

  // The left side decides: const TargetNames* converts to const Texts*, so the addresses are
  // compared. Swapped, there is no such conversion and the result is false whatever the addresses.
  EXPECT_TRUE(wide == narrow);
  EXPECT_EQ(wide.hashCode(), narrow.hashCode());
  EXPECT_FALSE(wide == CommandResult<TargetNames>(otherNames));
  // The narrower envelope does not take the wider type.
  EXPECT_FALSE(narrow == wide);
  EXPECT_EQ(narrow.toJsonString(), R"({"result":["a"]})");
}

}  // namespace
}  // namespace dravelin
