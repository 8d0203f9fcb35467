// A verified root: the rules of its layout, the size of its hash tree, the command
// line its kernel images carry, and the root hash written over their placeholder.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "boot/uki.h"
#include "boot/verity.h"
#include "disk/image_plan.h"
#include "recipe/partitions.h"
#include "recipe/recipe.h"
#include "fakehost.h"

namespace {

namespace fs = std::filesystem;
using oak::recipe::PartitionType;

// Takes verity from recipe text to signed image. Fragments of YAML are wrapped into a whole
// recipe, parsed and read into partitions, whose problems and sizes are compared; the boot half
// then checks the command line, the veritysetup arguments and report, and the placeholder's
// replacement in a file. A fragment lands under the output mapping, so its lines need that
// indentation. The tests with files compare whole contents, and the signing test swaps PATH for
// the process and puts it back before it judges the result.
oak::recipe::Recipe parsed(const std::string& output) {
  auto r = oak::recipe::parseRecipe("name: r\nbase-image: img\nstages:\n  - type: t\noutput:\n  formats: [raw]\n" +
                                    output);
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed parse is only
  // recorded here and the caller goes on with an empty recipe.
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : oak::recipe::Recipe{};
}

// Ends each problem with a newline, so a layout without problems gives exactly the empty string
// and the others can be searched for a part of a line.
std::string problems(const std::string& output) {
  std::string text;
  for (const auto& p : oak::recipe::readPartitions(parsed(output)).problems) text += p + "\n";
  return text;
}

// These pieces are joined as text, so their indentation is part of the YAML: two spaces put a key
// under output, four put an item in the partition list. kUki goes first because it opens that
// list.
const std::string kUki = "  boot: uki\n  partitions:\n";
const std::string kRoot = "    - {type: root, size: 2G, verity: true}\n";
const std::string kVar = "    - {type: var, size: 512M, grow: true}\n";

TEST(VerityRules, EachWrongCombinationIsOneLine) {
  struct Case {
    std::string output;
    std::string problem;  // a part of the one expected; empty: accepted
  };
  // Item numbers in the expected texts count the recipe's own list from 1; the ESP, which the
  // reader puts in front by itself, is not counted. So "item 2 (var)" is the second entry written.
  const Case cases[] = {
      {kUki + kRoot + kVar, ""},
      {kUki + kRoot + "    - {type: root-verity}\n" + kVar, ""},
      {kUki + kRoot + "    - {type: root-verity, label: hashes}\n" + kVar, ""},
      {kUki + "    - {type: root, size: min, verity: true}\n" + kVar, ""},
      {"  boot: uefi\n  partitions:\n" + kRoot + kVar, "item 1 (root): verity: needs output.boot uki"},
      {"  partitions:\n" + kRoot + kVar, "verity: needs output.boot uki"},
      {kUki + "    - {type: root, size: 2G}\n    - {type: var, size: 512M, verity: true}\n",
       "item 2 (var): verity: only the root partition can be verified"},
      {kUki + kRoot, "verity: a verified root needs a partition at /var"},
      {kUki + kRoot + "    - {type: linux, mountpoint: /srv, size: 1G}\n", "needs a partition at /var"},
      {kUki + "    - {type: root, size: 2G, verity: true, grow: true}\n", "grow: a verified root cannot grow"},
      {kUki + "    - {type: root, size: 2G, verity: true, options: rw}\n" + kVar,
       "options: a verified root is mounted ro"},
      {kUki + "    - {type: root, size: 2G}\n    - {type: root-verity}\n" + kVar, "reserved for verity data"},
      {kUki + kRoot + "    - {type: var, size: 512M}\n    - {type: root-verity}\n",
       "item 3 (root-verity): root-verity comes right after"},
      {kUki + kRoot + "    - {type: root-verity, size: 64M}\n" + kVar, "sized by the root's hash tree"},
      {kUki + kRoot + "    - {type: root-verity, fs: ext4}\n" + kVar, "takes only a label"},
      {kUki + kRoot + "    - {type: root-verity}\n    - {type: root-verity}\n" + kVar, "at most one root-verity"},
  };
  for (const auto& c : cases) {
    const std::string found = problems(c.output);
    // Accepted layouts must give no text at all. The others are matched by a fragment, so a
    // further problem in the same layout does not fail the row.
    if (c.problem.empty()) {
      EXPECT_EQ(found, "") << c.output;
    } else {
      EXPECT_NE(found.find(c.problem), std::string::npos) << c.output << "gave: " << found;
      // Holds for every line found, also for those the row does not ask about.
      for (const auto line : oak::base::splitLines(found))
        EXPECT_TRUE(line.starts_with("output.partitions: ")) << line;
    }
  }
  // A value that is no boolean already fails in parseRecipe and never reaches readPartitions, so
  // it cannot be a row of the table above.
  auto loaded = oak::recipe::parseRecipe(
      "name: r\nbase-image: img\nstages:\n  - type: t\noutput:\n  partitions:\n    - {type: root, verity: maybe}\n");
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().message().find("expected true or false"), std::string::npos) << loaded.error().message();
}

