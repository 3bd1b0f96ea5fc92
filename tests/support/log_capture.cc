#include "support/log_capture.h"

#include <algorithm>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "vyruntime/base/log_setup.h"

namespace ketrovan::testing {

LogCapture::LogCapture()
    : mSink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)),
      mOldLevel(spdlog::default_logger_raw()->level()) {
  mSink->set_pattern(kLogPattern);
  spdlog::default_logger_raw()->sinks().push_back(mSink);
  spdlog::set_level(spdlog::level::debug);
}

LogCapture::~LogCapture() {
  auto& sinks = spdlog::default_logger_raw()->sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), mSink), sinks.end());
  spdlog::set_level(static_cast<spdlog::level::level_enum>(mOldLevel));
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> result = mSink->last_formatted();
  for (auto& line : result) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  }
  return result;
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> result;
  for (const auto& line : lines()) {
    const auto mark = line.find("] ");
    result.push_back(mark == std::string::npos ? line : line.substr(mark + 2));
  }
  return result;
}

bool LogCapture::allAtLevel(char level) const {
  const std::vector<std::string> all = lines();
  return std::all_of(all.begin(), all.end(), [level](const std::string& line) { return line.front() == level; });
}

bool LogCapture::contains(const std::string& text) const {
  for (const auto& message : messages()) {
    if (message.find(text) != std::string::npos) return true;
  }
  return false;
}

void LogCapture::clear() {
  // The ring buffer has no clear: replace its contents by draining into a fresh sink.
  auto& sinks = spdlog::default_logger_raw()->sinks();
  auto fresh = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096);
  fresh->set_pattern(kLogPattern);
  std::replace(sinks.begin(), sinks.end(), std::shared_ptr<spdlog::sinks::sink>(mSink),
               std::shared_ptr<spdlog::sinks::sink>(fresh));
  mSink = fresh;
}

void expectErrors(const LogCapture& log, const std::vector<std::string>& expected) {
  EXPECT_EQ(log.messages(), expected);
  EXPECT_TRUE(log.allAtLevel('E'));
}

void expectError(const LogCapture& log, const std::string& message) {
  expectErrors(log, message.empty() ? std::vector<std::string>{} : std::vector<std::string>{message});
}

}  // namespace ketrovan::testing
