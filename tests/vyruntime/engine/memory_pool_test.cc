// The host-buffer pool over a test allocator and over the emulated card, and the
// sizing and lending of an operation's buffers.
#include "vyruntime/engine/memory_pool.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "os/device_io.h"
#include "os/os_clock.h"
#include "support/emulated_card.h"
#include "support/log_capture.h"
#include "vyruntime/card/accelerator_impl.h"
#include "vyruntime/card/card_memory.h"
#include "vyruntime/engine/memory_pool_impl.h"

namespace ketrovan {

// Heap blocks, with its calls counted, a failure injected at a given call, and a
// gate that holds allocations until opened.
class TestAllocator {
 public:
  ~TestAllocator() {
    for (void* block : mLive) std::free(block);
  }

  StatusCode allocateHostMemory(void** block, uint64_t size) {
    std::unique_lock<std::mutex> lock(mMutex);
    ++mEntered;
    mChanged.notify_all();
    mChanged.wait(lock, [this] { return !mHold; });
    if (++mCalls == mFailAt) return StatusCode::Driver_FailedToAllocateHostMemory;
    if (mCalls == mThrowAt) throw std::bad_alloc();
    *block = std::malloc(size);
    mLive.insert(*block);
    return StatusCode::OK;
  }

  StatusCode freeHostMemory(void* block) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mLive.erase(block) == 0) return StatusCode::Driver_FailedToAllocateHostMemory;
    std::free(block);
    ++mFrees;
    return StatusCode::OK;
  }

  void failAt(int call) { mFailAt = call; }
  // The heap runs out at that call.
  void throwAt(int call) { mThrowAt = call; }
  void hold(bool on) {
    std::lock_guard<std::mutex> lock(mMutex);
    mHold = on;
    mChanged.notify_all();
  }
  void waitEntered(int n) {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait(lock, [&] { return mEntered >= n; });
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCalls;
  }
  int frees() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mFrees;
  }
  bool live(void* block) {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLive.count(block) != 0;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::set<void*> mLive;
  int mCalls = 0;
  int mFrees = 0;
  int mEntered = 0;
  int mFailAt = 0;
  int mThrowAt = 0;
  bool mHold = false;
};

template class MemoryPool<TestAllocator>;
using TestPool = MemoryPool<TestAllocator>;

namespace {

using testing::EmulatedCardTest;
using testing::LogCapture;

// Waits that must not take real seconds run on the stepped clock.
class MemoryPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    os::useSteppedClock(true);
    pool.setAllocator(&allocator);
  }
  void TearDown() override {
    // Every test gives back what it borrowed: the last change does not wait.
    const uint64_t before = os::steppedMs();
    pool.setAllocator(nullptr);
    EXPECT_EQ(os::steppedMs(), before);
    os::useSteppedClock(false);
    os::setAvailableMemoryAnswer(std::nullopt);
  }

  void* lend(TestPool& pool, uint64_t size) {
    void* block = nullptr;
    EXPECT_EQ(pool.allocateHostMemory(&block, size), StatusCode::OK);
    EXPECT_NE(block, nullptr);
    return block;
  }

  // Lends a block of size per entry of expected, checks it is that block, and
  // gives them all back.
  void expectLentAgain(uint64_t size, const std::vector<void*>& expected) {
    std::vector<void*> lent;
    for (void* block : expected) {
      lent.push_back(lend(pool, size));
      EXPECT_EQ(lent.back(), block);
    }
    for (void* block : lent) EXPECT_EQ(pool.freeHostMemory(block), StatusCode::OK);
  }

  TestAllocator allocator;
  TestPool pool;
};

TEST_F(MemoryPoolTest, ReusesOnlyBlocksOfExactlyTheRequestedSize) {
  void* a = lend(pool, 4096);
  ASSERT_EQ(pool.freeHostMemory(a), StatusCode::OK);
  EXPECT_EQ(lend(pool, 4096), a);
  EXPECT_EQ(allocator.calls(), 1);
  ASSERT_EQ(pool.freeHostMemory(a), StatusCode::OK);
  // A larger kept block is never cut down for a smaller request.
  void* smaller = lend(pool, 4000);
  EXPECT_NE(smaller, a);
  EXPECT_EQ(allocator.calls(), 2);
  EXPECT_EQ(pool.freeHostMemory(smaller), StatusCode::OK);
}

