// Recipe parsing and option printing on a large recipe (many stages, nested options).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "recipe/recipe.h"

namespace {

// The stage number goes into package names and a nested value, so stages differ; doubled braces
// are fmt's escape for literal YAML ones. Zero stages leaves "stages:" without items.
std::string bigRecipe(int stages) {
  std::string y = "name: bench\nbase-image: img\nstages:\n";
  for (int i = 0; i < stages; ++i)
    y += fmt::format("  - type: org.millrace.debian.apt\n    options:\n      update: true\n"
                     "      packages: [a{0}, b{0}, c{0}]\n      nested: {{k: v, n: {0}, l: [1, 2.5, x]}}\n", i);
  return y + "output:\n  formats: [raw]\n";
}

void BM_ParseRecipe(benchmark::State& state) {
  // Built before the loop, so only parsing is timed; its size also gives the throughput below.
  std::string yaml = bigRecipe(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = oak::recipe::parseRecipe(yaml);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * yaml.size()));
}
BENCHMARK(BM_ParseRecipe)->Arg(10)->Arg(1000);

void BM_FormatOptions(benchmark::State& state) {
  auto r = oak::recipe::parseRecipe(bigRecipe(1));
  // A reference into r, which therefore has to outlive the loop; each pass times the
  // withoutPasswords call together with the printing.
  const auto& options = r->stages[0].options;
  for (auto _ : state) {
    auto s = oak::recipe::formatMap(oak::recipe::withoutPasswords(options));
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_FormatOptions);

}  // namespace
