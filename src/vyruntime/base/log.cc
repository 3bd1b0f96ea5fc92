// The one place that formats log messages and hands them to the default logger.
#include "vyruntime/base/log.h"

#include <iterator>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace ketrovan::logging {

// Tests a level against the default logger and, as a separate step, formats type-erased arguments
// and hands the text over with its source position. Both steps cast the header's plain numbers to
// the library's level type, so the build stops here if the two numberings ever differ.
static_assert(kDebug == spdlog::level::debug && kInfo == spdlog::level::info &&
              kWarn == spdlog::level::warn && kError == spdlog::level::err &&
              kCritical == spdlog::level::critical);

bool enabled(int level) {
  return spdlog::default_logger_raw()->should_log(static_cast<spdlog::level::level_enum>(level));
}

void emit(int level, const char* file, int line, const char* function, fmt::string_view format,
          fmt::format_args args) {
  fmt::memory_buffer message;
  fmt::vformat_to(std::back_inserter(message), format, args);
  // The text goes over as a finished string, so braces that came from an argument are not read as
  // placeholders.
  spdlog::default_logger_raw()->log(spdlog::source_loc{file, line, function},
                                    static_cast<spdlog::level::level_enum>(level),
                                    spdlog::string_view_t(message.data(), message.size()));
}

}  // namespace ketrovan::logging
