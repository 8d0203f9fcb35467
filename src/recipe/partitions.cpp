/*
 * Turns a recipe's partition list into a full disk layout and gathers faults as text instead of
 * stopping at the first. readPartitions checks each entry against the fact tables and the rules
 * for its type, then checks the list as a whole, adds the verity, ESP and BIOS boot partitions
 * that are needed, and last compares the sum with the output size. The ESP goes in before the BIOS
 * partition so that the latter ends up first. Sizes not yet known stay nullopt, and
 * sizeVerityPartition has to run again once an open root size is settled.
 */
#include "recipe/partitions.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "recipe/size.h"

namespace oak::recipe {

namespace {

constexpr std::int64_t kMiB = 1048576;

// Lookups go by the type or name field, so row order matters in two ways only: it is the order in
// which the names are listed, and the last row is what factsOf falls back to. A new type also
// needs a case in allowed, which refuses unlisted types, and in typeGuid, which gives them the
// generic Linux GUID.
constexpr std::array<PartitionTypeFacts, 9> kTypes = {{
    {PartitionType::Esp, "esp", "/boot/efi", FileSystem::Vfat, "esp"},
    {PartitionType::Bios, "bios", "", FileSystem::None, ""},
    {PartitionType::Root, "root", "/", FileSystem::Ext4, "root"},
    {PartitionType::Var, "var", "/var", FileSystem::Ext4, "var"},
    {PartitionType::Home, "home", "/home", FileSystem::Ext4, "home"},
    {PartitionType::Srv, "srv", "/srv", FileSystem::Ext4, "srv"},
    {PartitionType::Swap, "swap", "", FileSystem::Swap, "swap"},
    {PartitionType::Linux, "linux", "", FileSystem::Ext4, "linux-generic"},
    {PartitionType::RootVerity, "root-verity", "", FileSystem::None, "root-verity"},
}};

struct FsName {
  FileSystem fs;
  std::string_view name;
  size_t labelMax;  // the longest label the file system keeps
};
// The none row must stay last, since fsFacts returns it for a value that matches no row.
constexpr std::array<FsName, 6> kFileSystems = {{{FileSystem::Ext4, "ext4", 16},
                                                  {FileSystem::Xfs, "xfs", 12},
                                                  {FileSystem::Btrfs, "btrfs", 255},
                                                  {FileSystem::Vfat, "vfat", 11},
                                                  {FileSystem::Swap, "swap", 15},
                                                  {FileSystem::None, "none", 36}}};

const FsName& fsFacts(FileSystem fs) {
  for (const auto& f : kFileSystems)
    if (f.fs == fs) return f;
  return kFileSystems.back();
}

// The file systems each type may carry.
bool allowed(PartitionType type, FileSystem fs) {
  switch (type) {
    case PartitionType::Esp: return fs == FileSystem::Vfat;
    case PartitionType::Bios: return fs == FileSystem::None;
    // GRUB's core image and the initial RAM disk find an ext4 root.
    case PartitionType::Root: return fs == FileSystem::Ext4;
    case PartitionType::Swap: return fs == FileSystem::Swap;
    case PartitionType::Var:
    case PartitionType::Home:
    case PartitionType::Srv: return fs == FileSystem::Ext4 || fs == FileSystem::Xfs || fs == FileSystem::Btrfs;
    // A generic partition may also be vfat or left unformatted; swap is refused because it has a
    // type of its own.
    case PartitionType::Linux: return fs != FileSystem::Swap;
    case PartitionType::RootVerity: return fs == FileSystem::None;
  }
  return false;
}

// Mounted before fstab is read, or part of the root's own boot: no partition of their own.
constexpr std::string_view kRootOnly[] = {"/boot", "/etc", "/usr", "/bin", "/sbin", "/lib", "/lib64",
                                          "/proc", "/sys", "/dev", "/run"};

// True for dir itself and for paths under it. The slash test keeps apart names that merely share a
// prefix: /usr/local is below /usr, /usrdata is not. The index is in range because an equal path
// has already returned true, so a path that starts with dir is longer than it.
bool below(std::string_view path, std::string_view dir) {
  return path == dir || (path.starts_with(dir) && (dir == "/" || path[dir.size()] == '/'));
}

// Plain absolute paths only: each name of letters, digits, '.', '_' or '-', no "." or "..".
bool plainMountpoint(std::string_view path) {
  // The root directory itself is refused here: a path needs at least one name after the slash.
  if (path.size() < 2 || path.front() != '/' || path.back() == '/') return false;
  size_t start = 1;
  // Walks the path name by name. In "/srv/data" (9 characters) the names start at 1 and 5, and the
  // loop ends with start at 10; a doubled slash gives an empty name and fails.
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view name = path.substr(start, end - start);
    if (name.empty() || name == "." || name == "..") return false;
    for (const char c : name)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
    start = end + 1;
  }
  return true;
}

// Empty text passes, which the cleared options of an unformatted partition rely on. The cast is
// needed because isalnum is undefined for negative char values.
bool plainText(std::string_view text, std::string_view extra) {
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
  });
}

