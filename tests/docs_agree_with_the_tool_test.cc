// SPDX-License-Identifier: Apache-2.0
// The docs say what the tool does: the manual page's DIAGNOSTICS hold
// exactly the forms of the message table (lib/messages.cc), each with what
// it means; every transcript in README.md and in the manual page is what the
// tool prints against the stand-in SDK, with the status it ends with; and
// the code words its messages only from the table's constants.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/messages.h"
#include "lib/process_runner.h"
#include "tests/e2e_support.h"
#include "tests/test_support.h"

namespace dravelin {
namespace {

const fs::path kSources = DRAVELIN_SOURCE_DIR;
const fs::path kManPage = kSources / "docs" / "dravelin.1";

std::vector<std::string> linesOf(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != text.npos; end = text.find('\n', start)) {
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::string withoutTrailing(std::string text, char c) {
  while (!text.empty() && text.back() == c) text.pop_back();
  return text;
}

size_t indentOf(const std::string& line) {
  const size_t at = line.find_first_not_of(' ');
  return at == line.npos ? line.size() : at;
}

// The program `name` from a folder of PATH, if one has it.
std::optional<fs::path> onPath(const std::string& name) {
  const char* path = getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
  while (!folders.empty()) {
    const size_t colon = folders.find(':');
    const fs::path candidate = fs::path(folders.substr(0, colon)) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    folders.remove_prefix(colon == folders.npos ? folders.size() : colon + 1);
  }
  return std::nullopt;
}

// The manual page laid out by mandoc as plain text, each paragraph on one
// line, its italic words (what a form leaves open) in angle brackets and
// bold as plain text. Empty, with `why` set, when mandoc is missing.
std::string renderedManPage(std::string& why) {
  const std::optional<fs::path> mandoc = onPath("mandoc");
  if (!mandoc) {
    why =
        "mandoc is missing, so the manual page cannot be laid out: install the Debian package "
        "mandoc (tools/setup --test does)";
    return "";
  }
  const RunResult run =
      ProcessRunner().runCommand(*mandoc, {"-T", "ascii", "-O", "width=1000", kManPage});
  EXPECT_EQ(run.exitCode, 0) << run.standardError;
  // mandoc writes a bold character as "c\bc" and an italic one as "_\bc".
  const std::string& laidOut = run.standardOutput;
  std::string text;
  bool italic = false;
  for (size_t i = 0; i < laidOut.size(); ++i) {
    const bool overstruck = i + 2 < laidOut.size() && laidOut[i + 1] == '\b';
    const bool italicHere = overstruck && laidOut[i] == '_';
    if (italicHere != italic) text += italicHere ? '<' : '>';
    italic = italicHere;
    if (overstruck) i += 2;
    text += laidOut[i];
  }
  return text;
}

// The lines of the section `name` of a laid-out page, without its heading.
std::vector<std::string> sectionOf(const std::string& page, const std::string& name) {
  std::vector<std::string> section;
  bool inSection = false;
  for (const std::string& line : linesOf(page)) {
    if (!line.empty() && line[0] != ' ') {
      if (inSection) break;
      inSection = line == name;
      continue;
    }
    if (inSection) section.push_back(line);
  }
  return section;
}

// One entry of a list of tagged paragraphs: its tag lines and its text.
struct Entry {
  std::vector<std::string> heads;
  std::string body;
};

// The entries of DIAGNOSTICS. A tag starts at the paragraph indent (7) and
// its text at the tag indent (14); a block of several tags (TQ) is one
// entry. A paragraph at 7 alone, and a subsection's heading, are no entry;
// a block at 14 or deeper continues the entry before it.
std::vector<Entry> entriesOf(const std::vector<std::string>& section) {
  constexpr size_t kTagIndent = 7;
  constexpr size_t kTextIndent = 14;
  std::vector<Entry> entries;
  std::vector<std::string> block;
  auto closeBlock = [&] {
    size_t tags = 0;
    while (tags < block.size() && indentOf(block[tags]) >= kTagIndent &&
           indentOf(block[tags]) < kTextIndent) {
      ++tags;
    }
    if (tags == 0 && !block.empty() && !entries.empty()) {
      for (const std::string& line : block) entries.back().body += line + "\n";
    } else if (tags > 0 && tags < block.size()) {
      Entry entry;
      for (size_t i = 0; i < tags; ++i) {
        entry.heads.push_back(withoutTrailing(block[i].substr(kTagIndent), ' '));
      }
      for (size_t i = tags; i < block.size(); ++i) entry.body += block[i] + "\n";
      entries.push_back(std::move(entry));
    }
    block.clear();
  };
  for (const std::string& line : section) {
    if (indentOf(line) == line.size() || indentOf(line) < kTagIndent) {
      closeBlock();
    } else {
      block.push_back(line);
    }
  }
  closeBlock();
  return entries;
}

// The lines of a form as the page shows them: a space at a line's end
// does not show.
std::vector<std::string> shownLines(std::string_view form) {
  std::vector<std::string> lines = linesOf(form);
  if (form.ends_with('\n')) lines.emplace_back();
  for (std::string& line : lines) line = withoutTrailing(line, ' ');
  return lines;
}

TEST(ManPageDiagnostics, HoldExactlyTheFormsOfTheMessageTable) {
  std::string why;
  const std::string page = renderedManPage(why);
  if (page.empty()) GTEST_SKIP() << why;
  const std::vector<Entry> entries = entriesOf(sectionOf(page, "DIAGNOSTICS"));
  ASSERT_FALSE(entries.empty()) << "the manual page has no entries under DIAGNOSTICS";

  std::map<std::string_view, int> shown;
  for (const MessageForm& form : messageForms()) shown[form.id] = 0;
  for (const Entry& entry : entries) {
    EXPECT_NE(entry.body.find_first_not_of(" \n"), std::string::npos)
        << "DIAGNOSTICS says nothing about " << entry.heads.front();
    // The entry's tag lines, read as one form after another: at each line
    // the longest form whose lines follow there.
    for (size_t at = 0; at < entry.heads.size();) {
      const MessageForm* found = nullptr;
      size_t length = 0;
      for (const MessageForm& form : messageForms()) {
        const std::vector<std::string> lines = shownLines(form.form);
        if (lines.size() <= length || at + lines.size() > entry.heads.size()) continue;
        if (std::equal(lines.begin(), lines.end(), entry.heads.begin() + static_cast<long>(at))) {
          found = &form;
          length = lines.size();
        }
      }
      if (found == nullptr) {
        ADD_FAILURE() << "DIAGNOSTICS shows a form that the message table does not have:\n"
                      << entry.heads[at];
        ++at;
        continue;
      }
      ++shown[found->id];
      at += length;
    }
  }
  for (const MessageForm& form : messageForms()) {
    EXPECT_EQ(shown[form.id], 1) << "DIAGNOSTICS shows the form " << form.id << " "
                                 << shown[form.id] << " times, not once:\n"
                                 << form.form;
  }

  // In the page's source each entry's tag is marked with its form's id, in
  // a comment on the line before.
  std::set<std::string> marked;
  const std::vector<std::string> source = linesOf(readFile(kManPage));
  for (size_t i = 0; i + 1 < source.size(); ++i) {
    if (source[i].starts_with(".\\\" ") && (source[i + 1] == ".TP" || source[i + 1] == ".TQ")) {
      marked.insert(source[i].substr(4));
    }
  }
  std::set<std::string> ids;
  for (const MessageForm& form : messageForms()) ids.emplace(form.id);
  EXPECT_EQ(marked, ids) << "the comments that mark DIAGNOSTICS' entries name other ids";
}

// One command of a transcript, the lines it prints, and the status they
// tell of: "Error: " and a line that standard output could not be written
// are status 1, "Invalid argument(s): " status 2, anything else 0.
struct Step {
  std::string command;
  std::string output;
};

int statusToldBy(const std::string& output) {
  for (const std::string& line : linesOf(output)) {
    if (line.starts_with("Error: ") || line.starts_with("dravelin: cannot write")) return 1;
    if (line.starts_with("Invalid argument(s): ")) return 2;
  }
  return 0;
}

// The transcripts among `blocks` of text: each a block whose first line is
// a command after "$ "; a command that ends in "\" goes on on the next line.
std::vector<std::vector<Step>> transcriptsIn(const std::vector<std::vector<std::string>>& blocks) {
  std::vector<std::vector<Step>> transcripts;
  for (const std::vector<std::string>& block : blocks) {
    if (block.empty() || !block.front().starts_with("$ ")) continue;
    std::vector<Step> steps;
    bool continued = false;
    for (const std::string& line : block) {
      if (continued) {
        steps.back().command += "\n" + line;
      } else if (line.starts_with("$ ")) {
        steps.push_back({line.substr(2), ""});
      } else {
        steps.back().output += line + "\n";
      }
      continued = line.ends_with('\\') && steps.back().output.empty();
    }
    transcripts.push_back(std::move(steps));
  }
  return transcripts;
}

// The indented code blocks of a Markdown text, without their indent.
std::vector<std::vector<std::string>> markdownBlocks(const std::string& text) {
  std::vector<std::vector<std::string>> blocks;
  bool blankBefore = true;
  bool inBlock = false;
  for (const std::string& line : linesOf(text)) {
    if (line.starts_with("    ") && (inBlock || blankBefore)) {
      if (!inBlock) blocks.emplace_back();
      inBlock = true;
      blocks.back().push_back(line.substr(4));
    } else if (!line.empty()) {
      inBlock = false;
    } else if (inBlock) {
      blocks.back().emplace_back();
    }
    blankBefore = line.empty();
  }
  for (auto& block : blocks) {
    while (!block.empty() && block.back().empty()) block.pop_back();
  }
  return blocks;
}

// The displays of a laid-out manual page, without the indent of their
// first line: blocks between empty lines, but that a transcript's display
// goes on over empty lines while its lines are indented as deep.
std::vector<std::vector<std::string>> manPageBlocks(const std::string& page) {
  std::vector<std::vector<std::string>> blocks;
  size_t indent = 0;
  size_t emptyLines = 0;
  for (const std::string& line : linesOf(page)) {
    if (indentOf(line) == line.size()) {
      ++emptyLines;
      continue;
    }
    const bool inTranscript = !blocks.empty() && blocks.back().front().starts_with("$ ");
    if (blocks.empty() || indentOf(line) < indent || (emptyLines > 0 && !inTranscript)) {
      blocks.emplace_back();
      indent = indentOf(line);
    } else {
      blocks.back().insert(blocks.back().end(), emptyLines, "");
    }
    emptyLines = 0;
    blocks.back().push_back(line.substr(indent));
  }
  return blocks;
}

// The transcripts of the docs, run by bash as a reader would run them:
// dravelin on PATH, `~/TavrinOS/psdk` the stand-in SDK with its example
// listing (standin-psdk/demo/example-targets.txt), and hello.rpm, key.pem
// and cert.pem in the working folder copies of its demo files.
class DocumentedTranscripts : public EndToEndTest {
 protected:
  DocumentedTranscripts() {
    fs::create_directories(folder / "home" / "TavrinOS");
    fs::create_directory_symlink(folder / "sdk", folder / "home" / "TavrinOS" / "psdk");
    fs::create_directory(folder / "bin");
    fs::create_symlink(DRAVELIN_BINARY, folder / "bin" / "dravelin");
    fs::create_directory(folder / "work");
    fs::copy_file(folder / "demo" / "hello-1.0-1.noarch.rpm", folder / "work" / "hello.rpm");
    fs::copy_file(folder / "demo" / "demo-key.pem", folder / "work" / "key.pem");
    fs::copy_file(folder / "demo" / "demo-cert.pem", folder / "work" / "cert.pem");
  }

  // Runs the steps in one bash, each in turn, and compares what each
  // prints, standard error and output as they come, and its status.
  void expectAsShown(const std::vector<Step>& steps, const std::string& origin) const {
    // After each step a record separator and its status, which is then the
    // next step's "$?".
    std::string script = "exec 2>&1\ncd " + (folder / "work").string() + " || exit 125\n";
    for (const Step& step : steps) {
      script += step.command + "\nstatus=$?; printf '\\036%d\\n' \"$status\"; (exit \"$status\")\n";
    }
    const char* path = getenv("PATH");
    const RunResult run = ProcessRunner().runCommand(
        "/usr/bin/env",
        {"HOME=" + (folder / "home").string(),
         "PATH=" + (folder / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"),
         "STANDIN_PSDK_LISTING=" + (folder / "sdk" / "demo" / "example-targets.txt").string(),
         "/bin/bash", "-c", script});
    const std::string& printed = run.standardOutput;
    size_t at = 0;
    for (const Step& step : steps) {
      SCOPED_TRACE(origin + ": $ " + step.command);
      const size_t mark = printed.find('\036', at);
      ASSERT_NE(mark, std::string::npos) << "the transcript ended early: " << printed.substr(at);
      const size_t end = printed.find('\n', mark);
      EXPECT_EQ(withoutTrailing(printed.substr(at, mark - at), '\n'),
                withoutTrailing(step.output, '\n'));
      EXPECT_EQ(printed.substr(mark + 1, end - mark - 1), std::to_string(statusToldBy(step.output)))
          << "the status differs from the one that the output tells of";
      at = end + 1;
    }
  }

  // Runs every transcript; they must show at least one failure.
  void expectTranscriptsAsShown(const std::vector<std::vector<Step>>& transcripts,
                                const std::string& origin) const {
    bool failureShown = false;
    for (const std::vector<Step>& steps : transcripts) {
      expectAsShown(steps, origin);
      for (const Step& step : steps) failureShown |= statusToldBy(step.output) != 0;
    }
    EXPECT_TRUE(failureShown) << origin << " shows no transcript of a failure";
  }
};

TEST_F(DocumentedTranscripts, OfTheReadmeAreWhatTheToolPrints) {
  expectTranscriptsAsShown(transcriptsIn(markdownBlocks(readFile(kSources / "README.md"))),
                           "README.md");
}

TEST_F(DocumentedTranscripts, OfTheManualPageAreWhatTheToolPrints) {
  std::string why;
  const std::string page = renderedManPage(why);
  if (page.empty()) GTEST_SKIP() << why;
  expectTranscriptsAsShown(transcriptsIn(manPageBlocks(page)), "docs/dravelin.1");
}

// A string literal of a source file, where it stands, and its bytes.
struct Literal {
  size_t line;
  std::string text;
};

// The string literals of `source` (comments and preprocessor lines left
// out) that a message is worded from: those inside the parentheses or
// braces of a call of a failure's constructor, of a helper that throws one,
// of a notice or of a write to standard error, and those assigned to a
// run's notice fields. `Type name(...)` counts as a call too.
std::vector<Literal> wordingLiterals(const std::string& source) {
  static const std::set<std::string> kWordingCalls{
      "PlainFailure",  "FormatFailure", "FileFailure", "NotedFailure", "ProcessStartFailure",
      "ArgumentError", "OsError",       "Cancelled",   "fail",         "failAt",
      "giveNotice",    "WaitNotice",    "writeAll",    "writeError"};
  static const std::set<std::string> kNoticeFields{"slowCancelNotice", "terminalNotice",
                                                   "outputBoundFailure"};
  struct Token {
    enum class Kind { Name, Literal, Mark } kind;
    std::string text;
    size_t line;
  };
  std::vector<Token> tokens;
  size_t line = 1;
  auto isNameCharacter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  bool lineStart = true;
  for (size_t i = 0; i < source.size();) {
    const char c = source[i];
    if (c == '\n') {
      ++line;
      lineStart = true;
      ++i;
    } else if (c == ' ' || c == '\t') {
      ++i;
    } else if (lineStart && c == '#') {
      // A preprocessor line, continued lines too.
      while (i < source.size() && (source[i] != '\n' || source[i - 1] == '\\')) {
        if (source[i] == '\n') ++line;
        ++i;
      }
    } else if (source.compare(i, 2, "//") == 0) {
      i = std::min(source.find('\n', i), source.size());
    } else if (source.compare(i, 2, "/*") == 0) {
      const size_t end = std::min(source.find("*/", i + 2), source.size());
      line += static_cast<size_t>(std::count(source.begin() + static_cast<long>(i),
                                             source.begin() + static_cast<long>(end), '\n'));
      i = end + 2;
    } else if (c == '"' || c == '\'') {
      std::string text;
      const size_t at = line;
      for (++i; i < source.size() && source[i] != c; ++i) {
        if (source[i] != '\\') {
          text += source[i];
          continue;
        }
        const char escaped = source[++i];
        if (escaped == 'x') {
          while (i + 1 < source.size() && std::isxdigit(static_cast<unsigned char>(source[i + 1])))
            ++i;
          text += '?';
        } else {
          text += escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped == 'r' ? '\r' : escaped;
        }
      }
      ++i;
      lineStart = false;
      if (c == '"') tokens.push_back({Token::Kind::Literal, text, at});
    } else if (isNameCharacter(c)) {
      const size_t start = i;
      while (i < source.size() && isNameCharacter(source[i])) ++i;
      tokens.push_back({Token::Kind::Name, source.substr(start, i - start), line});
      lineStart = false;
    } else {
      tokens.push_back({Token::Kind::Mark, std::string(1, c), line});
      lineStart = false;
      ++i;
    }
  }

  std::vector<Literal> literals;
  auto collect = [&](size_t from, auto ends) {
    int depth = 0;
    for (size_t j = from; j < tokens.size(); ++j) {
      const Token& token = tokens[j];
      if (token.kind == Token::Kind::Literal) literals.push_back({token.line, token.text});
      if (token.kind != Token::Kind::Mark) continue;
      if (token.text == "(" || token.text == "[" || token.text == "{") ++depth;
      if (token.text == ")" || token.text == "]" || token.text == "}") --depth;
      if (ends(token, depth)) return;
    }
  };
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (tokens[i].kind != Token::Kind::Name) continue;
    size_t next = i + 1;
    if (kNoticeFields.contains(tokens[i].text) && tokens[next].text == "=") {
      collect(next, [](const Token& token, int depth) { return depth == 0 && token.text == ";"; });
    }
    if (!kWordingCalls.contains(tokens[i].text)) continue;
    if (tokens[next].kind == Token::Kind::Name && next + 1 < tokens.size()) ++next;
    if (tokens[next].text == "(" || tokens[next].text == "{") {
      collect(next, [](const Token&, int depth) { return depth == 0; });
    }
  }
  return literals;
}

// Whether `text` holds `name` as a whole word of C++.
bool holdsName(std::string_view text, std::string_view name) {
  auto partOfName = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (size_t at = text.find(name); at != text.npos; at = text.find(name, at + 1)) {
    const size_t end = at + name.size();
    if ((at == 0 || !partOfName(text[at - 1])) && (end == text.size() || !partOfName(text[end]))) {
      return true;
    }
  }
  return false;
}

bool holdsALetter(const std::string& text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// The tool's own sources, but the table and the tests.
std::vector<fs::path> toolSources() {
  std::vector<fs::path> sources;
  for (const char* top : {"lib", "bin"}) {
    for (const auto& entry : fs::recursive_directory_iterator(kSources / top)) {
      const fs::path& path = entry.path();
      const std::string name = path.filename().string();
      if (!entry.is_regular_file() || name.ends_with("_test.cc")) continue;
      if (path.extension() != ".cc" && path.extension() != ".h") continue;
      if (name == "messages.h" || name == "messages.cc") continue;
      sources.push_back(path);
    }
  }
  return sources;
}

// Punctuation (", ", " (", "\n") may be joined in place; a word may not.
TEST(MessageSources, WordFailuresAndNoticesOnlyFromTheTable) {
  const std::vector<fs::path> sources = toolSources();
  ASSERT_FALSE(sources.empty()) << "no source under " << kSources;
  for (const fs::path& path : sources) {
    for (const Literal& literal : wordingLiterals(readFile(path))) {
      EXPECT_FALSE(holdsALetter(literal.text))
          << fs::relative(path, kSources).string() << ":" << literal.line << " words \""
          << literal.text << "\" itself: make it a constant of lib/messages.h and a form of the "
          << "table in lib/messages.cc";
    }
  }
}

// Each constant is the table's (a form is built from it or fills one) and
// the code's: none is dead, none words a message that no form shows.
TEST(MessageSources, UseEveryConstantInTheTableAndInTheCode) {
  const std::string header = readFile(kSources / "lib" / "messages.h");
  const std::string table = readFile(kSources / "lib" / "messages.cc");
  std::string code;
  for (const fs::path& path : toolSources()) code += readFile(path);
  const std::regex declaration("inline constexpr char (k[A-Za-z0-9]+)\\[\\]");
  int constants = 0;
  for (auto it = std::sregex_iterator(header.begin(), header.end(), declaration);
       it != std::sregex_iterator(); ++it) {
    ++constants;
    const std::string name = (*it)[1];
    EXPECT_TRUE(holdsName(table, name)) << name << " is in no form of the table";
    EXPECT_TRUE(holdsName(code, name)) << name << " words nothing that the tool prints";
  }
  EXPECT_GT(constants, 0) << "lib/messages.h declares no constant that this test can read";
}

}  // namespace
}  // namespace dravelin
