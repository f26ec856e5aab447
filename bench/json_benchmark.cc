// SPDX-License-Identifier: Apache-2.0
// Writing the JSON document of a list of target names: built as a text,
// and written through the tool's output.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/listing.h"
#include "command_result/command_result.h"
#include "lib/output.h"
#include "lib/utils.h"

namespace dravelin {
namespace {

std::vector<std::string> names(size_t count) {
  std::vector<std::string> lines = wrapTextAsLines(benchmarkListing(count));
  // Without the marker and the empty text after the last line feed; one
  // name that needs escapes.
  lines.erase(lines.begin());
  lines.pop_back();
  if (!lines.empty()) lines.front() = "Demo-\"5\".1.3.85\\base\t-aarch64";
  return lines;
}

void setCounters(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ToJsonString(benchmark::State& state) {
  const std::vector<std::string> list = names(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string json = CommandResult(list).toJsonString();
    bytes = json.size();
    benchmark::DoNotOptimize(json.data());
  }
  setCounters(state, bytes);
}
BENCHMARK(BM_ToJsonString)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// What the tool does: the document goes through its output to a
// descriptor, here /dev/null.
void BM_WriteJsonToOutput(benchmark::State& state) {
  const std::vector<std::string> list = names(static_cast<size_t>(state.range(0)));
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  size_t bytes = 0;
  for (auto _ : state) {
    Output output(devNull);
    const std::string json = CommandResult(list).toJsonString();
    bytes = json.size();
    output.write(json);
    output.flush();
  }
  close(devNull);
  setCounters(state, bytes);
}
BENCHMARK(BM_WriteJsonToOutput)
    ->Arg(1000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dravelin