TEST_F(MemoryPoolTest, BlocksOfOneSizeAreLentAgainInTheOrderTheyCameBack) {
  void* first = lend(pool, 1024);
  void* second = lend(pool, 1024);
  ASSERT_EQ(pool.freeHostMemory(second), StatusCode::OK);
  ASSERT_EQ(pool.freeHostMemory(first), StatusCode::OK);
  expectLentAgain(1024, {second, first});
  EXPECT_EQ(allocator.calls(), 2);
}

// Kept blocks a hold counts on are set aside for its request: lending without
// its claim takes only the others (the oldest first), then makes new blocks;
// lending with it takes them; once the hold ends they are anyone's again.
TEST_F(MemoryPoolTest, KeptBlocksAHoldCountsOnAreSetAsideForIt) {
  void* a = lend(pool, 64);
  void* b = lend(pool, 64);
  void* c = lend(pool, 64);
  for (void* block : {a, b, c}) ASSERT_EQ(pool.freeHostMemory(block), StatusCode::OK);
  BufferHold<TestAllocator> hold(pool);
  uint64_t kept = 0, left = 0;
  ASSERT_TRUE(hold.hold(hostBlockBytes(64), 2, {64}, kept, left));
  EXPECT_EQ(kept, 2 * hostBlockBytes(64));
  EXPECT_EQ(lend(pool, 64), a);
  void* made = lend(pool, 64);
  EXPECT_EQ(allocator.calls(), 4);
  BufferHold<TestAllocator> other(pool);
  ASSERT_TRUE(other.hold(hostBlockBytes(64), 1, {64}, kept, left));
  EXPECT_EQ(kept, 0u);
  other.release();
  void* mine = nullptr;
  ASSERT_EQ(pool.allocateHostMemory(&mine, 64, hold.claim()), StatusCode::OK);
  EXPECT_EQ(mine, b);
  hold.release();
  EXPECT_EQ(lend(pool, 64), c);
  EXPECT_EQ(allocator.calls(), 4);
  for (void* block : {a, made, mine, c}) EXPECT_EQ(pool.freeHostMemory(block), StatusCode::OK);
}

TEST_F(MemoryPoolTest, RefusesBlocksItDidNotLend) {
  void* block = lend(pool, 64);
  ASSERT_EQ(pool.freeHostMemory(block), StatusCode::OK);
  int foreign = 0;
  for (void* unknown : {block, static_cast<void*>(&foreign), static_cast<void*>(nullptr)}) {
    LogCapture log;
    EXPECT_EQ(pool.freeHostMemory(unknown), StatusCode::MemoryPool_BufNotFound);
    ASSERT_EQ(log.messages(), std::vector<std::string>{"`buf` not found"});
    EXPECT_EQ(log.lines()[0][0], 'E');
  }
  // The block given back twice is kept once.
  EXPECT_EQ(lend(pool, 64), block);
  void* other = lend(pool, 64);
  EXPECT_NE(other, block);
  EXPECT_EQ(allocator.calls(), 2);
  pool.freeHostMemory(block);
  pool.freeHostMemory(other);
}

// The pool tells the blocks it has lent and their sizes: a block given back,
// one it never lent, an address inside a lent block and every block of an
// allocator change are not lent.
TEST_F(MemoryPoolTest, KnowsWhichBlocksAreLentAndTheirSizes) {
  void* a = lend(pool, 96);
  void* b = lend(pool, 4096);
  int foreign = 0;
  EXPECT_EQ(pool.lentSize(a), 96u);
  EXPECT_EQ(pool.lentSize(b), 4096u);
  EXPECT_EQ(pool.lentSize(static_cast<int8_t*>(b) + 1), 0u);
  EXPECT_EQ(pool.lentSize(&foreign), 0u);
  EXPECT_EQ(pool.lentSize(nullptr), 0u);
  ASSERT_EQ(pool.freeHostMemory(a), StatusCode::OK);
  EXPECT_EQ(pool.lentSize(a), 0u);
  EXPECT_EQ(lend(pool, 96), a);
  EXPECT_EQ(pool.lentSize(a), 96u);
  ASSERT_EQ(pool.freeHostMemory(a), StatusCode::OK);
  // Still lent when the allocator changes: forgotten after the wait.
  pool.setAllocator(&allocator);
  EXPECT_EQ(pool.lentSize(b), 0u);
  LogCapture log;
  EXPECT_EQ(pool.freeHostMemory(b), StatusCode::MemoryPool_BufNotFound);
  allocator.freeHostMemory(b);
}

