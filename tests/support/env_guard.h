// Sets (or unsets) an environment variable for one test and restores it afterwards.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace ketrovan::testing {

class EnvGuard {
 public:
  EnvGuard(std::string name, const std::optional<std::string>& value) : mName(std::move(name)) {
    if (const char* old = std::getenv(mName.c_str())) mOld = old;
    set(value);
  }
  ~EnvGuard() { set(mOld); }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void set(const std::optional<std::string>& value) {
    if (value) ::setenv(mName.c_str(), value->c_str(), 1);
    else ::unsetenv(mName.c_str());
  }

 private:
  std::string mName;
  std::optional<std::string> mOld;
};

}  // namespace ketrovan::testing
