// SPDX-License-Identifier: Apache-2.0
// The cost of one program run through the runner: start, capture, wait. The
// program does nearly nothing, so what shows is the runner's own share.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "lib/process_runner.h"

namespace dravelin {
namespace {

void runEach(benchmark::State& state, const std::string& executable,
             const std::vector<std::string>& arguments) {
  const ProcessRunner runner;
  for (auto _ : state) benchmark::DoNotOptimize(runner.runCommand(executable, arguments));
  state.SetItemsProcessed(state.iterations());
}

void BM_RunTrue(benchmark::State& state) { runEach(state, "/bin/true", {}); }
BENCHMARK(BM_RunTrue)->UseRealTime();

// Through /bin/sh, as the SDK's entry program is a script.
void BM_RunShellScript(benchmark::State& state) { runEach(state, "/bin/sh", {"-c", ":"}); }
BENCHMARK(BM_RunShellScript)->UseRealTime();

void BM_RunMissingProgram(benchmark::State& state) {
  const ProcessRunner runner;
  for (auto _ : state) {
    try {
      runner.runCommand("/nonexistent/sdk-chroot", {});
    } catch (const std::exception& failure) {
      benchmark::DoNotOptimize(failure.what());
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunMissingProgram)->UseRealTime();

}  // namespace
}  // namespace dravelin
