// A recipe's partition layout, made without a loop device or a mount in either
// privilege mode: sfdisk writes the table into the image file, each partition's
// subtree is moved out of the tree, and each file system is made from its subtree by
// its own tool (at its offset, or as a file then written there).
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/paths.h"
#include "base/runner.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "boot/verity.h"
#include "disk/image.h"
#include "disk/layout_image.h"
#include "disk/reproducible.h"
#include "recipe/partitions.h"

namespace oak::disk {

using base::Status;
using recipe::FileSystem;
using recipe::PartitionType;

namespace {

constexpr std::int64_t kMiB = 1048576;

// Shared by the privileged steps below, so that a call site has to give just the context that goes
// with its error.
base::Privileged quiet(std::string context) {
  return {.output = base::Output::CaptureCombined, .context = std::move(context)};
}

// Whether a partition's files come from the tree: every formatted one with a mount
// point below the root, but the ESP, which holds the boot loader only.
bool fromTree(const Partition& p) {
  // The root is left out because its source is the tree itself, once the other subtrees have left
  // it. A partition that passes this test gets a subtree from SubtreesAside::move. Swap and
  // unformatted partitions have no files to move, even when a mount point is set.
  const auto& r = p.request;
  return r.type != PartitionType::Root && r.type != PartitionType::Esp && !r.mountpoint.empty() &&
         r.fs != FileSystem::None && r.fs != FileSystem::Swap;
}

// Names a partition in log and error messages by its number in the table, its type and, if it has
// one, its mount point: "partition 3 (TYPE, /srv)", or "partition 2 (TYPE)" without one.
std::string partLabel(const Partition& p) {
  return fmt::format("partition {} ({}{}{})", p.number, recipe::factsOf(p.request.type).name,
                     p.request.mountpoint.empty() ? "" : ", ", p.request.mountpoint);
}

}  // namespace

// The keys are paths relative to `dir`, without a leading slash. The directory itself is listed
// too, under the empty key: xfsProtoFile takes the root directory's mode and owner from that entry
// and fails without it. The listing runs with privilege, because a subtree can hold directories
// the user may not read.
base::Result<std::map<std::string, TreeEntry>> listTree(const base::PrivilegedSeam& seam, const std::string& dir) {
  // Seven fields an entry, each ended by a NUL, since a file name may hold a newline or a blank
  // but no NUL. The backslash is doubled so that find, not the C++ compiler, turns \0 into the
  // NUL. With -P a symbolic link is listed as a link and its target comes from %l, which is empty
  // for other kinds.
  OAK_ASSIGN(const std::string listed,
             base::runPrivileged(seam, {"find", "-P", dir, "-printf", "%P\\0%y\\0%m\\0%U\\0%G\\0%l\\0%T@\\0"},
                                 {.output = base::Output::CaptureStdout, .context = "failed to list " + dir}));
  std::vector<std::string_view> fields;
  // Empty fields must be kept, or the groups of seven would shift: the top directory has an empty
  // path and a plain file an empty link target. std::min turns npos into the text's end for a last
  // field without a NUL. The views point into `listed`, which has to outlive them.
  for (size_t pos = 0; pos < listed.size();) {
    const size_t end = std::min(listed.find('\0', pos), listed.size());
    fields.emplace_back(listed.data() + pos, end - pos);
    pos = end + 1;
  }
  std::map<std::string, TreeEntry> out;
  // The bound is on a whole group, so a tail of fewer than seven fields is dropped and the indexes
  // up to i + 6 stay in range.
  for (size_t i = 0; i + 7 <= fields.size(); i += 7) {
    TreeEntry e;
    e.kind = fields[i + 1].empty() ? 'f' : fields[i + 1][0];
    // find prints the mode in octal digits, hence base 8: "1777" becomes 01777, with the sticky
    // bit that xfsTimesScript looks for.
    e.mode = static_cast<unsigned>(std::stoul(std::string(fields[i + 2]), nullptr, 8));
    e.uid = fields[i + 3];
    e.gid = fields[i + 4];
    e.target = fields[i + 5];
    // %T@ has a fraction, as in "1700000000.2500000000". It is cut at the dot to "1700000000",
    // because xfsTimesScript reads whole seconds from it.
    e.mtime = std::string(fields[i + 6].substr(0, fields[i + 6].find('.')));
    out.emplace(std::string(fields[i]), std::move(e));
  }
  return out;
}

namespace {

// An empty string is refused too, since it would make a token vanish from the proto line. The cast
// matters: std::isspace is undefined for a negative char, which a UTF-8 byte can be where char is
// signed.
bool plainName(std::string_view name) {
  return !name.empty() && std::none_of(name.begin(), name.end(), [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\\';
  });
}

}  // namespace

base::Result<XfsProto> xfsProtoFile(const std::string& dir, const std::map<std::string, TreeEntry>& entries) {
  // mkfs.xfs reads whitespace-separated tokens: a name or link target with a blank
  // cannot be written; such a tree is refused, never changed.
  std::map<std::string, std::vector<std::string>> children;
  for (const auto& [path, e] : entries) {
    // The directory itself has no parent and no name; its line is written separately below.
    if (path.empty()) continue;
    if (!plainName(path) || (e.kind == 'l' && !plainName(e.target)))
      return base::failf("xfs: /{} has a blank, quote or backslash in its name or target, which mkfs.xfs cannot take",
                         path);
    if (e.kind == 'b' || e.kind == 'c' || e.kind == 's')
      return base::failf("xfs: /{} is a device node or socket, which mkfs.xfs cannot copy", path);
    // "etc/hostname" goes under "etc", and "etc" under "", the key the walk starts from.
    const size_t slash = path.rfind('/');
    children[slash == std::string::npos ? "" : path.substr(0, slash)].push_back(path);
  }
  // Six characters: the kind, set-user-id, set-group-id and three octal digits. A file of mode
  // 04755 gives "-u-755", a directory of mode 0755 gives "d--755". The sticky bit has no place
  // here and is written later by xfsTimesScript.
  auto modeText = [](const TreeEntry& e) {
    const char type = e.kind == 'f' ? '-' : e.kind;
    return fmt::format("{}{}{}{:03o}", type, (e.mode & 04000) ? 'u' : '-', (e.mode & 02000) ? 'g' : '-', e.mode & 0777);
  };
  XfsProto proto;
  std::string& text = proto.text;
  text = "oakrune\n0 0\n";
  // The root directory's line has a mode and an owner but no name, and must come before its
  // entries.
  const auto root = entries.find("");
  if (root == entries.end()) return base::failf("xfs: {} was not listed", dir);
  text += fmt::format("{} {} {}\n", modeText(root->second), root->second.uid, root->second.gid);
  // Depth first, each directory's entries in name order, closed by "$".
  std::function<void(const std::string&, int)> walk = [&](const std::string& parent, int depth) {
    // A directory without entries has no key in `children`. It still gets its closing "$", without
    // which the following lines would be read as its contents. For /etc with one file the walk
    // writes "etc ...", then "hostname ..." and "$" at depth 2, then the "$" of the root at depth
    // 1.
    auto it = children.find(parent);
    if (it != children.end()) {
      std::sort(it->second.begin(), it->second.end());
      for (const std::string& path : it->second) {
        const TreeEntry& e = entries.at(path);
        std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
        if (name.front() == ':') {
          // A stand-in no sibling has: the same name with a letter or digit first.
          const std::string prefix = parent.empty() ? "" : parent + "/";
          std::string standIn;
          for (const char c : std::string_view("abcdefghijklmnopqrstuvwxyz0123456789")) {
            std::string candidate = c + name.substr(1);
            if (!entries.contains(prefix + candidate)) {
              standIn = std::move(candidate);
              break;
            }
          }
          if (standIn.empty()) standIn = "_" + name.substr(1);
          // The parent is recorded as a path relative to the top, empty for the top directory, in
          // the same form as the keys of `entries`.
          proto.renames.push_back({parent, standIn, name});
          name = standIn;
        }
        // What follows the owner depends on the kind: a file has the path its contents are read
        // from, a link its target, a directory its own entries on the next lines. A named pipe has
        // nothing more.
        text += fmt::format("{:{}}{} {} {} {}", "", depth * 2, name, modeText(e), e.uid, e.gid);
        if (e.kind == 'f') text += " " + base::joinPath(dir, path);
        if (e.kind == 'l') text += " " + e.target;
        text += "\n";
        if (e.kind == 'd') walk(path, depth + 1);
      }
    }
    text += fmt::format("{:{}}$\n", "", depth * 2);
  };
  walk("", 1);
  return proto;
}

// Makes the xfs_db input that sets what the proto file could not carry. The paths are the tree's
// real names, so it has to run after renameStandIns. Without an epoch, files and directories get
// their own modification time and links keep the one mkfs.xfs gave them. With an epoch, the
// access, change and creation times are fixed for each entry, and a link's modification time too.
std::string xfsTimesScript(const std::map<std::string, TreeEntry>& entries, const std::optional<std::int64_t>& epoch) {
  // With bigtime (mkfs.xfs's default) xfs_db writes a time as one number: nanoseconds
  // since 1901-12-13 20:45:52 UTC.
  auto raw = [](std::int64_t seconds) { return fmt::format("{}", (seconds + 2147483648LL) * 1000000000LL); };
  // Shifts the count from 1970 to the start in 1901, then scales it to nanoseconds: 0 becomes
  // 2147483648000000000. The product fits a signed 64-bit number up to 7075888388 seconds.
  std::string script;
  for (const auto& [path, e] : entries) {
    // "path" selects the inode that the following writes change, so it must come first for each
    // entry. The empty key gives "path /", the root directory. The sticky line writes the whole
    // mode with the file type bits, as it replaces the field: a directory of mode 01777 becomes
    // 041777.
    script += fmt::format("path /{}\n", path);
    // A proto file has no sticky bit: /var/tmp must keep it.
    if (e.mode & 01000) script += fmt::format("write core.mode 0{:o}\n", (e.kind == 'd' ? 040000u : 0100000u) | e.mode);
    if (e.kind != 'l') script += "write core.mtime.sec " + raw(std::stoll(e.mtime)) + "\n";
    if (epoch) {
      for (const char* field : {"core.atime.sec", "core.ctime.sec", "v3.crtime.sec"})
        script += fmt::format("write {} {}\n", field, raw(*epoch));
      if (e.kind == 'l') script += "write core.mtime.sec " + raw(*epoch) + "\n";
    }
  }
  return script;
}

namespace {

// Moves each subtree of a partition out of the tree (the deepest first) and leaves an
// empty directory of its mode and owner in its place; moves them back when it goes.
class SubtreesAside {
 public:
  // Keeps references to the seam and the logger for use in the destructor, so both must outlive
  // this object.
  SubtreesAside(const base::PrivilegedSeam& seam, const base::Logger& logger) : seam_(seam), logger_(logger) {}
  // A copy would move the same subtrees back a second time.
  SubtreesAside(const SubtreesAside&) = delete;
  SubtreesAside& operator=(const SubtreesAside&) = delete;
  ~SubtreesAside() {
    // Backwards, so the outer subtree returns before the inner one. If /var/log was moved out
    // before /var, then /var goes back first and brings the empty /var/log directory that the
    // second move replaces.
    for (auto it = moved_.rbegin(); it != moved_.rend(); ++it) {
      // rmdir takes away just an empty directory: files that appeared in the mount point meanwhile
      // are not deleted, the move is skipped and a warning says so. A destructor can return no
      // error, hence the log.
      auto r = base::runPrivileged(seam_, {"rmdir", it->inTree}, quiet("failed to remove the mount point"));
      if (r) r = base::runPrivileged(seam_, {"mv", "-T", it->aside, it->inTree}, quiet("failed to move the files back"));
      if (!r) logger_.warn("Could not put {} back into the tree: {}", it->inTree, r.error().message());
    }
  }

