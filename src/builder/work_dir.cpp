#include "builder/work_dir.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/paths.h"
#include "base/proc_stat.h"
#include "base/runner.h"
#include "base/strings.h"
#include "base/work_layout.h"

namespace oak::builder {

using base::Status;

namespace {

constexpr const char* kAdvice = "choose a directory of your own with --work-dir";
constexpr const char* kNameAnother = "name a new or empty directory";
constexpr mode_t kPrivateMode = 0700;

// Another local user could make the directory first (the default one lies in /tmp)
// and swap its contents for links before the root-run tar and cp. Checked on the
// open directory, which is then made the caller's alone: the tree keeps the image's
// setuid programs and device nodes, which another user must not reach.
Status checkOwned(const std::string& path, const base::Logger& logger) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(base::systemError("stat", path, errno));
  if (S_ISLNK(st.st_mode)) return base::failf("work directory {} is a symbolic link: {}", path, kAdvice);
  if (!S_ISDIR(st.st_mode)) return base::failf("work directory {} is not a directory: {}", path, kAdvice);
  base::Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return std::unexpected(base::systemError("open", path, errno));
  if (::fstat(dir.get(), &st) != 0) return std::unexpected(base::systemError("stat", path, errno));
  if (st.st_uid != ::geteuid())
    return base::failf("work directory {} belongs to another user (uid {}): {}", path, st.st_uid, kAdvice);
  if (st.st_mode & 022)
    return base::failf("work directory {} is writable by group or others (mode {:04o}): {}", path, st.st_mode & 07777,
                       kAdvice);
  if ((st.st_mode & 07777) != kPrivateMode) {
    if (::fchmod(dir.get(), kPrivateMode) != 0) return std::unexpected(base::systemError("chmod", path, errno));
    logger.warn("Work directory {} was mode {:04o}: made it {:04o}, so that no other user can reach its tree", path,
                st.st_mode & 07777, kPrivateMode);
  }
  const base::WorkLayout work(path);
  for (const std::string& inner : {work.rootfs(), work.containerArchive(), work.mount(), work.output(), work.stages()}) {
    if (::lstat(inner.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return base::failf("refusing to follow the symbolic link {}: remove it or {}", inner, kAdvice);
  }
  return {};
}

bool sameFile(const struct stat& a, const std::string& path) {
  struct stat b{};
  return !path.empty() && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A build removes and replaces WORK/rootfs, WORK/output and the rest: a directory
// that holds anything but a work directory's files is refused before anything is
// written. Every build leaves its lock file (and a killed one its journal), so a work
// directory of any earlier build is known by them. The user's home and / never are
// one, whatever they hold.
Status checkIsWorkDir(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(base::systemError("stat", path, errno));
  }
  // A link or a file is refused by checkOwned, with its own reason.
  if (!S_ISDIR(st.st_mode)) return {};
  if (sameFile(st, "/")) return base::failf("{} is the root directory; {}", path, kNameAnother);
  const char* home = std::getenv("HOME");
  const passwd* pw = ::getpwuid(::getuid());
  if ((home && sameFile(st, home)) || (pw && pw->pw_dir && sameFile(st, pw->pw_dir)))
    return base::failf("{} is your home directory; {}", path, kNameAnother);
  const base::WorkLayout work(path);
  for (const std::string& marker : {work.lock(), work.journal()})
    if (struct stat m{}; ::lstat(marker.c_str(), &m) == 0 && S_ISREG(m.st_mode)) return {};
  std::error_code ec;
  const bool empty = std::filesystem::is_empty(path, ec);
  if (ec) return base::failf("read work directory {}: {}", path, ec.message());
  if (!empty) return base::failf("{} is not an oakrune work directory (it holds other files); {}", path, kNameAnother);
  return {};
}

// Made with its parents, which stay as open as mkdir -p makes them; only the work
// directory itself is private.
Status makeWorkDir(const std::string& path) {
  const std::string clean = base::cleanPath(path);
  if (const std::string parent = base::dirName(clean); parent != clean && parent != "." && parent != "/")
    OAK_TRY(base::makeDirs(parent, 0755));
  if (::mkdir(clean.c_str(), kPrivateMode) != 0 && errno != EEXIST)
    return std::unexpected(base::systemError("mkdir", clean, errno));
  return {};
}

base::Result<base::Fd> lock(const std::string& path) {
  const std::string lockPath = base::WorkLayout(path).lock();
  base::Fd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return std::unexpected(base::systemError("open", lockPath, errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return std::unexpected(base::systemError("lock", lockPath, errno));
    char buf[32] = {};
    ssize_t n = ::pread(fd.get(), buf, sizeof buf - 1, 0);
    std::string pid = n > 0 ? base::trimSpace(std::string(buf, static_cast<size_t>(n))) : "unknown";
    return base::failf("work directory {} is in use by another build (pid {})", path, pid);
  }
  const std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), pid.data(), pid.size(), 0) < 0)
    return std::unexpected(base::systemError("write", lockPath, errno));
  return fd;
}

// Whether `what` (from the journal) lies inside the work directory: nothing else is ever released.
bool inside(const std::string& workDir, const std::string& what) {
  // The added slash makes the prefix end at a path element: for /tmp/work, /tmp/work2/disk does
  // not match.
  return what.rfind(base::cleanPath(workDir) + "/", 0) == 0 && what.find("/../") == std::string::npos;
}

}  // namespace

