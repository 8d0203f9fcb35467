// The dm-verity root of a `boot: uki` image: its command line, the initrd's part and
// what the read-only tree needs before its initrd and kernel images are made.
#include "boot/verity.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>

#include "base/files.h"
#include "base/owners.h"
#include "base/runner.h"
#include "base/strings.h"
#include "system/systemd_units.h"

namespace oak::boot {

using base::Status;

namespace {

// Both paths are relative to the tree. initramfs-tools runs the hook while it builds an initrd;
// the local-top script is packed into that initrd and runs at boot, before the root is mounted.
constexpr std::string_view kHookFile = "etc/initramfs-tools/hooks/oakrune-verity";
constexpr std::string_view kLocalTopFile = "etc/initramfs-tools/scripts/local-top/oakrune-verity";
constexpr std::string_view kSshConfig = "etc/ssh/sshd_config.d/50-oakrune-verity.conf";
constexpr std::string_view kKeygenUnit = "oakrune-var-ssh-keygen.service";

// ssh-keygen -A -f PREFIX writes PREFIX/etc/ssh/ssh_host_*_key.
constexpr std::string_view kSshKeyDir = "/var/lib/ssh/etc/ssh";

constexpr std::string_view kKeygenUnitText = R"([Unit]
Description=Generate the SSH host keys in /var (the root is read-only)
DefaultDependencies=no
RequiresMountsFor=/var/lib
After=local-fs.target
Before=ssh.socket ssh.service sshd.service shutdown.target
Conflicts=shutdown.target

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/usr/bin/mkdir -p -m 0755 /var/lib/ssh/etc/ssh
ExecStart=/usr/bin/ssh-keygen -A -f /var/lib/ssh

[Install]
WantedBy=multi-user.target ssh.service sshd@.service ssh.socket
)";

// Splits at spaces, and a run of spaces gives no empty word: in "a  b" the second space has end ==
// pos and is skipped, leaving "a" and "b". The views point into `text`, which must outlive them.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < text.size()) {
    // At the last word find gives npos; min turns it into the text's size, so pos becomes size + 1
    // and the loop ends.
    const size_t end = std::min(text.find(' ', pos), text.size());
    if (end > pos) out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// Takes lower case alone, so callers with foreign text lower it first, as parseRootHash does. The
// placeholder has the right width but fails at its "@". The cast is needed because isdigit is
// undefined for a negative char.
bool hexHash(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
         });
}

// Reads an open file in 1 MiB blocks (a kernel image's initrd is too large to hold at
// once), each window keeping the `overlap` bytes before it, so a text of overlap + 1
// bytes is seen whole in some window; `look(window, offset of its first byte)` returns
// true to stop.
template <typename Look>
Status scanBlocks(int fd, const std::string& path, size_t overlap, Look look) {
  constexpr size_t kBlock = 1 << 20;
  std::string window;
  off_t first = 0;  // the file offset of window[0]
  for (;;) {
    // The bytes kept from the last window stay in front and the new block is read behind them, at
    // file offset first + kept.
    const size_t kept = window.size();
    window.resize(kept + kBlock);
    ssize_t n;
    // pread takes its offset from `first`, so the descriptor's own position plays no part. A short
    // read is no error: the window shrinks to what came and the next round reads on from there.
    do n = ::pread(fd, window.data() + kept, kBlock, first + static_cast<off_t>(kept));
    while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(base::systemError("read", path, errno));
    window.resize(kept + static_cast<size_t>(n));
    // n == 0 is the end of the file. `look` runs before that test, so even an empty file is looked
    // at once, as an empty window.
    if (look(std::string_view(window), first) || n == 0) return {};
    // With an overlap of 63 and a first block of 1048576 bytes, 1048513 are dropped and `first`
    // becomes 1048513; the next read starts at 1048513 + 63 = 1048576, with no gap. `first` must
    // move by just what is erased, or the offsets given to `look` would be wrong.
    if (window.size() > overlap) {
      const size_t drop = window.size() - overlap;
      window.erase(0, drop);
      first += static_cast<off_t>(drop);
    }
  }
}

// A path that cannot be resolved in the tree counts as absent, so callers get one answer for both
// cases.
bool inTree(const stage::TreeWriter& tree, std::string_view path) {
  auto found = tree.resolve(path);
  return found && base::exists(*found);
}

}  // namespace

// The verity arguments come first and the recipe's are filtered behind them: "quiet rw
// root=/dev/sda1" adds just " quiet". A recipe's roothash= has to go too, since the local-top
// script keeps the last one it reads while rootHashIn returns the first valid one.
std::string verityCommandLine(std::string_view kernelArgs, std::string_view dataPartUuid,
                              std::string_view hashPartUuid, std::string_view rootHash, recipe::Architecture arch) {
  std::string line = fmt::format(
      "root=/dev/mapper/{} ro roothash={} systemd.verity_root_data=PARTUUID={} systemd.verity_root_hash=PARTUUID={}",
      kVerityName, rootHash, dataPartUuid, hashPartUuid);
  // The serial console is a default for a recipe without arguments; one that gives its own must
  // name its console itself. `args` is a named string because the views from words() point into
  // it.
  const std::string args = kernelArgs.empty() ? fmt::format("console={}", recipe::factsOf(arch).serialConsole)
                                              : std::string(kernelArgs);
  // The root and its mode are the verity root's: a recipe's rw would fail its mount.
  for (const auto word : words(args))
    if (word != "rw" && word != "ro" && !word.starts_with("root=") && !word.starts_with("roothash="))
      line += fmt::format(" {}", word);
  return line;
}

