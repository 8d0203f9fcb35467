// The output section's new fields: how they load, and which values validation refuses.
#include <gtest/gtest.h>

#include "recipe/output_options.h"
#include "recipe/validate.h"
#include "recipe/recipe.h"

using oak::recipe::BootMode;
using oak::recipe::parseRecipe;

namespace {

const std::string kBase = "name: r\nbase-image: img\nstages:\n  - type: t\noutput:\n  formats: [raw]\n";

}  // namespace

TEST(RecipeOutputOptions, LoadsBootCompressAndLoopless) {
  auto plain = parseRecipe(kBase);
  ASSERT_TRUE(plain) << plain.error().message();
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
    EXPECT_NE(r.error().message().find("expected true or false"), std::string::npos) << r.error().message();
  }
}

TEST(RecipeOutputOptions, ValidationRefusesUnknownValues) {
  struct Case {
    std::vector<std::string> formats;
    std::string boot;
    std::string size;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {{"raw", "qcow2", "vmdk", "vdi", "vhdx"}, "hybrid", "2G", ""},
      {{"qcow2"}, "", "", ""},
      {{"raw"}, "bios", "512M", ""},
      {{"raw", "iso"}, "", "", "unsupported output format \"iso\" (use raw, qcow2, vmdk, vdi, vhdx)"},
      {{"RAW"}, "", "", "unsupported output format \"RAW\" (use raw, qcow2, vmdk, vdi, vhdx)"},
      {{"img"}, "", "", "unsupported output format \"img\" (use raw, qcow2, vmdk, vdi, vhdx)"},
      {{"raw"}, "efi", "", "unsupported output boot \"efi\" (use hybrid, bios or uefi)"},
      {{"raw"}, "UEFI", "", "unsupported output boot \"UEFI\" (use hybrid, bios or uefi)"},
      {{"raw"}, "", "5g", "invalid output size \"5g\": invalid size value: 5g"},
      {{"raw"}, "", "1.5G", "invalid output size \"1.5G\": invalid size value: 1.5"},
  };
  for (const auto& c : cases) {
    oak::recipe::OutputConfig output{.formats = c.formats, .size = c.size, .boot = c.boot};
    auto st = oak::recipe::checkOutputOptions(output);
    SCOPED_TRACE(c.boot + " " + c.size);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  EXPECT_EQ(oak::recipe::parseBootMode(""), BootMode::Hybrid);
  EXPECT_EQ(oak::recipe::parseBootMode("uefi"), BootMode::Uefi);
  EXPECT_EQ(*oak::recipe::imageSizeBytes({}), 5368709120);

  // The recipe check lists them with every other problem, so validate and the build refuse them at start.
  auto r = parseRecipe("name: r\nbase-image: img\nstages:\n  - type: t\noutput:\n  formats: [raw, iso]\n  boot: efi\n");
  ASSERT_TRUE(r);
  // Every stage type is known and has no rules here: only the output fields are at stake.
  const auto found = oak::recipe::checkRecipe(*r, [](std::string_view) {
    static const oak::recipe::StageRules kNone;
    return &kNone;
  });
  EXPECT_EQ(found.problems, (std::vector<std::string>{
                                "output.formats: unknown format \"iso\" (use raw, qcow2, vmdk, vdi, vhdx)",
                                "output.boot: unknown value \"efi\" (use hybrid, bios or uefi)"}));
}
