// The trace-event recorder: file format, spans, the double buffer and its writer
// thread, concurrent recording and stopping. Each test uses its own recorder,
// except those of the exported start and stop.
#include "vyruntime/base/trace.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <vyruntime/functions.h>

#include "support/temp_dir.h"

namespace ketrovan {
namespace {

using testing::TempDir;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

nlohmann::json parseTrace(const std::string& path) {
  const nlohmann::json trace = nlohmann::json::parse(readFile(path));
  EXPECT_TRUE(trace.is_array());
  return trace;
}

// Category and name are both text: only the category's own type may stand in
// its place, so a call with the two swapped does not compile.
static_assert(!std::is_constructible_v<TraceScope, TraceRecorder*, const char*, const char*>);
static_assert(!std::is_constructible_v<TraceScope, TraceRecorder*, std::string, TraceCategory>);
static_assert(!std::is_invocable_v<decltype(&TraceRecorder::record), TraceRecorder&, std::string,
                                   std::string, char>);
static_assert(!std::is_convertible_v<std::string, TraceCategory>);

// A file that cannot be opened, or that takes no bytes (the opening must not
// stay in the stream's buffer), leaves recording off.
TEST(TraceRecorderTest, StartFailsWhenTheOpeningCannotBeWritten) {
  TempDir dir;
  for (const std::string& path : {dir.file("missing/trace.json"), std::string("/dev/full")}) {
    SCOPED_TRACE(path);
    TraceRecorder recorder;
    EXPECT_FALSE(recorder.start(path));
    EXPECT_FALSE(recorder.isEnabled());
    EXPECT_FALSE(recorder.record("x", TraceCategory{}, 'B'));
    recorder.stop();
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
}

TEST(TraceRecorderTest, RecordingWithoutEvents) {
  TempDir dir;
  TraceRecorder recorder;
  ASSERT_TRUE(recorder.start(dir.file("t.json")));
  recorder.stop();
  EXPECT_EQ(readFile(dir.file("t.json")), "[\n\n]\n");
  EXPECT_TRUE(parseTrace(dir.file("t.json")).empty());
}

TEST(TraceRecorderTest, OneSpan) {
  TempDir dir;
  TraceRecorder recorder;
  ASSERT_TRUE(recorder.start(dir.file("t.json")));
  { TraceScope scope(&recorder, TraceCategory{}, "infer"); }
  recorder.stop();

  const std::string text = readFile(dir.file("t.json"));
  const auto pid = static_cast<int>(::getpid());
  const auto tid = static_cast<int>(::gettid());
  // Two lines, a separator between them and none before the first.
  const std::string begin = "{\"name\":\"infer\",\"cat\":\"\",\"ph\":\"B\",\"pid\":" + std::to_string(pid) +
                            ",\"tid\":" + std::to_string(tid) + ",\"ts\":";
  ASSERT_EQ(text.rfind("[\n" + begin, 0), 0u) << text;
  EXPECT_NE(text.find("},\n{\"name\":\"infer\",\"cat\":\"\",\"ph\":\"E\""), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 4), "}\n]\n");

  const nlohmann::json trace = parseTrace(dir.file("t.json"));
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(trace[0]["ph"], "B");
  EXPECT_EQ(trace[1]["ph"], "E");
  for (const auto& event : trace) {
    EXPECT_EQ(event["name"], "infer");
    EXPECT_EQ(event["cat"], "");
    EXPECT_EQ(event["pid"], pid);
    EXPECT_EQ(event["tid"], tid);
  }
  EXPECT_GE(trace[1]["ts"].get<int64_t>(), trace[0]["ts"].get<int64_t>());
}

// A forked child records its own process and thread ids, not the ones its
// parent's thread had already recorded under.
TEST(TraceRecorderTest, ForkedChildRecordsItsOwnIds) {
  TempDir dir;
  TraceRecorder parent;
  ASSERT_TRUE(parent.start(dir.file("parent.json")));
  ASSERT_TRUE(parent.record("parent", TraceCategory{}, 'B'));
  const std::string childPath = dir.file("child.json");
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    TraceRecorder recorder;
    const bool ok = recorder.start(childPath) && recorder.record("child", TraceCategory{}, 'B');
    recorder.stop();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  parent.stop();

  const nlohmann::json trace = parseTrace(childPath);
  ASSERT_EQ(trace.size(), 1u);
  // The child's only thread is its main thread, whose id is the process id.
  EXPECT_EQ(trace[0]["pid"], static_cast<int>(child));
  EXPECT_EQ(trace[0]["tid"], static_cast<int>(child));
  EXPECT_EQ(parseTrace(dir.file("parent.json"))[0]["tid"], static_cast<int>(::gettid()));
}

TEST(TraceRecorderTest, ScopeArgumentsAreCategoryThenName) {
  TempDir dir;
  TraceRecorder recorder;
  ASSERT_TRUE(recorder.start(dir.file("t.json")));
  { TraceScope scope(&recorder, TraceCategory("engine"), "run npu"); }
  EXPECT_TRUE(recorder.record("wait core", TraceCategory("engine"), 'B'));
  recorder.stop();
  const nlohmann::json trace = parseTrace(dir.file("t.json"));
  ASSERT_EQ(trace.size(), 3u);
  EXPECT_EQ(trace[0]["name"], "run npu");
  EXPECT_EQ(trace[0]["cat"], "engine");
  EXPECT_EQ(trace[2]["name"], "wait core");
  EXPECT_EQ(trace[2]["cat"], "engine");
}

TEST(TraceRecorderTest, SecondStartKeepsTheFirstFile) {
  TempDir dir;
  TraceRecorder recorder;
  ASSERT_TRUE(recorder.start(dir.file("a.json")));
  EXPECT_TRUE(recorder.start(dir.file("b.json")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("b.json")));
  recorder.record("launch", TraceCategory{}, 'B');
  recorder.stop();
  EXPECT_EQ(parseTrace(dir.file("a.json")).size(), 1u);
}

TEST(TraceRecorderTest, EventsWhileOffAreDropped) {
  TempDir dir;
  TraceRecorder recorder;
  { TraceScope scope(&recorder, TraceCategory{}, "before"); }
  EXPECT_FALSE(recorder.record("before", TraceCategory{}, 'B'));
  ASSERT_TRUE(recorder.start(dir.file("t.json")));
  recorder.record("during", TraceCategory{}, 'B');
  recorder.stop();
  EXPECT_FALSE(recorder.record("after", TraceCategory{}, 'B'));
  const nlohmann::json trace = parseTrace(dir.file("t.json"));
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(trace[0]["name"], "during");
}

TEST(TraceRecorderTest, RestartTruncatesAndBeginsANewArray) {
  TempDir dir;
  TraceRecorder recorder;
  ASSERT_TRUE(recorder.start(dir.file("t.json")));
  recorder.record("first", TraceCategory{}, 'B');
  recorder.stop();
  ASSERT_TRUE(recorder.start(dir.file("t.json")));
  recorder.record("second", TraceCategory{}, 'B');
  recorder.record("second", TraceCategory{}, 'E');
  recorder.stop();
  const nlohmann::json trace = parseTrace(dir.file("t.json"));
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(trace[0]["name"], "second");
}

TEST(TraceRecorderTest, TooLongLine) {
  TempDir dir;
  TraceRecorder recorder;
  ASSERT_TRUE(recorder.start(dir.file("t.json")));
  { TraceScope scope(&recorder, TraceCategory{}, std::string(250, 'n')); }
  // The fixed part of a line with an empty category is 53 characters plus the
  // numbers; a 150-character name stays below 256.
  { TraceScope scope(&recorder, TraceCategory{}, std::string(150, 'm')); }
  recorder.stop();
  const std::string text = readFile(dir.file("t.json"));
  EXPECT_EQ(text.rfind("[\n{\"err\": \"Too long\"},\n{\"err\": \"Too long\"},\n", 0), 0u) << text;
  const nlohmann::json trace = parseTrace(dir.file("t.json"));
  ASSERT_EQ(trace.size(), 4u);
  EXPECT_EQ(trace[0]["err"], "Too long");
  EXPECT_EQ(trace[2]["name"], std::string(150, 'm'));
}

TEST(TraceRecorderTest, NamesThatNeedEscapingStayValidJson) {
  TempDir dir;
  TraceRecorder recorder;
  ASSERT_TRUE(recorder.start(dir.file("t.json")));
  recorder.record("say \"hi\"\\", TraceCategory("tab\there"), 'B');
  recorder.stop();
  const nlohmann::json trace = parseTrace(dir.file("t.json"));
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(trace[0]["name"], "say \"hi\"\\");
  EXPECT_EQ(trace[0]["cat"], "tab\there");
}

// More events than a buffer holds: the buffers swap, a writer runs, and after
// stop the file holds every event once, in recording order.
TEST(TraceRecorderTest, BufferSwapKeepsEveryEventInOrder) {
  TempDir dir;
  TraceRecorder recorder;
  ASSERT_TRUE(recorder.start(dir.file("t.json")));
  const int total = 2 * static_cast<int>(TraceRecorder::kFlushThreshold) + 500;
  for (int i = 0; i < total; ++i) ASSERT_TRUE(recorder.record(std::to_string(i), TraceCategory{}, i % 2 ? 'E' : 'B'));
  recorder.stop();
  const nlohmann::json trace = parseTrace(dir.file("t.json"));
  ASSERT_EQ(trace.size(), static_cast<size_t>(total));
  for (int i = 0; i < total; ++i) {
    ASSERT_EQ(trace[i]["name"], std::to_string(i));
    ASSERT_EQ(trace[i]["ph"], i % 2 ? "E" : "B");
  }
}

// Many threads record across several buffer swaps while another thread stops:
// no event is written twice, each thread's events keep their order, and the
// file is complete.
TEST(TraceRecorderTest, ConcurrentRecordingAndStop) {
  TempDir dir;
  for (int round = 0; round < 3; ++round) {
    TraceRecorder recorder;
    ASSERT_TRUE(recorder.start(dir.file("t.json")));
    constexpr int kThreads = 4;
    constexpr int kPerThread = 80000;
    std::atomic<int> stored{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          if (recorder.record(std::to_string(t) + ":" + std::to_string(i), TraceCategory{}, 'B')) ++stored;
        }
      });
    }
    std::thread stopper([&] {
      while (stored.load() < (round + 1) * 60000) std::this_thread::yield();
      recorder.stop();
    });
    for (auto& thread : threads) thread.join();
    stopper.join();

