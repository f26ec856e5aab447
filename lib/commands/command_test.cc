// SPDX-License-Identifier: Apache-2.0
#include "lib/commands/command.h"

#include <gtest/gtest.h>

#include "lib/cancellation.h"
#include "lib/failures.h"
#include "lib/process_runner.h"
#include "tests/usage_texts.h"

namespace dravelin {
namespace {

// A command that records the results it was run with instead of reaching
// for an SDK.
class RecordingCommand : public Command {
 public:
  // Adds `psdkPath` as a mandatory option, as the base does not, so that the cases can also show
  // the failure for leaving it out.
  RecordingCommand(std::string name, std::string description)
      : commandName(std::move(name)), commandDescription(std::move(description)) {
    argParser.addOption("psdkPath", "Path to the tavrin psdk directory", std::nullopt,
                        Mandatory::Yes);
  }
  std::string name() const override { return commandName; }
  std::string description() const override { return commandDescription; }
  // Overrides `run` itself, so the base never builds a TavrinPsdk. The printed line shows which
  // command was reached and with which path; a path that came back empty would print as `-`, which
  // no case expects.
  void run(const ArgumentResults& results, const ProcessRunner&, Output& output,
           Cancellation&) const override {
    output.print("ran " + commandName + " with " + results.option("psdkPath").value_or("-"));
  }
  // Needed only because the base declares it pure virtual; the `run` above does not call it.
  void runWithPSDK(const ArgumentResults&, const TavrinPsdk&, Output&,
                   Cancellation&) const override {}

  std::string commandName;
  std::string commandDescription;
};

class CommandRunnerTest : public testing::Test {
 protected:
  CommandRunnerTest() {
    // Added out of name order, so a usage listing in name order shows the sorting of CommandMap
    // and not the order of this list.
    commands.push_back(
        std::make_unique<RecordingCommand>("sign", "Command for signing rpm package"));
    commands.push_back(
        std::make_unique<RecordingCommand>("psdk-targets", "Output available targets"));
  }

  // Standard output of a run, or "!" and the text form of its failure.
  std::string run(const std::vector<std::string>& words) {
    // A new Output for each call keeps the cases apart. Text printed before a failure stays in
    // front of the `!`, so an expected text that starts with `!` also proves that nothing was
    // printed first.
    Output output;
    try {
      CommandRunner::run(words, commands, processRunner, output, Cancellation::none());
    } catch (const Failure& failure) {
      return output.text() + "!" + failure.textForm();
    } catch (const ArgumentError& error) {
      return output.text() + "!" + error.textForm();
    }
    return output.text();
  }

