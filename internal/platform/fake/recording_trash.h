// A Trash that records what it was asked to move and moves nothing; a
// scripted failure answers every move until it is cleared.
#ifndef PARVEL_INTERNAL_PLATFORM_FAKE_RECORDING_TRASH_H_
#define PARVEL_INTERNAL_PLATFORM_FAKE_RECORDING_TRASH_H_

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/trash.h"

namespace parvel::platform::fake {

class RecordingTrash final : public Trash {
 public:
  base::Status MoveToTrash(const std::string& path) override {
    std::lock_guard lock(mu_);
    attempts_.push_back(path);
    if (failure_) return base::Fail(*failure_);
    moved_.push_back(path);
    return base::Ok();
  }

  void FailWith(std::optional<base::Error> failure) {
    std::lock_guard lock(mu_);
    failure_ = std::move(failure);
  }
  std::vector<std::string> Attempts() const {
    std::lock_guard lock(mu_);
    return attempts_;
  }
  std::vector<std::string> Moved() const {
    std::lock_guard lock(mu_);
    return moved_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<base::Error> failure_;
  std::vector<std::string> attempts_;
  std::vector<std::string> moved_;
};

}  // namespace parvel::platform::fake

#endif  // PARVEL_INTERNAL_PLATFORM_FAKE_RECORDING_TRASH_H_
