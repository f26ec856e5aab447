// SPDX-License-Identifier: Apache-2.0
#pragma once

// The envelope in which a command hands its result to a calling tool: the
// JSON document {"result": value}.

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "command_result/json_writer.h"

namespace dravelin {

template <typename T>
class CommandResult {
 public:
  // Carries `result` by reference, not by copy: later changes to it show
  // in the envelope, and the envelope must not outlive it.
  explicit CommandResult(const T& result) : value(&result) {}
  // A temporary would be gone before the envelope is read.
  explicit CommandResult(const T&& result) = delete;

  const T& result() const { return *value; }

  // The one entry "result", referring to the carried value itself.
  std::map<std::string, std::reference_wrapper<const T>> toMap() const {
    return {{"result", std::cref(*value)}};
  }

  // {"result":["a","b"]}, without any white space.
  std::string toJsonString() const requires TextList<T> {
    std::string json = "{\"result\":";
    writeJsonList(json, *value);
    json += '}';
    return json;
  }

  // {result: [a, b]}: texts without quotes or escapes.
  std::string toString() const requires TextList<T> {
    std::string text = "{result: [";
    bool first = true;
    for (const auto& element : *value) {
      if (!first) text += ", ";
      first = false;
      text += std::string_view(element);
    }
    text += "]}";
    return text;
  }

  // Equal only to an envelope whose value type is this one's or derives
  // from it, and that carries the very same object: equal contents are not
  // enough.
  template <typename U>
  bool operator==(const CommandResult<U>& other) const {
    if constexpr (std::is_convertible_v<const U*, const T*>) {
      return value == static_cast<const T*>(&other.result());
    } else {
      return false;
    }
  }

  // Never equal to anything that is not an envelope, such as its own map.
  template <typename Other>
  bool operator==(const Other&) const {
    return false;
  }

  // From the carried object's identity, as equality is.
  size_t hashCode() const noexcept { return std::hash<const void*>{}(value); }

 private:
  const T* value;
};

}  // namespace dravelin

template <typename T>
struct std::hash<dravelin::CommandResult<T>> {
  size_t operator()(const dravelin::CommandResult<T>& envelope) const noexcept {
    return envelope.hashCode();
  }
};
