// The default logger's sink list is read by every logging thread without a
// lock, so captures never change it: the logger keeps one capturing sink for
// the whole run, and captures join and leave that sink under its mutex, the
// one each logged line holds while it passes.
#include "support/log_capture.h"

#include <algorithm>
#include <mutex>

#include <gtest/gtest.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include "vyruntime/base/log_setup.h"

namespace ketrovan::testing {
namespace {

class CaptureSink final : public spdlog::sinks::dist_sink_mt {
 public:
  // One capture's sink replaced by another at once: no line falls between them.
  void replace(const spdlog::sink_ptr& from, const spdlog::sink_ptr& to) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::replace(sinks_.begin(), sinks_.end(), from, to);
  }
};

CaptureSink& captureSink() {
  static const std::shared_ptr<CaptureSink> sink = [] {
    auto made = std::make_shared<CaptureSink>();
    spdlog::default_logger_raw()->sinks().push_back(made);
    return made;
  }();
  return *sink;
}

// Added while the program is still one thread, before any test starts.
const bool kCaptureSinkAdded = (captureSink(), true);

std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> newBuffer() {
  auto buffer = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096);
  buffer->set_pattern(kLogPattern);
  return buffer;
}

}  // namespace

LogCapture::LogCapture() : mSink(newBuffer()), mOldLevel(spdlog::default_logger_raw()->level()) {
  captureSink().add_sink(mSink);
  spdlog::set_level(spdlog::level::debug);
}

LogCapture::~LogCapture() {
  captureSink().remove_sink(mSink);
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
  // The ring buffer has no clear: a fresh one takes its place.
  auto fresh = newBuffer();
  captureSink().replace(mSink, fresh);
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
