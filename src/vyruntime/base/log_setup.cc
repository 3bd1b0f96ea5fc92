// Logger set-up: the first thing the runtime does when it is loaded.
#include "vyruntime/base/log_setup.h"

#include <array>
#include <cctype>
#include <cstdlib>
#include <string_view>

#include <vyruntime/functions.h>

#include "vyruntime/base/env_var.h"
#include <spdlog/spdlog.h>

#include "vyruntime/base/log.h"

namespace ketrovan {
namespace {

// Sets the log line pattern, then lets an environment variable choose the starting level. The
// constructor passes the variable's text to parseLogLevel, which upper-cases it and searches a
// table of words, so table entries must be in capitals to match.
struct LevelWords {
  std::array<std::string_view, 3> words;
  LogLevel level;
};

constexpr std::array<LevelWords, 6> kLevelWords{{
    {{"DEBUG", "D", "1"}, LogLevel::Debug},
    {{"INFO", "I", "2"}, LogLevel::Info},
    {{"WARN", "W", "3"}, LogLevel::Warn},
    {{"ERR", "E", "4"}, LogLevel::Err},
    {{"FATAL", "F", "5"}, LogLevel::Fatal},
    {{"OFF", "O", "6"}, LogLevel::Off},
}};

}  // namespace

LogLevel parseLogLevel(const std::string& text) {
  std::string upper = text;
  // toupper is undefined for negative values, which a plain char above 0x7F may have, hence the
  // unsigned cast.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& group : kLevelWords) {
    for (std::string_view word : group.words) {
      if (upper == word) return group.level;
    }
  }
  return LogLevel::Info;
}

LoggerSetup::LoggerSetup() {
  spdlog::set_pattern(kLogPattern, spdlog::pattern_time_type::local);
  // Unset, empty or "0" leaves the level alone, and getenv is not null inside the branch.
  if (isEnvFlagOn("VYRUNTIME_LOG_LEVEL")) {
    setLogLevel(parseLogLevel(std::getenv("VYRUNTIME_LOG_LEVEL")));
  }
}

}  // namespace ketrovan