// errors=remount-ro is an ext4 option, which suits the root because allowed lets it carry nothing
// else. A verified root is ro since changed blocks would no longer match their hashes.
std::string defaultOptions(PartitionType type, FileSystem fs, bool verity = false) {
  if (type == PartitionType::Root) return verity ? "ro" : "rw,errors=remount-ro";
  // A missing or broken ESP must not keep the system from coming up.
  if (type == PartitionType::Esp) return "umask=0077,nofail";
  if (fs == FileSystem::Vfat) return "umask=0022";
  return "defaults";
}

std::string defaultLabel(PartitionType type) {
  if (type == PartitionType::Esp) return "ESP";
  return std::string(factsOf(type).name);
}

}  // namespace

std::span<const PartitionTypeFacts> partitionTypes() { return kTypes; }

const PartitionTypeFacts& factsOf(PartitionType type) {
  for (const auto& t : kTypes)
    if (t.type == type) return t;
  return kTypes.back();
}

std::optional<PartitionType> parsePartitionType(std::string_view name) {
  for (const auto& t : kTypes)
    if (t.name == name) return t.type;
  return std::nullopt;
}

std::optional<FileSystem> parseFileSystem(std::string_view name) {
  for (const auto& f : kFileSystems)
    if (f.name == name) return f.fs;
  return std::nullopt;
}

std::string_view fileSystemName(FileSystem fs) { return fsFacts(fs).name; }

// A root and its verity data have a GUID per architecture, so those two come from the
// architecture's facts. A generic Linux partition breaks out of the switch and gets the GUID after
// it.
std::string_view typeGuid(PartitionType type, Architecture arch) {
  switch (type) {
    case PartitionType::Esp: return "c12a7328-f81f-11d2-ba4b-00a0c93ec93b";
    case PartitionType::Bios: return "21686148-6449-6e6f-744e-656564454649";
    case PartitionType::Root: return recipe::factsOf(arch).rootTypeGuid;
    case PartitionType::RootVerity: return recipe::factsOf(arch).rootVerityTypeGuid;
    case PartitionType::Var: return "4d21b016-b534-45c2-a9fb-5c16e091fd2d";
    case PartitionType::Home: return "933ac7e1-2eb4-4f13-b844-0e14e2aef915";
    case PartitionType::Srv: return "3b8f8425-20e0-4f3b-907f-1a25a76f98e8";
    case PartitionType::Swap: return "0657fd6d-a4ab-43c4-84e5-0933c84b4f4f";
    case PartitionType::Linux: break;
  }
  return "0fc63daf-8483-4772-8e79-3d69d8477de4";
}

// The floor is in bytes. Swap and unformatted partitions share the 1 MiB at the end, which is also
// the unit sizes are rounded up to when they are summed.
std::int64_t smallestFileSystem(FileSystem fs) {
  switch (fs) {
    case FileSystem::Xfs: return 300 * kMiB;    // mkfs.xfs refuses less
    case FileSystem::Btrfs: return 128 * kMiB;  // mkfs.btrfs's single profile needs about 110 MiB
    case FileSystem::Ext4: return 16 * kMiB;
    case FileSystem::Vfat: return 33 * kMiB;    // the smallest FAT32, as the ESP is made
    case FileSystem::Swap:
    case FileSystem::None: break;
  }
  return 1 * kMiB;
}

