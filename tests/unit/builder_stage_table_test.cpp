// The stage table as validate and the build read it: every stage type's options are
// checked by that stage's own rules, so a typo or a value of the wrong kind is found
// before anything runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "builder/stage_table.h"
#include "cache/build_cache.h"
#include "stage/tree_writer.h"

namespace {

using oak::recipe::parseRecipe;

oak::recipe::Findings check(const std::string& type, const std::string& options) {
  auto r = parseRecipe("name: r\nbase-image: b\nstages:\n  - type: " + type + "\n    options:\n" + options +
                       "output:\n  formats: [raw]\n");
  EXPECT_TRUE(r) << r.error().message();
  return r ? oak::recipe::checkRecipe(*r, oak::builder::stageRules) : oak::recipe::Findings{};
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

struct Case {
  const char* type;
  const char* good;       // options the stage accepts
  const char* typo;       // a misspelt key
  const char* wrongKind;  // a value of the wrong kind
  const char* problem;    // what the wrong kind is reported as (after "stage 1 (TYPE): ")
};

// One row per stage type the tool knows.
const Case kCases[] = {
    {"org.millrace.debian.apt", "      packages: [vim]\n", "      pakages: [vim]\n", "      update: \"yes\"\n",
     "option update: expected a boolean (true or false), got a text"},
    {"org.millrace.debian.sources", "      components: [main]\n", "      mirorr: x\n", "      components: main\n",
     "option components: expected a list of texts, got a text"},
    {"org.millrace.debian.users", "      users:\n        users:\n          alice:\n            sudo_nopasswd: true\n",
     "      user: {}\n", "      users:\n        users:\n          alice:\n            sudo_nopasswd: \"true\"\n",
     "option users: failed to parse users options: users.users.alice.sudo_nopasswd: expected a boolean, got a string"},
    {"org.millrace.debian.locale", "      language: en_US.UTF-8\n", "      langauge: x\n", "      additional_locales: x\n",
     "option additional_locales: expected a list of texts, got a text"},
    {"org.millrace.debian.timezone", "      timezone: UTC\n", "      time_zone: UTC\n", "      timezone: [UTC]\n",
     "option timezone: expected a text, got a list"},
    {"org.millrace.debian.network", "      hostname: oak\n      dhcp: false\n", "      hostnme: oak\n",
     "      dhcp: \"yes\"\n", "invalid network options: dhcp: expected a boolean, got a string"},
    {"org.millrace.debian.kernel", "      initramfs: true\n", "      kernel_arg: x\n", "      initramfs: 1\n",
     "option initramfs: expected a boolean (true or false), got a number"},
    {"org.millrace.debian.bootupd", "      auto_update: true\n", "      autoupdate: true\n", "      auto_update: on\n",
     "option auto_update: expected a boolean (true or false), got a text"},
    {"org.millrace.debian.bootc", "      kernel_args: quiet\n", "      kernel_arg: quiet\n", "      kernel_args: [quiet]\n",
     "option kernel_args: expected a text, got a list"},
    {"org.millrace.debian.ostree", "      ostree_branch: b\n", "      ostree_brnch: b\n", "      ostree_branch: {}\n",
     "option ostree_branch: expected a text, got a mapping"},
    {"org.millrace.debian.ostree_boot", "      bootupd_enable: true\n", "      bootupd_enabled: true\n",
     "      bootupd_enable: \"true\"\n", "option bootupd_enable: expected a boolean (true or false), got a text"},
    {"org.millrace.ostree_deploy", "      mutable_dirs: [var]\n", "      mutable_dir: [var]\n", "      mutable_dirs: var\n",
     "option mutable_dirs: expected a list of texts, got a text"},
    {"org.millrace.debian.cloud_init", "      datasources: [NoCloud]\n      ssh_pwauth: false\n",
     "      datasource: [NoCloud]\n", "      ssh_pwauth: \"no\"\n",
     "option ssh_pwauth: expected a boolean (true or false), got a text"},
    {"org.millrace.qemu", "      formats: [qcow2]\n", "      format: [qcow2]\n", "      size: 5\n",
     "option size: expected a size such as 5G, got a number"},
};

TEST(StageTable, ValidateFindsTyposAndWrongKindsInEveryStagesOptions) {
  // Walked from the table itself, so a row added without a case here fails.
  for (const auto* row : oak::builder::stageRows()) {
    const bool hasCase = std::any_of(std::begin(kCases), std::end(kCases), [&](const Case& c) { return row->type == c.type; });
    EXPECT_TRUE(hasCase) << "no case for the row " << row->type;
  }
  EXPECT_EQ(oak::builder::stageRows().size(), std::size(kCases));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type);
    ASSERT_NE(oak::builder::findStageType(c.type), nullptr);
    const std::string where = std::string("stage 1 (") + c.type + "): ";

    auto good = check(c.type, c.good);
    EXPECT_TRUE(good.problems.empty()) << joined(good.problems);
    EXPECT_TRUE(good.warnings.empty()) << joined(good.warnings);

    // A misspelt key is a warning; the network stage's reader refuses it outright,
    // as its build would.
    auto typo = check(c.type, c.typo);
    const std::string key = std::string(c.typo).substr(6, std::string(c.typo).find(':') - 6);
    if (std::string(c.type) == "org.millrace.debian.network") {
      EXPECT_EQ(typo.problems, (std::vector<std::string>{where + "invalid network options: unknown option \"" + key +
                                                         "\" (known: hostname, dhcp, static)"}));
    } else {
      EXPECT_EQ(typo.warnings, (std::vector<std::string>{where + "unknown option " + key + " (a typo?)"}));
      EXPECT_TRUE(typo.problems.empty()) << joined(typo.problems);
    }

    auto wrong = check(c.type, c.wrongKind);
    EXPECT_EQ(wrong.problems, (std::vector<std::string>{where + c.problem}));
  }
}