    const nlohmann::json trace = parseTrace(dir.file("t.json"));
    EXPECT_EQ(trace.size(), static_cast<size_t>(stored.load()));
    std::vector<int> next(kThreads, 0);
    for (const auto& event : trace) {
      const std::string name = event["name"];
      const int t = std::stoi(name.substr(0, name.find(':')));
      const int i = std::stoi(name.substr(name.find(':') + 1));
      ASSERT_GE(i, next[t]) << name;  // in order, never twice
      next[t] = i + 1;
    }
  }
}

TEST(TraceRecorderTest, DestructionCompletesTheFile) {
  TempDir dir;
  {
    TraceRecorder recorder;
    ASSERT_TRUE(recorder.start(dir.file("t.json")));
    recorder.record("dispose", TraceCategory{}, 'B');
  }
  const std::string text = readFile(dir.file("t.json"));
  EXPECT_EQ(text.substr(text.size() - 3), "\n]\n");
  EXPECT_EQ(parseTrace(dir.file("t.json")).size(), 1u);
}

TEST(TracingFunctions, StartAndStopTheProcessWideRecorder) {
  TempDir dir;
  EXPECT_FALSE(startTracingEvents(dir.file("missing/t.json").c_str()));
  stopTracingEvents();
  EXPECT_FALSE(startTracingEvents(nullptr));
  EXPECT_FALSE(startTracingEvents("/dev/full"));
  ASSERT_TRUE(startTracingEvents(dir.file("t.json").c_str()));
  EXPECT_TRUE(startTracingEvents(dir.file("other.json").c_str()));
  stopTracingEvents();
  stopTracingEvents();
  EXPECT_EQ(readFile(dir.file("t.json")), "[\n\n]\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("other.json")));
}

}  // namespace
}  // namespace ketrovan
