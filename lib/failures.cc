#include "lib/failures.h"

#include <unistd.h>

#include <cstring>
#include <string_view>

#include "lib/output.h"
#include "lib/utils.h"

namespace dravelin {

namespace {

// Longest source line shown whole; longer lines are cut around the position.
constexpr int64_t kMaxShownLine = 78;
constexpr int64_t kShownPart = 75;
constexpr int64_t kShownAround = 36;

// Text form of a format failure whose rejected input is text. Positions and
// lengths count characters, so the byte offset of every character is looked
// up in `chars` and no character is ever cut in two.
std::string textSourcePart(const std::string& source, std::optional<int64_t> position) {
  const std::vector<size_t> chars = characterOffsets(source);
  const auto length = static_cast<int64_t>(chars.size()) - 1;
  auto slice = [&](int64_t from, int64_t to) {
    const size_t begin = chars[static_cast<size_t>(from)];
    return source.substr(begin, chars[static_cast<size_t>(to)] - begin);
  };
  auto charAt = [&](int64_t i) { return source[chars[static_cast<size_t>(i)]]; };

  if (position && (*position < 0 || *position > length)) position.reset();
  if (!position) {
    if (length > kMaxShownLine) return "\n" + slice(0, kShownPart) + "...";
    return "\n" + source;
  }

  const int64_t offset = *position;
  int64_t lineNumber = 1;
  int64_t lineStart = 0;
  bool previousWasCarriageReturn = false;
  for (int64_t i = 0; i < offset; ++i) {
    const char c = charAt(i);
    if (c == '\n') {
      // A line feed right after a carriage return ends no further line.
      if (lineStart != i || !previousWasCarriageReturn) ++lineNumber;
      lineStart = i + 1;
      previousWasCarriageReturn = false;
    } else if (c == '\r') {
      ++lineNumber;
      lineStart = i + 1;
      previousWasCarriageReturn = true;
    }
  }
  std::string text;
  if (lineNumber > 1) {
    text = " (at line " + std::to_string(lineNumber) + ", character " +
           std::to_string(offset - lineStart + 1) + ")\n";
  } else {
    text = " (at character " + std::to_string(offset + 1) + ")\n";
  }

  int64_t lineEnd = length;
  for (int64_t i = offset; i < length; ++i) {
    if (charAt(i) == '\n' || charAt(i) == '\r') {
      lineEnd = i;
      break;
    }
  }
  int64_t start = lineStart;
  int64_t end = lineEnd;
  std::string prefix;
  std::string postfix;
  if (lineEnd - lineStart > kMaxShownLine) {
    if (offset - lineStart < kShownPart) {
      end = start + kShownPart;
      postfix = "...";
    } else if (end - offset < kShownPart) {
      start = end - kShownPart;
      prefix = "...";
    } else {
      start = offset - kShownAround;
      end = offset + kShownAround;
      prefix = postfix = "...";
    }
  }
  const auto markColumn = static_cast<size_t>(offset - start) + prefix.size();
  text += prefix + slice(start, end) + postfix + "\n" + std::string(markColumn, ' ') + "^\n";
  return text;
}

}  // namespace

const char* Failure::what() const noexcept {
  try {
    whatText = textForm();
  } catch (...) {
    return "failure";
  }
  return whatText.c_str();
}

std::string PlainFailure::textForm() const { return "Exception: " + message; }

std::string FormatFailure::textForm() const {
  std::string text = "FormatException";
  if (!message.empty()) text += ": " + message;
  if (sourceKind == Source::Text) return text + textSourcePart(source, position);
  if (position) text += " (at offset " + std::to_string(*position) + ")";
  return text;
}

OsError OsError::fromErrno(int errorCode) { return OsError{std::strerror(errorCode), errorCode}; }

std::string OsError::textForm() const {
  std::string text = "OS Error: " + message;
  if (errorCode) text += ", errno = " + std::to_string(*errorCode);
  return text;
}

std::string FileFailure::textForm() const {
  std::string text = "FileSystemException: " + message + ", path = '" + path + "'";
  if (osError) text += " (" + osError->textForm() + ")";
  return text;
}

void rethrowWithNote(const std::string& note) {
  try {
    throw;
  } catch (const Failure& failure) {
    throw NotedFailure(failure, note);
  } catch (...) {
    writeAll(STDERR_FILENO, note + "\n");
    throw;
  }
}

std::string ProcessStartFailure::textForm() const {
  return "ProcessException: " + message + "\n  Command: " + executable + " " +
         joinTexts(arguments, " ");
}

}  // namespace dravelin