  CommandList commands;
  // The recording commands ignore the runner, so no case starts a process.
  const ProcessRunner processRunner{};
};

// The usage of a command named "sign" whose only option is psdkPath.
const std::string kRecordedSignUsage =
    "Command for signing rpm package\n"
    "\n"
    "Usage: sign [arguments]\n"
    "-h, --[no-]help               Print this usage information\n"
    "    --psdkPath (mandatory)    Path to the tavrin psdk directory\n"
    "\n"
    "Run \"dravelin --help\" to see global options.\n";

TEST_F(CommandRunnerTest, WalksToUsageFailureOrCommand) {
  struct Case {
    std::vector<std::string> words;
    std::string expected;
  };
  // Some cases belong together. `sign -h` and `-h sign` give the same text by two different
  // checks. `--no-help` is accepted after `sign`, whose flag is negatable, but refused in front,
  // where the global flag is not. After `--`, `sign` is a plain word and chooses no command, while
  // `extra` after `psdk-targets` is left over without harm.
  const Case cases[] = {
      {{}, kGlobalUsage},
      {{"-h"}, kGlobalUsage},
      {{"--help"}, kGlobalUsage},
      {{"sign", "--help"}, kRecordedSignUsage},
      {{"sign", "-h"}, kRecordedSignUsage},
      {{"-h", "sign"}, kRecordedSignUsage},
      {{"--help", "sign", "--psdkPath", "/sdk"}, kRecordedSignUsage},
      {{"sign", "--psdkPath", "/sdk"}, "ran sign with /sdk\n"},
      {{"psdk-targets", "--psdkPath", "/sdk", "extra"}, "ran psdk-targets with /sdk\n"},
      {{"sign", "--no-help", "--psdkPath", "p"}, "ran sign with p\n"},
      {{"sign", "--no-help"}, "!Invalid argument(s): Option psdkPath is mandatory."},
      {{"sign"}, "!Invalid argument(s): Option psdkPath is mandatory."},
      {{"nosuch"}, "!Exception: Could not find a subcommand named \"nosuch\" for dravelin"},
      {{"--help", "nosuch"},
       "!Exception: Could not find a subcommand named \"nosuch\" for dravelin"},
      {{"--", "sign"}, "!Exception: Could not find a subcommand named \"sign\" for dravelin"},
      {{"--no-help"}, "!FormatException: Cannot negate option \"--no-help\"."},
      {{"extra", "sign"}, "!FormatException: Cannot specify arguments before a command."},
  };
  for (const Case& c : cases) {
    std::string words;
    // The brackets keep word borders visible in a failed case's message: `sign` and `-h` become
    // `<sign><-h>`.
    for (const auto& word : c.words) words += "<" + word + ">";
    EXPECT_EQ(run(c.words), c.expected) << words;
  }
}

TEST(CommandRunnerEmptyTest, WithoutCommandsEveryParsedLineFindsNoCommand) {
  const CommandList none;
  const ProcessRunner processRunner{};
  // All three lines parse, so the failure comes from the walk: with an empty map its loop is never
  // entered, and the check for a missing command comes before the one for help.
  for (const std::vector<std::string>& words : {std::vector<std::string>{}, {"-h"}, {"--help"}}) {
    Output output;
    try {
      CommandRunner::run(words, none, processRunner, output, Cancellation::none());
      // ADD_FAILURE lets the loop go on to the remaining lines, where FAIL would leave the test at
      // once.
      ADD_FAILURE() << "no failure raised";
    } catch (const PlainFailure& failure) {
      EXPECT_EQ(failure.textForm(), "Exception: Could not find command");
    }
    EXPECT_EQ(output.text(), "");
  }
}

TEST(CommandRunnerEmptyTest, DuplicateCommandNamesAreAnArgumentError) {
  CommandList commands;
  commands.push_back(std::make_unique<RecordingCommand>("sign", "one"));
  commands.push_back(std::make_unique<RecordingCommand>("sign", "two"));
  Output output;
  try {
    // The empty word list would otherwise print the global usage, so the failure has to come from
    // registering the commands, before any parsing.
    CommandRunner::run({}, commands, ProcessRunner(), output, Cancellation::none());
    FAIL() << "no failure raised";
  } catch (const ArgumentError& error) {
    EXPECT_EQ(error.textForm(), "Invalid argument(s): Duplicate command \"sign\".");
  }
}

TEST(CommandUsageTest, SummaryIsTheFirstLineOfTheDescription) {
  const RecordingCommand command("x", "First line\nsecond line");
  EXPECT_EQ(command.summary(), "First line");
  // A description without a line feed is its own summary, whole.
  EXPECT_EQ(RecordingCommand("x", "One line").summary(), "One line");
}

TEST(CommandUsageTest, ListingOfOneCommandAddsNoPadding) {
  CommandMap commands;
  const RecordingCommand only("only", "The only one\nmore");
  // The map holds plain pointers, so `only` has to outlive it; no CommandList is needed for the
  // usage text.
  commands["only"] = &only;
  ArgumentParser global;
  global.addFlag("help", "Print this usage information", 'h');
  // The one name is also the widest, so just the three-space gap follows it, and `more` from the
  // second line is dropped.
  EXPECT_EQ(CommandRunner::usage(global, commands),
            "Global options:\n-h, --help    Print this usage information\n\n"
            "Available commands:\n  only   The only one\n\n");
}

TEST(CommandUsageTest, SubcommandsChangeInvocationAndListThemselves) {
  RecordingCommand parent("tool", "Parent");
  const RecordingCommand child("zeta", "Child two");
  const RecordingCommand other("alpha", "Child one");
  // Inserted in reverse name order, while the expected text lists `alpha` first.
  parent.subcommands["zeta"] = &child;
  parent.subcommands["alpha"] = &other;
  EXPECT_EQ(parent.invocation(), "tool <subcommand> [arguments]");
  // No line feed ends this text, unlike kRecordedSignUsage, because `print` adds that one and
  // `usage` does not.
  EXPECT_EQ(parent.usage(),
            "Parent\n\nUsage: tool <subcommand> [arguments]\n"
            "-h, --[no-]help               Print this usage information\n"
            "    --psdkPath (mandatory)    Path to the tavrin psdk directory\n"
            "\n"
            "Available subcommands:\n"
            "  alpha   Child one\n"
            "  zeta    Child two\n"
            "\n"
            "Run \"dravelin --help\" to see global options.");
}

}  // namespace
}  // namespace dravelin
