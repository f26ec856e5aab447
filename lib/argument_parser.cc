// SPDX-License-Identifier: Apache-2.0
#include "lib/argument_parser.h"

#include <algorithm>
#include <array>
#include <deque>

#include "lib/failures.h"
#include "lib/messages.h"
#include "lib/utf8.h"
#include "lib/utils.h"

namespace dravelin {

namespace {

// Compares against fixed ASCII ranges, so the result does not depend on the locale and no byte of
// a multi-byte UTF-8 character passes.
bool isAsciiLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isNameCharacter(char c) { return isAsciiLetterOrDigit(c) || c == '-' || c == '_'; }

bool holdsLineBreak(std::string_view text) { return text.find_first_of("\n\r") != text.npos; }

// Being noreturn lets callers write a null check followed by fail() and then use the pointer
// without an else branch.
[[noreturn]] void fail(std::string message) { throw FormatFailure(std::move(message)); }

std::string quoted(std::string_view text) { return concat({"\"", text, "\""}); }

// An option with the letter v gives "-v, ", four characters that already include the gap before
// the next column. Without a letter the text is empty.
std::string abbreviationText(const Option& option) {
  return option.abbreviation ? std::string{'-', *option.abbreviation, ',', ' '} : "";
}

std::string longNameText(const Option& option) {
  std::string text = option.negatable == Negatable::Yes ? "--[no-]" : "--";
  text += option.name;
  if (option.mandatory == Mandatory::Yes) text += " (mandatory)";
  return text;
}

// What the third column shows after the help text: the allowed values, or
// the default when it is worth telling.
std::optional<std::string> valuesText(const Option& option) {
  if (option.allowed) {
    std::string text = "[";
    for (size_t i = 0; i < option.allowed->size(); ++i) {
      const std::string& value = (*option.allowed)[i];
      if (i > 0) text += ", ";
      text += value;
      // A missing default equals no value, so then no entry is marked.
      if (value == option.defaultValue) text += " (default)";
    }
    return text + "]";
  }
  if (option.isFlag()) {
    // A flag that starts off shows nothing here; only the less expected "on" is told.
    if (option.flagDefault) return "(defaults to on)";
    return std::nullopt;
  }
  if (option.defaultValue) return "(defaults to \"" + *option.defaultValue + "\")";
  return std::nullopt;
}

// Lays out texts in three columns: abbreviation, long name and help. A line
// break is held back until the next text, so the listing ends right after
// its last entry.
class ListingWriter {
 public:
  explicit ListingWriter(std::array<size_t, 2> widths) : widths(widths) {}

  // Drops blank lines at both ends of the text and keeps those inside. A text with no visible line
  // writes nothing and leaves the column where it was; the next writeLine() call then pads the
  // skipped column.
  void write(size_t column, std::string_view text) {
    std::vector<std::string> lines = wrapTextAsLines(text);
    auto blank = [](const std::string& line) { return trimWhiteSpace(line).empty(); };
    size_t first = 0;
    size_t last = lines.size();
    while (first < last && blank(lines[first])) ++first;
    while (last > first && blank(lines[last - 1])) --last;
    for (size_t i = first; i < last; ++i) writeLine(column, lines[i]);
  }

  std::string take() { return std::move(listing); }

 private:
  static constexpr size_t kColumns = 3;

  // Moves forward to the wanted column, then writes. With widths 4 and 18, a second help line
  // finds currentColumn at 0 and one break pending: it emits the break, then 4 and 18 spaces, and
  // lands under the first help line.
  void writeLine(size_t column, std::string_view line) {
    listing.append(pendingLineBreaks, '\n');
    pendingLineBreaks = 0;
    while (currentColumn != column) {
      if (currentColumn < kColumns - 1) {
        listing.append(widths[currentColumn], ' ');
      } else {
        // Reached when an entry had no help text: its line is still open at the last column, so it
        // is ended here before the next entry starts at column 0.
        listing += '\n';
      }
      currentColumn = (currentColumn + 1) % kColumns;
    }
    // The last column is left unpadded, so help lines get no trailing spaces.
    listing += column < kColumns - 1 ? padRight(line, widths[column]) : std::string(line);
    currentColumn = (currentColumn + 1) % kColumns;
    if (column == kColumns - 1) ++pendingLineBreaks;
  }

