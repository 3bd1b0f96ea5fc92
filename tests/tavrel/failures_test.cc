// The count of failed operations: one per refusal, on the calling thread only,
// whatever the log level; warnings that leave the result right count nothing.
#include "tavrel/failures.h"

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "support/log_capture.h"
#include "tavrel/free_functions.h"
#include "tavrel/functional.h"
#include "tensor_test_util.h"

namespace ketrovan::tavrel {
namespace {

using testing::iota;
using testing::vec;

// Runs operations that fail, warn or succeed and checks by how much failureCount() grows on the
// calling thread. Each table entry runs twice, once under a LogCapture that also counts its error
// lines and once with spdlog switched off, and both runs must add the same number of failures.
// Counts are compared as differences from a reading taken just before, so failures of earlier
// tests do not matter. The last test does the same on two threads.
struct Counted {
  const char* name;
  std::function<void()> op;
  uint64_t failures;
  // Kept apart from failures because the two can differ: flatten from past the rank counts one
  // failure and logs no line at error level.
  int errorLines;  // the lines at error level it logs
};

// Goes by the first character of each captured line, 'E' for error level. A line must not be
// empty, since front() needs a character.
int errorLinesOf(const ketrovan::testing::LogCapture& log) {
  int count = 0;
  for (const std::string& line : log.lines()) count += line.front() == 'E' ? 1 : 0;
  return count;
}

TEST(FailureCount, OnePerRefusalWhateverTheLogLevel) {
  const Tensor a = iota({2, 3});
  // The refused arguments are wrong for the [2, 3] shape of a: 4 is not its 6 elements, sections 1
  // + 1 miss the 3 columns, and unsqueeze(-4) lies one before the lowest position, -3.
  const std::vector<Counted> cases = {
      {"reshape to another count", [&] { (void)a.reshape({4}); }, 1, 1},
      {"squeeze of a dimension past the rank", [&] { (void)a.squeeze(5); }, 1, 1},
      {"unsqueeze before the first", [&] { (void)a.unsqueeze(-4); }, 1, 1},
      {"split not adding up", [&] { (void)split(a, std::vector<int64_t>{1, 1}, 1); }, 1, 1},
      {"concatenation past the rank", [&] { (void)cat(std::vector<Tensor>{a, a}, 2); }, 1, 1},
      {"integer matrix product", [&] { (void)a.to(DType::kI64).matmul(a.to(DType::kI64).transpose(0, 1)); }, 1, 1},
      {"index past the size", [&] { (void)a.index_select(0, vec({2}, DType::kI64)); }, 1, 1},
      {"argmax of bool", [&] { (void)a.to(DType::kBool).argmax(0, false); }, 1, 1},
      {"sum past the rank", [&] { (void)a.sum(2, false); }, 1, 1},
      {"top 4 of 3", [&] { (void)a.topk(4, 1, true, true); }, 1, 1},
      {"shapes that do not broadcast", [&] { (void)(a + iota({2})); }, 1, 1},
      {"interpolation of two dimensions", [&] { (void)nn::functional::interpolate(a, InterpolateOptions{}); }, 1, 1},
      {"copy between element types", [&] { Tensor t = a.clone(); t.copy_(a.to(DType::kI64)); }, 1, 1},
      // Two failures in one call, each its own.
      {"two refusals", [&] { (void)a.squeeze(5).unsqueeze(-4); }, 2, 2},
      // flatten's warnings, then its refusal of ends outside the tensor.
      {"flatten from past the rank", [&] { (void)a.flatten(5); }, 1, 0},
      // Warnings that leave the result right, and operations that succeed.
      {"flatten of a tensor without dimensions", [&] { (void)iota({}).flatten(); }, 0, 0},
      {"squeeze of a dimension of size 2", [&] { (void)a.squeeze(0); }, 0, 0},
      {"sum and reshape", [&] { (void)a.sum(1, false).reshape({1, 2}); }, 0, 0},
  };
  for (const Counted& c : cases) {
    SCOPED_TRACE(c.name);
    {
      ketrovan::testing::LogCapture log;
      const uint64_t before = failureCount();
      c.op();
      EXPECT_EQ(failureCount() - before, c.failures);
      EXPECT_EQ(errorLinesOf(log), c.errorLines);
    }
    // The level outlives this case, so it is saved here and put back after the second run.
    // Otherwise logging would stay off for whatever runs next.
    const auto level = spdlog::default_logger_raw()->level();
    spdlog::set_level(spdlog::level::off);
    const uint64_t before = failureCount();
    c.op();
    const uint64_t failures = failureCount() - before;
    spdlog::set_level(level);
    EXPECT_EQ(failures, c.failures);
  }
}

TEST(FailureCount, EachThreadCountsItsOwn) {
  const Tensor a = iota({2, 3});
  const auto level = spdlog::default_logger_raw()->level();
  spdlog::set_level(spdlog::level::off);
  const uint64_t before = failureCount();
  // Written by the thread and read only after join, which orders the two accesses, so it needs no
  // lock or atomic.
  uint64_t other = 0;
  std::thread thread([&] {
    // Read inside the thread, because failureCount() called on the main thread would give that
    // thread's count.
    const uint64_t start = failureCount();
    for (int i = 0; i < 3; ++i) (void)a.reshape({4});
    other = failureCount() - start;
  });
  thread.join();
  (void)a.reshape({5});
  spdlog::set_level(level);
  EXPECT_EQ(other, 3u);
  // One, not four: the three refusals on the other thread fall between the two readings but must
  // not show here.
  EXPECT_EQ(failureCount() - before, 1u);
}

}  // namespace
}  // namespace ketrovan::tavrel
