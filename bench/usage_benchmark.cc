// SPDX-License-Identifier: Apache-2.0
// Laying out the option listings and usage texts that --help prints.

#include <benchmark/benchmark.h>

#include "lib/commands/psdk_targets_command.h"
#include "lib/commands/sign_command.h"

namespace dravelin {
namespace {

// Times usage text at three levels: the option listings of single parsers, the usage of one
// command, and the global text covering both commands. Commands and parsers are built before each
// timed loop, so their construction stays out of the measurement.
void BM_OptionListing(benchmark::State& state) {
  const PsdkTargetsCommand targets;
  const SignCommand sign;
  for (auto _ : state) {
    benchmark::DoNotOptimize(targets.argParser.usage());
    benchmark::DoNotOptimize(sign.argParser.usage());
  }
  // Each pass lays out two listings, so 100 iterations count as 200 items.
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_OptionListing);

void BM_CommandUsage(benchmark::State& state) {
  const PsdkTargetsCommand targets;
  for (auto _ : state) benchmark::DoNotOptimize(targets.usage());
}
BENCHMARK(BM_CommandUsage);

void BM_GlobalUsage(benchmark::State& state) {
  const PsdkTargetsCommand targets;
  const SignCommand sign;
  ArgumentParser global;
  global.addFlag("help", "Print this usage information", 'h', Negatable::No);
  global.addCommand(sign.name(), sign.argParser);
  global.addCommand(targets.name(), targets.argParser);
  // The entries point at the local commands, which must therefore outlive the map.
  const CommandMap commands = {{sign.name(), &sign}, {targets.name(), &targets}};
  for (auto _ : state) benchmark::DoNotOptimize(CommandRunner::usage(global, commands));
}
BENCHMARK(BM_GlobalUsage);

}  // namespace
}  // namespace dravelin
