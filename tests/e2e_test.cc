// End-to-end transcripts: the built binary run against the stand-in SDK in
// a temporary folder, each row a command line with the standard output,
// standard error and exit status it must give.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "lib/process_runner.h"

namespace dravelin {
namespace {

namespace fs = std::filesystem;

struct Transcript {
  std::vector<std::string> words;
  std::string out;
  std::string err;
  int64_t status = 0;
  // Variables for the stand-in SDK, set for this row only.
  std::map<std::string, std::string> environment = {};
};

const std::string kGlobalUsage =
    "Global options:\n"
    "-h, --help    Print this usage information\n"
    "\n"
    "Available commands:\n"
    "  psdk-targets   Output available targets\n"
    "  sign           Command for signing rpm package\n"
    "\n"
    "\n";

const std::string kSignUsage =
    "Command for signing rpm package\n"
    "\n"
    "Usage: sign [arguments]\n"
    "-h, --[no-]help               Print this usage information\n"
    "    --certPath (mandatory)    Path to the sign cert file\n"
    "    --keyPath (mandatory)     Path to the sign key file\n"
    "    --psdkPath (mandatory)    Path to the tavrin psdk directory\n"
    "    --rpmPath (mandatory)     Path to the rpm package file to be signed\n"
    "\n"
    "Run \"dravelin --help\" to see global options.\n";

const std::string kTargetsUsage =
    "Output available targets\n"
    "\n"
    "Usage: psdk-targets [arguments]\n"
    "-h, --[no-]help               Print this usage information\n"
    "    --psdkPath (mandatory)    Path to the tavrin psdk directory\n"
    "    --target-platform         [arm, arm64, x64]\n"
    "    --[no-]json               Output targets in JSON format\n"
    "\n"
    "Run \"dravelin --help\" to see global options.\n";

// Runs every row in a fresh temporary folder that holds a copy of the
// stand-in SDK ("sdk") and the demo files ("demo").
class TranscriptTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dravelin-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
    fs::copy(DRAVELIN_STANDIN_SDK, folder / "sdk", fs::copy_options::recursive);
    fs::copy(folder / "sdk" / "demo", folder / "demo", fs::copy_options::recursive);
    previous = fs::current_path();
    fs::current_path(folder);
  }
  void TearDown() override {
    fs::current_path(previous);
    fs::remove_all(folder);
  }

  RunResult run(const std::vector<std::string>& words,
                const std::map<std::string, std::string>& environment = {}) const {
    std::vector<std::string> arguments;
    for (const auto& [name, value] : environment) arguments.push_back(name + "=" + value);
    arguments.push_back(DRAVELIN_BINARY);
    arguments.insert(arguments.end(), words.begin(), words.end());
    return ProcessRunner().runCommand("/usr/bin/env", arguments);
  }

  void expectTranscripts(const std::vector<Transcript>& transcripts) const {
    for (const Transcript& t : transcripts) {
      std::string line = "dravelin";
      for (const auto& word : t.words) line += " <" + word + ">";
      const RunResult result = run(t.words, t.environment);
      EXPECT_EQ(result.standardOutput, t.out) << line;
      EXPECT_EQ(result.standardError, t.err) << line;
      EXPECT_EQ(result.exitCode, t.status) << line;
    }
  }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  fs::path folder;
  fs::path previous;
};

TEST_F(TranscriptTest, UsageTexts) {
  expectTranscripts({
      {{}, kGlobalUsage, ""},
      {{"-h"}, kGlobalUsage, ""},
      {{"--help"}, kGlobalUsage, ""},
      {{"--help", "sign"}, kSignUsage, ""},
      {{"sign", "--help"}, kSignUsage, ""},
      {{"sign", "-h"}, kSignUsage, ""},
      {{"-h", "sign"}, kSignUsage, ""},
      {{"psdk-targets", "--help"}, kTargetsUsage, ""},
      {{"psdk-targets", "--help", "--psdkPath", "nowhere", "--json"}, kTargetsUsage, ""},
  });
}

TEST_F(TranscriptTest, CommandLineFailures) {
  const std::string mandatory = "Invalid argument(s): Option psdkPath is mandatory.\n";
  expectTranscripts({
      {{"nosuch"}, "", "Error: Exception: Could not find a subcommand named \"nosuch\" for dravelin\n", 1},
      {{"--help", "nosuch"}, "", "Error: Exception: Could not find a subcommand named \"nosuch\" for dravelin\n", 1},
      {{"--", "sign"}, "", "Error: Exception: Could not find a subcommand named \"sign\" for dravelin\n", 1},
      {{"sign"}, "", mandatory, 2},
      {{"psdk-targets"}, "", mandatory, 2},
      {{"sign", "--no-help"}, "", mandatory, 2},
      {{"sign", "--rpmPath", "demo/hello-1.0-1.noarch.rpm"}, "", mandatory, 2},
      {{"--no-help"}, "", "Error: FormatException: Cannot negate option \"--no-help\".\n", 1},
      {{"extra", "sign"}, "", "Error: FormatException: Cannot specify arguments before a command.\n", 1},
      {{"sign", "--nosuch"}, "", "Error: FormatException: Could not find an option named \"--nosuch\".\n", 1},
      {{"-x"}, "", "Error: FormatException: Could not find an option or flag \"-x\".\n", 1},
      {{"-hx"}, "", "Error: FormatException: Could not find an option with short name \"-x\".\n", 1},
      {{"-h=1"}, "", "Error: FormatException: Option \"-h\" is a flag and cannot handle value \"=1\".\n", 1},
      {{"psdk-targets", "--psdkPath"}, "", "Error: FormatException: Missing argument for \"--psdkPath\".\n", 1},
      {{"psdk-targets", "--psdkPath", "sdk", "--target-platform", "mips"}, "",
       "Error: FormatException: \"mips\" is not an allowed value for option \"--target-platform\".\n", 1},
      {{"psdk-targets", "--json=yes"}, "", "Error: FormatException: Flag option \"--json\" should not be given a value.\n", 1},
      {{"psdk-targets", "--no-psdkPath"}, "", "Error: FormatException: Cannot negate non-flag option \"--no-psdkPath\".\n", 1},
  });
}

}  // namespace
}  // namespace dravelin
