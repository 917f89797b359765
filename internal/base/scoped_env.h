// Sets or clears an environment variable for the life of the object, then
// puts back what was there. For tests: the environment is process-wide and
// setenv is not thread-safe, so use it only while no other thread reads it.
#ifndef PARVEL_INTERNAL_BASE_SCOPED_ENV_H_
#define PARVEL_INTERNAL_BASE_SCOPED_ENV_H_

#include <cstdlib>
#include <optional>
#include <string>

namespace parvel::base {

class ScopedEnv {
 public:
  // value none: the variable is unset.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace parvel::base

#endif  // PARVEL_INTERNAL_BASE_SCOPED_ENV_H_