base::Result<std::unique_ptr<WorkDirectory>> WorkDirectory::acquire(base::PrivilegedSeam& seam, const std::string& path,
                                                                    const base::Logger& logger) {
  OAK_TRY(checkIsWorkDir(path));
  if (!base::exists(path)) OAK_TRY_WRAP(makeWorkDir(path), "failed to create work directory");
  // Checked after the mkdir too: someone may have made it between the two.
  OAK_TRY(checkOwned(path, logger));
  OAK_ASSIGN(base::Fd fd, lock(path));
  auto work = std::make_unique<WorkDirectory>(seam, path, std::move(fd), logger);
  OAK_TRY(work->releaseLeftovers());
  // Only now: the release's own commands must not rewrite the dead build's journal.
  seam.watchChildren(work.get());
  return work;
}

WorkDirectory::~WorkDirectory() {
  seam_.watchChildren(nullptr);
}

std::string WorkDirectory::journalPath() const { return base::WorkLayout(path_).journal(); }

void WorkDirectory::held(std::string_view kind, const std::string& what) {
  const std::lock_guard lock(mutex_);
  if (held_.emplace(std::string(kind), what).second) writeJournal();
}

void WorkDirectory::released(std::string_view kind, const std::string& what) {
  const std::lock_guard lock(mutex_);
  if (held_.erase({std::string(kind), what}) > 0) writeJournal();
}

void WorkDirectory::started(int pid) {
  // The child is not reaped yet, so its /proc entry is there and is this child's.
  auto st = base::readProcStat(pid);
  if (!st) return;
  const std::string what = fmt::format("{} {}", pid, st->start);
  {
    const std::lock_guard lock(mutex_);
    processes_[pid] = what;
  }
  held("process", what);
}

void WorkDirectory::ended(int pid) {
  std::string what;
  {
    const std::lock_guard lock(mutex_);
    auto it = processes_.find(pid);
    if (it == processes_.end()) return;
    what = std::move(it->second);
    processes_.erase(it);
  }
  released("process", what);
}

bool WorkDirectory::holds(std::string_view kind) const {
  const std::lock_guard lock(mutex_);
  for (const auto& [k, what] : held_)
    if (k == kind) return true;
  return false;
}

