#pragma once
// Runs a release action when the scope ends, on every way out.

#include <functional>
#include <utility>

namespace oak::base {

class ScopeGuard {
 public:
  explicit ScopeGuard(std::function<void()> release) : release_(std::move(release)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ScopeGuard(ScopeGuard&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
  ~ScopeGuard() {
    if (release_) release_();
  }
  void dismiss() { release_ = nullptr; }

 private:
  std::function<void()> release_;
};

}  // namespace oak::base