// initramfs-tools first calls a script with "prereqs" to order it, so that case must answer and
// exit before anything else runs. copy_exec also brings the libraries veritysetup is linked to.
std::string verityHookScript() {
  return R"SH(#!/bin/sh
# Written by oakrune: veritysetup and dm-verity in the initrd, for the verified root.
PREREQ=""
prereqs() { echo "$PREREQ"; }
case "$1" in prereqs) prereqs; exit 0 ;; esac
. /usr/share/initramfs-tools/hook-functions
manual_add_modules dm-verity
copy_exec /usr/sbin/veritysetup /sbin
)SH";
}

// Without roothash= the script leaves the boot alone, and an existing /dev/mapper/root ends it
// early. It waits for both partitions in steps of 0.1 s and panics after 300 of them, about 30
// seconds. The mapper name "root" is written out here and must stay equal to kVerityName, which
// verityCommandLine puts in root=.
std::string verityLocalTopScript() {
  return R"SH(#!/bin/sh
# Written by oakrune: opens the verified root the signed kernel command line names
# (roothash=, systemd.verity_root_data=PARTUUID=, systemd.verity_root_hash=PARTUUID=)
# as /dev/mapper/root. A block that does not match its hash reads as an I/O error.
PREREQ="udev"
prereqs() { echo "$PREREQ"; }
case "$1" in prereqs) prereqs; exit 0 ;; esac
. /scripts/functions
roothash=""
data=""
hash=""
for arg in $(cat /proc/cmdline); do
  case "$arg" in
    roothash=*) roothash="${arg#roothash=}" ;;
    systemd.verity_root_data=PARTUUID=*) data="/dev/disk/by-partuuid/${arg#systemd.verity_root_data=PARTUUID=}" ;;
    systemd.verity_root_hash=PARTUUID=*) hash="/dev/disk/by-partuuid/${arg#systemd.verity_root_hash=PARTUUID=}" ;;
  esac
done
[ -n "$roothash" ] || exit 0
[ -e /dev/mapper/root ] && exit 0
if [ -z "$data" ] || [ -z "$hash" ]; then
  panic "verity: roothash= needs systemd.verity_root_data= and systemd.verity_root_hash= (PARTUUID=)"
fi
modprobe -q dm-verity
waited=0
while [ ! -b "$data" ] || [ ! -b "$hash" ]; do
  waited=$((waited + 1))
  [ "$waited" -le 300 ] || panic "verity: $data or $hash did not appear"
  sleep 0.1
done
# libdevmapper makes the node itself: the initrd has no device-mapper udev rules.
if ! DM_DISABLE_UDEV=1 veritysetup open "$data" root "$hash" "$roothash"; then
  panic "verity: could not open the verified root"
fi
)SH";
}

// The two programs are checked before anything is written, so a tree that lacks one is left as it
// was. The initrd is made last, because it takes in the hook and script as they are at that
// moment.
Status prepareVerityTree(const stage::TreeWriter& tree) {
  const auto& logger = tree.logger();
  // Installed by the finishing steps, while the tree's sources still reach the build's proxy.
  if (!inTree(tree, "usr/sbin/veritysetup"))
    return base::failf("verity: the tree has no veritysetup (install {})", kVerityPackage);
  if (!inTree(tree, "usr/sbin/update-initramfs"))
    return base::fail("verity: the tree has no update-initramfs (install initramfs-tools): its initrd opens the root");
  OAK_TRY(tree.makeDirs("etc/initramfs-tools/hooks"));
  OAK_TRY(tree.makeDirs("etc/initramfs-tools/scripts/local-top"));
  // The mode matters: initramfs-tools passes over scripts that are not executable.
  OAK_TRY(tree.writeFile(kHookFile, verityHookScript(), {.mode = 0755}));
  OAK_TRY(tree.writeFile(kLocalTopFile, verityLocalTopScript(), {.mode = 0755}));

  // /etc is read-only at run time: the host keys are made at first boot in /var.
  if (inTree(tree, "usr/sbin/sshd")) {
    // Naming HostKey at all replaces sshd's default paths under /etc/ssh. The names must match
    // what ssh-keygen -A writes, for example /var/lib/ssh/etc/ssh/ssh_host_rsa_key.
    std::string config = "# Written by oakrune: the root is read-only, the host keys live in /var.\n";
    for (const char* kind : {"rsa", "ecdsa", "ed25519"})
      config += fmt::format("HostKey {}/ssh_host_{}_key\n", kSshKeyDir, kind);
    OAK_TRY(tree.makeDirs("etc/ssh/sshd_config.d"));
    OAK_TRY(tree.writeFile(kSshConfig, config, {.mode = 0644}));
    OAK_TRY(tree.makeDirs("etc/systemd/system"));
    OAK_TRY(tree.writeFile(fmt::format("etc/systemd/system/{}", kKeygenUnit), kKeygenUnitText, {.mode = 0644}));
    OAK_TRY(system::enableUnit(tree, std::string(kKeygenUnit)));
  }

  logger.info("Making the initrd again: it opens the verified root");
  OAK_ASSIGN(auto command, tree.program({"update-initramfs", "-u", "-k", "all"}, base::Network::NotNeeded,
                                        base::Output::CaptureCombined));
  OAK_TRY(base::runStep(command, "verity: failed to make the initrd with the verity hook"));
  return {};
}

