// SPDX-License-Identifier: Apache-2.0
// Reading a target listing: the UTF-8 check of the captured bytes, then
// the parse into targets grouped by architecture.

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

void BM_ParseTargets(benchmark::State& state) {
  const std::string listing = benchmarkListing(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    TargetMap targets = PsdkTargetsCommand::parseTargets(listing);
    benchmark::DoNotOptimize(targets);
  }
  setCounters(state, listing);
}
BENCHMARK(BM_ParseTargets)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dravelin