  // Leaves the partition's files in `aside`, which must not exist yet. Callers go from the deepest
  // mount point to the shallowest. On failure the caller just returns: what was recorded in moved_
  // is put back by the destructor.
  Status move(const std::string& tree, const std::string& mountpoint, const std::string& aside) {
    OAK_ASSIGN(const std::string inTree, base::resolveInTree(seam_, tree, mountpoint, base::FinalLink::Keep));
    struct stat st{};
    // lstat does not follow a link, so a symbolic link at this path is seen as a link and refused
    // by the directory check below, not used as a mount point.
    if (::lstat(inTree.c_str(), &st) != 0) {
      // Nothing there: an empty file system, and its mount point made with the boot files.
      OAK_TRY(base::runPrivileged(seam_, {"mkdir", "-m", "0755", aside}, quiet("failed to create " + aside)));
      return {};
    }
    if (!S_ISDIR(st.st_mode)) return base::failf("{} in the tree is not a directory: it cannot be a mount point", mountpoint);
    // -T makes `aside` the new name itself. Without it, mv would put the directory inside `aside`
    // if that existed.
    OAK_TRY(base::runPrivileged(seam_, {"mv", "-T", inTree, aside}, quiet("failed to move " + mountpoint + " out of the tree")));
    // Recorded before the mount point is made and adjusted, so that a failing chmod or chown below
    // still gets the subtree moved back.
    moved_.push_back({inTree, aside});
    OAK_TRY(base::runPrivileged(seam_, {"mkdir", inTree}, quiet("failed to create the mount point " + mountpoint)));
    // Mode and owner are copied from the moved directory, since mkdir gives the new one the
    // defaults of the user that runs it. This directory stays in the parent's file system and
    // shows when the partition is not mounted.
    OAK_TRY(base::runPrivileged(seam_, {"chmod", "--reference=" + aside, inTree}, quiet("failed to set the mount point's mode")));
    OAK_TRY(base::runPrivileged(seam_, {"chown", "--reference=" + aside, inTree}, quiet("failed to set the mount point's owner")));
    return {};
  }