// The hash tree's partition follows the root, sized from it (once "min" is measured);
// the root mounts ro.
TEST(VerityRules, HashPartitionIsAddedAfterTheRootAndSizedFromIt) {
  const auto read = oak::recipe::readPartitions(parsed(kUki + kRoot + kVar));
  ASSERT_EQ(read.problems, std::vector<std::string>{});
  // Two partitions are written and four come back: the ESP, the root, the hash partition and var.
  // The count is asserted because the lines below index into the list.
  ASSERT_EQ(read.partitions.size(), 4u);
  EXPECT_EQ(read.partitions[0].type, PartitionType::Esp);
  EXPECT_TRUE(read.partitions[1].verity);
  EXPECT_EQ(read.partitions[1].options, "ro");
  const auto& v = read.partitions[2];
  EXPECT_EQ(v.type, PartitionType::RootVerity);
  EXPECT_TRUE(v.added);
  EXPECT_EQ(v.label, "root-verity");
  EXPECT_EQ(v.sizeBytes, 17 * 1048576LL);
  EXPECT_EQ(v.sizeText, "17M");

  auto min = oak::recipe::readPartitions(parsed(kUki + "    - {type: root, size: min, verity: true}\n" + kVar));
  ASSERT_EQ(min.problems, std::vector<std::string>{});
  // The size of a "min" root is not known yet, so its hash partition is already in the list but
  // has no size.
  EXPECT_FALSE(min.partitions[2].sizeBytes.has_value());
  // Plays the part of the measurement. 700 MiB are 179200 blocks of 4096 bytes, which need 1400 +
  // 11 + 1 hash blocks; with the superblock that is 1413 blocks, about 5.5 MiB, rounded up to 6.
  min.partitions[1].sizeBytes = 700 * 1048576LL;
  oak::recipe::sizeVerityPartition(min.partitions);
  EXPECT_EQ(min.partitions[2].sizeBytes, 6 * 1048576LL);
}

// Checked against veritysetup format: its hash file's size, in whole MiB.
TEST(VerityRules, HashTreeSizes) {
  constexpr std::int64_t kMiB = 1048576;
  struct Case {
    std::int64_t data, hash;
  };
  // A 4096-byte hash block holds 128 sha256 digests, so each level is a 128th of the one below,
  // rounded up. 512 MiB are 131072 data blocks: 1024 + 8 + 1 hash blocks and one for the
  // superblock make 1034, just over 4 MiB, hence 5. For 2048 MiB it is 4096 + 32 + 1 + 1 = 4130
  // blocks, just over 16 MiB, hence 17.
  const Case cases[] = {{4096, kMiB}, {16 * kMiB, kMiB}, {512 * kMiB, 5 * kMiB},
                        {2048 * kMiB, 17 * kMiB}, {8192 * kMiB, 65 * kMiB}};
  for (const auto& c : cases) EXPECT_EQ(oak::recipe::verityHashBytes(c.data), c.hash) << c.data;
}

