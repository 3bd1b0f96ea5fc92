// Environment flags, the visible-device list and the run-time log level.
#include "vyruntime/base/env_var.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <vyruntime/functions.h>

#include <spdlog/spdlog.h>

#include "vyruntime/base/log.h"

namespace ketrovan {
namespace {

constexpr const char* kVisibleDevices = "VYRUNTIME_VISIBLE_DEVICES";

// Reads "-?[0-9]+" at text. Returns false when no digit follows or the number
// leaves the signed 32-bit range; the digits are consumed either way.
bool readCardNumber(const char*& text, int32_t& number) {
  const bool negative = *text == '-';
  if (negative) ++text;
  if (*text < '0' || *text > '9') return false;
  int64_t magnitude = 0;
  bool fits = true;
  for (; *text >= '0' && *text <= '9'; ++text) {
    if (fits) {
      magnitude = magnitude * 10 + (*text - '0');
      fits = magnitude <= (negative ? int64_t{2147483648} : int64_t{2147483647});
    }
  }
  if (!fits) return false;
  number = static_cast<int32_t>(negative ? -magnitude : magnitude);
  return true;
}

}  // namespace

bool isEnvFlagOn(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

std::vector<int32_t> getVisibleDevicesFromEnv(StatusCode& status) {
  const char* value = std::getenv(kVisibleDevices);
  if (value == nullptr) {
    status = StatusCode::InternalError;
    return {};
  }
  std::vector<int32_t> devices;
  for (const char* cursor = value; *cursor != '\0';) {
    int32_t number = 0;
    const char* entry = cursor;
    if (!readCardNumber(cursor, number)) {
      // The list ends here, as before; what it leaves out is said.
      VY_LOG_WARN("VYRUNTIME_VISIBLE_DEVICES='{}' has no card number from '{}' on: only the {} card number(s) "
                  "before it are used.",
                  value, entry, devices.size());
      break;
    }
    if (std::find(devices.begin(), devices.end(), number) != devices.end()) {
      VY_LOG_ERROR("Duplicate device IDs found in VYRUNTIME_VISIBLE_DEVICES='{}'", value);
      status = StatusCode::InternalError;
      return {};
    }
    devices.push_back(number);
    if (*cursor == ',') ++cursor;
  }
  status = StatusCode::OK;
  return devices;
}

void setLogLevel(LogLevel level) {
  spdlog::set_level(static_cast<spdlog::level::level_enum>(level));
}

}  // namespace ketrovan