 private:
  struct Moved {
    std::string inTree, aside;
  };
  const base::PrivilegedSeam& seam_;
  const base::Logger& logger_;
  std::vector<Moved> moved_;
};

// A file of `bytes` the user owns (so it is read back without privilege), removed on
// every way out.
class PartitionFile {
 public:
  explicit PartitionFile(std::string path) : path_(std::move(path)) {}
  // The destructor deletes the file by its path, so two objects for one path would delete it under
  // each other.
  PartitionFile(const PartitionFile&) = delete;
  PartitionFile& operator=(const PartitionFile&) = delete;
  ~PartitionFile() {
    // The error code overload does not throw, and a missing file is no error: create() may have
    // failed or never run.
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  // A leftover file is removed first, so no old contents or mode carry over. Growing the empty
  // file makes it read as zeros at its full length. The length matters: the xfs, btrfs, swap and
  // FAT commands are given no size and take it from the file.
  Status create(std::int64_t bytes) {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    OAK_TRY(base::writeFile(path_, "", 0600));
    std::filesystem::resize_file(path_, static_cast<std::uintmax_t>(bytes), ec);
    if (ec) return base::failf("failed to size {}: {}", path_, ec.message());
    return {};
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Call this once the tools are done with the file: later changes to it do not reach the image. The
// offset is in bytes, so a partition whose first sector is 2048 goes to 1048576.
Status placeFile(const PartitionFile& file, const std::string& image, const Partition& p) {
  OAK_TRY_WRAP(base::writeDataAt(file.path(), image, static_cast<off_t>(p.offset())),
               fmt::format("failed to write {} into the image", partLabel(p)));
  return {};
}

std::optional<std::int64_t> epochOf(const std::optional<repro::Seed>& seed) {
  return seed ? std::optional<std::int64_t>(seed->epoch) : std::nullopt;
}

// Each stand-in gets its real name in its directory's entry list. Only a directory
// kept in its inode (a short one) lists names without a hash index to keep in step.
Status renameStandIns(const std::string& file, const std::vector<XfsRename>& renames) {
  // Grouped by directory, so that each directory is read once and its renames share one "path" in
  // the script.
  std::map<std::string, std::vector<const XfsRename*>> byParent;
  for (const auto& r : renames) byParent[r.parent].push_back(&r);
  std::string script;
  for (const auto& [parent, list] : byParent) {
    auto shown = base::runStep(base::cmd("xfs_db", {"-r", "-c", "path /" + parent, "-c", "inode", "-c",
                                                    "print core.format u3", file},
                                         base::Output::CaptureCombined),
                               "xfs: failed to read a directory");
    if (!shown) return std::unexpected(shown.error());
    // Format 1 means that the entries lie in the inode itself. For another format the build fails
    // here, before anything is written, as the script is run just once at the end.
    if (shown->find("core.format = 1 (local)") == std::string::npos)
      return base::failf("xfs: /{}/{}: a name starting with ':' is only kept in a small directory", parent,
                         list.front()->name);
    script += fmt::format("path /{}\ninode\n", parent);
    for (const XfsRename* r : list) {
      // u3.sfdir3.list[N].name = "NAME"
      const std::string needle = fmt::format("].name = \"{}\"", r->standIn);
      // Finds the index in the printed line: for `u3.sfdir3.list[4].name = "a0"` the needle starts
      // at "]", the search back from there finds "[", and the text between them is "4". If the
      // needle is missing, npos is passed on to the check below.
      const size_t at = shown->find(needle);
      const size_t open = at == std::string::npos ? at : shown->rfind('[', at);
      if (open == std::string::npos) return base::failf("xfs: /{}/{} was not made", parent, r->name);
      const std::string index = shown->substr(open + 1, at - open - 1);
      script += fmt::format("write u3.sfdir3.list[{}].name \"{}\"\n", index, r->name);
    }
  }
  // No names with a leading colon, so there is nothing to write and xfs_db is not started.
  if (script.empty()) return {};
  base::Command db = base::cmd("xfs_db", {"-x", file}, base::Output::CaptureCombined);
  db.stdinData = std::move(script);
  OAK_TRY(base::runStep(db, "xfs: failed to rename the stand-ins"));
  return {};
}

Status makeXfs(const base::PrivilegedSeam& seam, const Partition& p, const std::string& subtree, const std::string& uuid, const std::string& image,
               const std::string& work, const std::optional<repro::Seed>& seed) {
  OAK_ASSIGN(const auto entries, listTree(seam, subtree));
  OAK_ASSIGN(const XfsProto proto, xfsProtoFile(subtree, entries));
  const std::string protoPath = base::joinPath(work, fmt::format("{}.proto", p.number));
  OAK_TRY(base::writeFile(protoPath, proto.text, 0600));
  // Removes the proto file on each way out, including the early returns of the steps below.
  base::ScopeGuard dropProto([protoPath] { ::unlink(protoPath.c_str()); });
  PartitionFile file(base::joinPath(work, fmt::format("{}.img", p.number)));
  OAK_TRY(file.create(p.bytes()));
  OAK_TRY(base::runPrivileged(seam, xfsArgs(file.path(), protoPath, uuid, p.request.label), quiet("xfs: mkfs.xfs failed")));
  OAK_TRY(renameStandIns(file.path(), proto.renames));
  // The proto file carries no times and no sticky bit: xfs_db sets them from the tree.
  std::string script = xfsTimesScript(entries, epochOf(seed));
  if (seed) {
    // The realtime bitmap and summary inodes, which no path reaches, get mkfs.xfs's clock.
    OAK_ASSIGN(const std::string sb, base::runStep(base::cmd("xfs_db", {"-r", "-c", "sb 0", "-c", "print rbmino rsumino",
                                                                       file.path()},
                                                             base::Output::CaptureCombined),
                                                   "xfs: failed to read the super block"));
    // Each line has the form "rbmino = 129"; the text after " = " is the inode number and gives
    // "inode 129". These two are selected by number, and their four times are set to the epoch.
    // Lines without " = " are skipped.
    for (const auto line : base::splitLines(sb)) {
      const size_t eq = line.find(" = ");
      if (eq == std::string_view::npos) continue;
      script += fmt::format("inode {}\n", line.substr(eq + 3));
      for (const char* field : {"core.atime.sec", "core.mtime.sec", "core.ctime.sec", "v3.crtime.sec"})
        script += fmt::format("write {} {}\n", field, (seed->epoch + 2147483648LL) * 1000000000LL);
    }
  }
  base::Command db = base::cmd("xfs_db", {"-x", file.path()}, base::Output::CaptureCombined);
  db.stdinData = std::move(script);
  OAK_TRY(base::runStep(db, "xfs: failed to set the files' times"));
  return placeFile(file, image, p);
}

// The root's ext4 as a file, its hash tree made by veritysetup into the next
// partition's file (veritysetup takes no data offset), both then placed in the image.
// Salt and UUID come from the seed, so a rebuild writes the same hash tree.
base::Result<std::string> makeVerityRoot(const base::PrivilegedSeam& seam, const Layout& layout, size_t index, const std::string& tree,
                                         const std::string& uuid, const std::string& image, const std::string& work,
                                         const std::optional<repro::Seed>& seed, const base::Logger& logger) {
  // `index` is the root's place in the list. The hash partition must directly follow it, and both
  // the files and the messages below take their numbers from these two entries. The returned root
  // hash belongs to exactly the bytes placed here.
  const Partition& p = layout.partitions[index];
  if (index + 1 >= layout.partitions.size() || layout.partitions[index + 1].request.type != PartitionType::RootVerity)
    return base::fail("verity: the root has no root-verity partition after it");
  const Partition& v = layout.partitions[index + 1];
  PartitionFile data(base::joinPath(work, fmt::format("{}.img", p.number)));
  OAK_TRY(data.create(p.bytes()));
  // Offset 0, as this file holds nothing but the file system. The purpose string is the one a root
  // without verity gets, so the directory hash seed is the same either way.
  OAK_TRY(base::runPrivileged(seam, ext4Args(tree, data.path(), 0, p.bytes(), uuid, p.request.label, seed, "ext4-hash-seed"),
                              quiet(fmt::format("failed to make {}", partLabel(p)))));
  // Has to happen before the hashing: a change to even one data block afterwards would no longer
  // match the hash tree.
  if (seed) OAK_TRY(fixChangeTimesAt(seam, tree, data.path(), 0, *seed));
  PartitionFile hash(base::joinPath(work, fmt::format("{}.img", v.number)));
  OAK_TRY(hash.create(v.bytes()));
  std::string salt, verityUuid;
  if (seed) {
    // The salt is passed as plain hex digits, so the dashes of the UUID form are taken out: 36
    // characters become 32, which is 16 bytes.
    salt = repro::derivedUuid(*seed, "verity-salt");
    std::erase(salt, '-');
    verityUuid = repro::derivedUuid(*seed, "verity-uuid");
  }
  logger.info("Hashing {} into {} (dm-verity)", partLabel(p), partLabel(v));
  const auto argv = boot::verityFormatArgs(data.path(), hash.path(), salt, verityUuid);
  OAK_ASSIGN(const std::string report,
             base::runStep(base::cmd(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()),
                                     base::Output::CaptureCombined),
                           fmt::format("verity: failed to hash {}", partLabel(p))));
  OAK_ASSIGN(std::string rootHash, boot::parseRootHash(report));
  // The file was created at the partition's size, but it can grow while the tree is written.
  // Checked before either file is placed, since a longer one would run over what follows the
  // partition in the image.
  struct stat st{};
  if (::stat(hash.path().c_str(), &st) != 0 || st.st_size > v.bytes())
    return base::failf("verity: the hash tree of {} does not fit {}", partLabel(p), partLabel(v));
  OAK_TRY(placeFile(data, image, p));
  OAK_TRY(placeFile(hash, image, v));
  logger.info("Root hash: {}", rootHash);
  return rootHash;
}

}  // namespace

// No size is given: mkfs.xfs fills the file, which must already have the partition's length. -f
// lets it overwrite, and -p fills the file system from the proto file.
std::vector<std::string> xfsArgs(const std::string& file, const std::string& proto, const std::string& uuid,
                                 const std::string& label) {
  return {"mkfs.xfs", "-q", "-f", "-m", "uuid=" + uuid, "-L", label, "-p", proto, file};
}

// --rootdir copies the subtree in while the file system is made, so no mount is needed. The size
// is that of the file.
std::vector<std::string> btrfsArgs(const std::string& file, const std::string& subtree, const std::string& uuid,
                                   const std::string& label) {
  return {"mkfs.btrfs", "-q", "-f", "-U", uuid, "-L", label, "--rootdir", subtree, file};
}

std::vector<std::string> swapArgs(const std::string& file, const std::string& uuid, const std::string& label) {
  return {"mkswap", "-U", uuid, "-L", label, file};
}

std::vector<std::string> vfatArgs(const std::string& file, const std::string& volumeId, const std::string& label,
                                  bool fixedTimes) {
  std::string volume = volumeId;
  std::erase(volume, '-');
  std::vector<std::string> argv{"mkfs.vfat", "-i", volume, "-n", label, file};
  if (fixedTimes) argv.insert(argv.begin() + 1, "--invariant");
  return argv;
}

// Works on a file of its own (offset 0) or straight in the image. The offset is in bytes and the
// size in KiB: 16 MiB gives "16384k". The size has to be given, because in an image the file's
// length is that of the whole disk.
std::vector<std::string> ext4Args(const std::string& subtree, const std::string& image, std::int64_t offset,
                                  std::int64_t bytes, const std::string& uuid, const std::string& label,
                                  const std::optional<repro::Seed>& seed, std::string_view hashPurpose) {
  std::vector<std::string> argv;
  std::string extended = fmt::format("offset={}", offset);
  if (seed) {
    // The time is set through env as part of the command itself, so it goes wherever the argument
    // list is run. The hash seed is derived for its purpose, which lets each file system of an
    // image have its own.
    argv = {"env", fmt::format("E2FSPROGS_FAKE_TIME={}", seed->epoch)};
    extended += ",hash_seed=" + repro::derivedUuid(*seed, hashPurpose);
  }
  for (auto& a : std::vector<std::string>{"mkfs.ext4", "-F", "-U", uuid, "-L", label, "-E", extended, "-d", subtree,
                                          image, fmt::format("{}k", bytes / 1024)})
    argv.push_back(std::move(a));
  return argv;
}

// Each file system once, in order of first use. FileSystem::None is included when a partition has
// it; checkLayoutTools has no row for it and so asks for nothing.
std::vector<recipe::FileSystem> layoutFileSystems(const Layout& layout) {
  std::vector<recipe::FileSystem> out;
  for (const auto& p : layout.partitions)
    if (std::find(out.begin(), out.end(), p.request.fs) == out.end()) out.push_back(p.request.fs);
  return out;
}

// Called before the image is touched, so a missing tool is reported at once and not after a long
// build. The first one found missing ends the check.
Status checkLayoutTools(const Layout& layout) {
  struct Tool {
    FileSystem fs;
    const char* program;
    const char* package;
  };
  // One row for each program; a file system with two rows needs both.
  static constexpr Tool kTools[] = {{FileSystem::Xfs, "mkfs.xfs", "xfsprogs"},
                                    {FileSystem::Xfs, "xfs_db", "xfsprogs"},
                                    {FileSystem::Btrfs, "mkfs.btrfs", "btrfs-progs"},
                                    {FileSystem::Swap, "mkswap", "util-linux"},
                                    {FileSystem::Vfat, "mkfs.vfat", "dosfstools"},
                                    {FileSystem::Vfat, "mcopy", "mtools"},
                                    {FileSystem::Ext4, "mkfs.ext4", "e2fsprogs"}};
  if (!base::findExecutable("sfdisk")) return base::fail("partitions: the table needs sfdisk: install fdisk");
  if (layout.find(PartitionType::RootVerity) && !base::findExecutable("veritysetup"))
    return base::fail("verity: the hash tree needs veritysetup: install cryptsetup-bin");
  for (const FileSystem fs : layoutFileSystems(layout))
    for (const Tool& t : kTools)
      if (t.fs == fs && !base::findExecutable(t.program))
        return base::failf("fs: {} needs {}: install {}", recipe::fileSystemName(fs), t.program, t.package);
  return {};
}

// Both lists run parallel to layout.partitions: entry i belongs to partition i, and a partition
// without a file system gets an empty string, so the indexes stay in step. With a seed the ids
// depend on it, on the purpose strings and on the partition numbers; a change to either of these
// gives other ids for the same seed.
base::Result<LayoutIds> planLayoutIds(const Layout& layout, const std::string& rootUuid, const std::string& espVolumeId,
                                      const std::optional<repro::Seed>& seed) {
  LayoutIds ids;
  if (seed) ids.diskGuid = repro::derivedUuid(*seed, "gpt-disk");
  else {
      OAK_ASSIGN(ids.diskGuid, newUuid());
    }
  for (const auto& p : layout.partitions) {
    std::string part, fs;
    if (seed) part = repro::derivedUuid(*seed, fmt::format("gpt-part-{}", p.number));
    else {
      OAK_ASSIGN(part, newUuid());
    }
    const auto type = p.request.type;
    // The type is tested before the file system: the root and the ESP take the ids the caller
    // passed in, even when the ESP is FAT and would match the next branch.
    if (type == PartitionType::Root) {
      fs = rootUuid;
    } else if (type == PartitionType::Esp) {
      fs = espVolumeId;
    } else if (p.request.fs == FileSystem::Vfat) {
      // FAT has a short volume id instead of a UUID, so it needs its own kind of id, derived or
      // drawn.
      if (seed) fs = repro::derivedVolumeId(*seed, fmt::format("fs-{}", p.number));
      else {
      OAK_ASSIGN(fs, newFatVolumeId());
    }
    } else if (p.request.fs != FileSystem::None) {
      if (seed) fs = repro::derivedUuid(*seed, fmt::format("fs-{}-{}", p.number, recipe::factsOf(type).name));
      else {
      OAK_ASSIGN(fs, newUuid());
    }
    }
    ids.partGuids.push_back(std::move(part));
    ids.fsUuids.push_back(std::move(fs));
  }
  return ids;
}

// Fills in what a recipe's layout adds to the boot target: the root's and ESP's mount options, the
// partition that grows, and one mount for each other formatted partition. `target` is a copy, so
// the caller's stays unchanged. `ids` must come from the same layout, as its entries are matched
// by index.
boot::BootTarget layoutBootTarget(boot::BootTarget target, const Layout& layout, const LayoutIds& ids) {
  for (size_t i = 0; i < layout.partitions.size(); ++i) {
    const recipe::PartitionRequest& r = layout.partitions[i].request;
    if (r.type == PartitionType::Root) target.rootOptions = r.options;
    if (r.type == PartitionType::Esp) target.espOptions = r.options;
    if (r.grow)
      target.grow = boot::GrowPartition{.repartType = std::string(recipe::factsOf(r.type).repartType),
                                        .name = std::string(recipe::factsOf(r.type).name)};
    // The root and the ESP have their own fields in the target, set above; listing them here would
    // mount them twice.
    if (r.type == PartitionType::Root || r.type == PartitionType::Esp || r.type == PartitionType::Bios) continue;
    if (r.fs == FileSystem::None) continue;
    // xfs and btrfs check themselves when mounted; fsck runs for ext4 and FAT.
    const int pass = (r.fs == FileSystem::Ext4 || r.fs == FileSystem::Vfat) ? 2 : 0;
    // A growing partition is only half the work: the mount option has systemd enlarge the file
    // system too. "noatime" becomes "noatime,x-systemd.growfs".
    std::string options = r.options;
    if (r.grow) options += ",x-systemd.growfs";
    target.mounts.push_back({.uuid = ids.fsUuids[i],
                             .where = r.fs == FileSystem::Swap ? std::string("none") : r.mountpoint,
                             .fs = std::string(recipe::fileSystemName(r.fs)),
                             .options = std::move(options),
                             .pass = pass});
  }
  // Parents before the partitions mounted inside them.
  std::stable_sort(target.mounts.begin(), target.mounts.end(), [](const auto& a, const auto& b) {
    // Depth is counted in slashes: "/srv" has one and "/srv/data" two. Swap's "none" has none and
    // comes first. The sort is stable, so mounts of equal depth keep the table's order.
    return std::count(a.where.begin(), a.where.end(), '/') < std::count(b.where.begin(), b.where.end(), '/');
  });
  return target;
}

// Writes the table, splits the tree into one subtree for each partition, adds the boot files, then
// makes the file systems one after another. The tree is changed on the way and the subtrees are
// moved back on return, on failure too. The result carries a root hash just when the root has
// verity.
base::Result<LayoutMade> writeLayoutImage(const ImageRequest& request, const boot::BootTarget& target,
                                          const LayoutIds& ids, const base::Logger& logger,
                                          const std::function<base::Status()>& beforeSplit) {
  LayoutMade made;
  const Layout& layout = request.plan.layout;
  const std::optional<repro::Seed>& seed = request.plan.seed;
  const std::string& image = request.outputPath;
  const std::string& tree = request.rootfs;
  const base::PrivilegedSeam& seam = request.seam;
  OAK_TRY(checkLayoutTools(layout));
  logger.info("Writing the partition table ({} partitions)", layout.partitions.size());
  // The image is a plain file, so there is no kernel device whose table would have to be read
  // again. The script goes in through standard input.
  base::Command sfdisk = base::cmd("sfdisk", {"--no-reread", "--no-tell-kernel", "-q", image}, base::Output::CaptureCombined);
  sfdisk.stdinData = sfdiskScript(layout, ids.diskGuid, ids.partGuids);
  OAK_TRY(base::runStep(sfdisk, "failed to write the partition table"));

  // The last point at which the caller can work on the whole tree, with no subtree moved out yet.
  if (beforeSplit) OAK_TRY(beforeSplit());
  // The build's logs and caches go before /var leaves the tree.
  if (seed) OAK_TRY(removeVaryingFiles(seam, tree));
  const std::string work = request.work.partitionFiles();
  // Used now and again by the guard below. The result is dropped, since a failed removal should
  // not hide the outcome of the build. `work` is captured by value.
  auto dropWork = [&seam, work] {
    (void)base::runPrivileged(seam, {"rm", "-rf", "--one-file-system", work}, quiet("failed to remove " + work));
  };
  dropWork();
  OAK_TRY(base::makeDirs(work, 0700));
  base::ScopeGuard removeWork(dropWork);
  // Declared after the work folder's guard: the subtrees are moved back before it goes.
  SubtreesAside aside(seam, logger);
  // With /var and /var/log as partitions, /var/log must leave first. Moved second, it would
  // already be gone with /var, and its files would end up in the wrong file system.
  std::vector<const Partition*> deepestFirst;
  for (const auto& p : layout.partitions)
    if (fromTree(p)) deepestFirst.push_back(&p);
  std::stable_sort(deepestFirst.begin(), deepestFirst.end(), [](const Partition* a, const Partition* b) {
    return std::count(a->request.mountpoint.begin(), a->request.mountpoint.end(), '/') >
           std::count(b->request.mountpoint.begin(), b->request.mountpoint.end(), '/');
  });
  std::map<int, std::string> subtrees;
  for (const Partition* p : deepestFirst) {
    // The folder is named after the partition's number, such as "3.tree", which is unique in the
    // table.
    subtrees[p->number] = base::joinPath(work, fmt::format("{}.tree", p->number));
    OAK_TRY(aside.move(tree, p->request.mountpoint, subtrees[p->number]));
  }

  // Must run before the file systems are made, as the root is copied from the tree. It also comes
  // before the times are set below, so that the boot files are covered as well.
  OAK_TRY_WRAP(boot::installBootFiles(target, logger), "failed to setup minimal bootable system");
  if (seed) {
    OAK_TRY(clampTreeTimes(seam, tree, *seed));
    // The moved subtrees are no longer below `tree`, so the call above does not reach them.
    for (const auto& [number, dir] : subtrees) OAK_TRY(clampTreeTimes(seam, dir, *seed));
  }

  for (size_t i = 0; i < layout.partitions.size(); ++i) {
    const Partition& p = layout.partitions[i];
    const recipe::PartitionRequest& r = p.request;
    const std::string& uuid = ids.fsUuids[i];
    // The BIOS boot partition and unformatted ones hold no file system, and the ESP takes no files
    // from the tree.
    if (r.type == PartitionType::Esp || r.type == PartitionType::Bios || r.fs == FileSystem::None) continue;
    logger.info("Making {} ({})", partLabel(p), recipe::fileSystemName(r.fs));
    // The tree now has empty directories where the other partitions are mounted, so the root does
    // not hold their files a second time. Swap has no subtree: the lookup gives an empty string,
    // which its case does not use.
    const std::string sub = r.type == PartitionType::Root ? tree : subtrees[p.number];
    if (r.type == PartitionType::Root && r.verity) {
      OAK_ASSIGN(made.rootHash, makeVerityRoot(seam, layout, i, sub, uuid, image, work, seed, logger));
      // The root and its hash partition were both placed in the image by the call above.
      continue;
    }
    switch (r.fs) {
      case FileSystem::Ext4: {
        // The root keeps the plain purpose and others add their number, so two ext4 partitions of
        // one image get different hash seeds.
        const std::string purpose = r.type == PartitionType::Root ? "ext4-hash-seed" : fmt::format("ext4-hash-seed-{}", p.number);
        // ext4 is made straight in the image, since mkfs.ext4 takes an offset. The other cases go
        // through a PartitionFile.
        OAK_TRY(base::runPrivileged(seam, ext4Args(sub, image, p.offset(), p.bytes(), uuid, r.label, seed, purpose),
                                    quiet(fmt::format("failed to make {}", partLabel(p)))));
        if (seed) OAK_TRY(fixChangeTimesAt(seam, sub, image, p.offset(), *seed));
        break;
      }
      case FileSystem::Xfs: OAK_TRY_WRAP(makeXfs(seam, p, sub, uuid, image, work, seed), partLabel(p)); break;
      case FileSystem::Btrfs: {
        // btrfs-progs (6.2 here, 6.14 in trixie) draws the chunk tree's UUID and takes
        // the clock for each inode's creation time, with no option to fix either.
        if (seed) logger.warn("{}: btrfs is not reproducible: mkfs.btrfs draws ids no option fixes", partLabel(p));
        PartitionFile file(base::joinPath(work, fmt::format("{}.img", p.number)));
        OAK_TRY(file.create(p.bytes()));
        OAK_TRY(base::runPrivileged(seam, btrfsArgs(file.path(), sub, uuid, r.label),
                                    quiet(fmt::format("failed to make {}", partLabel(p)))));
        OAK_TRY(placeFile(file, image, p));
        break;
      }
      case FileSystem::Swap: {
        PartitionFile file(base::joinPath(work, fmt::format("{}.img", p.number)));
        OAK_TRY(file.create(p.bytes()));
        const auto argv = swapArgs(file.path(), uuid, r.label);
        // Runs without privilege: the file belongs to the user and nothing is read from the tree.
        OAK_TRY(base::runStep(base::cmd(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()),
                                        base::Output::CaptureCombined),
                              fmt::format("failed to make {}", partLabel(p))));
        OAK_TRY(placeFile(file, image, p));
        break;
      }
      case FileSystem::Vfat: {
        PartitionFile file(base::joinPath(work, fmt::format("{}.img", p.number)));
        OAK_TRY(file.create(p.bytes()));
        const auto argv = vfatArgs(file.path(), uuid, r.label, seed.has_value());
        OAK_TRY(base::runStep(base::cmd(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()),
                                        base::Output::CaptureCombined),
                              fmt::format("failed to make {}", partLabel(p))));
        // The subtree's entries, owners dropped (FAT has none); read as root.
        OAK_ASSIGN(const auto entries, listTree(seam, sub));
        std::vector<std::string> copy{"mcopy", "-s", "-p", "-Q", "-i", file.path()};
        // Just the top level is named, because -s takes a directory with what is below it. The
        // empty path is the subtree itself and is left out.
        for (const auto& [path, e] : entries)
          if (!path.empty() && path.find('/') == std::string::npos) copy.push_back(base::joinPath(sub, path));
        // The target, last on the command line: the root directory of the file given with -i.
        copy.push_back("::/");
        if (copy.size() > 8) OAK_TRY(base::runPrivileged(seam, copy, quiet(fmt::format("failed to fill {}", partLabel(p)))));
        OAK_TRY(placeFile(file, image, p));
        break;
      }
      case FileSystem::None: break;
    }
  }
  return made;
}

// Reads back the table that was written and pairs entry i with request i, which holds because
// sfdiskScript writes the partitions in list order. Sizes and GUIDs come from the disk; type name,
// file system and mount point come from the request. The loop ends with the shorter of the two
// lists.
base::Result<std::vector<PartitionFacts>> describePartitions(const std::string& rawPath,
                                                             const std::vector<recipe::PartitionRequest>& requests) {
  OAK_ASSIGN(const std::string text, base::runStep(base::cmd("sfdisk", {"--json", rawPath}, base::Output::CaptureStdout),
                                                   "failed to read the partition table"));
  std::vector<PartitionFacts> out;
  try {
    const auto doc = nlohmann::json::parse(text);
    const auto& parts = doc.at("partitiontable").at("partitions");
    for (size_t i = 0; i < parts.size() && i < requests.size(); ++i) {
      const auto& p = parts[i];
      const recipe::PartitionRequest& r = requests[i];
      // The GUIDs are lowered so that they compare equal to ids written in lower case, whatever
      // case sfdisk prints. The size is in sectors: 2048 gives 1048576 bytes.
      PartitionFacts f{.number = static_cast<int>(i + 1),
                       .type = std::string(recipe::factsOf(r.type).name),
                       .typeGuid = base::toLower(p.value("type", "")),
                       .label = p.value("name", ""),
                       .partUuid = base::toLower(p.value("uuid", "")),
                       .fs = std::string(recipe::fileSystemName(r.fs)),
                       .uuid = "",
                       .mountpoint = r.mountpoint,
                       .bytes = p.value("size", std::int64_t{0}) * kSector};
      if (r.fs != FileSystem::None) {
        const std::int64_t offset = p.value("start", std::int64_t{0}) * kSector;
        // -p probes the bytes themselves and -O starts at the partition's offset, so no device
        // node is needed for it. A failed probe is no error here: the UUID just stays empty.
        auto uuid = base::runStep(base::cmd("blkid", {"-p", "-O", std::to_string(offset), "-s", "UUID", "-o", "value",
                                                      rawPath},
                                            base::Output::CaptureStdout),
                                  "failed to read a file system's UUID");
        if (uuid) f.uuid = base::trimSpace(*uuid);
      }
      out.push_back(std::move(f));
    }
  } catch (const nlohmann::json::exception& e) {
    // Covers text that is no JSON as well as a missing table or a value of the wrong type, which
    // `at` and `value` throw for.
    return base::failf("failed to read the partition table: {}", e.what());
  }
  return out;
}

}  // namespace oak::disk
