// SPDX-License-Identifier: Apache-2.0
#include "lib/messages.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "lib/failures.h"

namespace dravelin {
namespace {

using Kind = MessageForm::Kind;

// The runs of ASCII letters in `text`.
std::set<std::string> wordsOf(std::string_view text) {
  std::set<std::string> words;
  std::string word;
  for (const char c : std::string(text) + " ") {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      word += c;
    } else if (!word.empty()) {
      words.insert(std::exchange(word, {}));
    }
  }
  return words;
}

// What the failure kind prints around a message, as lib/failures.cc and
// the report of a failure word it: every variant of its text form.
std::string kindText(Kind kind) {
  const OsError osError{"", 1};
  switch (kind) {
    case Kind::Plain:
      return PlainFailure("").textForm();
    case Kind::Format:
      return FormatFailure("0", FormatFailure::Source::Bytes, "", 0).textForm() +
             FormatFailure("0", FormatFailure::Source::Text, "1\n2", 2).textForm() +
             FormatFailure("0", FormatFailure::Source::Text, "12", 1).textForm();
    case Kind::File:
      return FileFailure("", "", osError).textForm();
    case Kind::ProcessStart:
      return ProcessStartFailure("", {}, "").textForm();
    case Kind::Argument:
      return ArgumentError("").textForm();
    case Kind::Line:
      // A line names an operating-system error in its text form.
      return osError.textForm();
  }
  return "";
}

// Without the line breaks at its end.
std::string_view withoutLineEnd(std::string_view text) {
  while (text.ends_with('\n')) text.remove_suffix(1);
  return text;
}

const std::regex kPlaceholder("<[a-z0-9]+(-[a-z0-9]+)*>");

TEST(MessageTableTest, IdsAreStableWordsAndUnique) {
  const std::regex idForm("[a-z0-9]+(-[a-z0-9]+)*");
  std::set<std::string_view> ids;
  for (const MessageForm& entry : messageForms()) {
    EXPECT_TRUE(std::regex_match(std::string(entry.id), idForm)) << entry.id;
    EXPECT_TRUE(ids.insert(entry.id).second) << "two forms are called " << entry.id;
  }
  EXPECT_FALSE(ids.empty());
}

// The manual page shows each form once, without spaces at its lines' ends.
TEST(MessageTableTest, FormsDifferAlsoWithoutTrailingSpaces) {
  std::set<std::string> forms;
  for (const MessageForm& entry : messageForms()) {
    std::string form(entry.form);
    while (form.ends_with(' ')) form.pop_back();
    EXPECT_TRUE(forms.insert(form).second) << entry.id << " has the form of another: " << form;
  }
}

// Angle brackets in a form only ever enclose a placeholder: a word of lower
// case letters, digits and dashes.
TEST(MessageTableTest, AngleBracketsEnclosePlaceholders) {
  for (const MessageForm& entry : messageForms()) {
    const std::string rest = std::regex_replace(std::string(entry.form), kPlaceholder, "");
    EXPECT_EQ(rest.find_first_of("<>"), std::string::npos) << entry.id << ": " << entry.form;
  }
}

// Each form is what the code words from its constants: every constant is
// in it whole, and every word of it comes from a constant, from the text
// form of its failure kind, or is a placeholder's. A constant that the code
// changed, or a form edited apart from the code, shows here.
TEST(MessageTableTest, FormsAreWordedFromTheirConstants) {
  for (const MessageForm& entry : messageForms()) {
    SCOPED_TRACE(entry.id);
    EXPECT_FALSE(entry.words.empty());
    std::set<std::string> known = wordsOf(kindText(entry.kind));
    for (const std::string_view constant : entry.words) {
      EXPECT_NE(entry.form.find(withoutLineEnd(constant)), std::string_view::npos)
          << "\"" << constant << "\" is not in the form " << entry.form;
      known.merge(wordsOf(constant));
    }
    const std::string fixed = std::regex_replace(std::string(entry.form), kPlaceholder, " ");
    for (const std::string& word : wordsOf(fixed)) {
      EXPECT_TRUE(known.contains(word))
          << "no constant of the form words \"" << word << "\": " << entry.form;
    }
  }
}

// A constant that a placeholder stands for fills a form that has one.
TEST(MessageTableTest, FillsBelongToFormsWithPlaceholders) {
  for (const MessageForm& entry : messageForms()) {
    if (entry.fills.empty()) continue;
    EXPECT_TRUE(std::regex_search(std::string(entry.form), kPlaceholder)) << entry.id;
  }
}

}  // namespace
}  // namespace dravelin