// Problems are added to the result and reading goes on, so one call can report several. A caller
// must look at problems before using partitions, because refused entries may be missing from it or
// present with unsuitable values. An empty list returns at once with neither.
PartitionsRead readPartitions(const Recipe& recipe) {
  PartitionsRead read;
  const auto& given = recipe.output.partitions;
  if (given.empty()) return read;
  auto problem = [&](std::string text) { read.problems.push_back("output.partitions: " + std::move(text)); };
  // When bootModeFor gives no mode, the layout is checked as hybrid and no problem is added here.
  const BootMode mode = bootModeFor(recipe).value_or(BootMode::Hybrid);
  const Architecture arch = architectureOf(recipe);

  // Found before the loop, since a root-verity entry is accepted only when the list has a verified
  // root, wherever that root stands.
  const bool verityRoot = std::any_of(given.begin(), given.end(), [](const auto& g) { return g.type == "root" && g.verity; });
  for (size_t i = 0; i < given.size(); ++i) {
    const PartitionConfig& in = given[i];
    const std::string where = fmt::format("item {} ({})", i + 1, in.type.empty() ? "no type" : in.type);
    auto bad = [&](std::string text) { problem(fmt::format("{}: {}", where, text)); };
    const auto type = parsePartitionType(in.type);
    if (!type) {
      std::string names;
      for (const auto& t : kTypes) names += (names.empty() ? "" : ", ") + std::string(t.name);
      bad(in.type.empty() ? fmt::format("type is required (use {})", names)
                          : fmt::format("unknown type (use {})", names));
      // Without a known type none of the rules below can be applied, so the entry is dropped.
      continue;
    }
    if (*type == PartitionType::RootVerity) {
      if (!verityRoot) {
        bad("root-verity is reserved for verity data of a root with verity: true");
        continue;
      }
      // Only its place and its name are the recipe's: the rest follows from the root.
      if (i == 0 || given[i - 1].type != "root") bad("root-verity comes right after the root it verifies");
      if (!in.size.empty()) bad("root-verity is sized by the root's hash tree: give it no size");
      if (!in.fs.empty() || !in.mountpoint.empty() || !in.options.empty() || in.grow || in.verity)
        bad("root-verity takes only a label (no fs, mountpoint, options, grow or verity)");
      // The file system keeps its default of none and the size stays unset until
      // sizeVerityPartition works it out from the root.
      PartitionRequest v{.type = PartitionType::RootVerity, .label = in.label.empty() ? "root-verity" : in.label};
      if (!plainText(v.label, "._-") || v.label.size() > 36)
        bad(fmt::format("label \"{}\": use at most 36 letters, digits, '.', '_' or '-'", v.label));
      read.partitions.push_back(std::move(v));
      continue;
    }
    if (in.verity && *type != PartitionType::Root) bad("verity: only the root partition can be verified");
    if (in.verity && *type == PartitionType::Root) {
      if (!bootsUki(recipe.output)) bad("verity: needs output.boot uki (its signed kernel image carries the root hash)");
      if (in.grow) bad("grow: a verified root cannot grow (its hash tree covers its size)");
      if (!in.options.empty()) bad("options: a verified root is mounted ro, with no options of its own");
    }
    PartitionRequest p;
    // Stays false on other types, even where the entry asked for it and was reported above.
    p.verity = in.verity && *type == PartitionType::Root;
    p.type = *type;
    const PartitionTypeFacts& facts = factsOf(*type);
    p.fs = facts.defaultFs;
    if (!in.fs.empty()) {
      const auto fs = parseFileSystem(in.fs);
      if (!fs) {
        bad(fmt::format("unknown fs \"{}\" (use ext4, xfs, btrfs, vfat, swap or none)", in.fs));
        // Dropped because the size, label and option rules below depend on the file system.
        continue;
      }
      p.fs = *fs;
    }
    // A known but unsuitable file system is reported and kept, so the remaining checks still run
    // on this entry.
    if (!allowed(p.type, p.fs)) bad(fmt::format("a {} partition cannot carry fs {}", facts.name, fileSystemName(p.fs)));

    // The mount point: the type's own, or (for a generic one with a file system) the recipe's.
    if (p.type == PartitionType::Linux) {
      if (p.fs == FileSystem::None && !in.mountpoint.empty())
        bad("an unformatted partition has no mount point");
      else if (p.fs != FileSystem::None && in.mountpoint.empty())
        bad("mountpoint is required for a formatted linux partition");
      p.mountpoint = in.mountpoint;
    } else {
      if (!in.mountpoint.empty() && in.mountpoint != facts.mountpoint)
        bad(facts.mountpoint.empty() ? fmt::format("a {} partition has no mount point", facts.name)
                                     : fmt::format("a {} partition mounts at {}", facts.name, facts.mountpoint));
      // The type's own path is stored even after a mismatch was reported, and the later duplicate
      // check compares that path.
      p.mountpoint = facts.mountpoint;
    }
    // Only a generic partition takes its path from the recipe; the other paths come from the fixed
    // table and need no check.
    if (p.type == PartitionType::Linux && !p.mountpoint.empty()) {
      if (!plainMountpoint(p.mountpoint)) {
        bad(fmt::format("mountpoint \"{}\" is not a plain absolute path", p.mountpoint));
      } else {
        for (const auto dir : kRootOnly)
          if (below(p.mountpoint, dir)) bad(fmt::format("{} must stay on the root file system", p.mountpoint));
        if (below(p.mountpoint, "/boot/efi")) bad("no mount point may lie below /boot/efi");
      }
    }

    // Sizes: the BIOS boot partition fills the gap before 1 MiB; the ESP has today's
    // 256 MiB unless given; every other partition says its size or "min".
    p.sizeText = in.size;
    if (p.type == PartitionType::Bios) {
      if (!in.size.empty()) bad("the BIOS boot partition takes the gap before 1 MiB: give it no size");
    } else if (in.size == "min") {
      p.sizeBytes.reset();
    } else if (in.size.empty() && p.type == PartitionType::Esp) {
      p.sizeText = "256M";
      p.sizeBytes = 256 * kMiB;
    } else if (in.size.empty()) {
      bad("size is required (a size such as 2G, or min)");
    } else if (auto bytes = parseSize(in.size); !bytes || *bytes <= 0) {
      bad(fmt::format("size \"{}\" is neither a size such as 2G nor min", in.size));
    } else {
      p.sizeBytes = *bytes;
      // Compared in bytes against the file system chosen above: 200M for xfs is 209715200, below
      // the 314572800 of its 300 MiB floor, so it is reported.
      if (*bytes < smallestFileSystem(p.fs))
        bad(fmt::format("size {} is below the {} MiB that {} needs", in.size, smallestFileSystem(p.fs) / kMiB,
                        fileSystemName(p.fs)));
    }
    // The BIOS boot partition is exempt because its missing size stands for the gap, not for a
    // size taken from files.
    if (p.fs == FileSystem::None && !p.sizeBytes && p.type != PartitionType::Bios)
      bad("an unformatted partition holds no files: give it a size, not min");

    p.grow = in.grow;
    if (p.grow && (p.fs == FileSystem::Swap || p.fs == FileSystem::Vfat || p.fs == FileSystem::None))
      bad(fmt::format("grow: fs {} does not grow on boot", fileSystemName(p.fs)));
    // Judged by the place in the recipe's own list. The growing partition stays last in the
    // finished layout too: the ESP and BIOS partitions go in near the front, and a verity
    // partition is inserted only behind a verified root, which may not grow.
    if (p.grow && i + 1 != given.size()) bad("grow: only the last partition can grow into a larger disk");

    // The length limit follows the file system, not the type: a label of 14 characters passes on
    // ext4 (16) and fails on xfs (12).
    p.label = in.label.empty() ? defaultLabel(p.type) : in.label;
    if (!plainText(p.label, "._-") || p.label.size() > fsFacts(p.fs).labelMax)
      bad(fmt::format("label \"{}\": use at most {} letters, digits, '.', '_' or '-' (fs {})", p.label,
                      fsFacts(p.fs).labelMax, fileSystemName(p.fs)));
    p.options = in.options.empty() ? defaultOptions(p.type, p.fs, p.verity) : in.options;
    // An unformatted partition has no use for mount options, so the default is emptied again;
    // options the recipe gave are kept for the next check.
    if (in.options.empty() && p.fs == FileSystem::None) p.options.clear();
    // Swap has no mount point but does have an fstab line, so it may carry options.
    if (!in.options.empty() && (p.mountpoint.empty() && p.fs != FileSystem::Swap))
      bad("options are for an fstab entry: this partition has none");
    // White space separates the fields of an fstab line, so a space inside the options would shift
    // the fields after it.
    if (!plainText(p.options, ",=._-:/+"))
      bad(fmt::format("options \"{}\": one fstab field without spaces or quotes", p.options));
    read.partitions.push_back(std::move(p));
  }

  // Counts afresh on each call, so calls made after an insertion below see the added partition.
  auto count = [&](PartitionType type) {
    return std::count_if(read.partitions.begin(), read.partitions.end(), [&](const auto& p) { return p.type == type; });
  };
  // Hybrid wants both partitions, bios and uefi only their own. The architecture must also support
  // BIOS boot, so hybrid on one that does not gets the ESP alone.
  const bool wantsEsp = mode != BootMode::Bios;
  const bool wantsBios = mode != BootMode::Uefi && recipe::factsOf(arch).biosBoot;
  // An entry of unknown type may be a misspelt root that was already reported, so the root count
  // is not held against the list in that case.
  if (count(PartitionType::Root) != 1 &&
      std::none_of(given.begin(), given.end(), [](const auto& g) { return !parsePartitionType(g.type); }))
    problem(fmt::format("exactly one root partition is required, the list has {}", count(PartitionType::Root)));
  if (count(PartitionType::Esp) > 1) problem("at most one esp partition");
  if (count(PartitionType::Bios) > 1) problem("at most one bios partition");
  if (!wantsEsp && count(PartitionType::Esp)) problem("an esp partition needs output.boot uefi or hybrid");
  if (!wantsBios && count(PartitionType::Bios)) problem("a bios partition needs output.boot bios or hybrid on amd64");
  for (size_t i = 0; i < read.partitions.size(); ++i) {
    if (read.partitions[i].type == PartitionType::Bios && i != 0)
      problem("the bios partition comes first: it lies before 1 MiB");
    // Looks only at earlier entries, so a pair is reported once. Partitions without a mount point
    // are left out, or a swap and an unformatted partition would clash on the empty path.
    for (size_t j = 0; j < i; ++j)
      if (!read.partitions[i].mountpoint.empty() && read.partitions[i].mountpoint == read.partitions[j].mountpoint)
        problem(fmt::format("mount point {} is used twice", read.partitions[i].mountpoint));
  }
  // An absent or false grow_root passes; only an explicit true conflicts with the grow flags of
  // the layout.
  if (recipe.output.growRoot.value_or(false))
    problem("output.grow_root: a layout says which partition grows with grow: true on it");
  const auto grows = std::count_if(read.partitions.begin(), read.partitions.end(), [](const auto& p) { return p.grow; });
  if (grows > 1) problem("at most one partition can grow");
  // systemd-repart grows the first partition of the growing one's type.
  for (const auto& p : read.partitions)
    if (p.grow && p.type == PartitionType::Linux && count(PartitionType::Linux) > 1)
      problem("grow: a linux partition grows only when it is the only one of its type");

  // A verified root: its hash tree right after it, and /var on a partition of its own,
  // since the root takes no writes at run time.
  const auto root = std::find_if(read.partitions.begin(), read.partitions.end(),
                                 [](const auto& p) { return p.type == PartitionType::Root; });
  // The iterator must not be used after the insert, which may move the vector's storage. The count
  // that follows already includes the new entry, and sizing comes last so that it covers an added
  // partition as well as a listed one.
  if (root != read.partitions.end() && root->verity) {
    if (std::none_of(read.partitions.begin(), read.partitions.end(), [](const auto& p) { return p.mountpoint == "/var"; }))
      problem("verity: a verified root needs a partition at /var (what the system writes at run time lives there)");
    if (count(PartitionType::RootVerity) == 0)
      read.partitions.insert(root + 1, PartitionRequest{.type = PartitionType::RootVerity, .label = "root-verity",
                                                        .added = true});
    if (count(PartitionType::RootVerity) > 1) problem("at most one root-verity partition");
    sizeVerityPartition(read.partitions);
  }

  // The partitions the boot mode needs, where the list leaves them out: the BIOS boot
  // partition first (before 1 MiB), the ESP next.
  if (wantsEsp && count(PartitionType::Esp) == 0) {
    PartitionRequest esp{.type = PartitionType::Esp, .fs = FileSystem::Vfat, .mountpoint = "/boot/efi",
                         .sizeBytes = 256 * kMiB, .sizeText = "256M", .label = "ESP",
                         .options = defaultOptions(PartitionType::Esp, FileSystem::Vfat), .added = true};
    // The ESP goes behind a listed BIOS partition, or else to the front, where a missing BIOS
    // partition is then put before it. When both are wanted, a list with only a root becomes esp,
    // root and then bios, esp, root.
    const bool afterBios = !read.partitions.empty() && read.partitions.front().type == PartitionType::Bios;
    read.partitions.insert(read.partitions.begin() + (afterBios ? 1 : 0), std::move(esp));
  }
  if (wantsBios && count(PartitionType::Bios) == 0)
    read.partitions.insert(read.partitions.begin(),
                           PartitionRequest{.type = PartitionType::Bios, .label = "bios", .added = true});

  // With output.size, the fixed sizes must fit it (1 MiB before the first partition
  // and 1 MiB after the last, for the table's copies).
  if (!recipe.output.size.empty()) {
    // A size that does not parse skips the comparison and adds no problem here.
    if (auto total = imageSizeBytes(recipe.output)) {
      // Sizes are rounded up to whole MiB, and partitions without a byte count, such as min ones
      // and the BIOS partition, add nothing. With output.size 5G (5120 MiB), an added ESP and a 5G
      // root take 2 + 256 + 5120 = 5378 MiB and are refused; a 4G root takes 4354 MiB and fits.
      std::int64_t fixed = 2 * kMiB;
      for (const auto& p : read.partitions)
        if (p.sizeBytes) fixed += (*p.sizeBytes + kMiB - 1) / kMiB * kMiB;
      if (fixed > *total)
        problem(fmt::format("the partitions take {} MiB, more than output.size {}", fixed / kMiB, recipe.output.size));
    }
  }
  return read;
}

