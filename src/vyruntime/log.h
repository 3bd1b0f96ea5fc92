// The runtime's logging helper: every call goes to the process-wide default
// logger with its source file, line and function, so the line pattern can print
// "file.cc:123". The level check happens before the message is formatted.
//
// This header depends on nothing but the logging library, so every library of
// the runtime (fenwix, chipdesc, tavrel, zrb) may include it.
#pragma once

#include <spdlog/spdlog.h>

#define VY_LOG(level, ...)                                                                \
  ::spdlog::default_logger_raw()->log(                                                    \
      ::spdlog::source_loc{__FILE__, __LINE__, static_cast<const char*>(__PRETTY_FUNCTION__)}, \
      level, __VA_ARGS__)

#define VY_LOG_DEBUG(...) VY_LOG(::spdlog::level::debug, __VA_ARGS__)
#define VY_LOG_INFO(...) VY_LOG(::spdlog::level::info, __VA_ARGS__)
#define VY_LOG_WARN(...) VY_LOG(::spdlog::level::warn, __VA_ARGS__)
#define VY_LOG_ERROR(...) VY_LOG(::spdlog::level::err, __VA_ARGS__)
#define VY_LOG_CRITICAL(...) VY_LOG(::spdlog::level::critical, __VA_ARGS__)
