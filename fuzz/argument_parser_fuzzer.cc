// SPDX-License-Identifier: Apache-2.0
// Fuzzes the command line: the grammar, the walk down to a command, the
// usage texts and the reading of option values. The words are the input cut
// at NUL bytes.
//
// The tool's two commands keep their real option definitions, but running
// one only reads its options back: the fuzzer starts no programs. Every
// outcome must be a result or one of the tool's failure kinds; anything else
// escapes and ends the run.
//
// The same words also go to a wider set of parsers, with the kinds of
// definition the tool's own options lack (single-value options with an
// abbreviation, defaults, a command inside a command), so that every rule of
// the grammar is reached.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "lib/cancellation.h"
#include "lib/commands/command.h"
#include "lib/commands/psdk_targets_command.h"
#include "lib/commands/sign_command.h"
#include "lib/failures.h"
#include "lib/output.h"
#include "lib/process_runner.h"
#include "lib/tavrin_psdk.h"

namespace dravelin {
namespace {

using fuzz::require;

bool contains(const std::vector<std::string>& texts, std::string_view text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// A command that reads every one of its options back instead of doing its
// job. Reading a mandatory option that was not given raises, as it does in
// the tool.
template <typename Base>
class ReadingCommand : public Base {
 public:
  void runWithPSDK(const ArgumentResults& results, const TavrinPsdk& psdk, Output& output,
                   Cancellation& /*cancellation*/) const override {
    output.print(psdk.chroot());
    for (const Option& option : this->argParser.options()) {
      if (option.isFlag()) {
        output.print(results.flag(option.name) ? "on" : "off");
        continue;
      }
      const std::optional<std::string> value = results.option(option.name);
      if (value && option.allowed) {
        require(contains(*option.allowed, *value), "an option holds only an allowed value");
      }
      output.print(value.value_or("(none)"));
    }
  }
};

const CommandList& commands() {
  static const CommandList list = [] {
    CommandList made;
    made.push_back(std::make_unique<ReadingCommand<SignCommand>>());
    made.push_back(std::make_unique<ReadingCommand<PsdkTargetsCommand>>());
    return made;
  }();
  return list;
}

// The messages of the grammar; the quoted parts vary.
bool isSyntaxMessage(std::string_view message) {
  static constexpr std::string_view kPrefixes[] = {
      "Cannot specify arguments before a command.",
      "Could not find an option or flag \"-",
      "Could not find an option with short name \"-",
      "Option \"-",
      "Could not find an option named \"--",
      "Flag option \"--",
      "Cannot negate non-flag option \"--no-",
      "Cannot negate option \"--no-",
      "Missing argument for \"-",
  };
  if (!message.ends_with(".")) return false;
  for (const std::string_view prefix : kPrefixes) {
    if (message.starts_with(prefix)) return true;
  }
  return message.starts_with("\"") &&
         message.find("\" is not an allowed value for option \"-") != message.npos;
}

// True when `piece` is one of the words or the end of one (a value after
// "=" or after an abbreviation letter).
bool comesFromWords(const std::vector<std::string>& words, std::string_view piece) {
  return std::any_of(words.begin(), words.end(),
                     [&](const std::string& word) { return word.ends_with(piece); });
}

// Parses with a global parser like the runner's, to look at the results.
// Returns the message of the syntax failure, if any.
std::optional<std::string> checkParseResults(const std::vector<std::string>& words) {
  ArgumentParser global;
  global.addFlag("help", "Print this usage information", 'h', Negatable::No);
  for (const auto& command : commands()) global.addCommand(command->name(), command->argParser);
  std::optional<ArgumentResults> results;
  try {
    results.emplace(global.parse(words));
  } catch (const FormatFailure& failure) {
    return failure.message;
  }
  for (const ArgumentResults* level = &*results; level != nullptr; level = level->command()) {
    for (const std::string& rest : level->rest()) {
      require(contains(words, rest), "a rest word is one of the words, unchanged");
    }
    if (level->commandName()) {
      require(*level->commandName() == "sign" || *level->commandName() == "psdk-targets",
              "a chosen command is one of the tool's");
      require(level->command() != nullptr, "a chosen command has results");
    }
  }
  if (const ArgumentResults* command = results->command()) {
    for (const std::string& name : command->options()) {
      const auto* definition = global.findCommand(*results->commandName())->findByName(name);
      require(definition != nullptr, "a set option is defined");
      if (definition->isFlag()) continue;
      try {
        if (const auto value = command->option(name)) {
          require(comesFromWords(words, *value), "a value is a word or the end of one");
        }
      } catch (const ArgumentError&) {
        require(definition->mandatory == Mandatory::Yes, "only a mandatory option raises");
      }
    }
  }
  return std::nullopt;
}

// Parsers for every kind of definition: global, "cmd" and "cmd inner".
struct WideParsers {
  ArgumentParser global;
  ArgumentParser command;
  ArgumentParser inner;

  WideParsers() {
    inner.addFlag("deep", "Inner flag", 'd', Negatable::Yes);
    inner.addOption("name", "Inner option", std::nullopt, Mandatory::Yes, std::nullopt, 'n');
    command.addFlag("quiet", "Quiet\nover two lines", 'q', Negatable::Yes, true);
    command.addOption("path", "A path", std::nullopt, Mandatory::No, "here", 'p');
    command.addOption("mode", std::nullopt, std::vector<std::string>{"fast", "slow"}, Mandatory::No,
                      "slow", 'm');
    command.addCommand("inner", inner);
    global.addFlag("verbose", "Verbose", 'v');
    global.addOption("level", "Level", std::vector<std::string>{"1", "2", "3"}, Mandatory::No,
                     std::nullopt, 'l');
    global.addCommand("cmd", command);
  }
};

// Reads every option of one level back.
void readLevel(const ArgumentResults& results, const ArgumentParser& parser,
               const std::vector<std::string>& words) {
  for (const Option& option : parser.options()) {
    if (option.isFlag()) {
      static_cast<void>(results.flag(option.name));
      continue;
    }
    try {
      const std::optional<std::string> value = results.option(option.name);
      if (!value) continue;
      if (option.allowed) {
        require(contains(*option.allowed, *value), "an option holds only an allowed value");
      }
      require(*value == option.defaultValue || comesFromWords(words, *value),
              "a value is its default, a word or the end of one");
    } catch (const ArgumentError&) {
      require(option.mandatory == Mandatory::Yes, "only a mandatory option raises");
    }
  }
  for (const std::string& rest : results.rest()) {
    require(contains(words, rest), "a rest word is one of the words, unchanged");
  }
}

void checkWideGrammar(const std::vector<std::string>& words) {
  static const WideParsers parsers;
  static const bool usagesWritten = [] {
    for (const ArgumentParser* parser : {&parsers.global, &parsers.command, &parsers.inner}) {
      require(!parser->usage().empty(), "every parser has an option listing");
    }
    return true;
  }();
  static_cast<void>(usagesWritten);
  std::optional<ArgumentResults> results;
  try {
    results.emplace(parsers.global.parse(words));
  } catch (const FormatFailure& failure) {
    require(isSyntaxMessage(failure.message), "a syntax failure has a known message");
    require(failure.sourceKind == FormatFailure::Source::None && !failure.position,
            "a syntax failure carries neither input nor position");
    return;
  }
  readLevel(*results, parsers.global, words);
  if (const ArgumentResults* command = results->command()) {
    readLevel(*command, parsers.command, words);
    if (const ArgumentResults* inner = command->command()) {
      readLevel(*inner, parsers.inner, words);
    }
  }
}

}  // namespace
}  // namespace dravelin

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dravelin;
  const std::vector<std::string> words = fuzz::wordsOf({reinterpret_cast<const char*>(data), size});
  const std::optional<std::string> syntaxFailure = checkParseResults(words);
  checkWideGrammar(words);

