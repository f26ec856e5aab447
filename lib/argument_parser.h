// SPDX-License-Identifier: Apache-2.0
#pragma once

// The command-line parser: flags and single-value options, abbreviations,
// allowed values, mandatory options and nested command parsers, with the
// option listing that usage texts are made of.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace dravelin {

enum class Negatable { No, Yes };
enum class Mandatory { No, Yes };

struct Option {
  enum class Kind { Flag, Single };

  std::string name;
  Kind kind = Kind::Single;
  std::optional<char> abbreviation;
  std::optional<std::string> help;
  std::optional<std::vector<std::string>> allowed;
  // The default of a single-value option, or "on"/none for a flag.
  std::optional<std::string> defaultValue;
  bool flagDefault = false;
  Negatable negatable = Negatable::No;
  Mandatory mandatory = Mandatory::No;

  bool isFlag() const { return kind == Kind::Flag; }
};

class ArgumentResults;

class ArgumentParser {
 public:
  void addFlag(std::string name, std::optional<std::string> help,
               std::optional<char> abbreviation = std::nullopt, Negatable negatable = Negatable::No,
               bool defaultsTo = false);
  void addOption(std::string name, std::optional<std::string> help,
                 std::optional<std::vector<std::string>> allowed = std::nullopt,
                 Mandatory mandatory = Mandatory::No,
                 std::optional<std::string> defaultsTo = std::nullopt,
                 std::optional<char> abbreviation = std::nullopt);
  // Registers a command's own parser, which must outlive this one. A name
  // given twice is a programming error (ArgumentError).
  void addCommand(const std::string& name, const ArgumentParser& parser);

  // Reads the words; a word that breaks the grammar raises a FormatFailure.
  ArgumentResults parse(std::vector<std::string> words) const;

  // The option listing: abbreviation, long name and help in three columns.
  std::string usage() const;

  const std::vector<Option>& options() const { return definitions; }
  const Option* findByName(std::string_view name) const;
  const Option* findByAbbreviation(char abbreviation) const;
  const ArgumentParser* findCommand(std::string_view name) const;

 private:
  std::vector<Option> definitions;
  std::map<std::string, const ArgumentParser*, std::less<>> commands;
};

// What one level of the command line held: its values, its chosen command
// and its rest words.
class ArgumentResults {
 public:
  explicit ArgumentResults(const ArgumentParser& parser) : parser(&parser) {}

  // The value of a single-value option, or its default. Reading a mandatory
  // option that was not given raises an ArgumentError.
  std::optional<std::string> option(std::string_view name) const;
  // The value of a mandatory option, which never lacks one once read.
  std::string mandatoryText(std::string_view name) const {
    return option(name).value_or(std::string());
  }
  bool flag(std::string_view name) const;
  // Names of the options that were given or have a default.
  std::set<std::string> options() const;

  const std::optional<std::string>& commandName() const { return chosenName; }
  const ArgumentResults* command() const { return chosen.get(); }
  const std::vector<std::string>& rest() const { return restWords; }

 private:
  friend class LevelParser;

  const ArgumentParser* parser;
  std::map<std::string, std::string, std::less<>> values;
  std::map<std::string, bool, std::less<>> flags;
  std::optional<std::string> chosenName;
  std::shared_ptr<const ArgumentResults> chosen;
  std::vector<std::string> restWords;
};

}  // namespace dravelin
