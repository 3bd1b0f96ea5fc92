// The card-sharing checker's run of one seed (see the header).
#include "card_sharing_checker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <utility>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <vyruntime/accelerator.h>
#include <vyruntime/model.h>

#include "emu/emulated_platform.h"
#include "support/creation_models.h"
#include "support/random_models.h"
#include "support/temp_dir.h"

namespace ketrovan::testing::checker {
namespace {

using randommodels::Generator;
using randommodels::ModelPlan;
using randommodels::Range;
using randommodels::Rng;
using Blocks = std::vector<std::pair<uint64_t, uint64_t>>;

// Claimed ranges of one core under this far apart are claimed as one by the
// runtime until gap claims are mended.
constexpr uint64_t kClaimGap = 0x10000;
constexpr size_t kKeptFailures = 8;
// A run not done this long after its threads should have stopped hangs.
constexpr auto kHangLimit = std::chrono::seconds(120);

bool overlaps(const Range& a, const Range& b) { return a.begin < b.end && b.begin < a.end; }

bool anyOverlap(const std::vector<Range>& a, const std::vector<Range>& b) {
  for (const Range& x : a)
    for (const Range& y : b)
      if (overlaps(x, y)) return true;
  return false;
}

// A core's ranges joined where they lie under kClaimGap apart.
std::vector<Range> merged(std::vector<Range> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
  std::vector<Range> out;
  for (const Range& r : ranges) {
    if (!out.empty() && r.begin < out.back().end + kClaimGap)
      out.back().end = std::max(out.back().end, r.end);
    else
      out.push_back(r);
  }
  return out;
}

std::vector<Range> allRanges(const ModelPlan& plan, bool claims) {
  std::vector<Range> all;
  for (const auto& [core, parts] : plan.footprint) {
    const std::vector<Range> ranges = claims ? merged(parts) : parts;
    all.insert(all.end(), ranges.begin(), ranges.end());
  }
  return all;
}

std::vector<Range> rangesOf(const Blocks& blocks) {
  std::vector<Range> ranges;
  for (const auto& [address, size] : blocks) ranges.push_back({address, address + size});
  return ranges;
}

bool fileFault(StatusCode status) {
  switch (status) {
    case StatusCode::Model_BrokenZRB:
    case StatusCode::Model_FailedToLoadZRB:
    case StatusCode::Model_ZRBAndModelConfigNotMatch:
    case StatusCode::Model_FailedToOpenSectionBinary:
    case StatusCode::Model_InvalidRmemType:
    case StatusCode::Model_ShapeMismatched:
    case StatusCode::BadAlloc:
      return true;
    default:
      return false;
  }
}

// The 4 GiB of card memory a relocatable program can address: its address
// words keep the high half they were built with.
constexpr Range kProgramWindow{0x800000000, 0x900000000};

// Whether the held blocks leave a run of bytes free in the program window.
bool roomInProgramWindow(const Blocks& held, uint64_t bytes) {
  uint64_t free = kProgramWindow.begin;
  for (const auto& [address, size] : held) {  // by address
    if (address >= kProgramWindow.end) break;
    if (address > free && address - free >= bytes) return true;
    free = std::max(free, address + size);
  }
  return free < kProgramWindow.end && kProgramWindow.end - free >= bytes;
}

// Refusals of a configuration the card cannot serve.
bool configurationFault(StatusCode status) {
  return status == StatusCode::Model_ZRBAndModelConfigNotMatch || status == StatusCode::BadAlloc;
}

// Nothing may hang: a run far past its time ends the process with its seed.
class HangGuard {
 public:
  HangGuard(uint64_t seed, std::chrono::milliseconds limit)
      : mThread([this, seed, limit] {
          std::unique_lock<std::mutex> lock(mMutex);
          if (mCond.wait_for(lock, limit, [this] { return mDone; })) return;
          std::fprintf(stderr, "card-sharing checker: seed %llu hangs (not done after %lld s)\n",
                       static_cast<unsigned long long>(seed),
                       static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
          std::fflush(stderr);
          std::_Exit(3);
        }) {}
  ~HangGuard() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mDone = true;
    }
    mCond.notify_all();
    mThread.join();
  }

