// SPDX-License-Identifier: Apache-2.0
// Fuzzes the JSON writer and the result envelope with arbitrary texts.
//
// Texts that are strict UTF-8, as everything the tool prints is, must come
// back unchanged when nlohmann/json (used here only) reads the output, and
// that reader must write the same compact text again: the same escapes, no
// white space. Whatever the bytes, no control character is ever written raw.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "command_result/command_result.h"
#include "command_result/json_writer.h"
#include "fuzz/fuzz_check.h"
#include "lib/failures.h"
#include "lib/utf8.h"

namespace dravelin {
namespace {

using fuzz::require;

bool isStrictUtf8(const std::string& text) {
  try {
    checkUtf8(text);
    return true;
  } catch (const FormatFailure&) {
    return false;
  }
}

void checkReadsBack(const std::string& json, const std::vector<std::string>& texts) {
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    require(false, "the output is JSON");
  }
  require(parsed.dump() == json, "the output is compact JSON with the usual escapes");
  const nlohmann::json& list = parsed.is_object() ? parsed["result"] : parsed;
  require(list.is_array() && list.size() == texts.size(), "a list reads back as a list");
  for (size_t i = 0; i < texts.size(); ++i) {
    require(list[i].is_string() && list[i].get<std::string>() == texts[i],
            "each text reads back unchanged");
  }
}

}  // namespace
}  // namespace dravelin

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dravelin;
  FuzzedDataProvider provider(data, size);
  std::vector<std::string> texts;
  while (provider.remaining_bytes() > 0) texts.push_back(provider.ConsumeRandomLengthString());

  std::string list;
  writeJsonList(list, texts);
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  const std::string envelope = CommandResult(views).toJsonString();
  fuzz::require(envelope == "{\"result\":" + list + "}", "the envelope wraps the list");

  for (const char c : list) {
    fuzz::require(static_cast<unsigned char>(c) >= 0x20, "no control character is written raw");
  }
  bool strict = true;
  for (const std::string& text : texts) strict = strict && isStrictUtf8(text);
  if (strict) {
    checkReadsBack(list, texts);
    checkReadsBack(envelope, texts);
  }
  return 0;
}
