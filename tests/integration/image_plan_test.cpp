// The image plan over architecture x boot mode x grow_root x what the host allows: the
// boot mode and root place it decides, the way the image is filled, and that the
// layout the image record fingerprints is the layout written: the plan's parted call
// run for real on a sparse raw file, and the table read back with sfdisk --json.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/runner.h"
#include "base/host_caps.h"
#include "base/temp_dir.h"
#include "builder/image_receipt.h"
#include "disk/image_plan.h"
#include "recipe/checked_recipe.h"

namespace {

namespace fs = std::filesystem;
using oak::recipe::Architecture;
using oak::recipe::BootMode;

std::string tool(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/"})
    if (::access((dir + name).c_str(), X_OK) == 0) return dir + name;
  return {};
}

oak::base::Result<oak::recipe::CheckedRecipe> checked(const oak::recipe::Recipe& recipe) {
  static const oak::recipe::StageRules anyStage{};
  return oak::recipe::check(recipe, [](std::string_view) { return &anyStage; });
}

// The partition table of `image` as sfdisk reads it: number -> {first, last, type}.
struct Written {
  std::int64_t first = 0, last = 0;
  std::string type;
};
std::map<int, Written> readTable(const std::string& image) {
  auto text = oak::base::runStep(oak::base::cmd(tool("sfdisk"), {"--json", image}, oak::base::Output::CaptureStdout));
  EXPECT_TRUE(text) << text.error().message();
  std::map<int, Written> out;
  if (!text) return out;
  const auto doc = nlohmann::json::parse(*text);
  for (const auto& p : doc.at("partitiontable").at("partitions")) {
    const std::string node = p.at("node").get<std::string>();
    const int number = std::stoi(node.substr(image.size()));
    const std::int64_t start = p.at("start").get<std::int64_t>();
    out[number] = {start, start + p.at("size").get<std::int64_t>() - 1, p.at("type").get<std::string>()};
  }
  return out;
}

TEST(ImagePlan, DecidesOnceAndRecordsTheLayoutItWrites) {
  if (tool("parted").empty() || tool("sfdisk").empty()) GTEST_SKIP() << "parted or sfdisk not installed";
  auto scratch = oak::base::TempDir::create("oak-plan-test");
  ASSERT_TRUE(scratch);
  struct Case {
    Architecture arch;
    const char* boot;  // as the recipe writes it
    BootMode mode;     // as the image is made
  };
  const std::vector<Case> cases{{Architecture::Amd64, "", BootMode::Hybrid},
                                {Architecture::Amd64, "bios", BootMode::Bios},
                                {Architecture::Amd64, "uefi", BootMode::Uefi},
                                // arm64 has no PC BIOS: its default is UEFI, and it is recorded as such.
                                {Architecture::Arm64, "", BootMode::Uefi},
                                {Architecture::Arm64, "uefi", BootMode::Uefi}};
  const std::map<BootMode, std::string> modeNames{
      {BootMode::Hybrid, "hybrid"}, {BootMode::Bios, "bios"}, {BootMode::Uefi, "uefi"}};
  oak::cache::TreeState tree;
  tree.key = "k";
  tree.entry = "e";
  tree.finished = true;
  for (const auto& c : cases) {
    for (bool growRoot : {false, true}) {
      for (bool loopDevices : {true, false}) {
        const std::string arch(oak::recipe::factsOf(c.arch).name);
        SCOPED_TRACE(fmt::format("{} boot \"{}\" grow_root {} loop devices {}", arch, c.boot, growRoot, loopDevices));
        oak::recipe::Recipe recipe;
        recipe.name = "plan";
        recipe.baseImage = "oak-test/base:1";
        recipe.stages.resize(1);
        recipe.stages[0].type = "any";
        recipe.architecture = c.arch == Architecture::Amd64 ? "" : arch;
        recipe.output.formats = {"raw", "qcow2", "raw"};
        recipe.output.boot = c.boot;
        recipe.output.growRoot = growRoot;
        auto ok = checked(recipe);
        ASSERT_TRUE(ok) << ok.error().message();
        oak::stage::BuildFacts record;
        record.kernelArgs = "quiet";
        auto plan = oak::disk::planImage(*ok, record, {.loopDevices = loopDevices});
        ASSERT_TRUE(plan) << plan.error().message();

        EXPECT_EQ(plan->boot.arch, c.arch);
        EXPECT_EQ(plan->boot.mode, c.mode);
        EXPECT_EQ(plan->boot.growRoot, growRoot);
        EXPECT_EQ(plan->boot.kernelArgs, "quiet");
        // Always filled by mkfs.ext4 -d: with privilege from an overlay that takes the boot files.
        EXPECT_TRUE(plan->loopless);
        EXPECT_EQ(plan->treeOverlay, loopDevices) << "without privilege the image is filled from the tree itself";
        EXPECT_EQ(plan->rawFile, "plan.img");
        EXPECT_EQ(plan->layoutError, "");
        EXPECT_EQ(plan->formats(), (std::vector<std::string>{"raw", "qcow2"}));
        const oak::disk::Layout& l = plan->layout;
        EXPECT_EQ(l.biosPartition, c.mode != BootMode::Uefi);
        EXPECT_EQ(l.espNumber != 0, c.mode != BootMode::Bios);
        if (l.espNumber) {
          if (growRoot) EXPECT_GT(l.rootFirst, l.espLast) << "a root that grows is the disk's last partition";
          else EXPECT_LT(l.rootLast, l.espFirst);
        }

        // What the record fingerprints.
        const auto inputs = nlohmann::json::parse(oak::builder::imageInputs(*plan, tree));
        const auto& recorded = inputs.at("plan");
        EXPECT_EQ(recorded.at("boot").at("mode"), modeNames.at(c.mode));
        EXPECT_EQ(recorded.at("boot").at("architecture"), arch);
        EXPECT_EQ(recorded.at("loopless"), true);
        EXPECT_EQ(recorded.contains("tree_overlay"), loopDevices);
        const auto& rl = recorded.at("layout");

        // What is written: the plan's one parted call on a raw file, as the loop-less way runs it.
        const std::string image = scratch->path() + "/plan.img";
        fs::remove(image);
        std::ofstream(image).close();
        fs::resize_file(image, static_cast<std::uintmax_t>(plan->sizeBytes));
        for (auto step : oak::disk::partedCommands(image, l)) {
          // The very call the image step makes, from where this host keeps parted.
          const std::vector<std::string> args(step.argv.begin() + 1, step.argv.end());
          auto st = oak::base::runStep(oak::base::cmd(tool("parted"), args, oak::base::Output::CaptureCombined), step.context);
          ASSERT_TRUE(st) << st.error().message();
        }
        const auto table = readTable(image);
        ASSERT_TRUE(table.contains(1));
        EXPECT_EQ(table.at(1).first, rl.at("root").at(0).get<std::int64_t>());
        EXPECT_EQ(table.at(1).last, rl.at("root").at(1).get<std::int64_t>());
        EXPECT_EQ(table.contains(2) && table.at(2).type == "21686148-6449-6E6F-744E-656564454649",
                  rl.at("bios_partition").get<bool>());
        const int esp = rl.at("esp_number").get<int>();
        EXPECT_EQ(table.size(), static_cast<size_t>(1 + (rl.at("bios_partition").get<bool>() ? 1 : 0) + (esp ? 1 : 0)));
        if (esp) {
          ASSERT_TRUE(table.contains(esp));
          EXPECT_EQ(table.at(esp).type, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
          EXPECT_EQ(table.at(esp).first, rl.at("esp").at(0).get<std::int64_t>());
          EXPECT_EQ(table.at(esp).last, rl.at("esp").at(1).get<std::int64_t>());
        }
      }
    }
  }
}

// With privilege the image is filled from an overlay of the tree; the recipe's loopless
// and a reproducible build fill it from the tree itself (no mount at all, or the
// tree's times fixed first), and each is another image than the overlay's.
TEST(ImagePlan, LooplessWhenAskedOrReproducibleAndOnlySafeNames) {
  oak::recipe::Recipe recipe;
  recipe.name = "plan";
  recipe.baseImage = "oak-test/base:1";
  recipe.stages.resize(1);
  recipe.stages[0].type = "any";
  recipe.output.formats = {"raw"};
  const oak::base::HostCaps sudo{.loopDevices = true};
  auto ok = checked(recipe);
  ASSERT_TRUE(ok);
  const auto overlaid = oak::disk::planImage(*ok, {}, sudo);
  EXPECT_TRUE(overlaid->loopless);
  EXPECT_TRUE(overlaid->treeOverlay);
  oak::stage::BuildFacts reproducible;
  reproducible.seed = oak::repro::seedFor(recipe, 1700000000);
  EXPECT_TRUE(oak::disk::planImage(*ok, reproducible, sudo)->loopless);
  EXPECT_FALSE(oak::disk::planImage(*ok, reproducible, sudo)->treeOverlay);
  EXPECT_NE(oak::disk::planJson(*oak::disk::planImage(*ok, reproducible, sudo)), oak::disk::planJson(*overlaid));
  recipe.output.loopless = true;
  ok = checked(recipe);
  ASSERT_TRUE(ok);
  const auto asked = oak::disk::planImage(*ok, {}, sudo);
  EXPECT_TRUE(asked->loopless);
  EXPECT_FALSE(asked->treeOverlay) << "loopless: true asks for no mount either";
  EXPECT_NE(oak::disk::planJson(*asked), oak::disk::planJson(*overlaid));
}

}  // namespace

// `boot: uki` is UEFI without a BIOS boot partition, always built from the tree (its
// tools leave it before the fill), and the record names the loader and the signing
// certificate, never the key's path; other plans read as they did.
TEST(ImagePlan, UkiIsUefiFromTheTreeAndRecordsTheCertificateNotTheKey) {
  const oak::boot::SecureBootSigner signer{.key = "/secret/place/db.key", .certificate = "/c/db.crt",
                                           .fingerprint = "5ea1"};
  for (const char* arch : {"", "arm64"}) {
    for (const bool signed_ : {false, true}) {
      SCOPED_TRACE(fmt::format("arch \"{}\" signed {}", arch, signed_));
      oak::recipe::Recipe recipe;
      recipe.name = "uki";
      recipe.baseImage = "oak-test/base:1";
      recipe.stages.resize(1);
      recipe.stages[0].type = "any";
      recipe.architecture = arch;
      recipe.output.formats = {"raw"};
      recipe.output.boot = "uki";
      auto ok = checked(recipe);
      ASSERT_TRUE(ok) << ok.error().message();
      auto plan = oak::disk::planImage(*ok, {}, {.loopDevices = true}, signed_ ? std::optional(signer) : std::nullopt);
      ASSERT_TRUE(plan) << plan.error().message();
      EXPECT_EQ(plan->boot.mode, BootMode::Uefi);
      EXPECT_EQ(plan->boot.loader, oak::boot::Loader::Uki);
      EXPECT_TRUE(plan->loopless);
      EXPECT_FALSE(plan->layout.biosPartition);
      const std::string text = oak::disk::planJson(*plan);
      const auto doc = nlohmann::json::parse(text);
      EXPECT_EQ(doc.at("boot").at("loader"), "uki");
      EXPECT_EQ(doc.at("boot").at("secure_boot_certificate"), signed_ ? nlohmann::json("5ea1") : nlohmann::json(nullptr));
      EXPECT_EQ(text.find("/secret/place"), std::string::npos) << text;
    }
  }
  oak::recipe::Recipe grub;
  grub.name = "grub";
  grub.baseImage = "oak-test/base:1";
  grub.stages.resize(1);
  grub.stages[0].type = "any";
  grub.output.formats = {"raw"};
  auto ok = checked(grub);
  ASSERT_TRUE(ok);
  auto plan = oak::disk::planImage(*ok, {}, {.loopDevices = true}, signer);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->boot.loader, oak::boot::Loader::Grub);
  EXPECT_FALSE(plan->boot.signer) << "only a UKI image is signed";
  EXPECT_FALSE(nlohmann::json::parse(oak::disk::planJson(*plan)).at("boot").contains("loader"));
}