  std::array<size_t, 2> widths;
  std::string listing;
  // The column that comes next, not the one last written; it wraps from 2 to 0.
  size_t currentColumn = 0;
  size_t pendingLineBreaks = 0;
};

}  // namespace

// Parses the words of one level, sharing the queue of words with the levels
// around it; an option unknown here is looked up in the enclosing levels.
class LevelParser {
 public:
  // The parent pointer refers to a LevelParser in a parse() call that is still running, so it
  // stays valid for the whole life of the nested level.
  LevelParser(const ArgumentParser& parser, std::deque<std::string>& words, LevelParser* parent)
      : parser(parser), words(words), parent(parent), results(parser) {}

  ArgumentResults parse() {
    while (!words.empty()) {
      // This refers to the front of the queue and dangles once that word is popped. The handlers
      // below therefore get copies of whatever they need.
      const std::string& word = words.front();
      if (word == "--") {
        words.pop_front();
        break;
      }
      // Commands are tried before options and plain words, at each position of the level. An
      // option's value is taken from the queue together with its option, so a value that equals a
      // command name does not start a command.
      if (const ArgumentParser* command = parser.findCommand(word)) {
        if (!results.restWords.empty()) fail(messages::kArgumentsBeforeCommand);
        std::string name = std::move(words.front());
        words.pop_front();
        // The nested level takes all remaining words, so the loop after this one then finds
        // nothing. While it runs it may still write into this level's results, for options that
        // only this level defines, which is why results are handed out only at the end.
        LevelParser commandLevel(*command, words, this);
        results.chosen = std::make_shared<ArgumentResults>(commandLevel.parse());
        results.chosenName = std::move(name);
        results.restWords.clear();
        break;
      }
      // Each of these returns false without touching the queue when the word does not have its
      // shape. A word that none accepts, such as "-" or an empty one, is kept as a plain argument.
      if (parseSingleAbbreviation() || parseAbbreviationGroup() || parseLongOption()) continue;
      results.restWords.push_back(std::move(words.front()));
      words.pop_front();
    }
    while (!words.empty()) {
      results.restWords.push_back(std::move(words.front()));
      words.pop_front();
    }
    return std::move(results);
  }

 private:
  // "-x"
  bool parseSingleAbbreviation() {
    const std::string& word = words.front();
    if (word.size() != 2 || word[0] != '-' || !isAsciiLetterOrDigit(word[1])) return false;
    handleSingleAbbreviation(word[1]);
    return true;
  }

  // Searches from this level outwards. The level that defines the option takes the word and stores
  // the outcome in its own results; only the outermost level can report the letter as unknown.
  void handleSingleAbbreviation(char letter) {
    const Option* option = parser.findByAbbreviation(letter);
    if (option == nullptr) {
      if (parent == nullptr)
        fail(concat({messages::kNoOptionOrFlag, std::string(1, letter), "\"."}));
      parent->handleSingleAbbreviation(letter);
      return;
    }
    words.pop_front();
    if (option->isFlag()) {
      results.flags[option->name] = true;
    } else {
      readNextWordAsValue(*option, std::string{'-', letter});
    }
  }

  // "-abc", "-ovalue", "-o=value"
  bool parseAbbreviationGroup() {
    const std::string& word = words.front();
    if (word.size() < 2 || word[0] != '-' || !isAsciiLetterOrDigit(word[1])) return false;
    size_t end = 1;
    while (end < word.size() && isAsciiLetterOrDigit(word[end])) ++end;
    const std::string letters = word.substr(1, end - 1);
    const std::string remainder = word.substr(end);
    // A line break after the letters makes the word a plain argument instead of an error.
    if (holdsLineBreak(remainder)) return false;
    handleAbbreviationGroup(letters, remainder, *this);
    words.pop_front();
    return true;
  }

  // The level that defines the first letter decides how the whole word is read. If that letter is
  // an option taking a value, the rest is the value: "-j8" stores "8", and "-o=value" stores
  // "=value", equals sign included.
  void handleAbbreviationGroup(const std::string& letters, const std::string& remainder,
                               LevelParser& innermost) {
    const char first = letters[0];
    const Option* option = parser.findByAbbreviation(first);
    if (option == nullptr) {
      if (parent == nullptr) {
        fail(concat({messages::kNoShortName, std::string(1, first), "\"."}));
      }
      parent->handleAbbreviationGroup(letters, remainder, innermost);
      return;
    }
    if (!option->isFlag()) {
      setOption(*option, letters.substr(1) + remainder, std::string{'-', first});
      return;
    }
    if (!remainder.empty()) {
      fail(concat({messages::kOptionLead, std::string(1, first), messages::kFlagWithValue,
                   letters.substr(1), remainder, "\"."}));
    }
    // Starts again at the innermost level for each letter, the first included, so one group can
    // mix flags of several levels.
    for (const char letter : letters) innermost.setGroupedFlag(letter);
  }

