// Identities derived for reproducible builds: stable for one recipe and epoch,
// different for any other, and in the forms the tools take.
#include <gtest/gtest.h>
#include <crypt.h>

#include <fstream>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "base/temp_dir.h"
#include "disk/reproducible.h"
#include "repro/ids.h"

using namespace oak::repro;

namespace {
oak::recipe::Recipe recipeNamed(std::string name, std::string base = "debian:trixie") {
  oak::recipe::Recipe r;
  r.name = std::move(name);
  r.baseImage = std::move(base);
  return r;
}
}  // namespace

TEST(ReproIds, StableForOneRecipeAndEpochDistinctOtherwise) {
  const Seed seed = seedFor(recipeNamed("web"), 1700000000);
  EXPECT_EQ(derivedUuid(seed, "root-fs"), derivedUuid(seedFor(recipeNamed("web"), 1700000000), "root-fs"));
  // Another epoch, recipe, base, purpose, or a boundary moved between fields: another id.
  std::set<std::string> ids{derivedUuid(seed, "root-fs"),
                            derivedUuid(seedFor(recipeNamed("web"), 1700000001), "root-fs"),
                            derivedUuid(seedFor(recipeNamed("web2"), 1700000000), "root-fs"),
                            derivedUuid(seedFor(recipeNamed("web", "debian:bookworm"), 1700000000), "root-fs"),
                            derivedUuid(seedFor(recipeNamed("we", "bdebian:trixie"), 1700000000), "root-fs"),
                            derivedUuid(seed, "gpt-disk"),
                            derivedUuid(seed, "gpt-part-1")};
  EXPECT_EQ(ids.size(), 7u);
}

TEST(ReproIds, FormsTheToolsAccept) {
  const Seed seed = seedFor(recipeNamed("web"), 0);
  // RFC 4122 version 4 form, as mkfs.ext4 -U and sfdisk take it.
  EXPECT_TRUE(std::regex_match(derivedUuid(seed, "x"),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << derivedUuid(seed, "x");
  EXPECT_TRUE(std::regex_match(derivedVolumeId(seed, "esp"), std::regex("[0-9A-F]{4}-[0-9A-F]{4}")));
  const std::string salt = derivedSalt(seed, "debian");
  EXPECT_TRUE(std::regex_match(salt, std::regex("[./0-9A-Za-z]{16}"))) << salt;
}

TEST(ReproIds, PasswordHashIsStableAndVerifies) {
  const Seed seed = seedFor(recipeNamed("web"), 1700000000);
  auto hash = passwordHash("s3cret", seed, "debian");
  ASSERT_TRUE(hash) << hash.error().message();
  EXPECT_EQ(hash->rfind("$y$", 0), 0u) << *hash;
  EXPECT_EQ(*passwordHash("s3cret", seed, "debian"), *hash);
  // The same password of another user, or in another build, gets another salt.
  EXPECT_NE(*passwordHash("s3cret", seed, "admin"), *hash);
  EXPECT_NE(*passwordHash("s3cret", seedFor(recipeNamed("web"), 1), "debian"), *hash);
  // What a login checks: crypt of the password with the stored line gives the line.
  crypt_data data{};
  EXPECT_STREQ(crypt_r("s3cret", hash->c_str(), &data), hash->c_str());
  EXPECT_STRNE(crypt_r("wrong", hash->c_str(), &data), hash->c_str());
}

TEST(ReproVmdk, ContentIdIsOverwrittenInPlace) {
  auto scratch = oak::base::TempDir::create("oak-repro");
  ASSERT_TRUE(scratch) << scratch.error().message();
  const std::string path = scratch->path() + "/image.vmdk";
  const std::string header(512, 'H');
  const std::string descriptor = "# Disk DescriptorFile\nversion=1\nCID=d7bdc4f2\nparentCID=ffffffff\nRW 8 SPARSE \"x\"\n";
  std::ofstream(path, std::ios::binary) << header << descriptor << std::string(1000, '\0');
  const Seed seed = seedFor(recipeNamed("web"), 1700000000);
  ASSERT_TRUE(oak::disk::fixVmdkContentId(path, seed));
  std::ifstream in(path, std::ios::binary);
  const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string cid = derivedUuid(seed, "vmdk-cid").substr(0, 8);
  std::string want = header + descriptor + std::string(1000, '\0');
  want.replace(want.find("d7bdc4f2"), 8, cid);
  EXPECT_EQ(after, want) << "only the content id changes, parentCID stays";

  // qemu-img drops leading zeros: a shorter id becomes the same eight digits, and
  // the descriptor after it moves into its padding, so both files end up equal.
  std::string shortDescriptor = descriptor;
  shortDescriptor.replace(shortDescriptor.find("d7bdc4f2"), 8, "7bdc4f2");
  std::ofstream(path, std::ios::binary | std::ios::trunc) << header << shortDescriptor << std::string(1001, '\0');
  ASSERT_TRUE(oak::disk::fixVmdkContentId(path, seed));
  std::ifstream again(path, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), want);

  // A file with no descriptor (a raw image, a truncated vmdk) is refused untouched.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "version=1\nCID=xyz\n";
  auto r = oak::disk::fixVmdkContentId(path, seed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), path + ": no content id in the vmdk descriptor");
}

TEST(ReproVdi, BothUuidsAreOverwrittenInPlace) {
  auto scratch = oak::base::TempDir::create("oak-repro");
  ASSERT_TRUE(scratch) << scratch.error().message();
  const std::string path = scratch->path() + "/image.vdi";
  std::string file(0x200, 'x');
  file.replace(0x40, 8, std::string("\x7f\x10\xda\xbe\x01\x00\x01\x00", 8));
  std::ofstream(path, std::ios::binary) << file;
  const Seed seed = seedFor(recipeNamed("web"), 1700000000);
  ASSERT_TRUE(oak::disk::fixVdiUuids(path, seed));
  std::ifstream in(path, std::ios::binary);
  const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(after.size(), file.size());
  EXPECT_EQ(after.substr(0, 0x188), file.substr(0, 0x188));
  EXPECT_EQ(after.substr(0x1a8), file.substr(0x1a8)) << "the link and parent UUIDs stay";
  std::string hex;
  for (size_t i = 0x188; i < 0x198; ++i) hex += fmt::format("{:02x}", static_cast<unsigned char>(after[i]));
  std::string uuid = derivedUuid(seed, "vdi-image");
  std::erase(uuid, '-');
  EXPECT_EQ(hex, uuid);
  EXPECT_NE(after.substr(0x188, 16), after.substr(0x198, 16));

  // Anything but a vdi 1.1 header is refused untouched.
  file.replace(0x44, 1, "\x02");
  std::ofstream(path, std::ios::binary | std::ios::trunc) << file;
  auto r = oak::disk::fixVdiUuids(path, seed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), path + ": not a vdi 1.1 image");
}