// The users stage's reader checks more than kinds: an SSH key line with options in
// front (command=...) is refused by validate exactly as by the stage.
TEST(StageTable, UsersKeyLinesAreCheckedByTheStagesReader) {
  auto found = check("org.millrace.debian.users",
                     "      users:\n        users:\n          alice:\n            ssh_authorized_keys:\n"
                     "              - 'command=\"/bin/sh\" ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIB alice'\n");
  ASSERT_EQ(found.problems.size(), 1u) << joined(found.warnings);
  EXPECT_TRUE(found.problems[0].starts_with(
      "stage 1 (org.millrace.debian.users): option users: failed to parse users options: "
      "users.users.alice.ssh_authorized_keys[0]: "))
      << found.problems[0];
}

TEST(StageTable, UnknownTypeIsAProblemAndCacheRulesComeFromTheRows) {
  auto found = check("org.millrace.debian.Apt", "      packages: [vim]\n");
  EXPECT_EQ(found.problems, (std::vector<std::string>{"stage 1 (org.millrace.debian.Apt): unknown stage type: "
                                                      "org.millrace.debian.Apt"}));
  EXPECT_EQ(oak::builder::findStageType("org.millrace.debian.Apt"), nullptr);

  using oak::cache::isCacheable;
  using oak::builder::findStageType;
  for (const char* type : {"org.millrace.debian.sources", "org.millrace.debian.apt", "org.millrace.debian.users",
                           "org.millrace.debian.locale", "org.millrace.debian.timezone", "org.millrace.debian.network",
                           "org.millrace.debian.kernel", "org.millrace.debian.bootupd", "org.millrace.debian.bootc"})
    EXPECT_TRUE(isCacheable(findStageType(type))) << type;
  // These keep files in the work directory, which an entry does not hold.
  for (const char* type : {"org.millrace.debian.ostree", "org.millrace.debian.ostree_boot", "org.millrace.ostree_deploy",
                           "org.millrace.qemu", "org.millrace.debian.Apt"})
    EXPECT_FALSE(isCacheable(findStageType(type))) << type;
}

// The kernel stage's row fills the build record the disk step reads: the last stage
// that names kernel_args wins, and the version is the newest kernel with its initrd.
TEST(StageTable, KernelRowFillsTheBuildFacts) {
  namespace fs = std::filesystem;
  auto scratch = oak::base::TempDir::create("oak-record");
  ASSERT_TRUE(scratch) << scratch.error().message();
  const fs::path root = scratch->path();
  fs::create_directories(root / "boot");
  for (const char* f : {"vmlinuz-6.1.0-9-amd64", "initrd.img-6.1.0-9-amd64", "vmlinuz-6.12.41-amd64",
                        "initrd.img-6.12.41-amd64", "vmlinuz-6.20.1-amd64"})
    std::ofstream(root / "boot" / f) << "x";
  const oak::base::Logger logger(oak::base::Level::Error);
  const oak::base::PrivilegedSeam seam;
  const oak::base::SandboxEnvironment sandbox;
  const oak::stage::TreeWriter tree(seam, root.string(), root.string(), logger, sandbox);
  const auto* row = oak::builder::findStageType("org.millrace.debian.kernel");
  ASSERT_TRUE(row && row->facts);

  oak::stage::BuildFacts record;
  row->facts(tree, {{"kernel_args", oak::recipe::Value("quiet")}}, record);
  EXPECT_EQ(record.kernelArgs, "quiet");
  EXPECT_EQ(record.kernelVersion, "6.12.41-amd64");
  row->facts(tree, {}, record);
  EXPECT_EQ(record.kernelArgs, "quiet") << "a later stage without kernel_args keeps them";
  row->facts(tree, {{"kernel_args", oak::recipe::Value("")}}, record);
  EXPECT_EQ(record.kernelArgs, "") << "an empty text means the default";
  EXPECT_EQ(oak::builder::findStageType("org.millrace.debian.apt")->facts, nullptr);
}

// The cloud-init stage's row asks for a root that grows; output.grow_root, when the
// recipe says it, overrides the record at the disk step.
TEST(StageTable, CloudInitRowAsksForAGrowingRoot) {
  const oak::base::Logger logger(oak::base::Level::Error);
  const oak::base::PrivilegedSeam seam;
  const oak::base::SandboxEnvironment sandbox;
  const oak::stage::TreeWriter tree(seam, "/nonexistent", "/nonexistent", logger, sandbox);
  const auto* row = oak::builder::findStageType("org.millrace.debian.cloud_init");
  ASSERT_TRUE(row && row->facts);
  oak::stage::BuildFacts record;
  row->facts(tree, {}, record);
  EXPECT_TRUE(record.growRoot);
  EXPECT_EQ(row->cache, oak::stage::CacheRule::KeptInPrefix);
}

}  // namespace
