// Captures the runtime's log lines during a test, formatted with the runtime's
// pattern; captures may come and go while other threads log.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

namespace ketrovan::testing {

class LogCapture {
 public:
  // Starts capturing every line of the default logger and lowers its level to
  // debug; capturing stops and the level is restored on destruction.
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every captured line, without its trailing newline.
  std::vector<std::string> lines() const;
  // The message parts (text after "] ") of the captured lines.
  std::vector<std::string> messages() const;
  // True when every captured line has the level letter ('E' error, 'W' warn, ...).
  bool allAtLevel(char level) const;
  // True when some captured message contains text.
  bool contains(const std::string& text) const;
  void clear();

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> mSink;
  int mOldLevel;
};

// The captured messages are exactly these, each line at error level.
void expectErrors(const LogCapture& log, const std::vector<std::string>& expected);
// The one error message, or no line at all when message is empty.
void expectError(const LogCapture& log, const std::string& message);

}  // namespace ketrovan::testing
