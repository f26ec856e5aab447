// SPDX-License-Identifier: Apache-2.0
#include "lib/argument_parser.h"

#include <gtest/gtest.h>

#include "lib/failures.h"

namespace dravelin {
namespace {

// A global level with a non-negatable help flag, and two commands laid out
// like the tool's own, plus options with abbreviations for the groups.
class GrammarTest : public testing::Test {
 protected:
  GrammarTest() {
    // Not negatable here but negatable in both commands, so "--no-help" alone is rejected while
    // "sign --no-help" parses.
    global.addFlag("help", "Print this usage information", 'h', Negatable::No);
    // Defined at this level alone, so "sign -v" has to be looked up outwards; the value then shows
    // before the "|", at the level that defines the flag.
    global.addFlag("verbose", std::nullopt, 'v');
    global.addOption("output", std::nullopt, std::nullopt, Mandatory::No, std::nullopt, 'o');

    sign.addFlag("help", "Print this usage information", 'h', Negatable::Yes);
    sign.addFlag("quiet", std::nullopt, 'q', Negatable::Yes);
    // No test passes this option, which lets one of them parse successfully and then fail on
    // reading it.
    sign.addOption("certPath", "Path to the sign cert file", std::nullopt, Mandatory::Yes);
    sign.addOption("psdkPath", "Path to the tavrin psdk directory", std::nullopt, Mandatory::Yes);
    // A value-taking abbreviation beside the flag 'q' covers both sides of grouping: "-kkey.pem"
    // carries its value along, while "-qk" is an error.
    sign.addOption("key", std::nullopt, std::nullopt, Mandatory::No, std::nullopt, 'k');

    targets.addFlag("help", "Print this usage information", 'h', Negatable::Yes);
    targets.addOption("psdkPath", "Path to the tavrin psdk directory", std::nullopt,
                      Mandatory::Yes);
    targets.addOption("target-platform", std::nullopt,
                      std::vector<std::string>{"arm", "arm64", "x64"});
    targets.addFlag("json", "Output targets in JSON format", std::nullopt, Negatable::Yes);

    global.addCommand("sign", sign);
    global.addCommand("psdk-targets", targets);
  }

  // One line per level: the values that were set, the rest words, and the
  // chosen command's level after it. A failure gives "!" and its message.
  std::string parse(std::vector<std::string> words) {
    // Only FormatFailure becomes text. An ArgumentError that gets out of the parser ends the test
    // as a failure, since no command line in the tables should cause one.
    try {
      return describe(global.parse(std::move(words)));
    } catch (const FormatFailure& failure) {
      // A description starts with a flag name, an option name or "rest=[", so the "!" keeps a
      // failure from being mistaken for a result.
      return "!" + failure.message;
    }
  }

  static std::string describe(const ArgumentResults& results) {
    std::string text;
    for (const char* name : {"help", "verbose", "quiet", "json"}) {
      // The check of options() comes first because flag() raises an ArgumentError for a name its
      // level doesn't define, such as "quiet" at the global level. A flag that is off leaves no
      // text, so "--no-json" and no mention of json look alike.
      if (results.options().contains(name) && results.flag(name)) text += std::string(name) + " ";
    }
    // Output follows this fixed order and puts flags first, whatever the order of the words:
    // "--target-platform arm64 --json" gives "json target-platform=arm64". The option certPath is
    // not listed, so its absence never shows in an expected text.
    for (const char* name : {"output", "key", "psdkPath", "target-platform"}) {
      try {
        // An empty value still counts as a value: "--psdkPath=" prints "psdkPath=", while an
        // option that was not given prints nothing.
        if (const auto value = results.option(name)) text += std::string(name) + "=" + *value + " ";
      } catch (const ArgumentError&) {
        // Not defined at this level, or a mandatory option that was not given.
      }
    }
    text += "rest=[";
    for (size_t i = 0; i < results.rest().size(); ++i) {
      text += (i ? "," : "") + results.rest()[i];
    }
    text += "]";
    // The name is dereferenced only once a command is known to exist. The recursion ends at the
    // level that chose none, so "-h sign" gives "help rest=[] | sign: rest=[]".
    if (results.command())
      text += " | " + *results.commandName() + ": " + describe(*results.command());
    return text;
  }

