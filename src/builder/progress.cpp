/*
 * Keeps a one-line status on standard error current: show() sets label and start time, draws at
 * once and starts a ticker thread unless one is running, which redraws about once a second until
 * clear() joins it.
 */
#include "builder/progress.h"

#include <unistd.h>

#include <fmt/format.h>

namespace oak::builder {

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void LiveStatus::show(std::string label) {
  if (!enabled_) return;
  {
    std::lock_guard lock(mutex_);
    label_ = std::move(label);
    since_ = Clock::now();
  }
  draw();
  if (ticker_.joinable()) return;
  ticker_ = std::jthread([this](std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      // The predicate stays false, so only the timeout or a stop request ends the wait; the stop
      // wakes it early, sparing clear() the rest of the second.
      wake_.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
      if (stop.stop_requested()) break;
      // draw() locks the same non-recursive mutex, so holding it here would deadlock.
      lock.unlock();
      draw();
      lock.lock();
    }
  });
}

void LiveStatus::draw() {
  std::string line;
  {
    std::lock_guard lock(mutex_);
    const auto seconds = static_cast<long>(secondsSince(since_));
    line = fmt::format("\033[K{}  {} s\r", label_, seconds);
  }
  // A status line that cannot be drawn is of no consequence.
  if (::write(STDERR_FILENO, line.data(), line.size()) < 0) return;
}

void LiveStatus::clear() {
  if (!enabled_ || !ticker_.joinable()) return;
  ticker_.request_stop();
  ticker_.join();
  ticker_ = std::jthread();
  if (::write(STDERR_FILENO, "\033[K", 3) < 0) return;
}

}  // namespace oak::builder
