#pragma once
// WorkDirectory: a build's hold on its work directory. It checks that the directory
// is the caller's, locks it for the whole build (WORK/.lock), keeps the journal of the
// loop devices, mounts and privileged child processes the build holds (WORK/.held)
// and, before anything else, ends and releases what a dead build's journal still names.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "base/owners.h"
#include "base/runner.h"
#include "disk/resources.h"

namespace oak::builder {

class WorkDirectory final : public disk::HoldJournal, public base::PrivilegedChildren {
 public:
  // Makes `path` (mode 0700) or checks the one there and makes it 0700, locks it and
  // releases a dead build's leftovers. Changes nothing when the directory is another's,
  // in use, holds other files than a work directory's, or is the user's home or /.
  // From then on until it goes, `seam` (the run's) tells it of its privileged children.
  static base::Result<std::unique_ptr<WorkDirectory>> acquire(base::PrivilegedSeam& seam, const std::string& path,
                                                              const base::Logger& logger);
  ~WorkDirectory() override;

  // The journal: one "KIND PATH" line per thing held, the file gone when none is.
  void held(std::string_view kind, const std::string& what) override;
  void released(std::string_view kind, const std::string& what) override;
  bool holds(std::string_view kind) const;
  // Privileged children: "process PID START" (START from /proc/PID/stat) while they run.
  void started(int pid) override;
  void ended(int pid) override;

  // Refuses an image file that a loop device still has attached.
  base::Status checkNotAttached(const std::string& image) const;


  WorkDirectory(base::PrivilegedSeam& seam, std::string path, base::Fd lock, const base::Logger& logger)
      : seam_(seam), path_(std::move(path)), lock_(std::move(lock)), logger_(logger) {}

 private:
  base::Status releaseLeftovers();
  void endProcesses(const std::vector<std::string>& entries, const std::string& deadPid);
  void writeJournal() const;
  std::string journalPath() const;

  base::PrivilegedSeam& seam_;
  std::string path_;
  base::Fd lock_;
  const base::Logger& logger_;
  mutable std::mutex mutex_;  // privileged children start and end on any thread
  std::set<std::pair<std::string, std::string>> held_;
  std::map<int, std::string> processes_;  // pid -> its journal entry
};

}  // namespace oak::builder