 private:
  std::mutex mMutex;
  std::condition_variable mCond;
  bool mDone = false;
  std::thread mThread;
};

struct Entry {
  ModelPlan plan;
  std::unique_ptr<Model> model;
  StatusCode created = StatusCode::OK;
  std::shared_mutex use;  // calls share it; launch and dispose hold it alone
  std::mutex serial;      // one call at a time of a model with a cache
  bool launched = false;
  Blocks blocks;  // a relocatable model's card memory of its launch
  std::vector<uint8_t> cache;  // the first cache's batch 0 as the calls left it (under serial)
};

class Run {
 public:
  explicit Run(const RunOptions& options) : mOptions(options), mGenerator(options.seed, options.classes) {}

  RunReport run() {
    const HangGuard guard(mOptions.seed, std::chrono::milliseconds(mOptions.callMs) + kHangLimit);
    emu::resetPlatform();
    generate();
    StatusCode status = StatusCode::InternalError;
    ::testing::internal::CaptureStdout();  // the card's greeting, once per seed
    mAccelerator = Accelerator::create(0, status);
    ::testing::internal::GetCapturedStdout();
    if (status != StatusCode::OK) {
      fail(fmt::format("the card does not open: status {}", static_cast<int>(status)));
      return mReport;
    }
    create();
    launchSome();
    callAndRelaunch();
    verifyKept();
    for (const auto& entry : mEntries) {
      if (entry->launched) {
        const StatusCode disposed = entry->model->dispose();
        if (disposed != StatusCode::OK) fail(fmt::format("{}: dispose status {}", entry->plan.name, int(disposed)));
      }
    }
    mEntries.clear();
    mAccelerator.reset();
    return mReport;
  }

 private:
  void fail(const std::string& what) {
    std::lock_guard<std::mutex> lock(mReportMutex);
    ++mReport.wrong;
    if (mReport.failures.size() < kKeptFailures) mReport.failures.push_back(what);
  }

  void generate() {
    Rng& rng = mGenerator.rng();
    const size_t count = rng.between(3, 7);
    if (mGenerator.allows(randommodels::kHighPlacement) && rng.chance(1, 4))
      add(mGenerator.crowdingModel("crowd"));
    for (size_t i = 0; i < count; ++i) {
      const std::string name = fmt::format("m{}", i);
      add(rng.chance(1, 2) ? mGenerator.fixedModel(name) : mGenerator.relocatableModel(name));
    }
    if (mOptions.damaged) {
      const size_t damaged = rng.between(1, 2);
      for (size_t i = 0; i < damaged; ++i) add(mGenerator.damagedModel(fmt::format("d{}", i)));
    }
    if (!mOptions.only.empty()) {
      std::erase_if(mEntries, [&](const std::unique_ptr<Entry>& entry) {
        return std::find(mOptions.only.begin(), mOptions.only.end(), entry->plan.name) == mOptions.only.end();
      });
    }
    for (const auto& entry : mEntries) mReport.layouts += entry->plan.name + ": " + entry->plan.layout + "\n";
    if (mOptions.verbose) {
      std::printf("seed %llu:\n%s", static_cast<unsigned long long>(mOptions.seed), mReport.layouts.c_str());
      std::fflush(stdout);
    }
  }

  void add(ModelPlan plan) {
    auto entry = std::make_unique<Entry>();
    entry->plan = std::move(plan);
    mEntries.push_back(std::move(entry));
  }

  void create() {
    for (auto& entry : mEntries) {
      const std::string path = models::writeModel(entry->plan.file, mDir, entry->plan.name + ".zrb");
      entry->model = Model::create(path, entry->plan.config, entry->created);
      if (entry->created == StatusCode::OK) continue;
      const ModelPlan& plan = entry->plan;
      // Creation needs no card: a damaged file may be refused with any status
      // (lookups of addresses it lacks leave creation as InternalError).
      if (plan.configurationFault ? configurationFault(entry->created) : !plan.damage.empty()) continue;
      fail(fmt::format("{}: {} model is refused at creation, status {} ({})", plan.name,
                       plan.damage.empty() ? "a sound" : "a damaged", static_cast<int>(entry->created),
                       plan.layout));
    }
  }