std::int64_t verityHashBytes(std::int64_t dataBytes) {
  // A SHA-256 hash is 32 bytes, so one block holds 128 of them.
  constexpr std::int64_t kBlock = 4096, kPerBlock = kBlock / 32;
  std::int64_t blocks = (dataBytes + kBlock - 1) / kBlock;
  std::int64_t total = 1;  // veritysetup's superblock
  // Each pass adds one level of the tree until a level fits in one block. For 1 GiB of data,
  // 262144 blocks need 2048, then 16, then 1; with the superblock that is 2066 blocks or 8462336
  // bytes, rounded up to 9 MiB. The body runs at least once, so even a single data block gets a
  // hash block.
  do {
    blocks = (blocks + kPerBlock - 1) / kPerBlock;
    total += blocks;
  } while (blocks > 1);
  return (total * kBlock + kMiB - 1) / kMiB * kMiB;
}

// Works on neighbours, so a verity entry that does not directly follow a root is left as it is. A
// repeated call replaces the earlier result.
void sizeVerityPartition(std::vector<PartitionRequest>& partitions) {
  for (size_t i = 1; i < partitions.size(); ++i) {
    PartitionRequest& v = partitions[i];
    if (v.type != PartitionType::RootVerity || partitions[i - 1].type != PartitionType::Root) continue;
    const auto& rootSize = partitions[i - 1].sizeBytes;
    if (!rootSize) {
      // An open root size leaves the tree's size open too; both fields are set so that no older
      // figure survives.
      v.sizeBytes.reset();
      v.sizeText = "min";
      continue;
    }
    // The root is first rounded up to whole MiB, as in the sum of the layout, so that the tree
    // covers the rounded partition.
    v.sizeBytes = verityHashBytes((*rootSize + kMiB - 1) / kMiB * kMiB);
    v.sizeText = fmt::format("{}M", *v.sizeBytes / kMiB);
  }
}

// Looks at the raw entries, so it answers without readPartitions, even for a list that has
// problems. Unless output.boot is uki, the root's flag does not count.
bool layoutVerity(const Recipe& recipe) {
  return bootsUki(recipe.output) &&
         std::any_of(recipe.output.partitions.begin(), recipe.output.partitions.end(),
                     [](const auto& p) { return p.type == "root" && p.verity; });
}

// Also a look at the raw entries: a grow flag counts here even where readPartitions reports it as
// a problem.
bool layoutGrows(const Recipe& recipe) {
  return std::any_of(recipe.output.partitions.begin(), recipe.output.partitions.end(),
                     [](const auto& p) { return p.grow; });
}

}  // namespace oak::recipe
