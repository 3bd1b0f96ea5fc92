// The logger set-up: level words, the level from the environment, the line
// pattern, and the level set at run time; and the tests' log capture, which
// comes and goes while runtime threads log.
#include "vyruntime/base/log_setup.h"

#include <atomic>
#include <cctype>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <vyruntime/functions.h>

#include "support/env_guard.h"
#include "support/log_capture.h"
#include "vyruntime/base/log.h"

namespace ketrovan {
namespace {

using testing::EnvGuard;
using testing::LogCapture;
using testing::expectError;

// Restores the logger's level after a test that changes it.
class LevelGuard {
 public:
  LevelGuard() : mLevel(spdlog::default_logger_raw()->level()) {}
  ~LevelGuard() { spdlog::set_level(mLevel); }

 private:
  spdlog::level::level_enum mLevel;
};

TEST(ParseLogLevel, Words) {
  const std::pair<const char*, LogLevel> cases[] = {
      {"debug", LogLevel::Debug}, {"Debug", LogLevel::Debug}, {"d", LogLevel::Debug},
      {"1", LogLevel::Debug},     {"WaRn", LogLevel::Warn},    {"e", LogLevel::Err},
      {"err", LogLevel::Err},     {"f", LogLevel::Fatal},      {"5", LogLevel::Fatal},
      {"6", LogLevel::Off},       {"off", LogLevel::Off},      {"I", LogLevel::Info},
      {"WARNING", LogLevel::Info}, {"ERROR", LogLevel::Info},  {"TRACE", LogLevel::Info},
      {"CRITICAL", LogLevel::Info}, {" info", LogLevel::Info}, {"7", LogLevel::Info},
      {"", LogLevel::Info},
  };
  for (const auto& [text, level] : cases) EXPECT_EQ(parseLogLevel(text), level) << text;
}

TEST(LoggerSetupTest, LevelFromEnvironment) {
  LevelGuard restore;
  const std::pair<std::optional<std::string>, spdlog::level::level_enum> cases[] = {
      {std::nullopt, spdlog::level::info}, {"", spdlog::level::info},
      {"0", spdlog::level::info},          {"debug", spdlog::level::debug},
      {"f", spdlog::level::critical},      {"off", spdlog::level::off},
      {"bogus", spdlog::level::info},
  };
  for (const auto& [value, level] : cases) {
    spdlog::set_level(spdlog::level::info);
    EnvGuard guard("VYRUNTIME_LOG_LEVEL", value);
    LoggerSetup setup;
    EXPECT_EQ(spdlog::default_logger_raw()->level(), level) << value.value_or("<unset>");
  }
}

TEST(LoggerSetupTest, LinePatternShowsBaseNameAndLine) {
  LogCapture log;
  const int line = __LINE__ + 1;
  VY_LOG_WARN("value {:x} of {}", 255, "x");
  ASSERT_EQ(log.lines().size(), 1u);
  // W1213 23:11:29.123 4567 log_setup_test.cc:127] value ff of x
  const std::string text = log.lines()[0];
  const std::string shape = "W0000 00:00:00.000 ";
  ASSERT_GT(text.size(), shape.size());
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == '0') EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(text[i]))) << text;
    else EXPECT_EQ(text[i], shape[i]) << text;
  }
  const std::string rest = text.substr(shape.size());
  const std::string expected = " log_setup_test.cc:" + std::to_string(line) + "] value ff of x";
  ASSERT_GT(rest.size(), expected.size());
  EXPECT_EQ(rest.substr(rest.size() - expected.size()), expected) << text;
  const std::string threadId = rest.substr(0, rest.size() - expected.size());
  EXPECT_EQ(threadId.find_first_not_of("0123456789"), std::string::npos) << text;
}

TEST(SetLogLevelTest, OffSilencesEveryThreadAndDebugIsNotCompiledOut) {
  LevelGuard restore;
  LogCapture log;
  setLogLevel(LogLevel::Off);
  std::thread([] { VY_LOG_ERROR("from another thread"); }).join();
  VY_LOG_CRITICAL("critical");
  EXPECT_TRUE(log.lines().empty());

  setLogLevel(LogLevel::Debug);
  VY_LOG_DEBUG("debug line");
  EXPECT_TRUE(log.contains("debug line"));
}

// Keeps the default logger's console quiet for a test that logs without end.
class QuietConsole {
 public:
  QuietConsole() {
    for (const spdlog::sink_ptr& sink : spdlog::default_logger_raw()->sinks()) {
      if (!std::dynamic_pointer_cast<spdlog::sinks::stdout_color_sink_mt>(sink)) continue;
      mMuted.emplace_back(sink, sink->level());
      sink->set_level(spdlog::level::off);
    }
  }
  ~QuietConsole() {
    for (const auto& [sink, level] : mMuted) sink->set_level(level);
  }

 private:
  std::vector<std::pair<spdlog::sink_ptr, spdlog::level::level_enum>> mMuted;
};

// Captures are made, cleared and dropped while other threads log through the
// runtime's logger, as a test does while a model's threads still run: no line
// reaches a capture that is gone, and captures still work after.
TEST(LogCaptureConcurrencyTest, CapturesComeAndGoWhileThreadsLog) {
  LevelGuard restore;
  QuietConsole quiet;
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&done] {
      while (!done) VY_LOG_DEBUG("from a runtime thread");
    });
  }
  for (int round = 0; round < 200; ++round) {
    LogCapture log;
    if (round % 2 == 1) log.clear();
  }
  done = true;
  for (std::thread& writer : writers) writer.join();
  LogCapture log;
  VY_LOG_ERROR("after the writers");
  expectError(log, "after the writers");
}

}  // namespace
}  // namespace ketrovan