  // The crowding model first (it must find the first 4 GiB free), then a
  // random subset in a random order.
  void launchSome() {
    std::vector<Entry*> order;
    for (auto& entry : mEntries) order.push_back(entry.get());
    Rng& rng = mGenerator.rng();
    for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[rng.below(i)]);
    std::stable_partition(order.begin(), order.end(), [](const Entry* e) { return e->plan.name == "crowd"; });
    for (Entry* entry : order) {
      if (entry->plan.name == "crowd" || rng.chance(4, 5)) {
        std::unique_lock<std::shared_mutex> use(entry->use);
        launch(*entry);
      }
    }
  }

  // Holding the launch mutex and the entry's use alone.
  void launch(Entry& entry) {
    if (!entry.model) return;
    std::lock_guard<std::mutex> lock(mLaunchMutex);
    const Blocks before = emu::card(0)->modelBlocks();
    const StatusCode status = entry.model->launch(*mAccelerator);
    const Blocks after = emu::card(0)->modelBlocks();
    ++mReport.launches;
    const ModelPlan& plan = entry.plan;
    if (status == StatusCode::OK) {
      entry.launched = true;
      entry.blocks.clear();
      std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(entry.blocks));
      entry.cache.assign(plan.cacheSizes.empty() ? 0 : plan.cacheSizes[0], 0);
      if (mOptions.verbose) {
        std::string blocks;
        for (const auto& [address, size] : entry.blocks) blocks += fmt::format(" 0x{:x}+0x{:x}", address, size);
        std::printf("%s launched, card memory:%s\n", plan.name.c_str(), blocks.c_str());
      }
      if (!plan.damage.empty()) return;
      uint64_t held = 0;
      for (const auto& [address, size] : entry.blocks) held += size;
      if (plan.relocatable && held < plan.leastBytes)
        fail(fmt::format("{} launched holding {} bytes of card memory, less than its blocks need ({} bytes) ({})",
                         plan.name, held, plan.leastBytes, plan.layout));
      if (const Entry* other = overlapping(entry, false))
        fail(fmt::format("{} launched over memory of {} ({} / {})", plan.name, other->plan.name, plan.layout,
                         other->plan.layout));
      return;
    }
    ++mReport.refusals;
    if (after != before)
      fail(fmt::format("{}: a refused launch (status {}) changed the card's model memory", plan.name, int(status)));
    if (status == StatusCode::Acc_CoreAlreadyInUse && !plan.damage.empty()) return;
    if (status == StatusCode::BadAlloc && plan.relocatable && !roomInProgramWindow(before, plan.leastBytes)) return;
    if (plan.configurationFault && configurationFault(status)) return;
    if (!plan.damage.empty() && !plan.configurationFault && fileFault(status)) return;
    const bool claimGaps = (mOptions.classes & randommodels::kGapClaims) == 0;
    if (status == StatusCode::Acc_CoreAlreadyInUse && overlapping(entry, claimGaps) != nullptr) return;
    if (plan.damage.empty())
      fail(fmt::format("{}: a sound model is refused at launch, status {}, though nothing launched overlaps it ({})",
                       plan.name, static_cast<int>(status), plan.layout));
    else
      fail(fmt::format("{}: a damaged model is refused at launch with status {}, not as the {}'s fault ({})",
                       plan.name, static_cast<int>(status), plan.configurationFault ? "configuration" : "file",
                       plan.layout));
  }

  // A launched model whose memory the entry's overlaps, by the checker's own
  // reckoning (the runtime's merged claims where claims are compared); null
  // when none.
  const Entry* overlapping(const Entry& entry, bool claims) const {
    // What a relocatable or damaged model holds is what its launch took.
    const auto held = [&](const Entry& e) {
      return e.plan.relocatable || !e.plan.damage.empty() ? rangesOf(e.blocks) : allRanges(e.plan, claims);
    };
    const std::vector<Range> mine = held(entry);
    for (const auto& other : mEntries) {
      if (other.get() == &entry || !other->launched) continue;
      const std::vector<Range> theirs = held(*other);
      if (entry.plan.relocatable && other->plan.relocatable) continue;  // the card's allocator keeps those apart
      if (anyOverlap(mine, theirs)) return other.get();
    }
    return nullptr;
  }

  void dispose(Entry& entry) {
    std::lock_guard<std::mutex> lock(mLaunchMutex);
    const StatusCode status = entry.model->dispose();
    if (status != StatusCode::OK) fail(fmt::format("{}: dispose status {}", entry.plan.name, int(status)));
    entry.launched = false;
    entry.blocks.clear();
  }

  void callAndRelaunch() {
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::milliseconds(mOptions.callMs);
    Rng& rng = mGenerator.rng();
    const size_t callers = rng.between(2, 5);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < callers; ++t) {
      threads.emplace_back([this, until, seed = rng.next()] {
        Rng mine(seed);
        while (std::chrono::steady_clock::now() < until) callOnce(*mEntries[mine.below(mEntries.size())], mine);
      });
    }
    threads.emplace_back([this, until, seed = rng.next()] {
      Rng mine(seed);
      while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(mine.between(10, 60)));
        Entry& entry = *mEntries[mine.below(mEntries.size())];
        if (!entry.model) continue;
        std::unique_lock<std::shared_mutex> use(entry.use);
        if (entry.launched) dispose(entry);
        if (mine.chance(3, 4)) launch(entry);
      }
    });
    for (std::thread& thread : threads) thread.join();
    // Every model still launched answers once more, alone.
    for (auto& entry : mEntries) callOnce(*entry, rng);
  }

  void callOnce(Entry& entry, Rng& rng) {
    std::shared_lock<std::shared_mutex> use(entry.use);
    if (!entry.launched) return;
    const ModelPlan& plan = entry.plan;
    std::unique_lock<std::mutex> serial(entry.serial, std::defer_lock);
    if (plan.cache) serial.lock();
    const uint64_t n = plan.itemBytes();
    const int64_t batch = plan.multi ? static_cast<int64_t>(rng.between(1, 4)) : 1;
    std::vector<int8_t> input(n * static_cast<uint64_t>(batch));
    for (int8_t& byte : input) byte = static_cast<int8_t>(rng.below(256));
    const bool async = plan.config.getAsyncPipelineEnabled() && batch == 1 && rng.chance(1, 2);
    const std::vector<int64_t> shape{batch, plan.height, plan.width, 64};
    StatusCode status = StatusCode::InternalError;
    std::vector<int8_t> output;
    if (async) {
      NDArray<int8_t> array(input.data(), shape);
      Future<int8_t> future = entry.model->inferAsync(std::vector<NDArray<int8_t>>{array}, status);
      if (status == StatusCode::OK) {
        std::vector<NDArray<int8_t>> results = future.get(status);
        if (status == StatusCode::OK && results.size() == 1)
          output.assign(results[0].data(), results[0].data() + results[0].size());
      }
    } else if (plan.graph) {
      // Whole numbers of the int8 range pass the unit scales unchanged.
      std::vector<float> values(input.begin(), input.end());
      std::vector<std::vector<float>> outputs;
      status = entry.model->infer(std::vector<float*>{values.data()}, outputs, {shape});
      if (status == StatusCode::OK && outputs.size() == 1)
        for (const float value : outputs[0]) output.push_back(static_cast<int8_t>(value));
    } else {
      std::vector<std::vector<int8_t>> outputs;
      status = entry.model->infer(std::vector<int8_t*>{input.data()}, outputs, {shape});
      if (status == StatusCode::OK && outputs.size() == 1) output = std::move(outputs[0]);
    }
    const uint64_t call = mCalls.fetch_add(1);
    // A damaged model of another shape may answer anything, but harm no other.
    if (!plan.keepsFunction) return;
    const char* how = async ? "asynchronous" : "synchronous";
    if (status != StatusCode::OK) {
      fail(fmt::format("{}: {} call {} failed with status {} ({})", plan.name, how, call, static_cast<int>(status),
                       plan.layout));
      return;
    }
    std::vector<int8_t> expected(input.size());
    for (size_t i = 0; i < input.size(); ++i) {
      uint8_t value = static_cast<uint8_t>(static_cast<uint8_t>(input[i]) + plan.addend[i % n]);
      if (plan.cache) value = static_cast<uint8_t>(value + entry.cache[i]);
      expected[i] = static_cast<int8_t>(value);
    }
    if (plan.cache) std::copy_n(reinterpret_cast<const uint8_t*>(input.data()), n, entry.cache.begin());
    if (output == expected) return;
    size_t first = 0;
    while (first < std::min(output.size(), expected.size()) && output[first] == expected[first]) ++first;
    size_t wrongBytes = 0;
    for (size_t i = 0; i < std::min(output.size(), expected.size()); ++i) wrongBytes += output[i] != expected[i];
    fail(fmt::format("{}: {} call {} returned OK with {} of {} bytes wrong (output of {} bytes), the first at byte "
                     "{}: {} instead of {} ({})",
                     plan.name, how, call, wrongBytes, expected.size(), output.size(), first,
                     first < output.size() ? int(output[first]) : 0, int(expected[first]), plan.layout));
    if (plan.cache) std::fill(entry.cache.begin(), entry.cache.end(), 0);  // unknown now; later calls report again
  }

  // What every model still launched keeps: its tables in card memory and its caches.
  void verifyKept() {
    for (auto& entry : mEntries) {
      if (!entry->launched || !entry->plan.damage.empty()) continue;
      const ModelPlan& plan = entry->plan;
      for (const randommodels::KeptBytes& kept : plan.kept) {
        std::string bytes(kept.bytes.size(), '\0');
        if (!emu::card(0)->readMemory(kept.address, bytes.data(), bytes.size()) || bytes != kept.bytes)
          fail(fmt::format("{}: the data it keeps at 0x{:x} ({} bytes) changed ({})", plan.name, kept.address,
                           kept.bytes.size(), plan.layout));
      }
      for (int batch = 0; batch < plan.cacheBatches; ++batch) {
        StatusCode status = StatusCode::InternalError;
        const std::vector<std::vector<int8_t>> caches = entry->model->dumpCacheMemory(batch, status);
        if (status != StatusCode::OK || caches.size() != plan.cacheSizes.size()) {
          fail(fmt::format("{}: cache dump of batch {}: status {}", plan.name, batch, static_cast<int>(status)));
          continue;
        }
        for (size_t c = 0; c < caches.size(); ++c) {
          std::vector<int8_t> expected(plan.cacheSizes[c], 0);
          if (c == 0 && batch == 0) expected.assign(entry->cache.begin(), entry->cache.end());
          if (caches[c] != expected)
            fail(fmt::format("{}: cache {} batch {} holds other bytes than its calls left ({})", plan.name, c, batch,
                             plan.layout));
        }
      }
    }
  }

  const RunOptions mOptions;
  Generator mGenerator;
  TempDir mDir;
  std::unique_ptr<Accelerator> mAccelerator;
  std::vector<std::unique_ptr<Entry>> mEntries;
  std::mutex mLaunchMutex;
  std::mutex mReportMutex;
  std::atomic<uint64_t> mCalls{0};
  RunReport mReport;

 public:
  uint64_t calls() const { return mCalls.load(); }
};

// The seed running, for a process that ends without a word of its own.
std::atomic<uint64_t> gSeed{0};

void sayWhichSeed(int signal) {
  char line[96];
  const int length =
      std::snprintf(line, sizeof(line), "card-sharing checker: seed %llu ended the process (signal %d)\n",
                    static_cast<unsigned long long>(gSeed.load()), signal);
  if (length > 0) (void)!write(STDERR_FILENO, line, static_cast<size_t>(length));
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

void watchForTheEnd() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::signal(SIGABRT, sayWhichSeed);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizers report these themselves.
    std::signal(SIGSEGV, sayWhichSeed);
    std::signal(SIGBUS, sayWhichSeed);
    std::signal(SIGFPE, sayWhichSeed);
#endif
  });
}

}  // namespace

RunReport runSeed(const RunOptions& options) {
  watchForTheEnd();
  gSeed = options.seed;
  Run run(options);
  RunReport report = run.run();
  report.calls = run.calls();
  return report;
}

}  // namespace ketrovan::testing::checker