TEST_F(MemoryPoolTest, ListReturnSkipsEmptyAndUnknownBuffersAndEmptiesTheList) {
  void* a = lend(pool, 32);
  void* b = lend(pool, 32);
  int foreign = 0;
  std::vector<std::vector<Buffer>> buffers = {
      {Buffer{static_cast<int8_t*>(a), 32}, Buffer{}},
      {Buffer{reinterpret_cast<int8_t*>(&foreign), 4}},
      {},
      {Buffer{static_cast<int8_t*>(b), 32}}};
  LogCapture log;
  EXPECT_EQ(pool.freeHostMemory(buffers), StatusCode::OK);
  EXPECT_TRUE(buffers.empty());
  EXPECT_EQ(log.messages(), std::vector<std::string>{"`buf` not found"});
  expectLentAgain(32, {a, b});
  EXPECT_EQ(allocator.calls(), 2);
}

TEST_F(MemoryPoolTest, LendingFailuresBookNothing) {
  pool.setAllocator(nullptr);
  void* block = nullptr;
  EXPECT_EQ(pool.allocateHostMemory(&block, 16), StatusCode::MemoryPool_AllocatorNotSet);
  pool.setAllocator(&allocator);
  allocator.failAt(1);
  EXPECT_EQ(pool.allocateHostMemory(&block, 16), StatusCode::Driver_FailedToAllocateHostMemory);
  EXPECT_EQ(block, nullptr);
  // Nothing is lent, so changing the allocator does not wait.
  pool.setAllocator(nullptr);
  EXPECT_EQ(os::steppedMs(), 0u);
}

TEST_F(MemoryPoolTest, ChangingTheAllocatorFreesKeptBlocksThroughTheOldOne) {
  TestAllocator next;
  std::vector<void*> blocks = {lend(pool, 8), lend(pool, 8), lend(pool, 24)};
  for (void* block : blocks) ASSERT_EQ(pool.freeHostMemory(block), StatusCode::OK);
  pool.setAllocator(&next);
  EXPECT_EQ(os::steppedMs(), 0u);
  EXPECT_EQ(allocator.frees(), 3);
  ASSERT_EQ(pool.freeHostMemory(lend(pool, 8)), StatusCode::OK);
  EXPECT_EQ(allocator.calls(), 3);
  EXPECT_EQ(next.calls(), 1);
  pool.setAllocator(nullptr);
  EXPECT_EQ(next.frees(), 1);
}

TEST_F(MemoryPoolTest, ChangingTheAllocatorGivesUpOnALentBlockAfterItsWait) {
  void* lent = lend(pool, 512);
  void* kept = lend(pool, 512);
  ASSERT_EQ(pool.freeHostMemory(kept), StatusCode::OK);
  pool.setAllocator(nullptr);
  EXPECT_GE(os::steppedMs(), TestPool::kReturnWaitMs);
  EXPECT_LT(os::steppedMs(), TestPool::kReturnWaitMs + 200);
  // The kept block is freed, the lent one forgotten but still valid.
  EXPECT_FALSE(allocator.live(kept));
  EXPECT_TRUE(allocator.live(lent));
  std::memset(lent, 1, 512);
  LogCapture log;
  EXPECT_EQ(pool.freeHostMemory(lent), StatusCode::MemoryPool_BufNotFound);
  EXPECT_TRUE(log.contains("`buf` not found"));
}

TEST(MemoryPoolRealClockTest, ChangingTheAllocatorEndsItsWaitWhenTheLastBlockComesBack) {
  TestAllocator allocator;
  TestPool pool;
  pool.setAllocator(&allocator);
  std::vector<void*> blocks(2);
  for (void*& block : blocks) ASSERT_EQ(pool.allocateHostMemory(&block, 128), StatusCode::OK);
  std::atomic<bool> waiting{false};
  std::vector<StatusCode> returned(blocks.size(), StatusCode::InternalError);
  std::thread returner([&] {
    while (!waiting) std::this_thread::yield();
    // Gives setAllocator a moment to start its wait; it waits up to 3 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (size_t i = 0; i < blocks.size(); ++i) returned[i] = pool.freeHostMemory(blocks[i]);
  });
  waiting = true;
  pool.setAllocator(nullptr);
  returner.join();
  // Both came back before the wait ended, so both were kept and then freed.
  EXPECT_EQ(returned, std::vector<StatusCode>(blocks.size(), StatusCode::OK));
  EXPECT_EQ(allocator.frees(), 2);
}

