// SPDX-License-Identifier: Apache-2.0
#pragma once

// The tool's failure kinds. Four of them form the exception family, which
// `main` reports as one "Error: " line with status 1; the argument error
// stands outside it and marks a wrong use of an option.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace dravelin {

// Base of the exception family.
class Failure : public std::exception {
 public:
  // What a user reads after "Error: ".
  virtual std::string textForm() const = 0;
  const char* what() const noexcept override;

 private:
  mutable std::string whatText;
};

class PlainFailure : public Failure {
 public:
  explicit PlainFailure(std::string message) : message(std::move(message)) {}
  std::string textForm() const override;

  const std::string message;
};

class FormatFailure : public Failure {
 public:
  // How the rejected input was given: not at all, as text (positions count
  // characters), or as the raw bytes of a stream (positions count bytes).
  enum class Source { None, Text, Bytes };

  explicit FormatFailure(std::string message) : message(std::move(message)) {}
  FormatFailure(std::string message, Source sourceKind, std::string source,
                std::optional<int64_t> position = std::nullopt)
      : message(std::move(message)),
        sourceKind(sourceKind),
        source(std::move(source)),
        position(position) {}
  std::string textForm() const override;

  const std::string message;
  const Source sourceKind = Source::None;
  const std::string source;
  const std::optional<int64_t> position;
};

struct OsError {
  std::string message;
  std::optional<int> errorCode;

  // The error of the last failed system call.
  static OsError fromErrno(int errorCode);
  std::string textForm() const;
};

class FileFailure : public Failure {
 public:
  FileFailure(std::string message, std::string path, std::optional<OsError> osError = std::nullopt)
      : message(std::move(message)), path(std::move(path)), osError(std::move(osError)) {}
  std::string textForm() const override;

  const std::string message;
  const std::string path;
  const std::optional<OsError> osError;
};

class ProcessStartFailure : public Failure {
 public:
  ProcessStartFailure(std::string executable, std::vector<std::string> arguments,
                      std::string message)
      : executable(std::move(executable)),
        arguments(std::move(arguments)),
        message(std::move(message)) {}
  std::string textForm() const override;

  const std::string executable;
  const std::vector<std::string> arguments;
  const std::string message;
};

// A failure with one more line after its own text form, which stays first
// and unchanged: a caller that reads the usual message still finds it.
class NotedFailure : public Failure {
 public:
  NotedFailure(const Failure& failure, std::string note)
      : failureText(failure.textForm()), note(std::move(note)) {}
  std::string textForm() const override { return failureText + "\n" + note; }

  const std::string failureText;
  const std::string note;
};

// Outside the exception family: a wrong use of an option, such as leaving
// out a mandatory one.
class ArgumentError : public std::exception {
 public:
  explicit ArgumentError(std::string message) : message(std::move(message)) {}
  std::string textForm() const { return "Invalid argument(s): " + message; }
  const char* what() const noexcept override { return message.c_str(); }

  const std::string message;
};

}  // namespace dravelin
