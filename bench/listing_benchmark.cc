// SPDX-License-Identifier: Apache-2.0
// Reading a target listing as the tool does: the UTF-8 check of the
// captured bytes, the parse into targets grouped by architecture, and the
// newest target of one architecture.

#include <benchmark/benchmark.h>

#include "bench/listing.h"
#include "lib/commands/psdk_targets_command.h"
#include "lib/utf8.h"

namespace dravelin {
namespace {

void setCounters(benchmark::State& state, const std::string& listing) {
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(listing.size()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_CheckUtf8(benchmark::State& state) {
  const std::string listing = benchmarkListing(static_cast<size_t>(state.range(0)));
  for (auto _ : state) checkUtf8(listing);
  setCounters(state, listing);
}
BENCHMARK(BM_CheckUtf8)->Arg(1000)->Arg(100000)->Arg(1000000);

// As for all names: the targets, then the list of their names.
void BM_ParseTargets(benchmark::State& state) {
  const std::string listing = benchmarkListing(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    const TargetMap targets = PsdkTargetsCommand::parseTargets(listing);
    benchmark::DoNotOptimize(targets.names());
  }
  setCounters(state, listing);
}
BENCHMARK(BM_ParseTargets)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// As for --target-platform arm64: the targets, then the newest aarch64 one.
void BM_NewestArm64(benchmark::State& state) {
  const std::string listing = benchmarkListing(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    TargetMap targets = PsdkTargetsCommand::parseTargets(listing);
    benchmark::DoNotOptimize(PsdkTargetsCommand::newest(*targets.find(Archs::aarch64)).name());
  }
  setCounters(state, listing);
}
BENCHMARK(BM_NewestArm64)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dravelin
