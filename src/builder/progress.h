#pragma once
// What a build reports about its time: seconds per stage and per step, and a
// one-line live status for a terminal.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace oak::builder {

struct StageTime {
  std::string type;
  double seconds = 0;
  bool cached = false;  // restored instead of run
  std::string cacheSource{};  // for a cached stage: "local" or "registry"
  bool failed = false;  // ran and failed: the build stopped there
  std::string cacheKey{};  // the key of the tree after it; empty when the cache had none
};

// "extract", "stages", "disk image" (and the command's own "copy").
struct StepTime {
  std::string name;
  double seconds = 0;
};

using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point start);

// "[3/6] kernel  41 s" on standard error, redrawn each second in place; does
// nothing unless enabled (standard error a terminal). The cursor is left at the
// start of the line, so a log line simply writes over the status.
class LiveStatus {
 public:
  explicit LiveStatus(bool enabled) : enabled_(enabled) {}
  LiveStatus(const LiveStatus&) = delete;
  LiveStatus& operator=(const LiveStatus&) = delete;
  ~LiveStatus() { clear(); }

  void show(std::string label);
  void clear();

 private:
  void draw();

  bool enabled_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::string label_;
  Clock::time_point since_;
  std::jthread ticker_;
};

}  // namespace oak::builder
