// The disk step of a recipe's partition layout against the default layout's, on the
// same tree, both without loop devices:
//   oakrune_layout_bench TREE WORKDIR RECIPE [RUNS]
// Run as root or as a user with passwordless sudo, with the disk tools on PATH.
// Both paths write the boot files into TREE: give it a copy.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/logger.h"
#include "base/runner.h"
#include "builder/stage_table.h"
#include "disk/image.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s TREE WORKDIR RECIPE [RUNS]\n", argv[0]);
    return 2;
  }
  oak::base::installInterruptHandlers();
  const std::string tree = argv[1], work = argv[2];
  const int runs = argc > 4 ? std::stoi(argv[4]) : 3;
  const oak::base::Logger logger(oak::base::Level::Warning);
  // The privileged seam as the command line makes it: sudo, this environment's lookup.
  const oak::base::PrivilegedSeam seam = oak::base::RunHost::fromEnvironment().seam;
  auto loaded = oak::recipe::loadRecipe(argv[3]);
  if (!loaded || loaded->output.partitions.empty()) {
    std::fprintf(stderr, "%s: %s\n", argv[3], loaded ? "no output.partitions" : loaded.error().message().c_str());
    return 2;
  }
  oak::recipe::Recipe plain = *loaded;
  plain.output.partitions.clear();
  plain.output.size = "5G";
  for (const auto* recipe : {&plain, &*loaded}) {
    auto checked = oak::builder::checkRecipe(*recipe);
    if (!checked) {
      std::fprintf(stderr, "%s\n", checked.error().message().c_str());
      return 2;
    }
    const char* name = recipe == &plain ? "default" : "layout";
    for (int i = 0; i < runs; ++i) {
      const std::string dir = work + "/" + name;
      std::filesystem::create_directories(dir + "/output");
      auto plan = oak::disk::planImage(*checked, oak::stage::BuildFacts{}, oak::base::HostCaps{});
      if (!plan) return std::fprintf(stderr, "%s\n", plan.error().message().c_str()), 1;
      plan->loopless = true;
      const auto start = std::chrono::steady_clock::now();
      if (!plan->partitions.empty()) {
        if (auto sized = oak::disk::sizeLayout(seam, *plan, tree); !sized)
          return std::fprintf(stderr, "%s\n", sized.error().message().c_str()), 1;
      }
      // Member by member: g++ 12 at -O3 takes the designated form's default members as unset.
      oak::disk::ImageRequest request;
      request.plan = *plan;
      request.rootfs = tree;
      request.outputPath = dir + "/output/bench.img";
      request.work = oak::base::WorkLayout(dir);
      request.seam = seam;
      std::filesystem::remove(request.outputPath);
      auto st = oak::disk::createBootableImage(request, logger);
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      if (!st) {
        std::fprintf(stderr, "%s: %s\n", name, st.error().message().c_str());
        return 1;
      }
      std::printf("%-8s run %d: %.2f s\n", name, i + 1, took.count());
      std::fflush(stdout);
      std::filesystem::remove(request.outputPath);
    }
  }
  return 0;
}