TEST(VerityBoot, CommandLineNamesBothPartitionsAndMountsRo) {
  // The recipe's rw is dropped, as it would contradict the ro in front; its other arguments keep
  // their order behind the generated ones.
  EXPECT_EQ(oak::boot::verityCommandLine("rw console=ttyS0 quiet", "d-uuid", "h-uuid", std::string(64, 'a')),
            "root=/dev/mapper/root ro roothash=" + std::string(64, 'a') +
                " systemd.verity_root_data=PARTUUID=d-uuid systemd.verity_root_hash=PARTUUID=h-uuid console=ttyS0 quiet");
  // No arguments of the recipe's: the serial console of the architecture; a root= of
  // its own cannot take the verified root's place.
  EXPECT_EQ(oak::boot::verityCommandLine("", "d", "h", "x", oak::recipe::Architecture::Arm64),
            "root=/dev/mapper/root ro roothash=x systemd.verity_root_data=PARTUUID=d "
            "systemd.verity_root_hash=PARTUUID=h console=ttyAMA0");
  // Both arguments are dropped and nothing takes their place: the default console is added for an
  // empty text, not for one that ends up empty.
  EXPECT_EQ(oak::boot::verityCommandLine("root=/dev/sda1 ro", "d", "h", "x"),
            "root=/dev/mapper/root ro roothash=x systemd.verity_root_data=PARTUUID=d systemd.verity_root_hash=PARTUUID=h");
}

TEST(VerityBoot, FormatVectorAndRootHash) {
  using V = std::vector<std::string>;
  // The data image comes before the hash image, the order veritysetup format expects; swapped, the
  // hash tree would be written over the root.
  EXPECT_EQ(oak::boot::verityFormatArgs("/w/2.img", "/w/3.img", "00ff", "u-u"),
            (V{"veritysetup", "format", "--data-block-size=4096", "--hash-block-size=4096", "--hash=sha256",
               "--salt=00ff", "--uuid=u-u", "/w/2.img", "/w/3.img"}));
  // An empty salt or UUID leaves its option out altogether.
  EXPECT_EQ(oak::boot::verityFormatArgs("d", "h", "", ""),
            (V{"veritysetup", "format", "--data-block-size=4096", "--hash-block-size=4096", "--hash=sha256", "d", "h"}));
  // 64 hex digits, the length of a sha256 digest. In the report the salt is hex too and stands
  // before it, and tabs pad the values, so the parser has to go by the label and trim what
  // follows.
  const std::string hash = "4ad1bb9c2e0e0ab4b0d4a0ee4bd7ebc7c8e3a0cb5b0e20d1a1d7b3e0f8b0c1d2";
  const std::string report = "VERITY header information for d\nUUID:            \tu\nHash type:       \t1\n"
                             "Salt:            \t00ff\nRoot hash:      \t" + hash + "\n";
  auto parsedHash = oak::boot::parseRootHash(report);
  ASSERT_TRUE(parsedHash) << parsedHash.error().message();
  EXPECT_EQ(*parsedHash, hash);
  EXPECT_EQ(oak::boot::parseRootHash("Salt: 00\n").error().message(), "veritysetup: its report has no root hash");
  // The right label is not enough: this value is too short and has letters that are not hex.
  EXPECT_FALSE(oak::boot::parseRootHash("Root hash: 12zz\n"));
}

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, so a comparison
// with real content fails.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The placeholder is found where it straddles two of the reads, and must be there once.
TEST(VerityBoot, RootHashReplacesThePlaceholderExactlyOnce) {
  // The process id keeps test processes that run at the same time out of each other's files.
  const std::string dir = "/tmp/oak-verity-test-" + std::to_string(::getpid());
  fs::create_directories(dir);
  const std::string file = dir + "/uki.efi";
  const std::string hash(64, 'c');
  const std::string placeholder(oak::boot::kRootHashPlaceholder);
  EXPECT_FALSE(oak::boot::rootHashIn("roothash=" + placeholder)) << "the placeholder is no hash";
  // The head stops 20 bytes short of 1 MiB and "roothash=" takes 9 of them, so the placeholder
  // starts 11 bytes before the 1 MiB mark and runs across it.
  const std::string head(1048576 - 20, 'x'), tail = " console=ttyS0\n" + std::string(5000, 'y');
  // The stream is a temporary: it is flushed and closed at the end of this statement, before
  // setRootHash opens the file.
  std::ofstream(file, std::ios::binary) << head << "roothash=" << placeholder << tail;
  ASSERT_TRUE(oak::boot::setRootHash(file, hash));
  // Comparing everything also catches a write at a wrong offset or a tail that moved.
  EXPECT_EQ(fileText(file), head + "roothash=" + hash + tail);
  EXPECT_EQ(oak::boot::rootHashIn(fileText(file)), hash);

  struct Case {
    std::string content, hash, error;
  };
  // The last row's file does hold the placeholder once, so only the hash is wrong there, and it
  // must be refused before the file is touched.
  const Case cases[] = {
      {"no placeholder", hash, "holds the root hash's placeholder 0 times, not once"},
      {placeholder + " " + placeholder, hash, "holds the root hash's placeholder 2 times, not once"},
      {placeholder, "not-hex", "verity: \"not-hex\" is no root hash"},
  };
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
    auto r = oak::boot::setRootHash(file, c.hash);
    ASSERT_FALSE(r) << c.content;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    EXPECT_EQ(fileText(file), c.content) << "nothing written";
  }
  fs::remove_all(dir);
}

