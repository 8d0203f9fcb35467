#include "disk/image_plan.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/paths.h"
#include "recipe/partitions.h"
#include "disk/image.h"
#include "system/machine_identity.h"

namespace oak::disk {

namespace {

std::string_view modeName(recipe::BootMode mode) {
  switch (mode) {
    case recipe::BootMode::Bios: return "bios";
    case recipe::BootMode::Uefi: return "uefi";
    case recipe::BootMode::Hybrid: break;
  }
  return "hybrid";
}

}  // namespace

std::vector<std::string> ImagePlan::formats() const {
  std::vector<std::string> out;
  for (const auto& [format, file] : files) out.push_back(format);
  return out;
}

bool ImagePlan::layoutPending() const {
  return std::any_of(partitions.begin(), partitions.end(),
                     [](const auto& p) { return !p.sizeBytes && p.type != recipe::PartitionType::Bios; });
}

void placePartitions(ImagePlan& plan) {
  if (!plan.partitions.empty()) {
    plan.layout = Layout{};
    plan.layoutError.clear();
    if (plan.layoutPending()) return;
    if (plan.sizeFromPartitions) {
      plan.sizeBytes = layoutBytes(plan.partitions);
      plan.sizeText = fmt::format("{}M", plan.sizeBytes / 1048576);
    }
    auto placed = placeLayout(plan.partitions, plan.sizeBytes, plan.boot.arch);
    plan.layout = placed.value_or(Layout{});
    if (!placed) plan.layoutError = placed.error().message();
    return;
  }
  auto layout = planLayout(plan.sizeBytes, plan.boot.mode, plan.rootPlace());
  plan.layout = layout.value_or(Layout{});
  plan.layoutError = layout ? std::string() : layout.error().message();
}

base::Result<ImagePlan> planImage(const recipe::CheckedRecipe& checked, const stage::BuildFacts& record,
                                  const base::HostCaps& caps,
                                  const std::optional<boot::SecureBootSigner>& signer) {
  // The check let through only a name usable as a file name and output settings it knows.
  const recipe::Recipe& recipe = checked.recipe();
  ImagePlan plan;
  plan.name = recipe.name;
  plan.rawFile = recipe.name + ".img";
  for (const auto& format : recipe.output.formats) {
    const bool listed = std::any_of(plan.files.begin(), plan.files.end(), [&](const auto& f) { return f.first == format; });
    if (!listed) plan.files.emplace_back(format, base::baseName(formatPath(plan.rawFile, format)));
  }
  plan.compress = recipe.output.compress;
  OAK_ASSIGN(plan.sizeBytes, recipe::imageSizeBytes(recipe.output));
  plan.sizeText = recipe.output.size.empty() ? std::string(recipe::kDefaultImageSize) : recipe.output.size;
  const auto mode = recipe::bootModeFor(recipe);
  if (!mode) return base::failf("unsupported output boot \"{}\" for {}", recipe.output.boot, recipe.architecture);
  plan.boot = {.mode = *mode,
               .arch = recipe::architectureOf(recipe),
               .kernelArgs = record.kernelArgs,
               .kernelVersion = record.kernelVersion,
               .growRoot = recipe.output.growRoot.value_or(record.growRoot)};
  if (recipe::bootsUki(recipe.output)) {
    plan.boot.loader = boot::Loader::Uki;
    plan.boot.signer = signer;
  }
  plan.partitions = recipe::readPartitions(recipe).partitions;
  if (!plan.partitions.empty()) {
    plan.sizeFromPartitions = recipe.output.size.empty();
    // The layout's own grow flag says what grows; the root grows when it carries it.
    plan.boot.growRoot = std::any_of(plan.partitions.begin(), plan.partitions.end(), [](const auto& p) {
      return p.grow && p.type == recipe::PartitionType::Root;
    });
    plan.boot.verity = plan.boot.loader == boot::Loader::Uki &&
                       std::any_of(plan.partitions.begin(), plan.partitions.end(), [](const auto& p) {
                         return p.verity && p.type == recipe::PartitionType::Root;
                       });
  }
  placePartitions(plan);
  // cp -a through a mount cannot give fixed times: a reproducible build fills the file
  // system with mkfs.ext4 -d. A host without loop devices (a user namespace's root
  // attaches none) builds the same way.
  plan.seed = record.seed;
  // The kernel images are made by tools of the tree that the image must not keep: the
  // tree is changed before the file system is filled from it. A recipe's layout is
  // always made so too: each file system from its subtree, placed at its offset.
  plan.loopless = recipe.output.loopless || plan.seed.has_value() || !caps.loopDevices ||
                  plan.boot.loader == boot::Loader::Uki || !plan.partitions.empty();
  // Otherwise mkfs.ext4 -d fills it from an overlay of the tree that takes the boot
  // files: no copy through a mounted loop device, no grub-install, no write-back, and
  // the tree is left as the stages made it. Where no overlay can be mounted, the image
  // step goes through a loop device as before.
  if (!plan.loopless) {
    plan.loopless = true;
    plan.treeOverlay = true;
  }
  // Written by the finishing steps from the recipe's name, which no stage key holds.
  plan.hostName = system::imageHostName(record.hostName, recipe.name);
  return plan;
}

std::string layoutTable(const ImagePlan& plan) {
  std::string text = fmt::format("{:<3} {:<12} {:<36} {:>8} {:<6} {:<12} {}\n", "#", "TYPE", "GUID", "SIZE", "FS",
                                 "MOUNTPOINT", "LABEL");
  auto line = [&](int number, std::string_view type, std::string_view guid, std::string_view size,
                  std::string_view fs, std::string_view mountpoint, std::string_view label) {
    text += fmt::format("{:<3} {:<12} {:<36} {:>8} {:<6} {:<12} {}\n", number, type, guid, size, fs,
                        mountpoint.empty() ? "-" : mountpoint, label);
  };
  auto mib = [](std::int64_t bytes) { return fmt::format("{}M", bytes / 1048576); };
  if (plan.partitions.empty()) {
    // The default layout, as parted writes it.
    const Layout& l = plan.layout;
    line(1, "root", recipe::typeGuid(recipe::PartitionType::Linux, plan.boot.arch), mib(l.rootBytes()), "ext4", "/",
         "primary");
    if (l.biosPartition) line(2, "bios", recipe::typeGuid(recipe::PartitionType::Bios, plan.boot.arch), "1007s", "none", "", "bios");
    if (l.espNumber)
      line(l.espNumber, "esp", recipe::typeGuid(recipe::PartitionType::Esp, plan.boot.arch), mib(l.espBytes()), "vfat",
           "/boot/efi", "ESP");
    return text;
  }
  for (size_t i = 0; i < plan.partitions.size(); ++i) {
    const recipe::PartitionRequest& r = plan.partitions[i];
    std::string size = r.sizeText.empty() ? "1007s" : r.sizeText;
    if (i < plan.layout.partitions.size() && r.type != recipe::PartitionType::Bios)
      size = mib(plan.layout.partitions[i].bytes());
    if (r.grow) size += "+";
    line(static_cast<int>(i + 1), recipe::factsOf(r.type).name, recipe::typeGuid(r.type, plan.boot.arch), size,
         recipe::fileSystemName(r.fs), r.mountpoint, r.verity ? r.label + " (verity, read-only)" : r.label);
  }
  return text;
}

std::string planJson(const ImagePlan& plan) {
  nlohmann::json files = nlohmann::json::array();
  for (const auto& [format, file] : plan.files) files.push_back({format, file});
  const Layout& l = plan.layout;
  const boot::BootPlan& b = plan.boot;
  nlohmann::json doc = {
      {"name", plan.name},
      {"raw_file", plan.rawFile},
      {"files", files},
      {"compress", plan.compress},
      {"size", plan.sizeText},
      {"size_bytes", plan.sizeBytes},
      {"layout",
       {{"sectors", l.sectors},
        {"root", {l.rootFirst, l.rootLast}},
        {"bios_partition", l.biosPartition},
        {"esp_number", l.espNumber},
        {"esp", {l.espFirst, l.espLast}}}},
      {"boot",
       {{"mode", std::string(modeName(b.mode))},
        {"architecture", std::string(recipe::factsOf(b.arch).name)},
        {"kernel_args", b.kernelArgs},
        {"kernel_version", b.kernelVersion ? nlohmann::json(*b.kernelVersion) : nlohmann::json(nullptr)},
        {"grow_root", b.growRoot}}},
      {"layout_error", plan.layoutError},
      {"loopless", plan.loopless},
      {"seed", plan.seed ? nlohmann::json(plan.seed->text) : nlohmann::json(nullptr)},
      {"host_name", plan.hostName}};
  // Filled otherwise than through a loop device: not the image an older plan made.
  if (plan.treeOverlay) doc["tree_overlay"] = true;
  // Only a UKI image names its loader: the plans of every other image read as before.
  if (b.loader == boot::Loader::Uki) {
    doc["boot"]["loader"] = "uki";
    // The certificate, never the key's path: a key moved elsewhere signs the same image.
    doc["boot"]["secure_boot_certificate"] = b.signer ? nlohmann::json(b.signer->fingerprint) : nlohmann::json(nullptr);
    if (b.verity) doc["boot"]["verity"] = true;
  }
  // Only a recipe's layout adds the key: the default layout's record stays as it was.
  if (!plan.partitions.empty()) {
    nlohmann::json table = nlohmann::json::array();
    for (size_t i = 0; i < plan.partitions.size(); ++i) {
      const recipe::PartitionRequest& r = plan.partitions[i];
      nlohmann::json entry = {{"number", i + 1},
                              {"type", std::string(recipe::factsOf(r.type).name)},
                              {"type_guid", std::string(recipe::typeGuid(r.type, b.arch))},
                              {"fs", std::string(recipe::fileSystemName(r.fs))},
                              {"size", r.sizeText},
                              {"mountpoint", r.mountpoint},
                              {"label", r.label},
                              {"options", r.options},
                              {"grow", r.grow}};
      if (r.verity) entry["verity"] = true;
      if (i < l.partitions.size()) entry["sectors"] = {l.partitions[i].first, l.partitions[i].last};
      table.push_back(std::move(entry));
    }
    doc["partitions"] = std::move(table);
  }
  return doc.dump();
}

}  // namespace oak::disk
