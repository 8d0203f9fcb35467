// output.partitions: the rules a layout is checked by, the defaults it is given, its
// place on the disk and the table and fstab lines written from it.
#include <string>

#include <gtest/gtest.h>

#include "disk/image_plan.h"
#include "disk/layout.h"
#include "disk/layout_image.h"
#include "boot/loader.h"
#include "repro/ids.h"
#include <map>
#include "recipe/partitions.h"
#include "recipe/recipe.h"
#include "recipe/validate.h"

namespace {

using oak::recipe::FileSystem;
using oak::recipe::PartitionType;

// Puts the given lines under output of a recipe that is otherwise the least needed here. The text
// is appended as it stands, so a caller's keys need an indent of two spaces to land beside
// formats, and the items of a partitions list need four.
std::string recipeWith(const std::string& output) {
  return "name: r\nbase-image: img\nstages:\n  - type: t\noutput:\n  formats: [raw]\n" + output;
}

// Parses such a recipe for the tests that expect it to load. A refusal is recorded as a test
// failure and an empty recipe is returned, so the caller still runs on. EXPECT is used because
// ASSERT returns without a value and would not compile in a function that returns one.
oak::recipe::Recipe parsed(const std::string& output) {
  auto r = oak::recipe::parseRecipe(recipeWith(output));
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : oak::recipe::Recipe{};
}

// Gives every problem found as one text, each on its own line, so a row can look for a part of any
// of them. An empty text means the layout was accepted.
std::string problems(const std::string& output) {
  std::string text;
  for (const auto& p : oak::recipe::readPartitions(parsed(output)).problems) text += p + "\n";
  return text;
}

// The root partition most layouts here start from. It is a std::string and not a literal so that
// the rows can join it to literals with +, and its indent of four spaces makes it an item of the
// partitions list above it.
const std::string kRoot = "    - {type: root, size: 2G}\n";

// These layouts all have a valid shape, so they parse, and the refusal comes from readPartitions
// as a problem in its list. A row asks for one message among those found, so a layout may break
// further rules without failing its row.
TEST(LayoutRules, EachRefusalNamesItsCause) {
  struct Case {
    std::string output;
    std::string problem;  // a part of the one expected; empty: accepted
  };
  // Some rows rest on a count. The label a-label-too-long has 16 characters where xfs takes 12. In
  // the last row the root's 2G already equals output.size, which leaves no room for the partition
  // table or the boot partitions.
  const Case cases[] = {
      {"  partitions:\n" + kRoot, ""},
      {"  partitions:\n    - {type: var, fs: xfs, size: 1G}\n", "exactly one root partition is required, the list has 0"},
      {"  partitions:\n" + kRoot + kRoot, "exactly one root partition"},
      {"  partitions:\n" + kRoot + "    - {type: tmp, size: 1G}\n", "item 2 (tmp): unknown type (use esp, bios, root"},
      {"  partitions:\n" + kRoot + "    - {size: 1G}\n", "item 2 (no type): type is required"},
      {"  partitions:\n" + kRoot + "    - {type: root-verity, size: 64M}\n", "reserved for verity"},
      {"  partitions:\n" + kRoot + "    - {type: var, fs: zfs, size: 1G}\n", "unknown fs \"zfs\""},
      {"  partitions:\n    - {type: root, fs: xfs, size: 2G}\n", "a root partition cannot carry fs xfs"},
      {"  partitions:\n" + kRoot + "    - {type: swap, fs: ext4, size: 1G}\n", "a swap partition cannot carry fs ext4"},
      {"  partitions:\n" + kRoot + "    - {type: var, mountpoint: /data, size: 1G}\n", "a var partition mounts at /var"},
      {"  partitions:\n" + kRoot + "    - {type: swap, mountpoint: /swap, size: 1G}\n", "a swap partition has no mount point"},
      {"  partitions:\n" + kRoot + "    - {type: linux, size: 1G}\n", "mountpoint is required"},
      {"  partitions:\n" + kRoot + "    - {type: linux, fs: none, mountpoint: /x, size: 1G}\n", "unformatted partition has no mount point"},
      {"  partitions:\n" + kRoot + "    - {type: linux, mountpoint: /usr/local, size: 1G}\n", "/usr/local must stay on the root"},
      {"  partitions:\n" + kRoot + "    - {type: linux, mountpoint: /boot/efi/x, size: 64M}\n", "/boot"},
      {"  partitions:\n" + kRoot + "    - {type: linux, mountpoint: /a/../b, size: 1G}\n", "not a plain absolute path"},
      {"  partitions:\n" + kRoot + "    - {type: linux, mountpoint: \"/a b\", size: 1G}\n", "not a plain absolute path"},
      {"  partitions:\n" + kRoot + "    - {type: linux, mountpoint: /var, size: 1G}\n    - {type: var, size: 1G}\n",
       "mount point /var is used twice"},
      // A mount point below another partition's is allowed: /var/log inside /var.
      {"  partitions:\n" + kRoot + "    - {type: var, size: 1G}\n    - {type: linux, mountpoint: /var/log, size: 1G}\n", ""},
      {"  partitions:\n" + kRoot + "    - {type: var}\n", "size is required"},
      {"  partitions:\n" + kRoot + "    - {type: var, size: big}\n", "size \"big\" is neither a size"},
      {"  partitions:\n" + kRoot + "    - {type: var, fs: xfs, size: 100M}\n", "below the 300 MiB that xfs needs"},
      {"  partitions:\n" + kRoot + "    - {type: linux, fs: none, size: min}\n", "give it a size, not min"},
      {"  partitions:\n" + kRoot + "    - {type: bios, size: 1M}\n", "give it no size"},
      {"  partitions:\n" + kRoot + "    - {type: bios}\n", "the bios partition comes first"},
      {"  partitions:\n" + kRoot + "    - {type: esp}\n    - {type: esp}\n", "at most one esp partition"},
      {"  boot: bios\n  partitions:\n" + kRoot + "    - {type: esp}\n", "an esp partition needs output.boot uefi or hybrid"},
      {"  boot: uefi\n  partitions:\n    - {type: bios}\n" + kRoot, "a bios partition needs output.boot bios or hybrid"},
      {"  partitions:\n    - {type: root, size: 2G, grow: true}\n    - {type: var, size: 1G, grow: true}\n",
       "only the last partition can grow"},
      {"  partitions:\n" + kRoot + "    - {type: swap, size: 1G, grow: true}\n", "grow: fs swap does not grow"},
      {"  partitions:\n" + kRoot + "    - {type: linux, mountpoint: /a, size: 1G}\n"
       "    - {type: linux, mountpoint: /b, size: 1G, grow: true}\n", "only one of its type"},
      {"  grow_root: true\n  partitions:\n" + kRoot, "grow: true on it"},
      {"  partitions:\n" + kRoot + "    - {type: var, fs: xfs, size: 1G, label: a-label-too-long}\n", "at most 12"},
      {"  partitions:\n" + kRoot + "    - {type: var, size: 1G, label: \"a,b\"}\n", "label \"a,b\""},
      {"  partitions:\n" + kRoot + "    - {type: var, size: 1G, options: \"rw noexec\"}\n", "one fstab field"},
      {"  partitions:\n" + kRoot + "    - {type: linux, fs: none, size: 1G, options: ro}\n", "this partition has none"},
      {"  size: 2G\n  partitions:\n" + kRoot, "more than output.size 2G"},
  };
  for (const auto& c : cases) {
    const std::string found = problems(c.output);
    // An accepted row needs its own comparison: searching for an empty string succeeds at position
    // 0 of any text, so the find below would pass even if problems were reported.
    if (c.problem.empty())
      EXPECT_EQ(found, "") << c.output;
    else
      EXPECT_NE(found.find(c.problem), std::string::npos) << c.output << "gave: " << found;
  }
}

// Unlike the rules above, these mistakes are in the keys and shapes themselves, so parseRecipe
// already returns an error and no partition list is ever read.
TEST(LayoutRules, LoadingRefusesUnknownKeysAndShapes) {
  for (const auto& [output, message] : std::vector<std::pair<std::string, std::string>>{
           {"  partitions:\n    - {type: root, sise: 2G}\n", "item 1: unknown key \"sise\""},
           {"  partitions: {type: root}\n", "expected a list of partitions"},
           {"  partitions:\n    - root\n", "expected a partition mapping"},
           {"  partitions:\n    - {type: root, size: 2G, grow: yes}\n", "expected true or false"}}) {
    auto r = oak::recipe::parseRecipe(recipeWith(output));
    // Must end the test on failure, since the next line reads an error that a recipe that loaded
    // does not have. The rows after it are then not tried.
    ASSERT_FALSE(r) << output;
    EXPECT_NE(r.error().message().find(message), std::string::npos) << r.error().message();
  }
}

// The recipe names neither output.boot nor a boot partition, so both kinds are put in front of the
// four listed partitions and six come back. The listed ones keep their order.
TEST(LayoutRules, DefaultsAndAddedBootPartitions) {
  const auto read = oak::recipe::readPartitions(parsed(
      "  partitions:\n" + kRoot + "    - {type: home, fs: btrfs, size: 512M}\n    - {type: swap, size: 256M}\n"
      "    - {type: linux, mountpoint: /data, fs: vfat, size: min, label: DATA}\n"));
  // Compared with an empty list rather than tested for emptiness, so that a failure prints the
  // problems themselves.
  ASSERT_EQ(read.problems, std::vector<std::string>{});
  // What one partition should look like after the defaults are filled in. The last field is true
  // for a partition the recipe did not list.
  struct Want {
    PartitionType type;
    FileSystem fs;
    std::string mountpoint, label, options;
    bool added;
  };
  // A label defaults to the type's name, with ESP in capitals, and a given one such as DATA is
  // kept. Mount options follow the use as well as the file system: both vfat partitions get a
  // umask, but the ESP's shuts out everyone except the owner and lets the boot go on without it.
  const Want want[] = {{PartitionType::Bios, FileSystem::None, "", "bios", "", true},
                       {PartitionType::Esp, FileSystem::Vfat, "/boot/efi", "ESP", "umask=0077,nofail", true},
                       {PartitionType::Root, FileSystem::Ext4, "/", "root", "rw,errors=remount-ro", false},
                       {PartitionType::Home, FileSystem::Btrfs, "/home", "home", "defaults", false},
                       {PartitionType::Swap, FileSystem::Swap, "", "swap", "defaults", false},
                       {PartitionType::Linux, FileSystem::Vfat, "/data", "DATA", "umask=0022", false}};
  // The loop below indexes both lists with one counter, so a differing length has to stop the test
  // here.
  ASSERT_EQ(read.partitions.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const auto& p = read.partitions[i];
    EXPECT_EQ(p.type, want[i].type) << i;
    EXPECT_EQ(p.fs, want[i].fs) << i;
    EXPECT_EQ(p.mountpoint, want[i].mountpoint) << i;
    EXPECT_EQ(p.label, want[i].label) << i;
    EXPECT_EQ(p.options, want[i].options) << i;
    EXPECT_EQ(p.added, want[i].added) << i;
  }
  EXPECT_FALSE(read.partitions[5].sizeBytes.has_value());  // min: measured at build
  // The recipe gave the ESP no size, so this is the default of 256 MiB.
  EXPECT_EQ(read.partitions[1].sizeBytes, 256 * 1048576LL);

  // UEFI only (and so arm64): no BIOS boot partition; BIOS only: no ESP.
  const auto uefi = oak::recipe::readPartitions(parsed("  boot: uefi\n  partitions:\n" + kRoot)).partitions;
  // The list held the root alone, so a size of two means exactly one partition was added, and
  // index 0 shows that it went in front.
  ASSERT_EQ(uefi.size(), 2u);
  EXPECT_EQ(uefi[0].type, PartitionType::Esp);
  const auto bios = oak::recipe::readPartitions(parsed("  boot: bios\n  partitions:\n" + kRoot)).partitions;
  ASSERT_EQ(bios.size(), 2u);
  EXPECT_EQ(bios[0].type, PartitionType::Bios);
}

// The root and its verity partition have a GUID for each architecture, so both are checked twice.
// The other types are checked on one architecture each. The comparison is exact, so the GUIDs must
// come in lower case.
TEST(LayoutRules, TypeGuidsPerArchitecture) {
  using oak::recipe::Architecture;
  struct Case {
    PartitionType type;
    Architecture arch;
    std::string guid;
  };
  const Case cases[] = {
      {PartitionType::Root, Architecture::Amd64, "4f68bce3-e8cd-4db1-96e7-fbcaf984b709"},
      {PartitionType::Root, Architecture::Arm64, "b921b045-1df0-41c3-af44-4c6f280d3fae"},
      {PartitionType::RootVerity, Architecture::Amd64, "2c7357ed-ebd2-46d9-aec1-23d437ec2bf5"},
      {PartitionType::RootVerity, Architecture::Arm64, "df3300ce-d69f-4c92-978c-9bfb0f38d820"},
      {PartitionType::Var, Architecture::Arm64, "4d21b016-b534-45c2-a9fb-5c16e091fd2d"},
      {PartitionType::Home, Architecture::Amd64, "933ac7e1-2eb4-4f13-b844-0e14e2aef915"},
      {PartitionType::Srv, Architecture::Amd64, "3b8f8425-20e0-4f3b-907f-1a25a76f98e8"},
      {PartitionType::Swap, Architecture::Amd64, "0657fd6d-a4ab-43c4-84e5-0933c84b4f4f"},
      {PartitionType::Esp, Architecture::Arm64, "c12a7328-f81f-11d2-ba4b-00a0c93ec93b"},
      {PartitionType::Bios, Architecture::Amd64, "21686148-6449-6e6f-744e-656564454649"},
      {PartitionType::Linux, Architecture::Amd64, "0fc63daf-8483-4772-8e79-3d69d8477de4"},
  };
  for (const auto& c : cases) EXPECT_EQ(oak::recipe::typeGuid(c.type, c.arch), c.guid) << static_cast<int>(c.type);
}

// Positions are in sectors of 512 bytes, 2048 to the MiB, while sizes of disks and of the root are
// in bytes. The same five partitions are placed on a disk that fits exactly, on one twice as large
// and on one that is 1 MiB too small.
TEST(LayoutPlace, SectorsTableAndImageSize) {
  const auto read = oak::recipe::readPartitions(parsed(
      "  partitions:\n" + kRoot + "    - {type: swap, size: 256M}\n    - {type: var, fs: xfs, size: 1G, grow: true}\n"));
  ASSERT_EQ(read.problems, std::vector<std::string>{});
  // No output.size: the partitions' sum and 1 MiB at each end.
  const std::int64_t bytes = oak::disk::layoutBytes(read.partitions);
  // In MiB: 2 for the two ends, 256 for the ESP, 2048 for the root, 256 for swap and 1024 for var,
  // 3586 in all. The BIOS boot partition is not in the sum because it lies inside the first MiB.
  EXPECT_EQ(bytes, (2 + 256 + 2048 + 256 + 1024) * 1048576LL);
  auto layout = oak::disk::placeLayout(read.partitions, bytes, oak::recipe::Architecture::Amd64);
  ASSERT_TRUE(layout) << layout.error().message();
  ASSERT_EQ(layout->partitions.size(), 5u);
  // Sectors 0 to 33 hold the protective MBR, the GPT header and its entries, so the BIOS boot
  // partition takes what is left of the first MiB: 34 to 2047, 2014 sectors.
  EXPECT_EQ(layout->partitions[0].first, 34);
  EXPECT_EQ(layout->partitions[0].last, 2047);
  EXPECT_EQ(layout->partitions[1].first, 2048);  // the ESP at 1 MiB
  // Partition numbers count from 1, so the ESP at index 1 is number 2.
  EXPECT_EQ(layout->espNumber, 2);
  // The root follows the ESP directly: 2048 + 524288 = 526336, the start also expected in the
  // sfdisk script below.
  EXPECT_EQ(layout->rootFirst, 2048 + 256 * 2048);
  EXPECT_EQ(layout->rootBytes(), 2048 * 1048576LL);
  EXPECT_TRUE(layout->biosPartition);

  // A larger disk: the growing partition takes the rest, up to the last whole MiB
  // before the backup table.
  auto larger = oak::disk::placeLayout(read.partitions, bytes * 2, oak::recipe::Architecture::Amd64);
  ASSERT_TRUE(larger);
  // With numbers: 7172 MiB are 14688256 sectors, less 33 for the backup table 14688223, rounded
  // down to a whole MiB 14686208. The var partition starts at 5244928, so it grows from 1024 to
  // 4610 MiB.
  EXPECT_EQ(larger->partitions[4].last + 1, (bytes * 2 / 512 - 33) / 2048 * 2048);
  // One MiB short is refused even though the last partition may grow: its size in the recipe is a
  // minimum and is not cut down to fit.
  auto smaller = oak::disk::placeLayout(read.partitions, bytes - 1048576, oak::recipe::Architecture::Amd64);
  ASSERT_FALSE(smaller);
  EXPECT_NE(smaller.error().message().find("the partitions need 3586 MiB"), std::string::npos)
      << smaller.error().message();

  // The GUIDs are matched to the partitions by position. An empty one, as for the ESP, or one past
  // the end of the list, as for swap and var, gives a line without uuid=, and sfdisk then picks
  // its own. Each start is the previous start plus its size, such as 526336 + 4194304 = 4720640
  // for swap.
  EXPECT_EQ(oak::disk::sfdiskScript(*layout, "11111111-2222-4333-8444-555555555555", {"a", "", "c"}),
            "label: gpt\n"
            "label-id: 11111111-2222-4333-8444-555555555555\n"
            "first-lba: 34\n"
            "start=34, size=2014, type=21686148-6449-6e6f-744e-656564454649, name=\"bios\", uuid=a\n"
            "start=2048, size=524288, type=c12a7328-f81f-11d2-ba4b-00a0c93ec93b, name=\"ESP\"\n"
            "start=526336, size=4194304, type=4f68bce3-e8cd-4db1-96e7-fbcaf984b709, name=\"root\", uuid=c\n"
            "start=4720640, size=524288, type=0657fd6d-a4ab-43c4-84e5-0933c84b4f4f, name=\"swap\"\n"
            "start=5244928, size=2097152, type=4d21b016-b534-45c2-a9fb-5c16e091fd2d, name=\"var\"\n");
}

}  // namespace

