// SPDX-License-Identifier: Apache-2.0
#pragma once

// The command base with its usage texts, and the runner that parses the
// command line and hands control to one command.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/argument_parser.h"
#include "lib/output.h"

namespace dravelin {

class Cancellation;
class ProcessRunner;
class TavrinPsdk;
class Command;

using CommandMap = std::map<std::string, const Command*>;

class Command {
 public:
  // Defines the negatable `help` flag; derived commands add their options.
  Command();
  virtual ~Command() = default;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  virtual std::string name() const = 0;
  virtual std::string description() const = 0;

  // Reads `psdkPath`, builds the handle on that SDK and calls runWithPSDK.
  // `cancellation` is what cancels the run of the tool, for a command that
  // must act on it (sign settles it once its outcome is decided).
  virtual void run(const ArgumentResults& results, const ProcessRunner& processRunner,
                   Output& output, Cancellation& cancellation) const;
  virtual void runWithPSDK(const ArgumentResults& results, const TavrinPsdk& psdk, Output& output,
                           Cancellation& cancellation) const = 0;

  // The description up to its first line feed.
  std::string summary() const;
  std::string invocation() const;
  std::string usage() const;
  void printUsage(Output& output) const;

  ArgumentParser argParser;
  // Always empty for the tool's commands, but the usage text and the walk
  // down the command line honour it.
  CommandMap subcommands;

 private:
  std::string usageWithoutDescription() const;
};

using CommandList = std::vector<std::unique_ptr<Command>>;

class CommandRunner {
 public:
  // Parses `words`, then prints a usage text, runs one command, or raises a
  // failure.
  static void run(const std::vector<std::string>& words, const CommandList& commands,
                  const ProcessRunner& processRunner, Output& output, Cancellation& cancellation);
  static std::string usage(const ArgumentParser& globalParser, const CommandMap& commands);
};

}  // namespace dravelin
