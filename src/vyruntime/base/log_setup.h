// Logger set-up at load: the runtime's line pattern and the starting level.
#pragma once

#include <string>

#include <vyruntime/types.h>

namespace ketrovan {

inline constexpr const char* kLogPattern = "%L%m%d %T.%e %t %s:%#] %v";

// "DEBUG", "D", "1" ... "OFF", "O", "6" in any letter case; anything else is Info.
LogLevel parseLogLevel(const std::string& text);

// Installs the pattern and, when VYRUNTIME_LOG_LEVEL is on, its level.
class LoggerSetup {
 public:
  LoggerSetup();
};

}  // namespace ketrovan