  const ProcessRunner processRunner;
  Output output;
  try {
    CommandRunner::run(words, commands(), processRunner, output, Cancellation::none());
    fuzz::require(!syntaxFailure, "the runner parses as the parser does");
    fuzz::require(!output.text().empty(), "a run that succeeds prints something");
  } catch (const FormatFailure& failure) {
    fuzz::require(syntaxFailure == failure.message, "the runner fails as the parser does");
    fuzz::require(failure.sourceKind == FormatFailure::Source::None && !failure.position,
                  "a syntax failure carries neither input nor position");
    fuzz::require(isSyntaxMessage(failure.message), "a syntax failure has a known message");
    fuzz::require(failure.textForm() == "FormatException: " + failure.message,
                  "a syntax failure reads FormatException and its message");
  } catch (const PlainFailure& failure) {
    fuzz::require(!syntaxFailure, "the runner parses as the parser does");
    fuzz::require(failure.message.starts_with("Could not find a subcommand named \"") &&
                      failure.message.ends_with("\" for dravelin"),
                  "the walk fails only for an unknown command word");
  } catch (const ArgumentError& error) {
    fuzz::require(!syntaxFailure, "the runner parses as the parser does");
    fuzz::require(error.message.starts_with("Option ") && error.message.ends_with(" is mandatory."),
                  "reading options fails only for a missing mandatory one");
  }
  return 0;
}