std::vector<std::string> verityFormatArgs(const std::string& data, const std::string& hash, const std::string& salt,
                                          const std::string& uuid) {
  // sha256 fixes the root hash at 32 bytes, 64 hex digits: the width that hexHash and the
  // placeholder count on.
  std::vector<std::string> argv{"veritysetup", "format", "--data-block-size=4096", "--hash-block-size=4096",
                                "--hash=sha256"};
  // The salt goes into the hashes, so the same data gives the same root hash only when the salt is
  // the same too.
  if (!salt.empty()) argv.push_back("--salt=" + salt);
  if (!uuid.empty()) argv.push_back("--uuid=" + uuid);
  // veritysetup tells the two apart by position: the data first, then the file that receives the
  // hash tree.
  argv.push_back(data);
  argv.push_back(hash);
  return argv;
}

// The first "Root hash:" line decides: a malformed value there is an error, and no later line is
// tried. The label is 10 characters long, hence substr(10).
base::Result<std::string> parseRootHash(std::string_view report) {
  for (const auto line : base::splitLines(report)) {
    if (!line.starts_with("Root hash:")) continue;
    const std::string value = base::toLower(base::trimSpace(line.substr(10)));
    if (hexHash(value)) return value;
    return base::failf("veritysetup: the root hash \"{}\" is not 64 hex digits", value);
  }
  return base::fail("veritysetup: its report has no root hash");
}

// Hash and placeholder are both 64 bytes, so the write moves nothing else in the image. A second
// call on the same file fails, because the placeholder is gone.
Status setRootHash(const std::string& path, std::string_view rootHash) {
  if (!hexHash(rootHash)) return base::failf("verity: \"{}\" is no root hash", rootHash);
  base::Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(base::systemError("open", path, errno));
  std::vector<off_t> found;
  // The overlap of 63 bytes lets a placeholder cut by a block's end show up whole in the next
  // window. The callback returns false to the end, since one match is not enough: the whole file
  // must be counted.
  OAK_TRY(scanBlocks(fd.get(), path, kRootHashPlaceholder.size() - 1, [&](std::string_view window, off_t first) {
    for (size_t pos = window.find(kRootHashPlaceholder); pos != std::string_view::npos;
         pos = window.find(kRootHashPlaceholder, pos + 1)) {
      // Kept as an offset in the file, because a position in the window means nothing once the
      // window moves on.
      const off_t at = first + static_cast<off_t>(pos);
      if (std::find(found.begin(), found.end(), at) == found.end()) found.push_back(at);
    }
    return false;
  }));
  // Nothing has been written up to here, so a file with no placeholder or with several is left
  // unchanged.
  if (found.size() != 1)
    return base::failf("verity: {} holds the root hash's placeholder {} times, not once", path, found.size());
  ssize_t w;
  do w = ::pwrite(fd.get(), rootHash.data(), rootHash.size(), found.front());
  while (w < 0 && errno == EINTR);
  // A short write sets no errno, so it is reported as EIO.
  if (w != static_cast<ssize_t>(rootHash.size()))
    return std::unexpected(base::systemError("write", path, w < 0 ? errno : EIO));
  return {};
}

// Goes past a roothash= without a full hash behind it, such as the placeholder or a value cut off
// by the end of `bytes`, where substr just returns less than 64 characters.
std::optional<std::string> rootHashIn(std::string_view bytes) {
  constexpr std::string_view kKey = "roothash=";
  for (size_t pos = bytes.find(kKey); pos != std::string_view::npos; pos = bytes.find(kKey, pos + 1)) {
    const std::string_view value = bytes.substr(pos + kKey.size(), 64);
    if (hexHash(value)) return std::string(value);
  }
  return std::nullopt;
}

base::Result<std::optional<std::string>> rootHashInFile(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(base::systemError("open", path, errno));
  std::optional<std::string> hash;
  // Key and value together are 9 + 64 = 73 bytes, so 72 are kept between windows. A value cut at a
  // block's end fails hexHash there and is found whole in the next window. The scan stops at the
  // first hit; a file without one gives an empty optional, not an error.
  OAK_TRY(scanBlocks(fd.get(), path, std::string_view("roothash=").size() + 63, [&](std::string_view window, off_t) {
    hash = rootHashIn(window);
    return hash.has_value();
  }));
  return hash;
}

}  // namespace oak::boot
