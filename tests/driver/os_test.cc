// The OS-call layer: events, the stepped clock, pending replies and sharing,
// aligned memory and the host's memory figures.
#include "os/device_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "emu/emulated_platform.h"
#include "os/os_clock.h"
#include "support/temp_dir.h"

namespace ketrovan::os {
namespace {

// Every test built on this fixture starts in stepped time and leaves it again, so waits and sleeps
// add to a counter instead of taking real time. The tests compare steppedMs() with absolute
// figures, so the count has to begin at 0 for each of them.
class SteppedClock : public ::testing::Test {
 protected:
  void SetUp() override { useSteppedClock(true); }
  void TearDown() override { useSteppedClock(false); }
};

TEST_F(SteppedClock, EventResetRules) {
  // The first argument picks manual reset, the second the initial state: both events start
  // signalled and differ only in what a successful wait leaves behind.
  Event manual(true, true), automatic(false, true);
  EXPECT_EQ(manual.wait(0), WaitResult::Signalled);
  EXPECT_EQ(manual.wait(0), WaitResult::Signalled);
  EXPECT_EQ(automatic.wait(0), WaitResult::Signalled);
  // The wait before this one consumed the automatic event's signal, so this one runs its full 200
  // ms.
  EXPECT_EQ(automatic.wait(200), WaitResult::TimedOut);
  manual.reset();
  EXPECT_EQ(manual.wait(200), WaitResult::TimedOut);
  // Only the two waits that timed out moved the clock, 200 + 200; the waits of 0 ms that found a
  // signal added nothing.
  EXPECT_EQ(steppedMs(), 400u);
}

TEST_F(SteppedClock, TimersFireWhenWaitsMoveTimePast) {
  Event event(true, false);
  // Due at 500, which is neither the start nor the end of a 200 ms wait: the waits below cover 0
  // to 200, 200 to 400 and 400 to 600, so only the third passes it.
  callAt(nowMs() + 500, [&event] { event.set(); });
  EXPECT_EQ(event.wait(200), WaitResult::TimedOut);
  EXPECT_EQ(event.wait(200), WaitResult::TimedOut);
  EXPECT_EQ(event.wait(200), WaitResult::Signalled);
  sleepFor(2903);
  // The 600 shows that the third wait moved the clock by its whole 200 ms although the event was
  // set at 500. The sleep then adds exactly its own length, with no rounding to a step.
  EXPECT_EQ(steppedMs(), 600u + 2903u);
}

// A device that keeps every request pending and lets the test complete it.
class PendingDevice : public DeviceObject {
 public:
  // The first holder fixes the sharing mode in mShared, and a later one gets in only if both it
  // and that first holder share. With a sharing reader inside, shareRead true is admitted and
  // false refused; with an exclusive holder inside, both are refused. A refusal leaves the count
  // untouched, so it needs no closeHandle.
  bool openHandle(uint64_t, bool shareRead) override {
    if (mOpen > 0 && !(shareRead && mShared)) return false;
    if (mOpen == 0) mShared = shareRead;
    ++mOpen;
    return true;
  }
  // mShared may keep its old value here, because openHandle reads it only while mOpen is above 0
  // and overwrites it on the next first open.
  void closeHandle(uint64_t) override { --mOpen; }
  // Parks the reply handle instead of answering. The -1 marks the call as pending, which
  // DeviceFile::control passes on to the test as false.
  int64_t control(uint64_t, IoCall&, PendingIo pending) override {
    mPending.push_back(std::move(pending));
    return -1;
  }
  // Completed and cancelled entries stay in place, so index n is always the reply of the n-th
  // control call, counted from 0.
  std::vector<PendingIo> mPending;
  int mOpen = 0;
  bool mShared = false;
};

TEST_F(SteppedClock, PendingReplyReachesTheHostOnlyThroughItsWait) {
  auto device = std::make_shared<PendingDevice>();
  // The lambda keeps its own reference to the device. Any path but "dev" yields a null pointer,
  // which open reports as NotFound further down.
  setDeviceResolver([device](std::string_view path) {
    return path == "dev" ? device : std::shared_ptr<PendingDevice>();
  });
  OpenError error;
  // Opened without sharing, so this handle is the exclusive holder that the sharing checks below
  // run into.
  auto file = DeviceFile::open("dev", false, error);
  ASSERT_TRUE(file);
  uint32_t out = 0;
  {
    IoRequest request(true, true);
    EXPECT_FALSE(file->control(1, nullptr, 0, &out, 4, request));
    // The reply is accepted but held with the request: the caller's buffer still reads 0 on the
    // next line and gets its 7 only when wait(0) collects the reply. This keeps the device's side
    // from writing into the caller's memory at a moment the caller did not choose.
    ASSERT_TRUE(device->mPending.at(0).complete({7, 0, 0, 0}, 4));
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(request.wait(0), WaitResult::Signalled);
    EXPECT_EQ(out, 7u);
    EXPECT_EQ(request.bytesReturned(), 4u);

    // A cancelled request drops its reply.
    EXPECT_FALSE(file->control(1, nullptr, 0, &out, 4, request));
    // The same request served the first call and was signalled then. The timeout shows that a new
    // control call starts it unsignalled, so an old reply cannot pass for the new one.
    EXPECT_EQ(request.wait(200), WaitResult::TimedOut);
    request.cancel();
    // After the cancel, complete returns false to tell the device that nobody took the reply, and
    // the buffer keeps the 7 of the first call instead of turning to 9.
    EXPECT_FALSE(device->mPending.at(1).complete({9, 0, 0, 0}, 4));
    EXPECT_EQ(out, 7u);
  }
  // A request abandoned while pending is dropped too.
  {
    // The inner scope destroys this request while its reply is outstanding. Its destruction has to
    // count as a cancel, since a later reply would otherwise reach for a request that is gone.
    IoRequest request(true, true);
    file->control(1, nullptr, 0, &out, 4, request);
  }
  // Index 2 is the third control call, the one whose request has just gone out of scope.
  EXPECT_TRUE(device->mPending.at(2).cancelled());

  // Sharing: an exclusive holder admits nobody; shared readers admit each other.
  EXPECT_FALSE(DeviceFile::open("dev", true, error));
  EXPECT_EQ(error, OpenError::SharingViolation);
  // Closing the exclusive handle brings mOpen back to 0, so the next open sets the sharing mode
  // anew.
  file.reset();
  auto reader = DeviceFile::open("dev", true, error);
  EXPECT_TRUE(reader);
  // The file opened here is a temporary and closes at the end of the statement, which leaves
  // reader as the one holder for the next check.
  EXPECT_TRUE(DeviceFile::open("dev", true, error));
  // Refused because the newcomer will not share, even though the holder would.
  EXPECT_FALSE(DeviceFile::open("dev", false, error));
  EXPECT_FALSE(DeviceFile::open("nothing", true, error));
  EXPECT_EQ(error, OpenError::NotFound);
  reader.reset();
  // The resolver set above still answers with the test device, so it is replaced before other
  // tests open devices.
  emu::installDeviceResolver();
}

TEST_F(SteppedClock, DelayedTimersCountFromTheSteppedTime) {
  Event event(true, false);
  // Moves the clock off 0 so that the starting point matters: the timer is due at 150 + 300 = 450.
  // The first wait ends at 350 and the second covers 350 to 550. Counted from 0 it would be due at
  // 300, and the first wait would already see the signal.
  sleepFor(150);
  callAfter(300, [&event] { event.set(); });
  EXPECT_EQ(event.wait(200), WaitResult::TimedOut);
  EXPECT_EQ(event.wait(200), WaitResult::Signalled);
}

TEST(RealClock, TimersRunOnTheirOwnThread) {
  Event event(true, false);
  callAt(nowMs() + 1, [&event] { event.set(); });
  // This thread is blocked in the wait, so the signal can only come from a timer run on another
  // thread; timers that needed a caller to move time along would hang here.
  EXPECT_EQ(event.wait(kWaitForever), WaitResult::Signalled);
}

// Delayed timers fire in the order of their due times, whatever the order they
// were set in, and never before their delay has passed. Each due time counts
// from its own call, somewhere between the instants before and after it: where
// a busy machine held the calls apart, the order checked is the one their due
// times surely have (all of it when the calls came at once).
TEST(RealClock, DelayedTimersFireByDueTimeAndNotEarly) {
  using Clock = std::chrono::steady_clock;
  struct Timer {
    Clock::time_point earliest, latest;  // its due time lies between
    Clock::time_point fired;
  };
  // Deliberately unsorted: set at one instant, these should fire as 10, 20, 50, 80, 120, which is
  // index order 3, 1, 4, 2, 0.
  const uint32_t delays[] = {120, 20, 80, 10, 50};
  std::mutex mutex;
  // Sized before the first timer is set and never resized, because the callbacks write to its
  // elements by reference from another thread.
  std::vector<Timer> timers(std::size(delays));
  std::vector<size_t> order;  // of firing
  Event last(true, false);
  for (size_t i = 0; i < timers.size(); ++i) {
    const auto delay = std::chrono::milliseconds(delays[i]);
    // Taken before the call, while latest is taken after it, so the due time callAfter works out
    // for itself falls between the two.
    timers[i].earliest = Clock::now() + delay;
    // The index is captured by value since the loop goes on changing i; the rest is shared by
    // reference and outlives the callbacks, as the test waits for the last of them.
    callAfter(delays[i], [&, i] {
      std::lock_guard<std::mutex> fire(mutex);
      timers[i].fired = Clock::now();
      order.push_back(i);
      if (order.size() == timers.size()) last.set();
    });
    timers[i].latest = Clock::now() + delay;
  }
  ASSERT_EQ(last.wait(kWaitForever), WaitResult::Signalled);
  // The last callback signals while it still holds the mutex, so taking it here waits until that
  // callback is done with the shared records.
  std::lock_guard<std::mutex> lock(mutex);
  for (size_t k = 0; k < order.size(); ++k) {
    const Timer& timer = timers[order[k]];
    EXPECT_GE(timer.fired, timer.earliest) << delays[order[k]] << " ms fired early";
    for (size_t later = k + 1; later < order.size(); ++later) {
      // Only a pair whose order is certain can fail. Say the 120 ms timer is set at 0 and the 20
      // ms one, held up, at 110 to 111: its latest due time is 131, not below 120, so it may fire
      // second. Set at once, its latest is about 20 and firing second is an error.
      EXPECT_FALSE(timers[order[later]].latest < timer.earliest)
          << delays[order[later]] << " ms, surely due first, fired after " << delays[order[k]] << " ms";
    }
  }
}

TEST(AlignedMemory, HonoursAlignment) {
  for (size_t alignment : {size_t{1}, size_t{256}, size_t{4096}}) {
    // 1000 is a multiple of neither 256 nor 4096, so the size need not be a multiple of the
    // alignment.
    void* block = alignedAlloc(1000, alignment);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignment, 0u);
    alignedFree(block);
  }
  // A size that rounding would wrap gets no block.
  EXPECT_EQ(alignedAlloc(SIZE_MAX - 100, 256), nullptr);
}

TEST(HostMemory, MemAvailableOfAMeminfoText) {
  struct Case {
    const char* name;
    const char* text;
    // nullopt means that no figure could be read, which differs from a figure of 0.
    std::optional<uint64_t> bytes;
  };
  // A figure counts only at a line start, with a number and the kB unit. The last case is 2^54 kB:
  // the number fits 64 bits, but times 1024 it is 2^64, which would wrap to 0 and look like a host
  // with no memory left.
  const Case cases[] = {
      {"usual", "MemTotal:       24682120 kB\nMemFree:  100 kB\nMemAvailable:   23657620 kB\n", 23657620ull * 1024},
      {"last line, no newline", "MemFree: 1 kB\nMemAvailable: 0 kB", 0},
      {"missing", "MemTotal: 1000 kB\nMemFree: 900 kB\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"not at a line start", "XMemAvailable: 5 kB\n", std::nullopt},
      {"no number", "MemAvailable: kB\n", std::nullopt},
      {"no unit", "MemAvailable: 5\n", std::nullopt},
      {"beyond 64 bits", "MemAvailable: 99999999999999999999 kB\n", std::nullopt},
      {"bytes beyond 64 bits", "MemAvailable: 18014398509481984 kB\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(memAvailableBytes(c.text), c.bytes) << c.name;
}

// The system's figure is some of the host's memory; a test answer replaces it
// until it is taken back.
TEST(HostMemory, AvailableMemoryIsTheSystemsFigureOrTheTestAnswer) {
  const uint64_t physical = physicalMemoryBytes();
  const uint64_t available = availableMemoryBytes();
  EXPECT_GT(available, 0u);
  // A physical size of 0 is taken as unknown, so there is nothing to compare with.
  EXPECT_TRUE(physical == 0 || available <= physical) << available << " of " << physical;
  setAvailableMemoryAnswer(12345);
  EXPECT_EQ(availableMemoryBytes(), 12345u);
  setAvailableMemoryAnswer(std::nullopt);
  EXPECT_TRUE(physical == 0 || availableMemoryBytes() <= physical);
}

// The contents of a laid-out file that stands for a FIFO in its place.
const std::string kFifo = "(a FIFO)";

// Runs a reading on a thread of its own for at most 10 s. A reading that waits
// on one of the FIFOs fails the test and is let go: a writer opens and closes
// them until the reading sees their end.
std::optional<uint64_t> readingWithin(const std::vector<std::filesystem::path>& fifos,
                                      const std::function<std::optional<uint64_t>()>& reading) {
  // A future from std::async blocks in its destructor until the thread ends, so returning early on
  // a timeout would hang the test. That is why a stuck reading has to be released below.
  std::future<std::optional<uint64_t>> result = std::async(std::launch::async, reading);
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the reading waits on a FIFO";
    // Repeats until the reading is done, because one freed from its first FIFO may go on to block
    // on the next.
    while (result.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      for (const std::filesystem::path& fifo : fifos) {
        // With O_NONBLOCK the open fails at once if nobody is reading the FIFO, so this thread
        // cannot get stuck itself. When it succeeds, the close gives the reader its end of file.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    }
  }
  return result.get();
}

// Control groups read from a directory laid out as the system's root: the
// process's groups, the mounts, and each group's figures. Damaged contents
// are ignored, never fatal; clean file pages count as free.
TEST(HostMemory, ControlGroupHeadroomOfALaidOutSystem) {
  constexpr uint64_t kMiB = 1 << 20, kGiB = 1 << 30;
  // Mount lines hold the device, mount point, type and options. The type tells v2 from v1, and the
  // v1 line also needs memory among its options. Mount points escape characters in octal, so \040
  // in a case below is a space and \134 a backslash.
  const std::string v2Mount = "cgroup2 /sys/fs/cgroup cgroup2 rw,nosuid 0 0\n";
  const std::string v1Mount = "cgroup /sys/fs/cgroup/memory cgroup rw,relatime,memory 0 0\n";
  // No leading slash: joining an absolute path to the root with operator/ would discard the root
  // and point at the real system.
  const std::string v2 = "sys/fs/cgroup/app/", v1 = "sys/fs/cgroup/memory/grp/";
  auto mib = [](uint64_t n) { return std::to_string(n * kMiB) + "\n"; };
  // A group's headroom is its limit less its usage, with clean file pages given back. Clean pages
  // are active plus inactive ones, less dirty ones and those under writeback, and not below 0.
  // They cannot give back more than the usage: 32 MiB of them over 16 MiB used leaves the whole
  // limit of 64 MiB.
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // path under the root -> contents
    // The least headroom over the process's group and those above it. For /a/b/c, a leaves 512 -
    // 400 = 112 MiB, b has no limit and c leaves 924, so 112 counts. nullopt means that no usable
    // limit was found, while 0 means that the limit is used up.
    std::optional<uint64_t> headroom;
  };
  // Worked numbers: 8 GiB limit - 7 used + 6 of file pages - 320 MiB dirty or under writeback = 7
  // GiB - 320 MiB. With 8 MiB of file pages and 16 dirty, nothing is given back and 64 - 48 = 16
  // MiB remain. The counts near 2^64 must give 16 too, where wrapping sums would give 64. Cases
  // without a mounts file rely on the usual places under sys/fs/cgroup. An unreadable limit counts
  // as no limit, an unreadable usage as 0.
  const Case cases[] = {
      {"v2", {{"proc/self/cgroup", "0::/app\n"}, {"proc/self/mounts", v2Mount},
              {v2 + "memory.max", mib(1024)}, {v2 + "memory.current", mib(256)}},
       768 * kMiB},
      {"v2, inactive file pages left out",
       {{"proc/self/cgroup", "0::/app\n"}, {"proc/self/mounts", v2Mount}, {v2 + "memory.max", mib(1024)},
        {v2 + "memory.current", mib(256)},
        {v2 + "memory.stat", "anon 1\nfile 2\ninactive_file " + std::to_string(64 * kMiB) + "\nactive_file 3\n"}},
       832 * kMiB + 3},
      {"v2, active and inactive file pages free but for the dirty ones and those under writeback",
       {{"proc/self/cgroup", "0::/app\n"}, {"proc/self/mounts", v2Mount}, {v2 + "memory.max", mib(8 * 1024)},
        {v2 + "memory.current", mib(7 * 1024)},
        {v2 + "memory.stat", "anon " + std::to_string(kGiB) + "\nactive_file " + std::to_string(5 * kGiB) +
                                 "\ninactive_file " + std::to_string(kGiB) + "\nfile_mapped 4096\nfile_dirty " +
                                 std::to_string(256 * kMiB) + "\nfile_writeback " + std::to_string(64 * kMiB) +
                                 "\n"}},
       7 * kGiB - 320 * kMiB},
      {"v2, more dirty pages than file pages",
       {{"proc/self/cgroup", "0::/app\n"}, {"proc/self/mounts", v2Mount}, {v2 + "memory.max", mib(64)},
        {v2 + "memory.current", mib(48)},
        {v2 + "memory.stat", "active_file " + std::to_string(8 * kMiB) + "\nfile_dirty " +
                                 std::to_string(16 * kMiB) + "\nfile_writeback 0\n"}},
       16 * kMiB},
      {"v2, a damaged dirty count leaves no file page free",
       {{"proc/self/cgroup", "0::/app\n"}, {"proc/self/mounts", v2Mount}, {v2 + "memory.max", mib(64)},
        {v2 + "memory.current", mib(48)},
        {v2 + "memory.stat", "active_file " + std::to_string(8 * kMiB) + "\nfile_dirty 12x\n"}},
       16 * kMiB},
      {"v2, file pages beyond 64 bits",
       {{"proc/self/cgroup", "0::/app\n"}, {"proc/self/mounts", v2Mount}, {v2 + "memory.max", mib(64)},
        {v2 + "memory.current", mib(48)},
        {v2 + "memory.stat", "active_file 18446744073709551615\ninactive_file 18446744073709551615\n"
                             "file_dirty 4096\nfile_writeback 18446744073709551615\n"}},
       16 * kMiB},
      {"v2 without a limit",
       {{"proc/self/cgroup", "0::/app\n"}, {"proc/self/mounts", v2Mount}, {v2 + "memory.max", "max\n"},
        {v2 + "memory.current", mib(256)}},
       std::nullopt},
      {"v2 nested: a tighter group above",
       {{"proc/self/cgroup", "0::/a/b/c\n"}, {"proc/self/mounts", v2Mount},
        {"sys/fs/cgroup/a/memory.max", mib(512)}, {"sys/fs/cgroup/a/memory.current", mib(400)},
        {"sys/fs/cgroup/a/b/memory.max", "max\n"}, {"sys/fs/cgroup/a/b/c/memory.max", mib(1024)},
        {"sys/fs/cgroup/a/b/c/memory.current", mib(100)}},
       112 * kMiB},
      {"v2 nested: a container's own group at the mount",
       {{"proc/self/cgroup", "0::/docker/4f2e\n"}, {"proc/self/mounts", v2Mount},
        {"sys/fs/cgroup/memory.max", mib(256)}, {"sys/fs/cgroup/memory.current", mib(56)}},
       200 * kMiB},
      {"v2 mounted beside v1",
       {{"proc/self/cgroup", "1:cpu:/\n0::/app\n"},
        {"proc/self/mounts", "cgroup /sys/fs/cgroup/cpu cgroup rw,cpu 0 0\n"
                             "cgroup2 /sys/fs/cgroup/unified cgroup2 rw 0 0\n"},
        {"sys/fs/cgroup/unified/app/memory.max", mib(300)}, {"sys/fs/cgroup/unified/app/memory.current", mib(100)}},
       200 * kMiB},
      {"v1", {{"proc/self/cgroup", "5:memory:/grp\n3:cpu:/\n0::/\n"}, {"proc/self/mounts", v1Mount},
              {v1 + "memory.limit_in_bytes", mib(1024)}, {v1 + "memory.usage_in_bytes", mib(300)},
              {v1 + "memory.stat", "cache 5\ntotal_inactive_file " + std::to_string(100 * kMiB) + "\n"}},
       824 * kMiB},
      {"v1, the hierarchy's file pages free but for the dirty ones and those under writeback",
       {{"proc/self/cgroup", "5:memory:/grp\n"}, {"proc/self/mounts", v1Mount},
        {v1 + "memory.limit_in_bytes", mib(8 * 1024)}, {v1 + "memory.usage_in_bytes", mib(7 * 1024)},
        {v1 + "memory.stat", "active_file 1\ninactive_file 1\ndirty 1\ntotal_active_file " +
                                 std::to_string(5 * kGiB) + "\ntotal_inactive_file " + std::to_string(kGiB) +
                                 "\ntotal_dirty " + std::to_string(256 * kMiB) + "\ntotal_writeback " +
                                 std::to_string(64 * kMiB) + "\n"}},
       7 * kGiB - 320 * kMiB},
      {"v1, controllers mounted together, without a usage",
       {{"proc/self/cgroup", "4:cpuacct,cpu,memory:/grp\n"},
        {"proc/self/mounts", "cgroup /sys/fs/cgroup/cpu,memory cgroup rw,cpuacct,cpu,memory 0 0\n"},
        {"sys/fs/cgroup/cpu,memory/grp/memory.limit_in_bytes", mib(64)}},
       64 * kMiB},
      {"v1 where no mounts are listed",
       {{"proc/self/cgroup", "5:memory:/grp\n"}, {v1 + "memory.limit_in_bytes", mib(64)},
        {v1 + "memory.usage_in_bytes", mib(16)}},
       48 * kMiB},
      {"v1 without a limit",
       {{"proc/self/cgroup", "5:memory:/grp\n"}, {"proc/self/mounts", v1Mount},
        {v1 + "memory.limit_in_bytes", "9223372036854771712\n"}, {v1 + "memory.usage_in_bytes", mib(16)}},
       std::nullopt},
      {"v1 and v2 both limited: the less",
       {{"proc/self/cgroup", "5:memory:/grp\n0::/app\n"}, {"proc/self/mounts", v1Mount + v2Mount},
        {v1 + "memory.limit_in_bytes", mib(64)}, {v2 + "memory.max", mib(32)}},
       32 * kMiB},
      {"usage beyond the limit", {{"proc/self/cgroup", "0::/app\n"}, {"proc/self/mounts", v2Mount},
                                  {v2 + "memory.max", mib(64)}, {v2 + "memory.current", mib(65)}},
       0},
      {"more inactive file pages than usage",
       {{"proc/self/cgroup", "0::/app\n"}, {"proc/self/mounts", v2Mount}, {v2 + "memory.max", mib(64)},
        {v2 + "memory.current", mib(16)}, {v2 + "memory.stat", "inactive_file " + std::to_string(32 * kMiB) + "\n"}},
       64 * kMiB},
      {"a mount point with escaped characters",
       {{"proc/self/cgroup", "0::/app\n"},
        {"proc/self/mounts", "cgroup2 /sys/fs/my\\040groups\\134v2 cgroup2 rw 0 0\n"},
        {"sys/fs/my groups\\v2/app/memory.max", mib(64)}, {"sys/fs/my groups\\v2/app/memory.current", mib(16)}},
       48 * kMiB},
      {"a mount point escaping a NUL is passed over",
       {{"proc/self/cgroup", "0::/app\n"},
        {"proc/self/mounts", "cgroup2 /sys/fs/x\\000y cgroup2 rw 0 0\n" + v2Mount},
        {v2 + "memory.max", mib(64)}, {v2 + "memory.current", mib(16)}},
       48 * kMiB},
      {"a groups file beyond 4096 bytes",
       {{"proc/self/cgroup", [] {
           // The nine lines with one-digit ids take 414 bytes each and the three others 416, 4974
           // in all, so the group that matters starts past byte 4096. A reading that stopped after
           // one such block would miss it and report no limit.
           std::string groups;
           for (int id = 12; id > 0; --id) {
             groups += std::to_string(id) + ":name=set" + std::to_string(id) + ":/" + std::string(400, 'p') + "\n";
           }
           return groups + "0::/app\n";
         }()},
        {"proc/self/mounts", v2Mount}, {v2 + "memory.max", mib(64)}, {v2 + "memory.current", mib(16)}},
       48 * kMiB},
      {"a FIFO for the statistics", {{"proc/self/cgroup", "0::/app\n"}, {"proc/self/mounts", v2Mount},
                                     {v2 + "memory.max", mib(64)}, {v2 + "memory.current", mib(16)},
                                     {v2 + "memory.stat", kFifo}},
       48 * kMiB},
      {"FIFOs for the groups and the mounts",
       {{"proc/self/cgroup", kFifo}, {"proc/self/mounts", kFifo}, {v2 + "memory.max", mib(64)}}, std::nullopt},
      {"FIFOs for the limit and the usage",
       {{"proc/self/cgroup", "0::/app\n"}, {v2 + "memory.max", kFifo}, {v2 + "memory.current", kFifo},
        {"sys/fs/cgroup/memory.max", mib(64)}, {"sys/fs/cgroup/memory.current", mib(8)}},
       56 * kMiB},
      {"no groups file", {{"proc/self/mounts", v2Mount}, {v2 + "memory.max", mib(64)}}, std::nullopt},
      {"an empty groups file", {{"proc/self/cgroup", ""}, {"sys/fs/cgroup/memory.max", mib(64)}}, std::nullopt},
      {"groups file without fields", {{"proc/self/cgroup", "garbage\n\n::\n"}, {"sys/fs/cgroup/memory.max", mib(64)}},
       std::nullopt},
      {"a relative path", {{"proc/self/cgroup", "0::app\n"}, {v2 + "memory.max", mib(64)}}, std::nullopt},
      {"a path leaving the hierarchy", {{"proc/self/cgroup", "0::/../../etc\n"}, {"sys/etc/memory.max", mib(64)}},
       std::nullopt},
      {"a damaged limit", {{"proc/self/cgroup", "0::/app\n"}, {v2 + "memory.max", "12ab\n"}}, std::nullopt},
      {"a limit beyond 64 bits",
       {{"proc/self/cgroup", "0::/app\n"}, {v2 + "memory.max", "99999999999999999999\n"}}, std::nullopt},
      {"a limit of two lines", {{"proc/self/cgroup", "0::/app\n"}, {v2 + "memory.max", "64\n64\n"}}, std::nullopt},
      {"a damaged usage counts as none",
       {{"proc/self/cgroup", "0::/app\n"}, {v2 + "memory.max", mib(64)}, {v2 + "memory.current", "-5\n"}},
       64 * kMiB},
      {"a damaged statistic is ignored",
       {{"proc/self/cgroup", "0::/app\n"}, {v2 + "memory.max", mib(64)}, {v2 + "memory.current", mib(16)},
        {v2 + "memory.stat", "inactive_file x\n"}},
       48 * kMiB},
      {"binary contents everywhere",
       {{"proc/self/cgroup", std::string("0::/app\0\xff:\n", 11)}, {"proc/self/mounts", std::string("\0\0\xfe", 3)},
        {v2 + "memory.max", std::string("\xff\0", 2)}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root for each case, so no group file of an earlier case can supply a limit.
    ketrovan::testing::TempDir root;
    std::vector<std::filesystem::path> fifos;
    for (const auto& [path, contents] : c.files) {
      const std::filesystem::path file = root.path() / path;
      std::filesystem::create_directories(file.parent_path());
      if (contents == kFifo) {
        // Nothing ever writes to this FIFO, so a plain blocking open or read of it would wait for
        // good. The reading has to pass over it as if the file held nothing usable.
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0) << file;
        fifos.push_back(file);
        continue;
      }
      // The stream is a temporary, so the contents are flushed and closed before the reading
      // starts. Writing the whole string keeps the NUL bytes of the binary case.
      std::ofstream(file, std::ios::binary) << contents;
    }
    const std::string dir = root.path().string();
    // The lambda refers to dir on this thread's stack, which holds because readingWithin returns
    // only once the reading has ended.
    EXPECT_EQ(readingWithin(fifos, [&] { return controlGroupHeadroom(dir); }), c.headroom);
    // No case lays out proc/meminfo, so at this point the group's headroom is the only figure, and
    // without a limit there is none at all.
    EXPECT_EQ(readingWithin(fifos, [&] { return systemAvailableBytes(dir); }), c.headroom);
    // MemAvailable of 32 GiB, lowered by the group's limit.
    std::filesystem::create_directories(root.path() / "proc");
    // 33554432 kB is 32 GiB, more than the headroom of any limited case above.
    std::ofstream(root.path() / "proc/meminfo") << "MemTotal: 67108864 kB\nMemAvailable: 33554432 kB\n";
    // The smaller figure wins: the first case stays at 768 MiB, while a case without a limit
    // stands in as UINT64_MAX and yields the 32 GiB of MemAvailable.
    EXPECT_EQ(readingWithin(fifos, [&] { return systemAvailableBytes(dir); }),
              std::min(c.headroom.value_or(UINT64_MAX), 32 * kGiB));
  }
}

}  // namespace
}  // namespace ketrovan::os
