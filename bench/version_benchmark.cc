// SPDX-License-Identifier: Apache-2.0
// Reading four-part versions: the plain digits every listing holds, and the
// full integer syntax (white space, sign, hexadecimal).

#include <benchmark/benchmark.h>

#include <string_view>

#include "lib/version.h"

namespace dravelin {
namespace {

// Times the parsing and the comparison of versions. Both parsing benchmarks pass a fixed array to
// readAll, which deduces N from the array reference and parses each text once per iteration, so
// four texts over 10 iterations count as 40 items. The comparison benchmark works on two versions
// built beforehand.
template <size_t N>
void readAll(benchmark::State& state, const std::string_view (&texts)[N]) {
  for (auto _ : state) {
    for (const std::string_view text : texts) benchmark::DoNotOptimize(Version::fromString(text));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(N));
}

void BM_VersionFromPlainDigits(benchmark::State& state) {
  static constexpr std::string_view kTexts[] = {"5.1.3.85", "4.0.2.303", "5.10.0.1", "10.0.0.0"};
  readAll(state, kTexts);
}
BENCHMARK(BM_VersionFromPlainDigits);

void BM_VersionFromFullSyntax(benchmark::State& state) {
  // The last two texts have two and five parts; readAll catches nothing, so an exception from
  // parsing them would leave the benchmark.
  static constexpr std::string_view kTexts[] = {" 5.+1.0x3.85 ", "-4.0.2.0X12F", "5.10",
                                                "1.2.3.4.5"};
  readAll(state, kTexts);
}
BENCHMARK(BM_VersionFromFullSyntax);

void BM_VersionCompare(benchmark::State& state) {
  // The first three parts are equal, so only the fourth, 85 against 86, tells the two apart.
  const Version a(5, 1, 3, 85);
  const Version b(5, 1, 3, 86);
  for (auto _ : state) {
    benchmark::DoNotOptimize(a.compareTo(b));
    benchmark::DoNotOptimize(b.compareTo(a));
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_VersionCompare);

}  // namespace
}  // namespace dravelin
