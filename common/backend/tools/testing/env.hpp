#pragma once
// An environment variable set (or removed) for one scope and put back as it was at its end, for tests
// that steer a process through its environment. Set it before the threads that read the variable start.
#include <cstdlib>
#include <optional>
#include <string>

namespace tools::testing {

class ScopedEnv {
 public:
  // value nullptr removes the variable for the scope.
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    if (value) ::setenv(name_.c_str(), value, 1);
    else ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (saved_) ::setenv(name_.c_str(), saved_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace tools::testing
