// The command runner: start cost, captured output, and the streamed export path
// (stdout into a file), whose memory must stay flat whatever the size.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>

#include "base/runner.h"

namespace {

void BM_RunTrue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(oak::base::run(oak::base::cmd("true", {}, oak::base::Output::Discard)));
}
BENCHMARK(BM_RunTrue);

void BM_CaptureStdout(benchmark::State& state) {
  std::string count = std::to_string(state.range(0));
  for (auto _ : state) {
    // head ends after exactly count bytes of /dev/zero, so no input file is needed and disk reads
    // don't affect the figure.
    auto r = oak::base::run(oak::base::cmd("head", {"-c", count, "/dev/zero"}, oak::base::Output::CaptureStdout));
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CaptureStdout)->Arg(1 << 20)->Arg(64 << 20);

void BM_StreamToFile(benchmark::State& state) {
  std::string count = std::to_string(state.range(0));
  for (auto _ : state) {
    auto c = oak::base::cmd("head", {"-c", count, "/dev/zero"}, oak::base::Output::StdoutToFile);
    c.stdoutFile = "/tmp/oakrune-bench-export.tar";
    // Each pass reuses the same path, so at most one export of this size is on disk; it is removed
    // after the loop.
    benchmark::DoNotOptimize(oak::base::run(c));
  }
  rusage ru{};
  // A high-water mark for the whole process, in KiB on Linux: it never falls, so memory used by
  // benchmarks run earlier in the process counts too. RUSAGE_SELF leaves out the head children.
  getrusage(RUSAGE_SELF, &ru);
  state.counters["max_rss_kib"] = static_cast<double>(ru.ru_maxrss);
  state.SetBytesProcessed(state.iterations() * state.range(0));
  std::remove("/tmp/oakrune-bench-export.tar");
}
BENCHMARK(BM_StreamToFile)->Arg(256 << 20);

}  // namespace