  void setGroupedFlag(char letter) {
    const Option* option = parser.findByAbbreviation(letter);
    if (option == nullptr) {
      if (parent == nullptr) {
        fail(concat({messages::kNoShortName, std::string(1, letter), "\"."}));
      }
      parent->setGroupedFlag(letter);
      return;
    }
    if (!option->isFlag()) {
      fail(concat({messages::kOptionLead, std::string(1, letter), messages::kNotInCollapsed}));
    }
    results.flags[option->name] = true;
  }

  // "--name", "--name=value", "--no-name"
  bool parseLongOption() {
    const std::string& word = words.front();
    if (word.compare(0, 2, "--") != 0) return false;
    const size_t equals = word.find('=');
    // For "--name=value" the equals sign is at 6, so 4 characters are taken from position 2. Only
    // the first equals sign splits: "--set=a=b" has the value "a=b".
    const std::string name = word.substr(2, equals == word.npos ? word.npos : equals - 2);
    for (const char c : name) {
      if (!isNameCharacter(c)) return false;
    }
    // "--name=" gives a present but empty value, while "--name" gives none and makes an option
    // read the next word.
    std::optional<std::string> value;
    if (equals != word.npos) {
      value = word.substr(equals + 1);
      if (holdsLineBreak(*value)) return false;
    }
    handleLongOption(name, value);
    return true;
  }

  void handleLongOption(const std::string& name, const std::optional<std::string>& value) {
    // An exact name is tried before the negated form, so an option whose own name starts with the
    // negation prefix is found as itself. Both are tried at this level before the enclosing one is
    // asked.
    if (const Option* option = parser.findByName(name)) {
      words.pop_front();
      if (option->isFlag()) {
        if (value) fail(concat({messages::kFlagOption, name, messages::kFlagGivenValue}));
        results.flags[option->name] = true;
      } else if (value) {
        setOption(*option, *value, "--" + name);
      } else {
        readNextWordAsValue(*option, "--" + name);
      }
      return;
    }
    constexpr std::string_view kNo = messages::kNegationPrefix;
    if (name.starts_with(kNo)) {
      if (const Option* option = parser.findByName(std::string_view(name).substr(kNo.size()))) {
        words.pop_front();
        if (!option->isFlag()) fail(concat({messages::kCannotNegateNonFlag, name, "\"."}));
        if (option->negatable == Negatable::No) {
          fail(concat({messages::kCannotNegate, name, "\"."}));
        }
        results.flags[option->name] = false;
        return;
      }
    }
    if (parent == nullptr) fail(concat({messages::kNoOptionNamed, name, "\"."}));
    parent->handleLongOption(name, value);
  }

  // The option's word has been taken; its value is the next word, whatever
  // it looks like.
  void readNextWordAsValue(const Option& option, const std::string& typed) {
    if (words.empty()) fail(concat({messages::kMissingArgument, quoted(typed), "."}));
    // Moved out before the pop, which destroys the front word.
    std::string value = std::move(words.front());
    words.pop_front();
    setOption(option, std::move(value), typed);
  }

  // The typed form serves only the error message. A repeated option overwrites the earlier value,
  // so the last one wins.
  void setOption(const Option& option, std::string value, const std::string& typed) {
    if (option.allowed) {
      bool allowed = false;
      for (const std::string& candidate : *option.allowed) allowed = allowed || candidate == value;
      if (!allowed) {
        fail(concat({quoted(value), messages::kNotAllowedValue, quoted(typed), "."}));
      }
    }
    results.values[option.name] = std::move(value);
  }