TEST_F(MemoryPoolTest, BlockMadeWhileTheAllocatorChangesGoesBackToItsAllocator) {
  allocator.hold(true);
  void* block = nullptr;
  StatusCode status = StatusCode::InternalError;
  std::thread lender([&] { status = pool.allocateHostMemory(&block, 256); });
  allocator.waitEntered(1);
  // The allocation in progress counts as lent: the change waits for it, gives up.
  pool.setAllocator(nullptr);
  EXPECT_GE(os::steppedMs(), TestPool::kReturnWaitMs);
  allocator.hold(false);
  lender.join();
  EXPECT_EQ(status, StatusCode::MemoryPool_AllocatorNotSet);
  EXPECT_EQ(allocator.calls(), 1);
  EXPECT_EQ(allocator.frees(), 1);
}

TEST(MemoryPoolConcurrencyTest, ThreadsNeverShareALentBlock) {
  TestAllocator allocator;
  constexpr int kThreads = 6;
  constexpr int kRounds = 300;
  constexpr uint64_t kSizes[] = {64, 96, 128};
  {
    TestPool pool;
    pool.setAllocator(&allocator);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < kRounds; ++round) {
          const uint64_t size = kSizes[(t + round) % 3];
          void* block = nullptr;
          if (pool.allocateHostMemory(&block, size) != StatusCode::OK) {
            ++failures;
            continue;
          }
          auto* bytes = static_cast<uint8_t*>(block);
          std::memset(bytes, t + 1, size);
          std::this_thread::yield();
          for (uint64_t i = 0; i < size; ++i) {
            if (bytes[i] != t + 1) {
              ++failures;
              break;
            }
          }
          if (pool.freeHostMemory(block) != StatusCode::OK) ++failures;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    // Never more blocks of a size than threads lent at once.
    EXPECT_LE(allocator.calls(), 3 * kThreads);
  }
  // The pool's destruction frees every block through the allocator.
  EXPECT_EQ(allocator.frees(), allocator.calls());
}

// Sizing and lending of an operation's buffers.
IOBufferGeometry geometry(uint32_t height, uint32_t width, uint32_t channel, int32_t alignment,
                  uint32_t maxChannel, uint8_t dataType, int32_t paddedWidth = 0,
                  uint8_t ioType = 0) {
  IOBufferGeometry result;
  result.buffer_info.height = height;
  result.buffer_info.width = width;
  result.buffer_info.channel = channel;
  result.buffer_info.max_channel = maxChannel;
  result.channel_alignment = alignment;
  result.padded_width = paddedWidth;
  result.data_type = dataType;
  result.io_type = ioType;
  return result;
}

TEST_F(MemoryPoolTest, BuffersAreSizedFromTheirDescriptionAndSequenceFactors) {
  struct Case {
    IOBufferGeometry geometry;
    std::vector<int> triple;  // empty: none given
    uint64_t bytes;
  };
  const Case cases[] = {
      {geometry(4, 5, 3, 16, 8, 1), {}, 4 * 5 * 16 * 2},
      {geometry(4, 5, 3, 16, 8, 1, 8), {}, 4 * 8 * 16 * 2},
      {geometry(4, 5, 3, 16, 0, 2), {2, 1, 3}, 8 * 5 * 9},
      {geometry(4, 5, 3, 16, 8, 2), {2, 1, 3}, 8 * 5 * 16},
      {geometry(2, 3, 5, 4, 1, 0), {1, 2, 1}, 2 * 6 * 8 * 4},
      {geometry(2, 2, 2, 1, 1, 3), {}, 8},
      {geometry(1, 1, 1, 1, 0, 15), {}, 1},
      {geometry(3, 4, 5, 16, 8, 0, 7), {1, 9, 1}, 3 * 7 * 16 * 4},  // padded rows ignore w
  };
  for (const Case& c : cases) {
    std::vector<std::vector<int>> triples;
    if (!c.triple.empty()) triples.push_back(c.triple);
    StatusCode status = StatusCode::InternalError;
    auto buffers = acquireBufferss(pool, {c.geometry}, 2, triples, status);
    ASSERT_EQ(status, StatusCode::OK) << c.bytes;
    ASSERT_EQ(buffers.size(), 1u);
    ASSERT_EQ(buffers[0].size(), 2u);
    EXPECT_EQ(buffers[0][0].size, c.bytes);
    EXPECT_EQ(buffers[0][1].size, c.bytes);
    EXPECT_NE(buffers[0][0].data, buffers[0][1].data);
    pool.freeHostMemory(buffers);
  }
}