  ArgumentParser global;
  ArgumentParser sign;
  ArgumentParser targets;
};

TEST_F(GrammarTest, ReadsWordsByTheGrammar) {
  struct Case {
    std::vector<std::string> words;
    std::string expected;
  };
  // Some rows differ only in who claims a word. An option lacking its value takes the next word
  // whatever it looks like, so "-o sign" sets output to "sign" and chooses no command. After an
  // abbreviation the remaining letters are the value, "=" included: "-o=file" gives "=file". A
  // plain word such as "x" does not stop later options from being read, but "--" does. A line
  // break inside a word turns the whole word into a rest word.
  const Case cases[] = {
      {{}, "rest=[]"},
      {{"-h"}, "help rest=[]"},
      {{"--help"}, "help rest=[]"},
      {{"sign", "-h"}, "rest=[] | sign: help rest=[]"},
      {{"-h", "sign"}, "help rest=[] | sign: rest=[]"},
      {{"sign", "--no-help"}, "rest=[] | sign: rest=[]"},
      {{"sign", "--help", "--no-help"}, "rest=[] | sign: rest=[]"},
      {{"--", "sign"}, "rest=[sign]"},
      {{"sign", "--", "--psdkPath", "x"}, "rest=[] | sign: rest=[--psdkPath,x]"},
      {{"x", "--help"}, "help rest=[x]"},
      // Options looked up outwards from the command's level.
      {{"sign", "-v"}, "verbose rest=[] | sign: rest=[]"},
      {{"sign", "--verbose"}, "verbose rest=[] | sign: rest=[]"},
      {{"sign", "--output", "o.txt"}, "output=o.txt rest=[] | sign: rest=[]"},
      {{"sign", "-qv"}, "verbose rest=[] | sign: quiet rest=[]"},
      {{"sign", "-vq"}, "verbose rest=[] | sign: quiet rest=[]"},
      // Values.
      {{"sign", "--psdkPath", "--help"}, "rest=[] | sign: psdkPath=--help rest=[]"},
      {{"sign", "--psdkPath=a=b"}, "rest=[] | sign: psdkPath=a=b rest=[]"},
      {{"sign", "--psdkPath="}, "rest=[] | sign: psdkPath= rest=[]"},
      {{"sign", "--psdkPath", "a", "--psdkPath", "b"}, "rest=[] | sign: psdkPath=b rest=[]"},
      {{"sign", "--psdkPath", "sign"}, "rest=[] | sign: psdkPath=sign rest=[]"},
      {{"-o", "sign"}, "output=sign rest=[]"},
      {{"-ofile"}, "output=file rest=[]"},
      {{"-o=file"}, "output==file rest=[]"},
      {{"-o-x"}, "output=-x rest=[]"},
      {{"sign", "-kkey.pem"}, "rest=[] | sign: key=key.pem rest=[]"},
      {{"sign", "-ko"}, "rest=[] | sign: key=o rest=[]"},
      {{"psdk-targets", "--psdkPath", "--json"}, "rest=[] | psdk-targets: psdkPath=--json rest=[]"},
      {{"psdk-targets", "--target-platform", "arm64", "--json"},
       "rest=[] | psdk-targets: json target-platform=arm64 rest=[]"},
      {{"psdk-targets", "--target-platform=x64"},
       "rest=[] | psdk-targets: target-platform=x64 rest=[]"},
      {{"psdk-targets", "--json", "--no-json"}, "rest=[] | psdk-targets: rest=[]"},
      {{"psdk-targets", "--psdkPath", "/sdk", "extra"},
       "rest=[] | psdk-targets: psdkPath=/sdk rest=[extra]"},
      // Words that are no option: rest words.
      {{"-"}, "rest=[-]"},
      {{"-é"}, "rest=[-é]"},
      {{"--é"}, "rest=[--é]"},
      {{"--psdk path"}, "rest=[--psdk path]"},
      {{"sign", "--psdkPath=a\nb"}, "rest=[] | sign: rest=[--psdkPath=a\nb]"},
      {{"sign", "--psdkPath=a\rb"}, "rest=[] | sign: rest=[--psdkPath=a\rb]"},
      {{"-h\n"}, "rest=[-h\n]"},
      {{"-o\rx"}, "rest=[-o\rx]"},
  };
  for (const Case& c : cases) {
    std::string words;
    // Brackets show where each word starts and ends, so an empty word or one holding a space stays
    // visible in the failure output.
    for (const auto& word : c.words) words += "<" + word + ">";
    // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports every
    // wrong row.
    EXPECT_EQ(parse(c.words), c.expected) << words;
  }
}

TEST_F(GrammarTest, RejectsWordsWithTheirMessages) {
  struct Case {
    std::vector<std::string> words;
    std::string message;
  };
  // The wording depends on the shape of the word. An unknown "-x" alone is "an option or flag",
  // but inside a group, as in "-hx" or "-xh", it is a "short name". For "-hv=1" the complaint
  // names the first letter and takes all that follows, "v=1", as the value. "--json=" is refused
  // like "--json=yes", because an empty value is still a value.
  const Case cases[] = {
      {{"--no-help"}, "Cannot negate option \"--no-help\"."},
      {{"extra", "sign"}, "Cannot specify arguments before a command."},
      {{"sign", "--nosuch"}, "Could not find an option named \"--nosuch\"."},
      {{"--nosuch=1"}, "Could not find an option named \"--nosuch\"."},
      {{"--no-nosuch"}, "Could not find an option named \"--no-nosuch\"."},
      {{"-x"}, "Could not find an option or flag \"-x\"."},
      {{"sign", "-x"}, "Could not find an option or flag \"-x\"."},
      {{"-hx"}, "Could not find an option with short name \"-x\"."},
      {{"-xh"}, "Could not find an option with short name \"-x\"."},
      {{"sign", "-qx"}, "Could not find an option with short name \"-x\"."},
      {{"-h=1"}, "Option \"-h\" is a flag and cannot handle value \"=1\"."},
      {{"-hv=1"}, "Option \"-h\" is a flag and cannot handle value \"v=1\"."},
      {{"-ho"}, "Option \"-o\" must be a flag to be in a collapsed \"-\"."},
      {{"sign", "-qk"}, "Option \"-k\" must be a flag to be in a collapsed \"-\"."},
      {{"psdk-targets", "--psdkPath"}, "Missing argument for \"--psdkPath\"."},
      {{"-o"}, "Missing argument for \"-o\"."},
      {{"psdk-targets", "--psdkPath", "/sdk", "--target-platform", "mips"},
       "\"mips\" is not an allowed value for option \"--target-platform\"."},
      {{"psdk-targets", "--target-platform=ARM"},
       "\"ARM\" is not an allowed value for option \"--target-platform\"."},
      {{"psdk-targets", "--json=yes"}, "Flag option \"--json\" should not be given a value."},
      {{"psdk-targets", "--json="}, "Flag option \"--json\" should not be given a value."},
      {{"psdk-targets", "--no-psdkPath"}, "Cannot negate non-flag option \"--no-psdkPath\"."},
      {{"sign", "--no-verbose"}, "Cannot negate option \"--no-verbose\"."},
      {{"--="}, "Could not find an option named \"--\"."},
  };
  for (const Case& c : cases) {
    std::string words;
    for (const auto& word : c.words) words += "<" + word + ">";
    // The "!" is added here so the table holds bare messages; a parse that succeeds cannot match.
    EXPECT_EQ(parse(c.words), "!" + c.message) << words;
  }
}

TEST_F(GrammarTest, ArgumentSyntaxFailuresCarryNoSourceOrPosition) {
  try {
    global.parse({"-x"});
    // Without this line a parse that raised nothing would let the test pass.
    FAIL() << "no failure raised";
  } catch (const FormatFailure& failure) {
    // The whole text is compared, so a position or source excerpt added after the message would be
    // noticed.
    EXPECT_EQ(failure.textForm(), "FormatException: Could not find an option or flag \"-x\".");
  }
}

TEST_F(GrammarTest, MandatoryOptionFailsOnlyWhenRead) {
  // Parsing succeeds although certPath is missing; that is what lets "sign -h" work without the
  // mandatory paths.
  const ArgumentResults results = global.parse({"sign", "--psdkPath", "/sdk"});
  // The command's level is owned by `results`, so `results` needs a name of its own: a reference
  // taken from a temporary would dangle.
  const ArgumentResults& command = *results.command();
  EXPECT_EQ(command.option("psdkPath"), "/sdk");
  // An option that is neither mandatory nor defaulted reads as empty instead of raising.
  EXPECT_EQ(command.option("key"), std::nullopt);
  try {
    (void)command.option("certPath");
    FAIL() << "no failure raised";
  } catch (const ArgumentError& error) {
    // textForm() puts "Invalid argument(s): " before the message; the tests below compare the bare
    // `message`.
    EXPECT_EQ(error.textForm(), "Invalid argument(s): Option certPath is mandatory.");
  }
}

TEST_F(GrammarTest, ReadingUndefinedNamesIsAnArgumentError) {
  const ArgumentResults results = global.parse({"sign"});
  const ArgumentResults& command = *results.command();
  // Runs one read and returns its error message, or "no failure", which none of the expectations
  // equals.
  auto messageOf = [](auto read) {
    try {
      read();
    } catch (const ArgumentError& error) {
      return error.message;
    }
    // The std::string is spelled out because both returns must deduce the same type, and a bare
    // literal would not.
    return std::string("no failure");
  };
  EXPECT_EQ(messageOf([&] { (void)command.option("nosuch"); }),
            "Could not find an option named \"--nosuch\".");
  EXPECT_EQ(messageOf([&] { (void)command.flag("nosuch"); }),
            "Could not find a flag named \"--nosuch\".");
  // A name that exists with the wrong kind gets a different message from a name that doesn't
  // exist.
  EXPECT_EQ(messageOf([&] { (void)command.flag("psdkPath"); }), "\"psdkPath\" is not a flag.");
}

TEST_F(GrammarTest, OptionNamesWithValueOrDefault) {
  // Flags count even when not given, since they have a default of on or off: "help", "verbose" and
  // "json" are listed here though no word sets them. The options "output" and "psdkPath" have
  // neither value nor default and stay out, and the missing mandatory one raises nothing.
  const ArgumentResults results = global.parse({"psdk-targets", "--target-platform", "arm"});
  EXPECT_EQ(results.options(), (std::set<std::string>{"help", "verbose"}));
  EXPECT_EQ(results.command()->options(),
            (std::set<std::string>{"help", "json", "target-platform"}));
}

TEST(ArgumentParserTest, DuplicateCommandIsAnArgumentError) {
  ArgumentParser global;
  ArgumentParser command;
  // Kept outside the try so that an error from the first registration is not taken for the
  // expected one.
  global.addCommand("sign", command);
  try {
    // The very same parser object is passed again: the repeated name alone makes it an error.
    global.addCommand("sign", command);
    FAIL() << "no failure raised";
  } catch (const ArgumentError& error) {
    EXPECT_EQ(error.message, "Duplicate command \"sign\".");
  }
}

TEST(OptionListingTest, GlobalHelpFlagAlone) {
  ArgumentParser parser;
  parser.addFlag("help", "Print this usage information", 'h');
  EXPECT_EQ(parser.usage(), "-h, --help    Print this usage information");
}

// The widest name entry, "--psdkPath (mandatory)" with 22 characters, plus a gap of four sets
// where the help starts, so "--[no-]help" with 11 is followed by 15 spaces. Options without an
// abbreviation are indented by the width of "-h, ".
TEST(OptionListingTest, CommandOptionsInThreeColumns) {
  ArgumentParser parser;
  parser.addFlag("help", "Print this usage information", 'h', Negatable::Yes);
  parser.addOption("psdkPath", "Path to the tavrin psdk directory", std::nullopt, Mandatory::Yes);
  // With no help text, the allowed values move up into the first line of the help column.
  parser.addOption("target-platform", std::nullopt,
                   std::vector<std::string>{"arm", "arm64", "x64"});
  parser.addFlag("json", "Output targets in JSON format", std::nullopt, Negatable::Yes);
  EXPECT_EQ(parser.usage(),
            "-h, --[no-]help               Print this usage information\n"
            "    --psdkPath (mandatory)    Path to the tavrin psdk directory\n"
            "    --target-platform         [arm, arm64, x64]\n"
            "    --[no-]json               Output targets in JSON format");
}

// No option here has an abbreviation, so that column disappears and names start at the left edge.
// Entries without help keep their padding, which is why some expected lines end in spaces.
TEST(OptionListingTest, EntriesWithoutHelpMultipleLinesAndDefaults) {
  ArgumentParser parser;
  parser.addOption("bare", std::nullopt);
  // Blank lines around the help are dropped, even one made of spaces, leaving "first" and
  // "second".
  parser.addOption("lines", "\n  \nfirst\nsecond\n\n");
  // A flag's default is listed only when it is on; the json flag in the test above gets no such
  // line.
  parser.addFlag("on", "Switch", std::nullopt, Negatable::No, true);
  // With allowed values the default is marked inside their list, while "level" below has none and
  // gets its own quoted "defaults to" entry.
  parser.addOption("mode", "Mode", std::vector<std::string>{"a", "b"}, Mandatory::No, "b");
  parser.addOption("level", std::nullopt, std::nullopt, Mandatory::No, "3");
  parser.addOption("empty", "");
  parser.addFlag("last", std::nullopt);
  EXPECT_EQ(parser.usage(),
            "--bare     \n"
            "--lines    first\n"
            "           second\n"
            "--on       Switch\n"
            "           (defaults to on)\n"
            "--mode     Mode\n"
            "           [a, b (default)]\n"
            "--level    (defaults to \"3\")\n"
            "--empty    \n"
            "--last     ");
}

TEST(OptionListingTest, EmptyParserListsNothing) { EXPECT_EQ(ArgumentParser().usage(), ""); }

}  // namespace
}  // namespace dravelin