// The kernel images of a verified root are signed only once the root hash is in
// them: sbsign reads the image with the hash, and the signature covers it. Other ESP
// files (systemd-boot, signed when made) are left alone.
TEST(VerityBoot, KernelImagesAreSignedAfterTheHashIsIn) {
  oak::testing::FakeHost host;
  // Copied into a string because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", host.path("bin").c_str(), 1);
  ::setenv("FAKE_HOST_DIR", host.dir().c_str(), 1);
  host.install({"sbsign"});
  // The call is --key K --cert C --output OUT IN, so $6 is the output and $7 the input. The fake
  // keeps a copy of what it was given to read and puts a "signed" line in front of what it writes.
  host.respond("sbsign", "cp \"$7\" \"$FAKE_HOST_DIR/sign-input\"; { echo signed; cat \"$7\"; } > \"$6\"");
  const std::string stage = host.path("uki");
  fs::create_directories(stage);
  const std::string uki = stage + "/oakrune-6.12.1.efi", loader = stage + "/systemd-bootx64.efi";
  const std::string cmdline = "root=/dev/mapper/root ro roothash=";
  std::ofstream(uki, std::ios::binary) << "MZ" << cmdline << oak::boot::kRootHashPlaceholder << " console=ttyS0";
  std::ofstream(loader, std::ios::binary) << "sd-boot";
  oak::boot::BootPlan plan;
  // Neither file is created: the fake sbsign does not open them, and the paths matter only in the
  // recorded call.
  plan.signer = oak::boot::SecureBootSigner{.key = host.path("db.key"), .certificate = host.path("db.crt")};
  const std::string hash(64, 'e');
  // The loader has no placeholder, so treating it like a kernel image would break the exactly-once
  // rule and fail the whole call.
  auto done = oak::boot::finishUkiFiles(plan, {{loader, "EFI/BOOT/BOOTX64.EFI"}, {uki, "EFI/Linux/oakrune-6.12.1.efi"}},
                                        hash);
  ::setenv("PATH", savedPath.c_str(), 1);
  ::unsetenv("FAKE_HOST_DIR");
  // Comes after the environment is put back, because a failing ASSERT leaves the test at once and
  // later tests would run with the fake PATH.
  ASSERT_TRUE(done) << done.error().message();
  const std::string withHash = "MZ" + cmdline + hash + " console=ttyS0";
  EXPECT_EQ(fileText(host.path("sign-input")), withHash);
  EXPECT_EQ(fileText(uki), "signed\n" + withHash);
  EXPECT_EQ(fileText(loader), "sd-boot");
  // A single call, so the loader never went to sbsign. The input is a file beside the image, and
  // the output takes the image's own name.
  EXPECT_EQ(oak::testing::lines(host.calls()),
            (std::vector<std::string>{"sbsign --key " + host.path("db.key") + " --cert " + host.path("db.crt") +
                                      " --output " + uki + " " + uki + ".unsigned"}));
  EXPECT_FALSE(fs::exists(uki + ".unsigned"));
  EXPECT_FALSE(fs::exists(uki + ".made"));
}

}  // namespace