TEST_F(MemoryPoolTest, HostlessBuffersAreEmptyPlaceholders) {
  StatusCode status = StatusCode::InternalError;
  // IO type 5 lends nothing, whatever its description says.
  auto buffers = acquireBufferss(pool, {geometry(0, 0, 0, 1, 0, 0, 0, 5), geometry(1, 2, 3, 1, 0, 2)}, 3,
                                 {}, status);
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_EQ(buffers.size(), 2u);
  ASSERT_EQ(buffers[0].size(), 3u);
  for (const Buffer& buffer : buffers[0]) {
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(buffer.size, 0u);
  }
  EXPECT_EQ(buffers[1].size(), 3u);
  EXPECT_EQ(allocator.calls(), 3);
  pool.freeHostMemory(buffers);
}

TEST_F(MemoryPoolTest, UnsizableBuffersAreRefusedBeforeAnythingIsLent) {
  struct Case {
    const char* name;
    IOBufferGeometry bad;
    std::vector<std::vector<int>> triples;  // for {good, bad}
    int count;
    std::string message;  // "" when only the status is checked
  };
  const IOBufferGeometry good = geometry(2, 2, 2, 1, 0, 2);
  const Case cases[] = {
      {"two values", good, {{1, 1, 1}, {1, 1}}, 1,
       "Failed to acquire a Buffer - seqlens_hwc[1].size() != 3 (actual: 2)."},
      {"missing triple", good, {{1, 1, 1}}, 1,
       "Failed to acquire a Buffer - seqlens_hwc[1].size() != 3 (actual: 0)."},
      {"zero factor", good, {{1, 1, 1}, {1, 0, 1}}, 1, ""},
      {"negative factor", good, {{1, 1, 1}, {-2, 1, 1}}, 1, ""},
      {"two negative factors", good, {{1, 1, 1}, {-2, -1, 1}}, 1, ""},
      {"empty description", geometry(0, 4, 4, 1, 0, 2), {}, 1, ""},
      {"negative padded width", geometry(2, 2, 2, 1, 0, 2, -4), {}, 1, ""},
      {"overflowing product", geometry(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 1, 0, 0), {}, 1, ""},
      {"overflowing factors", geometry(0x10000, 0x10000, 0x10000, 1, 0, 0),
       {{1, 1, 1}, {0x7FFFFFFF, 0x7FFFFFFF, 1}}, 1, ""},
      {"overflowing aligned bytes", geometry(1, 1, 0xFFFFFFFF, 0x7FFFFFFE, 1, 0),
       {{1, 1, 1}, {1, 1, 0x7FFFFFFF}}, 1, ""},
      {"negative count", good, {}, -1, "Failed to acquire a Buffer - invalid buffer count -1."},
  };
  for (const Case& c : cases) {
    LogCapture log;
    StatusCode status = StatusCode::OK;
    auto buffers = acquireBufferss(pool, {good, c.bad}, c.count, c.triples, status);
    EXPECT_EQ(status, StatusCode::Model_ShapeMismatched) << c.name;
    EXPECT_TRUE(buffers.empty()) << c.name;
    ASSERT_EQ(log.lines().size(), 1u) << c.name;
    EXPECT_EQ(log.lines()[0][0], 'E') << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(log.messages()[0], c.message) << c.name;
    }
  }
  EXPECT_EQ(allocator.calls(), 0);
}

TEST_F(MemoryPoolTest, AFailedLendingGivesBackWhatTheCallLent) {
  allocator.failAt(4);
  StatusCode status = StatusCode::OK;
  auto buffers =
      acquireBufferss(pool, {geometry(1, 1, 8, 1, 0, 2), geometry(1, 1, 16, 1, 0, 2)}, 2, {}, status);
  EXPECT_EQ(status, StatusCode::Driver_FailedToAllocateHostMemory);
  EXPECT_TRUE(buffers.empty());
  // Nothing is left lent: the change of allocator does not wait and frees all three.
  pool.setAllocator(nullptr);
  EXPECT_EQ(os::steppedMs(), 0u);
  EXPECT_EQ(allocator.frees(), 3);
  buffers = acquireBufferss(pool, {geometry(1, 1, 8, 1, 0, 2)}, 1, {}, status);
  EXPECT_EQ(status, StatusCode::MemoryPool_AllocatorNotSet);
  EXPECT_TRUE(buffers.empty());
}

TEST_F(MemoryPoolTest, AHeapExhaustedPartWayGivesBackWhatTheCallLent) {
  allocator.throwAt(4);
  LogCapture log;
  StatusCode status = StatusCode::OK;
  auto buffers =
      acquireBufferss(pool, {geometry(1, 1, 8, 1, 0, 2), geometry(1, 1, 16, 1, 0, 2)}, 2, {}, status);
  EXPECT_EQ(status, StatusCode::BadAlloc);
  EXPECT_TRUE(buffers.empty());
  EXPECT_EQ(pool.lentCount(), 0u);
  EXPECT_TRUE(log.contains("Failed to allocate a host buffer of 16 bytes: out of memory."));
  // The allocator call that threw is not waited for, nor is anything lent.
  pool.setAllocator(nullptr);
  EXPECT_EQ(os::steppedMs(), 0u);
  EXPECT_EQ(allocator.frees(), 3);
}

