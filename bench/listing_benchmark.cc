// SPDX-License-Identifier: Apache-2.0
// Reading a target listing: the UTF-8 check of the captured bytes, the
// reading as the tool does it (one word a target, names left in place), and
// the parse into targets grouped by architecture that the library offers.

#include <benchmark/benchmark.h>

#include "bench/listing.h"
#include "lib/commands/psdk_targets_command.h"
#include "lib/commands/target_listing.h"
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

// As for all names: every version only checked.
void BM_ReadListing(benchmark::State& state) {
  const std::string listing = benchmarkListing(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    TargetListing targets(nullptr);
    targets.finish(listing);
    benchmark::DoNotOptimize(targets.size());
  }
  setCounters(state, listing);
}
BENCHMARK(BM_ReadListing)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// As for --target-platform arm64: the aarch64 versions read and compared.
void BM_ReadListingNewestArm64(benchmark::State& state) {
  const std::string listing = benchmarkListing(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    TargetListing targets(&Archs::aarch64);
    targets.finish(listing);
    benchmark::DoNotOptimize(targets.newest(Archs::aarch64, listing));
  }
  setCounters(state, listing);
}
BENCHMARK(BM_ReadListingNewestArm64)
    ->Arg(1000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);

// The plain answer, handed over as the tool hands it to its output.
void BM_WriteLines(benchmark::State& state) {
  const std::string listing = benchmarkListing(static_cast<size_t>(state.range(0)));
  TargetListing targets;
  targets.finish(listing);
  for (auto _ : state) {
    size_t bytes = 0;
    targets.writeLines(listing, [&bytes](std::string_view piece) {
      benchmark::DoNotOptimize(piece.data());
      bytes += piece.size();
    });
    benchmark::DoNotOptimize(bytes);
  }
  setCounters(state, listing);
}
BENCHMARK(BM_WriteLines)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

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