namespace {

// A layout with seven partitions once the two boot partitions are added. /var/log is listed before
// /var on purpose of the order checked below, and var stands last because only the last partition
// can grow. The disk is exactly as large as the partitions need.
oak::disk::Layout serverLayout() {
  const auto read = oak::recipe::readPartitions(parsed(
      "  partitions:\n" + kRoot + "    - {type: home, fs: btrfs, size: 512M, options: \"noatime,compress=zstd\"}\n"
      "    - {type: swap, size: 256M}\n    - {type: linux, mountpoint: /var/log, size: 400M}\n"
      "    - {type: var, fs: xfs, size: 1G, grow: true}\n"));
  EXPECT_EQ(read.problems, std::vector<std::string>{});
  auto layout = oak::disk::placeLayout(read.partitions, oak::disk::layoutBytes(read.partitions),
                                       oak::recipe::Architecture::Amd64);
  // As in parsed, a failure is recorded and an empty layout returned, since ASSERT cannot be used
  // in a function with a return value.
  EXPECT_TRUE(layout);
  return layout ? *layout : oak::disk::Layout{};
}

// The target starts with the UUIDs of the root and the ESP, layoutBootTarget adds what the layout
// asks for, and fstabText writes the lines from the result.
TEST(LayoutBoot, FstabListsEveryPartitionByUuidParentsFirst) {
  const oak::disk::Layout layout = serverLayout();
  // The file system UUIDs go by partition position: BIOS boot, ESP, root, home, swap, /var/log,
  // var. The first is empty because a BIOS boot partition carries no file system, and it gets no
  // fstab line either.
  oak::disk::LayoutIds ids{.diskGuid = "d", .partGuids = {}, .fsUuids = {"", "ABCD-0001", "r", "h", "s", "l", "v"}};
  oak::boot::BootTarget target;
  target.rootUuid = "r";
  target.espUuid = "ABCD-0001";
  target = oak::disk::layoutBootTarget(target, layout, ids);
  ASSERT_TRUE(target.grow.has_value());
  EXPECT_EQ(target.grow->repartType, "var");
  // Growth has moved to var, so the root must not be asked to grow as well.
  EXPECT_FALSE(target.plan.growRoot);
  const std::string fstab = oak::boot::fstabText(target);
  // /var comes before /var/log although the recipe lists them the other way round; mounted later,
  // /var would hide what is mounted below it. The last field is the fsck pass: 1 for the root, 2
  // for the other ext4 and vfat file systems, 0 for swap, btrfs and xfs. The growing partition has
  // x-systemd.growfs added to its options.
  const std::string want =
      "# /etc/fstab for oakrune\n"
      "UUID=r\t/\text4\trw,errors=remount-ro\t0\t1\n"
      "UUID=ABCD-0001\t/boot/efi\tvfat\tumask=0077,nofail\t0\t2\n"
      "UUID=s\tnone\tswap\tdefaults\t0\t0\n"
      "UUID=h\t/home\tbtrfs\tnoatime,compress=zstd\t0\t0\n"
      "UUID=v\t/var\txfs\tdefaults,x-systemd.growfs\t0\t0\n"
      "UUID=l\t/var/log\text4\tdefaults\t0\t2\n";
  // Only the beginning is compared, so lines that fstabText writes after the partitions are left
  // open here.
  EXPECT_EQ(fstab.substr(0, want.size()), want);
  // The default layout's fstab is as it always was.
  oak::boot::BootTarget plain;
  plain.rootUuid = "r";
  plain.espUuid = "ABCD-0001";
  const std::string plainWant =
      "# /etc/fstab for oakrune\nUUID=r\t/\text4\trw,errors=remount-ro\t0\t1\n"
      "UUID=ABCD-0001\t/boot/efi\tvfat\tumask=0077,nofail\t0\t2\nproc\t";
  // The expected text ends in the first field of the proc line, which shows that nothing comes
  // between the ESP and proc when no layout was applied.
  EXPECT_EQ(oak::boot::fstabText(plain).substr(0, plainWant.size()), plainWant);
}

// The vectors are compared whole, order included. No tool is run and none of the paths has to
// exist.
TEST(LayoutTools, ArgumentVectors) {
  const oak::repro::Seed seed{.text = "s", .epoch = 1700000000};
  using V = std::vector<std::string>;
  EXPECT_EQ(oak::disk::xfsArgs("/w/6.img", "/w/6.proto", "u", "var"),
            (V{"mkfs.xfs", "-q", "-f", "-m", "uuid=u", "-L", "var", "-p", "/w/6.proto", "/w/6.img"}));
  EXPECT_EQ(oak::disk::btrfsArgs("/w/4.img", "/w/4.tree", "u", "home"),
            (V{"mkfs.btrfs", "-q", "-f", "-U", "u", "-L", "home", "--rootdir", "/w/4.tree", "/w/4.img"}));
  EXPECT_EQ(oak::disk::swapArgs("/w/5.img", "u", "swap"), (V{"mkswap", "-U", "u", "-L", "swap", "/w/5.img"}));
  // mkfs.vfat takes the volume ID as eight hex digits, so the dash of the form used in fstab is
  // dropped: ABCD-1234 becomes ABCD1234.
  EXPECT_EQ(oak::disk::vfatArgs("/w/7.img", "ABCD-1234", "DATA", true),
            (V{"mkfs.vfat", "--invariant", "-i", "ABCD1234", "-n", "DATA", "/w/7.img"}));
  // The file system is made in place inside a larger image, hence the offset of 1 MiB. mkfs.ext4
  // would otherwise use the rest of the file, so the size is given too, in KiB: 2147483648 / 1024
  // = 2097152k. Without a seed there is neither an env prefix nor a hash seed.
  EXPECT_EQ(oak::disk::ext4Args("/t", "/i.img", 1048576, 2147483648, "u", "root", std::nullopt, "h"),
            (V{"mkfs.ext4", "-F", "-U", "u", "-L", "root", "-E", "offset=1048576", "-d", "/t", "/i.img", "2097152k"}));
  // Reproducible: e2fsprogs' clock is the epoch and the hash seed is derived.
  const V fixed = oak::disk::ext4Args("/t", "/i.img", 512, 16777216, "u", "l", seed, "h");
  EXPECT_EQ(V(fixed.begin(), fixed.begin() + 3), (V{"env", "E2FSPROGS_FAKE_TIME=1700000000", "mkfs.ext4"}));
  // Index 9 is the value after -E: the env prefix adds two words, so it has moved there from index
  // 7 in the vector without a seed.
  EXPECT_EQ(fixed[9], "offset=512,hash_seed=" + oak::repro::derivedUuid(seed, "h"));
}

TEST(LayoutTools, XfsProtoFileAndItsFixes) {
  using oak::disk::TreeEntry;
  // Paths are relative to the tree, with the empty one for its top. An entry holds type, mode,
  // owner, group, link target and modification time in seconds since 1970. The modes cover setgid
  // (mail), sticky (tmp) and setuid (sudo), which the proto file writes as g, nothing and u.
  std::map<std::string, TreeEntry> entries{
      {"", {'d', 0755, "0", "0", "", "100"}},
      {"mail", {'d', 02775, "0", "8", "", "200"}},
      {"tmp", {'d', 01777, "0", "0", "", "300"}},
      {"lib", {'d', 0755, "0", "0", "", "400"}},
      {"lib/:etc:ssh", {'f', 0644, "0", "0", "", "500"}},
      {"lib/aetc:ssh", {'f', 0644, "0", "0", "", "600"}},
      {"lib/sudo", {'f', 04755, "0", "0", "", "700"}},
      {"run", {'l', 0777, "0", "0", "/run", "800"}},
  };
  // The first argument is the directory the file contents are taken from; it appears in the lines
  // of regular files only, as directories and links need no source.
  auto proto = oak::disk::xfsProtoFile("/w/6.tree", entries);
  ASSERT_TRUE(proto) << proto.error().message();
  // Depth first in name order; a name the proto file would read as a comment goes in
  // under a stand-in no sibling has.
  EXPECT_EQ(proto->text,
            "oakrune\n0 0\nd--755 0 0\n"
            "  lib d--755 0 0\n"
            "    betc:ssh ---644 0 0 /w/6.tree/lib/:etc:ssh\n"
            "    aetc:ssh ---644 0 0 /w/6.tree/lib/aetc:ssh\n"
            "    sudo -u-755 0 0 /w/6.tree/lib/sudo\n"
            "    $\n"
            "  mail d-g775 0 8\n"
            "    $\n"
            "  run l--777 0 0 /run\n"
            "  tmp d--777 0 0\n"
            "    $\n"
            "  $\n");
  ASSERT_EQ(proto->renames.size(), 1u);
  EXPECT_EQ(proto->renames[0].parent, "lib");
  EXPECT_EQ(proto->renames[0].standIn, "betc:ssh");
  EXPECT_EQ(proto->renames[0].name, ":etc:ssh");

  // The tree's times (bigtime: nanoseconds since 1901-12-13), the epoch for the rest,
  // and the sticky bit the proto file drops.
  const std::string script = oak::disk::xfsTimesScript(entries, 1700000000);
  // The start of 1901-12-13 lies 2147483648 seconds before 1970, so tmp's time of 300 becomes
  // 2147483948 seconds, then nanoseconds. Mode 041777 is the directory type 040000 with the sticky
  // bit and 0777.
  EXPECT_NE(script.find("path /tmp\nwrite core.mode 041777\nwrite core.mtime.sec 2147483948000000000\n"),
            std::string::npos) << script;
  // The same sum for the epoch: 1700000000 + 2147483648 = 3847483648 seconds.
  EXPECT_NE(script.find("write v3.crtime.sec 3847483648000000000\n"), std::string::npos);
  // Without an epoch there is no value to give the access times, so the script must not set them.
  EXPECT_EQ(oak::disk::xfsTimesScript(entries, std::nullopt).find("atime"), std::string::npos);

  // Entries the proto file is refused for: a space in a name or in a link target, since its fields
  // are separated by white space, and a character device.
  for (const auto& [path, e] : std::vector<std::pair<std::string, TreeEntry>>{
           {"a b", {'f', 0644, "0", "0", "", "1"}},
           {"dev", {'c', 0644, "0", "0", "", "1"}},
           {"l", {'l', 0777, "0", "0", "a b", "1"}}}) {
    // The top directory is included so that the row's entry is the one thing wrong with the tree.
    auto bad = oak::disk::xfsProtoFile("/w", {{"", {'d', 0755, "0", "0", "", "1"}}, {path, e}});
    ASSERT_FALSE(bad) << path;
    EXPECT_NE(bad.error().message().find("xfs: /" + path), std::string::npos) << bad.error().message();
  }
}

}  // namespace