TEST_F(MemoryPoolTest, CountsBeyondTheHostsMemoryAreRefusedBeforeAnythingIsLent) {
  struct Case {
    const char* name;
    std::vector<IOBufferGeometry> geometries;
    int count;
  };
  const Case cases[] = {
      {"largest count", {geometry(1, 1, 1, 1, 0, 2)}, INT_MAX},
      {"largest count of placeholders", {geometry(1, 1, 1, 1, 0, 2, 0, 5)}, INT_MAX},
      {"gigabyte buffers", {geometry(1024, 1024, 1024, 1, 0, 2)}, 1 << 20},
  };
  for (const Case& c : cases) {
    LogCapture log;
    StatusCode status = StatusCode::OK;
    auto buffers = acquireBufferss(pool, c.geometries, c.count, {}, status);
    EXPECT_EQ(status, StatusCode::BadAlloc) << c.name;
    EXPECT_TRUE(buffers.empty()) << c.name;
    ASSERT_EQ(log.lines().size(), 1u) << c.name;
    EXPECT_NE(log.messages()[0].find("Failed to acquire a Buffer - " + std::to_string(c.count) + " items of "),
              std::string::npos)
        << log.messages()[0];
  }
  EXPECT_EQ(allocator.calls(), 0);
  EXPECT_EQ(pool.lentCount(), 0u);
}

// The memory available now is set far below the host's. A count of 1 KiB
// buffers whose bytes fit in it but whose blocks (aligned, with their records
// and list entries) do not is refused before anything is lent; a count whose
// blocks fit is lent. What was lent since the reading counts as taken until
// the next one; blocks the pool keeps count as there already.
TEST_F(MemoryPoolTest, CountsBeyondTheMemoryAvailableNowAreRefusedBeforeAnythingIsLent) {
  const std::vector<IOBufferGeometry> kib{geometry(4, 4, 64, 1, 0, 2)};
  constexpr uint64_t kAvailable = 1 << 20;
  const uint64_t perItem = itemHostBytes(kib, {1024});
  struct Step {
    int count;
    bool newReading;
    bool lent;
    int allocatorCalls;  // after the step
    uint64_t left;       // in the refusal's line
  };
  const Step steps[] = {
      {800, true, false, 0, kAvailable},  // 800 KiB of bytes
      {600, false, true, 600, 0},
      {1000, false, false, 600, kAvailable - 600 * perItem},  // the 600 still count as taken
      {1000, true, true, 1000, 0},                            // 600 of them kept
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.count);
    if (step.newReading) os::setAvailableMemoryAnswer(kAvailable);
    LogCapture log;
    StatusCode status = StatusCode::InternalError;
    auto buffers = acquireBufferss(pool, kib, step.count, {}, status);
    EXPECT_EQ(allocator.calls(), step.allocatorCalls);
    if (!step.lent) {
      EXPECT_EQ(status, StatusCode::BadAlloc);
      EXPECT_TRUE(buffers.empty());
      EXPECT_EQ(pool.lentCount(), 0u);
      ASSERT_EQ(log.lines().size(), 1u);
      const std::string line = log.messages()[0];
      EXPECT_EQ(line.rfind("Failed to acquire a Buffer - " + std::to_string(step.count) + " items of ", 0), 0u)
          << line;
      EXPECT_NE(line.find(" exceed the " + std::to_string(step.left) + " bytes of host memory available now"),
                std::string::npos)
          << line;
      continue;
    }
    ASSERT_EQ(status, StatusCode::OK);
    ASSERT_EQ(buffers.size(), 1u);
    EXPECT_EQ(buffers[0].size(), static_cast<size_t>(step.count));
    EXPECT_TRUE(log.lines().empty());
    pool.freeHostMemory(buffers);
  }
}

// Requests made together, each of one buffer of a share of the memory
// available now, start at once: as many are served as fit, the pool's kept
// block of that size counting as there; the rest are refused with a line each
// and allocate nothing.
using HostMemoryConcurrency = MemoryPoolTest;