void WorkDirectory::writeJournal() const {
  // The file is written whole from held_ each time, so after a failed write, which only warns, the
  // next change puts every current entry down again.
  if (held_.empty()) {
    ::unlink(journalPath().c_str());
    return;
  }
  std::string text = fmt::format("pid {}\n", ::getpid());
  for (const auto& [kind, what] : held_) text += kind + " " + what + "\n";
  // Renamed into place: a build killed mid-write leaves the old journal, never half a one.
  auto temp = base::TempFile::create(path_, ".held");
  if (!temp) {
    logger_.warn("Could not write the journal {}: {}", journalPath(), temp.error().message());
    return;
  }
  if (::write(temp->fd().get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      ::rename(temp->path().c_str(), journalPath().c_str()) != 0) {
    logger_.warn("Could not write the journal {}: {}", journalPath(), base::errnoText(errno));
    return;
  }
  temp->keep();
}

// The kernel finishes a detach only when the device's last opener (a partition probe,
// a file system just unmounted) lets go; until then the device is still listed, marked
// autoclear. Such a device is waited for, within a bound; one attached without that
// mark belongs to someone and fails at once.
Status WorkDirectory::checkNotAttached(const std::string& image) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto listed = disk::devicesOf(seam_, image);
    if (!listed) {
      logger_.warn("Could not {}", listed.error().message());
      return {};
    }
    const auto& devices = *listed;
    if (devices.empty()) return {};
    const bool detaching = std::ranges::all_of(devices, [this](const std::string& device) {
      auto flag = base::runPrivileged(seam_, {"losetup", "-l", "-n", "-O", "AUTOCLEAR", device},
                                      {.output = base::Output::CaptureStdout});
      return flag && base::trimSpace(*flag) == "1";
    });
    if (!detaching || base::interrupted() || std::chrono::steady_clock::now() > until)
      return base::failf("image file {} is still attached to loop device {}", image, devices.front());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

namespace {

// The processes of `tree` that still run as the ones found.
std::vector<base::ProcStat> stillRunning(const std::vector<base::ProcStat>& tree) {
  std::vector<base::ProcStat> left;
  for (const auto& p : tree) {
    auto now = base::readProcStat(p.pid);
    if (now && now->start == p.start && !now->gone()) left.push_back(p);
  }
  return left;
}

// Waits up to `grace` for the processes to end; those that still run.
std::vector<base::ProcStat> awaitEnd(std::vector<base::ProcStat> tree, std::chrono::milliseconds grace) {
  const auto until = std::chrono::steady_clock::now() + grace;
  while (!(tree = stillRunning(tree)).empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return tree;
}

}  // namespace

// Each "PID START" entry names a privileged child the dead build started (sudo): when
// that pid still is the process that started at START, it and its descendants (the
// program under sudo, which a killed tool leaves running) get TERM, and KILL after a
// grace. A pid now someone else's is left alone.
void WorkDirectory::endProcesses(const std::vector<std::string>& entries, const std::string& deadPid) {
  if (entries.empty()) return;
  const auto all = base::listProcesses();
  std::vector<base::ProcStat> found;
  for (const auto& entry : entries) {
    const auto words = base::splitFields(entry);
    int pid = 0;
    std::uint64_t start = 0;
    if (words.size() != 2 || !base::parseWhole(words[0], pid) || !base::parseWhole(words[1], start) || pid <= 1) continue;
    for (auto& p : base::processTree(pid, start, all))
      if (!p.gone()) found.push_back(std::move(p));
  }
  if (found.empty()) return;
  auto signal = [&](const char* name, const std::vector<base::ProcStat>& targets) {
    std::vector<std::string> argv{"kill", name, "--"};
    for (const auto& p : targets) argv.push_back(std::to_string(p.pid));
    // One may end between the look and the signal; what still runs is looked at again.
    if (auto r = base::runPrivileged(seam_, std::move(argv), {.output = base::Output::CaptureCombined}); !r)
      logger_.warn("Could not signal what a dead build (pid {}) left running: {}", deadPid, r.error().message());
  };
  for (const auto& p : found) logger_.warn("Ending process {} ({}) left running by pid {}", p.pid, p.comm, deadPid);
  signal("-TERM", found);
  auto left = awaitEnd(std::move(found), std::chrono::seconds(2));
  if (left.empty()) return;
  signal("-KILL", left);
  awaitEnd(std::move(left), std::chrono::seconds(2));
}

Status WorkDirectory::releaseLeftovers() {
  struct stat st{};
  if (::lstat(journalPath().c_str(), &st) != 0) return {};
  if (!S_ISREG(st.st_mode)) return base::failf("journal {} is not a regular file: remove it", journalPath());
  auto text = base::readFile(journalPath());
  if (!text) return base::failWrap(text.error(), "failed to read the journal of a dead build");

  // The lock is ours, so the build that wrote the journal is gone.
  std::string pid = "unknown";
  // "loop" lines are not acted on: the image's own attachments are what counts.
  std::vector<std::string> mounts, images, processes;
  for (const auto line : base::splitLines(*text)) {
    size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    std::string kind(line.substr(0, space)), what(line.substr(space + 1));
    if (kind == "pid") pid = what;
    else if (kind == "mount" && inside(path_, what)) mounts.push_back(what);
    else if (kind == "image" && inside(path_, what)) images.push_back(what);
    else if (kind == "process") processes.push_back(what);
  }
  // The image step mounts here; a build killed right after the mount had no time to journal it.
  const std::string mountPoint = base::WorkLayout(path_).mount();
  if (std::find(mounts.begin(), mounts.end(), mountPoint) == mounts.end()) mounts.push_back(mountPoint);
  logger_.warn("Work directory {} holds what a dead build (pid {}) left: releasing it", path_, pid);
  auto failed = [&](const base::Error& cause, const std::string& what) {
    return base::failWrap(cause, fmt::format("failed to release {} left by a dead build (pid {})", what, pid));
  };

  // A copy into the mount that outlived its build keeps the mount busy: it ends first.
  endProcesses(processes, pid);

  for (const auto& mount : mounts) {
    if (!base::run(base::cmd("mountpoint", {"-q", mount}, base::Output::Discard)).ok()) continue;
    logger_.warn("Unmounting {} (left by pid {})", mount, pid);
    if (auto r = base::runPrivileged(seam_, {"umount", mount}, {.output = base::Output::CaptureCombined}); !r)
      return failed(r.error(), mount);
  }
  for (const auto& image : images) {
    auto held = disk::detachAllFrom(seam_, image, fmt::format("left by pid {}", pid), logger_);
    if (!held) return base::failWrap(held.error(), fmt::format("failed to release what a dead build (pid {}) left", pid));
    // A device some other process still holds open (a copy of the mount in another
    // mount namespace) is torn down only when it lets go. The dead build's image is
    // unfinished anyway: without the file, the next image is a new file no device names.
    if (!held->empty()) {
      logger_.warn("Loop device {} of {} is still held open elsewhere; removing the unfinished image", held->front(),
                   image);
      if (::unlink(image.c_str()) != 0 && errno != ENOENT)
        return failed(base::systemError("remove", image, errno), image);
    }
  }
  if (::unlink(journalPath().c_str()) != 0)
    return std::unexpected(base::systemError("remove", journalPath(), errno));
  return {};
}

}  // namespace oak::builder