  const ArgumentParser& parser;
  std::deque<std::string>& words;
  LevelParser* parent;
  ArgumentResults results;
};

void ArgumentParser::addFlag(std::string name, std::optional<std::string> help,
                             std::optional<char> abbreviation, Negatable negatable,
                             bool defaultsTo) {
  Option option;
  option.name = std::move(name);
  option.kind = Option::Kind::Flag;
  option.abbreviation = abbreviation;
  option.help = std::move(help);
  option.flagDefault = defaultsTo;
  option.negatable = negatable;
  definitions.push_back(std::move(option));
}

void ArgumentParser::addOption(std::string name, std::optional<std::string> help,
                               std::optional<std::vector<std::string>> allowed, Mandatory mandatory,
                               std::optional<std::string> defaultsTo,
                               std::optional<char> abbreviation) {
  Option option;
  option.name = std::move(name);
  option.kind = Option::Kind::Single;
  option.abbreviation = abbreviation;
  option.help = std::move(help);
  option.allowed = std::move(allowed);
  option.defaultValue = std::move(defaultsTo);
  option.mandatory = mandatory;
  definitions.push_back(std::move(option));
}

// Keeps the address of the given parser, which must outlive this one. A name already present keeps
// its first parser and the call throws.
void ArgumentParser::addCommand(const std::string& name, const ArgumentParser& parser) {
  if (!commands.emplace(name, &parser).second) {
    throw ArgumentError(concat({messages::kDuplicateCommand, name, "\"."}));
  }
}

// Needs two passes, since the column widths must be known before the first line is laid out. If
// the longest name is "--[no-]verbose", 14 characters, the second column becomes 18 wide.
std::string ArgumentParser::usage() const {
  std::array<size_t, 2> widths{0, 0};
  for (const Option& option : definitions) {
    widths[0] = std::max(widths[0], characterCount(abbreviationText(option)));
    widths[1] = std::max(widths[1], characterCount(longNameText(option)));
  }
  widths[1] += 4;  // the gap before the help column

  ListingWriter writer(widths);
  for (const Option& option : definitions) {
    writer.write(0, abbreviationText(option));
    writer.write(1, longNameText(option));
    if (option.help) writer.write(2, *option.help);
    // Follows the help text on a line of its own, or takes its place beside the long name when
    // there is no help.
    if (const auto values = valuesText(option)) writer.write(2, *values);
  }
  return writer.take();
}

// The words go into a queue because all levels consume them from the front.
ArgumentResults ArgumentParser::parse(std::vector<std::string> words) const {
  std::deque<std::string> queue(std::make_move_iterator(words.begin()),
                                std::make_move_iterator(words.end()));
  return LevelParser(*this, queue, nullptr).parse();
}

const Option* ArgumentParser::findByName(std::string_view name) const {
  for (const Option& option : definitions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// An option without an abbreviation matches no letter.
const Option* ArgumentParser::findByAbbreviation(char abbreviation) const {
  for (const Option& option : definitions) {
    if (option.abbreviation == abbreviation) return &option;
  }
  return nullptr;
}

const ArgumentParser* ArgumentParser::findCommand(std::string_view name) const {
  const auto found = commands.find(name);
  return found == commands.end() ? nullptr : found->second;
}

// Knows only the options of its own level. A mandatory option is checked here, when it is read,
// and not during parsing, so a command line that lacks it still parses.
std::optional<std::string> ArgumentResults::option(std::string_view name) const {
  const Option* definition = parser->findByName(name);
  if (definition == nullptr) {
    throw ArgumentError(concat({messages::kNoOptionNamed, name, "\"."}));
  }
  if (definition->isFlag()) throw ArgumentError(concat({quoted(name), messages::kIsAFlag}));
  const auto value = values.find(name);
  if (value != values.end()) return value->second;
  if (definition->mandatory == Mandatory::Yes) {
    throw ArgumentError(concat({messages::kMandatoryLead, name, messages::kIsMandatory}));
  }
  return definition->defaultValue;
}

// A stored false, as left by a negated flag, differs from no entry: it overrides a default of on.
bool ArgumentResults::flag(std::string_view name) const {
  const Option* definition = parser->findByName(name);
  if (definition == nullptr) {
    throw ArgumentError(concat({messages::kNoFlagNamed, name, "\"."}));
  }
  if (!definition->isFlag()) throw ArgumentError(concat({quoted(name), messages::kIsNotAFlag}));
  const auto value = flags.find(name);
  return value != flags.end() ? value->second : definition->flagDefault;
}

// Names what has a value to read, not just what was typed: flags are included even when off and
// not given, while an option neither given nor defaulted is left out.
std::set<std::string> ArgumentResults::options() const {
  std::set<std::string> names;
  for (const auto& [name, value] : values) names.insert(name);
  for (const auto& [name, value] : flags) names.insert(name);
  for (const Option& option : parser->options()) {
    if (option.isFlag() || option.defaultValue) names.insert(option.name);
  }
  return names;
}

}  // namespace dravelin