TEST_F(HostMemoryConcurrency, RequestsMadeTogetherAreServedWhileTheyFit) {
  constexpr uint64_t kAvailable = 16 << 20;
  struct Case {
    const char* name;
    int threads;
    uint64_t percent;  // of kAvailable, each
    bool kept;         // the pool keeps one block of the size
    int served;
  };
  const Case cases[] = {
      {"8 x 90%", 8, 90, false, 1},
      {"2 x 40%", 2, 40, false, 2},
      {"4 x 30%", 4, 30, false, 3},
      {"8 x 90%, one block kept", 8, 90, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Room for the heap's and the books' share of the block within the share.
    const std::vector<IOBufferGeometry> share{
        geometry(1, 1, static_cast<uint32_t>(kAvailable / 100 * c.percent - 8192), 1, 0, 2)};
    os::setAvailableMemoryAnswer(kAvailable);
    if (c.kept) {
      StatusCode status = StatusCode::InternalError;
      auto buffers = acquireBufferss(pool, share, 1, {}, status);
      ASSERT_EQ(status, StatusCode::OK);
      pool.freeHostMemory(buffers);
    }
    os::setAvailableMemoryAnswer(kAvailable);
    const int callsBefore = allocator.calls();
    LogCapture log;
    std::vector<StatusCode> statuses(static_cast<size_t>(c.threads), StatusCode::InternalError);
    std::vector<std::vector<std::vector<Buffer>>> lent(static_cast<size_t>(c.threads));
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < c.threads; ++t) {
      threads.emplace_back([&, t] {
        ++ready;
        while (ready.load() < c.threads) std::this_thread::yield();
        lent[static_cast<size_t>(t)] = acquireBufferss(pool, share, 1, {}, statuses[static_cast<size_t>(t)]);
      });
    }
    for (std::thread& thread : threads) thread.join();
    int served = 0;
    for (size_t t = 0; t < statuses.size(); ++t) {
      if (statuses[t] == StatusCode::OK) {
        ++served;
        ASSERT_EQ(lent[t].size(), 1u);
        pool.freeHostMemory(lent[t]);
        continue;
      }
      EXPECT_EQ(statuses[t], StatusCode::BadAlloc);
      EXPECT_TRUE(lent[t].empty());
    }
    EXPECT_EQ(served, c.served);
    EXPECT_EQ(allocator.calls() - callsBefore, c.served - (c.kept ? 1 : 0));
    EXPECT_EQ(log.lines().size(), static_cast<size_t>(c.threads - served));
    EXPECT_TRUE(log.allAtLevel('E'));
    for (const std::string& message : log.messages()) {
      EXPECT_EQ(message.rfind("Failed to acquire a Buffer - 1 items of ", 0), 0u) << message;
    }
    EXPECT_EQ(pool.lentCount(), 0u);
    // The next case starts from an empty pool.
    pool.setAllocator(&allocator);
  }
}

// The pool of a model: card-mapped DMA buffers of the accelerator.
class AcceleratorPoolTest : public EmulatedCardTest {
 protected:
  void SetUp() override {
    EmulatedCardTest::SetUp();
    ::testing::internal::CaptureStdout();
    StatusCode status = StatusCode::InternalError;
    accelerator = AcceleratorImpl::create(0, status);
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(status, StatusCode::OK);
    mapped = card()->mappingCount();
    pool.setAllocator(accelerator.get());
  }
  void TearDown() override {
    pool.setAllocator(nullptr);
    // Every block came back and was unmapped, without a wait.
    EXPECT_EQ(os::steppedMs(), 0u);
    EXPECT_EQ(card()->mappingCount(), mapped);
    accelerator.reset();
    EmulatedCardTest::TearDown();
  }

  std::unique_ptr<AcceleratorImpl> accelerator;
  size_t mapped = 0;
  MemoryPool<AcceleratorImpl> pool;
};

TEST_F(AcceleratorPoolTest, LendsMappedBuffersAndUnmapsThemWhenTheAllocatorGoes) {
  StatusCode status = StatusCode::InternalError;
  auto buffers = acquireBufferss(pool, {geometry(4, 4, 16, 1, 0, 2)}, 2, {}, status);
  ASSERT_EQ(status, StatusCode::OK);
  EXPECT_EQ(card()->mappingCount(), mapped + 2);
  // Each lent buffer is a DMA buffer of the device.
  Buffer buffer = buffers[0][1];
  for (uint64_t i = 0; i < buffer.size; ++i) buffer.data[i] = static_cast<int8_t>(i);
  constexpr uint64_t kAddress = 0x800000000;
  ASSERT_EQ(writeCardMemory(accelerator->device(), kAddress, 0, buffer.size, buffer.data, false),
            buffer.size);
  std::vector<int8_t> onCard(buffer.size);
  ASSERT_TRUE(card()->readMemory(kAddress, onCard.data(), onCard.size()));
  EXPECT_EQ(std::memcmp(onCard.data(), buffer.data, buffer.size), 0);

  pool.freeHostMemory(buffers);
  auto again = acquireBufferss(pool, {geometry(4, 4, 16, 1, 0, 2)}, 2, {}, status);
  ASSERT_EQ(status, StatusCode::OK);
  EXPECT_EQ(card()->mappingCount(), mapped + 2);
  pool.freeHostMemory(again);
}

