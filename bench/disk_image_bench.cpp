// The disk-image phase on a real tree, through a loop device and without one:
//   oakrune_disk_bench TREE WORKDIR [RUNS]
// Run as root or as a user with passwordless sudo, with the disk tools on PATH.
// The loop-less path writes the boot files into TREE: give it a copy.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/logger.h"
#include "base/runner.h"
#include "disk/image.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s TREE WORKDIR [RUNS]\n", argv[0]);
    return 2;
  }
  oak::base::installInterruptHandlers();
  const std::string tree = argv[1], work = argv[2];
  const int runs = argc > 3 ? std::stoi(argv[3]) : 3;
  const oak::base::Logger logger(oak::base::Level::Warning);
  // The privileged seam as the command line makes it: sudo, this environment's lookup.
  const oak::base::PrivilegedSeam seam = oak::base::RunHost::fromEnvironment().seam;
  for (bool loopless : {false, true}) {
    for (int i = 0; i < runs; ++i) {
      const std::string dir = work + (loopless ? "/loopless" : "/loop");
      std::filesystem::create_directories(dir + "/output");
      oak::disk::ImagePlan plan{.name = "bench", .sizeBytes = oak::disk::kBootableImageSize, .loopless = loopless};
      oak::disk::placePartitions(plan);
      // Member by member: g++ 12 at -O3 takes the designated form's default members as unset.
      oak::disk::ImageRequest request;
      request.plan = plan;
      request.rootfs = tree;
      request.outputPath = dir + "/output/bench.img";
      request.work = oak::base::WorkLayout(dir);
      request.seam = seam;
      std::filesystem::remove(request.outputPath);
      const auto start = std::chrono::steady_clock::now();
      auto st = oak::disk::createBootableImage(request, logger);
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      if (!st) {
        std::fprintf(stderr, "%s: %s\n", loopless ? "loop-less" : "loop", st.error().message().c_str());
        return 1;
      }
      std::printf("%-9s run %d: %.2f s\n", loopless ? "loop-less" : "loop", i + 1, took.count());
      std::fflush(stdout);
      std::filesystem::remove(request.outputPath);
    }
  }
  return 0;
}
