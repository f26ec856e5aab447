// SPDX-License-Identifier: Apache-2.0
#include "lib/commands/command.h"

#include <algorithm>

#include "lib/failures.h"
#include "lib/messages.h"
#include "lib/tavrin_psdk.h"
#include "lib/utf8.h"
#include "lib/utils.h"

namespace dravelin {

namespace {

// Turns a command line into a usage text, a failure or the run of one command. CommandRunner::run
// gives the global parser the parser of each command, parses all words at once, then follows the
// nested results down to the chosen command, printing usage where help was asked for. Otherwise it
// calls Command::run, which builds the SDK handle from `psdkPath` and passes it to the derived
// class's runWithPSDK. The usage texts are put together from the same parsers and descriptions.
constexpr const char* kHelpText = "Print this usage information";

// "Available commands:" and one line per command, in name order.
std::string commandUsage(const CommandMap& commands, bool isSubcommand = false) {
  // The longest name sets the column: for `alpha` and `zeta` the width is 5, so `zeta` gets one
  // space of padding before the three-space gap.
  size_t width = 0;
  for (const auto& [name, command] : commands) width = std::max(width, characterCount(name));
  std::string text = isSubcommand ? "Available subcommands:" : "Available commands:";
  for (const auto& [name, command] : commands) {
    text += "\n  " + padRight(name, width) + "   " + wrapTextAsLines(command->summary())[0];
  }
  return text;
}

}  // namespace

Command::Command() { argParser.addFlag("help", kHelpText, 'h', Negatable::Yes); }

// A derived command must add the `psdkPath` option itself, as the base defines only `help`. The
// handle lives no longer than this call, so runWithPSDK must not keep a reference to it.
void Command::run(const ArgumentResults& results, const ProcessRunner& processRunner,
                  Output& output, Cancellation& cancellation) const {
  const TavrinPsdk psdk(processRunner, results.mandatoryText("psdkPath"));
  runWithPSDK(results, psdk, output, cancellation);
}

std::string Command::summary() const { return wrapTextAsLines(description())[0]; }

std::string Command::invocation() const {
  return name() + (subcommands.empty() ? " [arguments]" : " <subcommand> [arguments]");
}

std::string Command::usage() const { return description() + "\n\n" + usageWithoutDescription(); }

std::string Command::usageWithoutDescription() const {
  std::string text = concat({"Usage: ", invocation(), "\n", argParser.usage(), "\n"});
  if (!subcommands.empty()) {
    text += '\n';
    text += commandUsage(subcommands, true);
    text += '\n';
  }
  return text + "\nRun \"dravelin --help\" to see global options.";
}

void Command::printUsage(Output& output) const { output.print(usage()); }

void CommandRunner::run(const std::vector<std::string>& words, const CommandList& commands,
                        const ProcessRunner& processRunner, Output& output,
                        Cancellation& cancellation) {
  // Borrows the commands from the list, which must outlive the run. A repeated name would replace
  // its entry here, but addCommand then raises an ArgumentError.
  CommandMap commandMap;
  ArgumentParser globalParser;
  globalParser.addFlag("help", kHelpText, 'h', Negatable::No);
  for (const auto& command : commands) {
    commandMap[command->name()] = command.get();
    globalParser.addCommand(command->name(), command->argParser);
  }
  const ArgumentResults globalResults = globalParser.parse(words);

  // Walk down to the chosen command.
  const ArgumentResults* results = &globalResults;
  const Command* chosen = nullptr;
  std::string commandString = messages::kToolName;
  const CommandMap* currentCommands = &commandMap;
  while (!currentCommands->empty()) {
    // With no word left over this prints the usage whether or not help was asked for, so an empty
    // line and `-h` give the same text.
    if (results->command() == nullptr) {
      if (results->rest().empty()) {
        output.print(usage(globalParser, *currentCommands));
        return;
      }
      throw PlainFailure(concat({messages::kNoSubcommand, results->rest().front(),
                                 messages::kNoSubcommandFor, commandString}));
    }
    const std::string& name = *results->commandName();
    results = results->command();
    chosen = currentCommands->at(name);
    currentCommands = &chosen->subcommands;
    commandString += " " + name;
    // Checked before the command runs, so `sign --help` works without the mandatory `psdkPath`.
    if (results->options().contains("help") && results->flag("help")) {
      chosen->printUsage(output);
      return;
    }
  }
  // Null only when the command list is empty, because the first round of the loop returns, throws
  // or sets `chosen`. Standing before the help check, it makes `--help` fail too in that case.
  if (chosen == nullptr) throw PlainFailure(messages::kNoCommand);
  // Global help waits for the end of the walk, so that `-h sign` prints the usage of `sign` and
  // `--help nosuch` still fails on the name.
  if (globalResults.flag("help")) {
    chosen->printUsage(output);
    return;
  }
  chosen->run(*results, processRunner, output, cancellation);
}

std::string CommandRunner::usage(const ArgumentParser& globalParser, const CommandMap& commands) {
  return "Global options:\n" + globalParser.usage() + "\n\n" + commandUsage(commands) + "\n\n";
}

}  // namespace dravelin
