// The runtime's logging helper: every call goes to the process-wide default
// logger with its source file, line and function, so the line pattern can print
// "file.cc:123". The level is checked before the message is formatted.
//
// Only fmt's core header is pulled in: formatting is type-erased and done in
// log.cc, which keeps the logging library out of every translation unit. Types
// whose formatter lives elsewhere (fmt/ranges.h, fmt/format.h) need that header
// where they are logged. Every library of the runtime may include this header.
#pragma once

#include <fmt/core.h>

namespace ketrovan::logging {

// Levels by the logging library's numbers.
inline constexpr int kDebug = 1;
inline constexpr int kInfo = 2;
inline constexpr int kWarn = 3;
inline constexpr int kError = 4;
inline constexpr int kCritical = 5;

bool enabled(int level);
void emit(int level, const char* file, int line, const char* function, fmt::string_view format,
          fmt::format_args args);

template <typename... Args>
inline void write(int level, const char* file, int line, const char* function,
                  fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level)) emit(level, file, line, function, format, fmt::make_format_args(args...));
}

}  // namespace ketrovan::logging

#define VY_LOG(level, ...) \
  ::ketrovan::logging::write(level, __FILE__, __LINE__, __PRETTY_FUNCTION__, __VA_ARGS__)

#define VY_LOG_DEBUG(...) VY_LOG(::ketrovan::logging::kDebug, __VA_ARGS__)
#define VY_LOG_INFO(...) VY_LOG(::ketrovan::logging::kInfo, __VA_ARGS__)
#define VY_LOG_WARN(...) VY_LOG(::ketrovan::logging::kWarn, __VA_ARGS__)
#define VY_LOG_ERROR(...) VY_LOG(::ketrovan::logging::kError, __VA_ARGS__)
#define VY_LOG_CRITICAL(...) VY_LOG(::ketrovan::logging::kCritical, __VA_ARGS__)