TEST_F(AcceleratorPoolTest, ARefusedMappingFailsTheLendingAndReturnsTheRest) {
  void* block = nullptr;
  ASSERT_EQ(pool.allocateHostMemory(&block, 64), StatusCode::OK);
  ASSERT_EQ(pool.freeHostMemory(block), StatusCode::OK);
  emu::CardFaults faults;
  faults.refuseMapping = true;
  card()->setFaults(faults);
  StatusCode status = StatusCode::OK;
  ::testing::internal::CaptureStdout();
  // The first buffer reuses the kept block, the second needs a mapping.
  auto buffers = acquireBufferss(pool, {geometry(1, 1, 64, 1, 0, 2)}, 2, {}, status);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, StatusCode::Driver_FailedToAllocateHostMemory);
  EXPECT_TRUE(buffers.empty());
  card()->setFaults(emu::CardFaults{});
  void* again = nullptr;
  ASSERT_EQ(pool.allocateHostMemory(&again, 64), StatusCode::OK);
  EXPECT_EQ(again, block);
  ASSERT_EQ(pool.freeHostMemory(again), StatusCode::OK);
}

// A request for 90% of the memory available whose card refuses a mapping half
// way gives its hold back at once: only the blocks it made, which the pool
// keeps, count as taken until the next reading, and a request for 20% of
// another size is served against the same reading.
TEST_F(AcceleratorPoolTest, ARequestFailingPartWayCountsOnlyTheBlocksItMadeAsTaken) {
  constexpr uint64_t kAvailable = 256 << 20, kMiB = 1 << 20, kHalfMiB = kMiB / 2;
  os::setAvailableMemoryAnswer(kAvailable);
  const std::vector<IOBufferGeometry> mib{geometry(1, 1, kMiB, 1, 0, 2)}, halfMib{geometry(1, 1, kHalfMiB, 1, 0, 2)};
  const int most = static_cast<int>(kAvailable / 10 * 9 / itemHostBytes(mib, {kMiB}));
  const int fifth = static_cast<int>(kAvailable / 5 / itemHostBytes(halfMib, {kHalfMiB}));
  emu::CardFaults faults;
  faults.mappingLimit = mapped + static_cast<size_t>(most / 2);
  card()->setFaults(faults);
  StatusCode status = StatusCode::OK;
  ::testing::internal::CaptureStdout();
  auto buffers = acquireBufferss(pool, mib, most, {}, status);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, StatusCode::Driver_FailedToAllocateHostMemory);
  EXPECT_TRUE(buffers.empty());
  EXPECT_EQ(pool.lentCount(), 0u);
  card()->setFaults(emu::CardFaults{});
  EXPECT_EQ(HostMemoryReservation::available(), kAvailable - static_cast<uint64_t>(most / 2) * hostBlockBytes(kMiB));

  LogCapture log;
  buffers = acquireBufferss(pool, halfMib, fifth, {}, status);
  EXPECT_EQ(status, StatusCode::OK);
  EXPECT_TRUE(log.lines().empty()) << log.messages()[0];
  ASSERT_EQ(buffers.size(), 1u);
  EXPECT_EQ(buffers[0].size(), static_cast<size_t>(fifth));
  pool.freeHostMemory(buffers);
}

TEST_F(AcceleratorPoolTest, ConcurrentLendersShareTheCardsBuffersSafely) {
  constexpr int kThreads = 4;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 40; ++round) {
        StatusCode status = StatusCode::InternalError;
        auto buffers = acquireBufferss(
            pool, {geometry(1, 8, 32, 1, 0, 2), geometry(1, 1, 32 + 32 * (round % 2), 1, 0, 0)}, 2, {},
            status);
        if (status != StatusCode::OK) {
          ++failures;
          continue;
        }
        for (const auto& list : buffers) {
          for (const Buffer& buffer : list) std::memset(buffer.data, t, buffer.size);
        }
        pool.freeHostMemory(buffers);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace ketrovan
