// The output section's new fields: how they load, and which values validation refuses.
#include <optional>

#include <gtest/gtest.h>

#include "recipe/architecture.h"
#include "recipe/output_options.h"
#include "recipe/validate.h"
#include "recipe/recipe.h"

using oak::recipe::BootMode;
using oak::recipe::parseRecipe;

namespace {

// Ends inside the output section, so a test adds an output field by appending a line indented by
// two blanks.
const std::string kBase = "name: r\nbase-image: img\nstages:\n  - type: t\noutput:\n  formats: [raw]\n";

}  // namespace

TEST(RecipeOutputOptions, LoadsBootCompressAndLoopless) {
  auto plain = parseRecipe(kBase);
  ASSERT_TRUE(plain) << plain.error().message();
  // Loading keeps a missing boot value as empty text; the default is chosen later, in
  // parseBootMode.
  EXPECT_EQ(plain->output.boot, "");
  EXPECT_FALSE(plain->output.compress);
  EXPECT_FALSE(plain->output.loopless);

  auto set = parseRecipe(kBase + "  boot: uefi\n  compress: true\n  loopless: True\n");
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->output.boot, "uefi");
  EXPECT_TRUE(set->output.compress);
  EXPECT_TRUE(set->output.loopless);

  // Only a YAML boolean is a flag: quoted text, yes/no and lists are refused when loading.
  for (const char* bad : {"  compress: \"true\"\n", "  loopless: yes\n", "  compress: [true]\n", "  loopless: 1\n"}) {
    auto r = parseRecipe(kBase + bad);
    ASSERT_FALSE(r) << bad;
    // Just the fixed part of the message is compared, since the four inputs differ in kind.
    EXPECT_NE(r.error().message().find("expected true or false"), std::string::npos) << r.error().message();
  }
}

TEST(RecipeOutputOptions, ValidationRefusesUnknownValues) {
  struct Case {
    std::vector<std::string> formats;
    std::string boot;
    std::string size;
    std::vector<std::string> problems;  // empty: accepted
  };
  const Case cases[] = {
      {{"raw", "qcow2", "vmdk", "vdi", "vhdx", "vhd", "gce"}, "hybrid", "2G", {}},
      {{"gce"}, "", "1500K", {}},
      {{"vhd"}, "", "1500K", {"output.size: 1500K is not a whole number of MiB, which vhd needs"}},
      {{"qcow2"}, "", "", {}},
      {{"raw"}, "bios", "512M", {}},
      {{"raw", "iso"}, "", "", {"output.formats: unknown format \"iso\" (use raw, qcow2, vmdk, vdi, vhdx, vhd, gce)"}},
      {{"RAW"}, "", "", {"output.formats: unknown format \"RAW\" (use raw, qcow2, vmdk, vdi, vhdx, vhd, gce)"}},
      {{"img"}, "", "", {"output.formats: unknown format \"img\" (use raw, qcow2, vmdk, vdi, vhdx, vhd, gce)"}},
      {{"raw"}, "efi", "", {"output.boot: unknown value \"efi\" (use hybrid, bios or uefi)"}},
      {{"raw"}, "UEFI", "", {"output.boot: unknown value \"UEFI\" (use hybrid, bios or uefi)"}},
      {{"raw"}, "", "5g", {"output.size: invalid size value: 5g"}},
      {{"raw"}, "", "1.5G", {"output.size: invalid size value: 1.5"}},
      // Listed with every other problem, so validate and the build refuse them at start.
      {{"raw", "iso"}, "efi", "", {"output.formats: unknown format \"iso\" (use raw, qcow2, vmdk, vdi, vhdx, vhd, gce)",
                                   "output.boot: unknown value \"efi\" (use hybrid, bios or uefi)"}},
  };
  for (const auto& c : cases) {
    oak::recipe::Recipe recipe;
    recipe.name = "r";
    recipe.baseImage = "img";
    recipe.stages.resize(1);
    recipe.stages[0].type = "t";
    recipe.output.formats = c.formats;
    recipe.output.size = c.size;
    recipe.output.boot = c.boot;
    SCOPED_TRACE(c.boot + " " + c.size);
    // Every stage type is known and has no rules here: only the output fields are at stake.
    const auto found = oak::recipe::checkRecipe(recipe, [](std::string_view) {
      static const oak::recipe::StageRules kNone;
      return &kNone;
    });
    EXPECT_EQ(found.problems, c.problems);
  }
  EXPECT_EQ(oak::recipe::parseBootMode(""), BootMode::Hybrid);
  EXPECT_EQ(oak::recipe::parseBootMode("uefi"), BootMode::Uefi);
  EXPECT_EQ(*oak::recipe::imageSizeBytes({}), 5368709120);
}

// grow_root as the recipe says it; unsaid (or null) it stays open, for a cloud-init
// stage to turn on through the build record.
TEST(OutputOptions, GrowRootIsReadAsTheRecipeSaysIt) {
  struct Case {
    const char* output;
    std::optional<bool> grows;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"  grow_root: true\n", true},
      {"  grow_root: false\n", false},
      {"  grow_root:\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto r = parseRecipe(std::string("name: r\nbase-image: img\nstages:\n  - type: t\noutput:\n  formats: [raw]\n") +
                         c.output);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->output.growRoot, c.grows);
  }
  auto bad = parseRecipe("name: r\nbase-image: img\nstages:\n  - type: t\noutput:\n  formats: [raw]\n  grow_root: yes\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to parse recipe YAML: yaml: line 7: expected true or false, got a text");
}

// The architecture: amd64 unless the recipe names arm64; arm64 boots with UEFI only,
// so its default boot is uefi and bios or hybrid are problems validate reports.
TEST(OutputOptions, ArchitectureAndTheBootItAllows) {
  struct Case {
    const char* arch;  // "" leaves the key out
    const char* boot;  // "" leaves output.boot out
    std::optional<BootMode> mode;
    std::vector<std::string> problems;
  };
  const Case cases[] = {
      {"", "", BootMode::Hybrid, {}},
      {"amd64", "bios", BootMode::Bios, {}},
      {"arm64", "", BootMode::Uefi, {}},
      {"arm64", "uefi", BootMode::Uefi, {}},
      {"arm64", "bios", std::nullopt, {"output.boot: \"bios\" cannot boot arm64: its images boot with UEFI only (use uefi)"}},
      {"arm64", "hybrid", std::nullopt,
       {"output.boot: \"hybrid\" cannot boot arm64: its images boot with UEFI only (use uefi)"}},
      // An unknown boot value is reported once, by the output check.
      {"arm64", "efi", std::nullopt, {"output.boot: unknown value \"efi\" (use hybrid, bios or uefi)"}},
      {"aarch64", "", BootMode::Hybrid, {"architecture: unknown value \"aarch64\" (use amd64 or arm64)"}},
      {"ARM64", "", BootMode::Hybrid, {"architecture: unknown value \"ARM64\" (use amd64 or arm64)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.arch) + " " + c.boot);
    std::string text = "name: r\nbase-image: img\n";
    if (*c.arch) text += std::string("architecture: ") + c.arch + "\n";
    text += "stages:\n  - type: t\noutput:\n  formats: [raw]\n";
    if (*c.boot) text += std::string("  boot: ") + c.boot + "\n";
    auto r = parseRecipe(text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(oak::recipe::bootModeFor(*r), c.mode);
    const auto found = oak::recipe::checkRecipe(*r, [](std::string_view) {
      static const oak::recipe::StageRules kNone;
      return &kNone;
    });
    EXPECT_EQ(found.problems, c.problems);
  }
}
