// The KV cache of a launched model on the emulated card: slots dumped and
// loaded through host vectors and cache files, byte for byte against card
// memory, the cache tail moved and filtered by the model's rearrangement
// program (arguments and card memory checked), and every refusal.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "chipdesc/platform.h"
#include "emu/card_program.h"
#include "os/device_io.h"
#include "support/creation_models.h"
#include "support/directory_access.h"
#include "support/emulated_card.h"
#include "support/kv_cache_models.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "vyruntime/card/accelerator_impl.h"
#include "vyruntime/engine/engine_fixture.h"
#include "vyruntime/model/model_impl.h"

namespace ketrovan::testing {
namespace {

using kvmodels::cacheAddress;
using kvmodels::kMaxCacheSize;
using kvmodels::kPositionBytes;
using kvmodels::kSlotBytes;

using Slot = std::vector<int8_t>;

// Distinct contents for every area and slot: position p of area a, slot s
// holds the word (a << 24) | (s << 16) | p plus salt.
Slot pattern(size_t area, int slot, uint32_t salt = 0) {
  Slot bytes(kSlotBytes);
  for (uint32_t p = 0; p < kMaxCacheSize; ++p) {
    const uint32_t word = (static_cast<uint32_t>(area) << 24 | static_cast<uint32_t>(slot) << 16 | p) + salt;
    std::memcpy(bytes.data() + p * kPositionBytes, &word, kPositionBytes);
  }
  return bytes;
}

uint32_t wordAt(const Slot& bytes, int64_t position) {
  uint32_t word = 0;
  std::memcpy(&word, bytes.data() + position * kPositionBytes, kPositionBytes);
  return word;
}

class KvCacheTest : public AcceleratorModelTest {
 protected:
  void launch(const zrbfile::ModelFile& file = kvmodels::kvCacheModel()) {
    StatusCode status = StatusCode::InternalError;
    model = ModelImpl::create(models::writeModel(file, dir), models::singleCoreConfig(), status);
    ASSERT_EQ(status, StatusCode::OK);
    ASSERT_EQ(model->launch(accelerator.get()), StatusCode::OK);
  }

  Slot onCard(size_t area, int slot) {
    Slot bytes(kSlotBytes);
    EXPECT_TRUE(card()->readMemory(cacheAddress(area, slot), bytes.data(), bytes.size()));
    return bytes;
  }
  void putOnCard(size_t area, int slot, const Slot& bytes) {
    ASSERT_TRUE(card()->writeMemory(cacheAddress(area, slot), bytes.data(), bytes.size()));
  }
  // Both areas, both slots: pattern(area, slot, salt).
  void fillCard(uint32_t salt = 0) {
    for (size_t area = 0; area < 2; ++area) {
      for (int slot = 0; slot < kvmodels::kSlots; ++slot) putOnCard(area, slot, pattern(area, slot, salt));
    }
  }

  // The eight argument registers of each core, in core order.
  std::vector<std::vector<int32_t>> argumentRegisters() {
    std::vector<std::vector<int32_t>> result;
    for (const CoreId& core : model->mTargetCores) {
      std::vector<int32_t> words(8, 0);
      for (const RmemAddress& entry : model->mNPUOpDescs[0].mCoreRmemAddresses.at(core)) {
        if (entry.type < 3 || entry.type > 10) continue;
        EXPECT_TRUE(card()->readMemory(entry.address, &words[entry.type - 3u], 4));
      }
      result.push_back(words);
    }
    return result;
  }
  void setArgumentRegisters(int32_t value) {
    for (const CoreId& core : model->mTargetCores) {
      for (const RmemAddress& entry : model->mNPUOpDescs[0].mCoreRmemAddresses.at(core)) {
        if (entry.type >= 3 && entry.type <= 10) {
          ASSERT_TRUE(card()->writeMemory(entry.address, &value, 4));
        }
      }
    }
  }
  // The core that ran the last rearrangement holds its arguments.
  void expectArguments(const std::vector<int32_t>& expected) {
    const auto registers = argumentRegisters();
    EXPECT_TRUE(registers[0] == expected || registers[1] == expected)
        << ::testing::PrintToString(registers) << " against " << ::testing::PrintToString(expected);
  }

  // Every row (both slots of both areas) holds at position p what position
  // from(p) held in the pattern.
  void expectEveryRow(const std::function<int64_t(int64_t)>& from) {
    for (size_t area = 0; area < 2; ++area) {
      for (int slot = 0; slot < kvmodels::kSlots; ++slot) {
        SCOPED_TRACE(::testing::Message() << "area " << area << " slot " << slot);
        const Slot before = pattern(area, slot);
        const Slot after = onCard(area, slot);
        for (int64_t p = 0; p < kMaxCacheSize; ++p) ASSERT_EQ(wordAt(after, p), wordAt(before, from(p))) << p;
      }
    }
  }

  std::string cacheFile(const std::filesystem::path& directory, size_t area) const {
    return (directory / ("cache_" + model->mCacheEntries[area].layer_hash + ".bin")).string();
  }
};

Slot fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Slot(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t entryCount(const std::filesystem::path& directory) {
  return static_cast<size_t>(
      std::distance(std::filesystem::directory_iterator(directory), std::filesystem::directory_iterator()));
}

// While it lives, the process's files end at `bytes`: a write past it fails
// (EFBIG) as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : mHandler(std::signal(SIGXFSZ, SIG_IGN)) {
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &mOld), 0);
    rlimit limit = mOld;
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &mOld);
    std::signal(SIGXFSZ, mHandler);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit mOld{};
  void (*mHandler)(int);
};

TEST_F(KvCacheTest, VectorsRoundTripPerSlot) {
  launch();
  fillCard();
  for (int slot = 0; slot < kvmodels::kSlots; ++slot) {
    SCOPED_TRACE(slot);
    StatusCode status = StatusCode::InternalError;
    const std::vector<Slot> dumped = model->dumpCacheMemory(slot, status);
    ASSERT_EQ(status, StatusCode::OK);
    ASSERT_EQ(dumped.size(), 2u);
    EXPECT_EQ(dumped[0], pattern(0, slot));
    EXPECT_EQ(dumped[1], pattern(1, slot));
  }
  // Into vectors of the right sizes, which are overwritten.
  std::vector<Slot> given = {Slot(kSlotBytes, 7), Slot(kSlotBytes, 7)};
  ASSERT_EQ(model->dumpCacheMemory(given, 1), StatusCode::OK);
  EXPECT_EQ(given[1], pattern(1, 1));

  // Loading slot 1 changes slot 1 alone.
  ASSERT_EQ(model->loadCacheMemory({pattern(0, 1, 99), pattern(1, 1, 99)}, 1), StatusCode::OK);
  EXPECT_EQ(onCard(0, 1), pattern(0, 1, 99));
  EXPECT_EQ(onCard(1, 1), pattern(1, 1, 99));
  EXPECT_EQ(onCard(0, 0), pattern(0, 0));
  EXPECT_EQ(onCard(1, 0), pattern(1, 0));
}

TEST_F(KvCacheTest, DirectoryRoundTripPerSlot) {
  launch();
  fillCard();
  // The directory is created; a trailing "/" adds no second one.
  const std::filesystem::path saved = dir.path() / "saved";
  for (const std::string& name : {saved.string(), saved.string() + "/"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(model->dumpCacheMemory(name, 0), StatusCode::OK);
    EXPECT_EQ(fileBytes(cacheFile(saved, 0)), pattern(0, 0));
    EXPECT_EQ(fileBytes(cacheFile(saved, 1)), pattern(1, 0));
    EXPECT_EQ(entryCount(saved), 2u);
  }
  // Dumping another slot into the same directory overwrites its files.
  ASSERT_EQ(model->dumpCacheMemory(saved.string(), 1), StatusCode::OK);
  EXPECT_EQ(fileBytes(cacheFile(saved, 0)), pattern(0, 1));

  // Slot 1's files loaded into slot 0.
  ASSERT_EQ(model->loadCacheMemory(saved.string() + "/", 0), StatusCode::OK);
  EXPECT_EQ(onCard(0, 0), pattern(0, 1));
  EXPECT_EQ(onCard(1, 0), pattern(1, 1));
  EXPECT_EQ(onCard(0, 1), pattern(0, 1));
}

// A launch gives the model cache areas of zeros, cleared on the card, whatever
// an earlier model or user of the card left there; an area where the card
// has no memory for models fails the launch.
TEST_F(KvCacheTest, CacheAreasReadAsZerosAtLaunch) {
  const std::vector<Slot> zeros(2, Slot(kSlotBytes, 0));
  const auto expectZeros = [&](const char* when) {
    SCOPED_TRACE(when);
    for (int slot = 0; slot < kvmodels::kSlots; ++slot) {
      StatusCode status = StatusCode::InternalError;
      EXPECT_EQ(model->dumpCacheMemory(slot, status), zeros) << slot;
      EXPECT_EQ(status, StatusCode::OK);
    }
  };
  launch();
  fillCard(0x5a5a5a5a);
  // A new model on the card opened again.
  ASSERT_EQ(model->dispose(), StatusCode::OK);
  model.reset();
  accelerator.reset();
  StatusCode status = StatusCode::InternalError;
  accelerator = AcceleratorImpl::create(0, status);
  ASSERT_EQ(status, StatusCode::OK);
  launch();
  expectZeros("new model");
  // The same model launched again.
  fillCard(7);
  ASSERT_EQ(model->dispose(), StatusCode::OK);
  ASSERT_EQ(model->launch(accelerator.get()), StatusCode::OK);
  expectZeros("relaunch");

  zrbfile::ModelFile file = kvmodels::kvCacheModel();
  for (zrbfile::CacheEntry& entry : file.bundles[0].caches[1].entries) {
    for (zrbfile::Designation& designation : entry.designations)
      designation.address = 0x1000000000 - 2 * kSlotBytes + kSlotBytes * static_cast<uint64_t>(entry.value);
  }
  std::unique_ptr<ModelImpl> outside =
      ModelImpl::create(models::writeModel(file, dir), models::singleCoreConfig(), status);
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_EQ(model->dispose(), StatusCode::OK);
  // A cache where the card gives models no memory is the file's fault: refused
  // before anything is written.
  LogCapture log;
  EXPECT_EQ(outside->launch(accelerator.get()), StatusCode::Model_BrokenZRB);
  EXPECT_TRUE(log.contains("for batch 0 of cache 1, which the card does not give to models"));
  EXPECT_FALSE(outside->mLaunched.load());
  EXPECT_EQ(card()->protocolLog(), std::vector<std::string>{});
}

// Every slot of every cache is cleared at launch, each byte of card memory
// once: a cache named twice (by two bundles, say) is cleared once.
TEST_F(KvCacheTest, EverySlotIsClearedOnceAtLaunch) {
  constexpr int kManySlots = 8;
  zrbfile::ModelFile file = kvmodels::kvCacheModel();
  std::vector<zrbfile::Cache>& caches = file.bundles[0].caches;
  for (size_t area = 0; area < caches.size(); ++area) {
    const zrbfile::CacheEntry first = caches[area].entries[0];
    caches[area].entries.assign(kManySlots, first);
    for (int slot = 0; slot < kManySlots; ++slot) {
      caches[area].entries[slot].value = slot;
      for (zrbfile::Designation& d : caches[area].entries[slot].designations) d.address = cacheAddress(area, slot);
    }
  }
  caches.push_back(caches[0]);  // "key" again, at the same place
  launch(file);
  // Whatever the model or an earlier user left there, gone at the next launch.
  for (size_t area = 0; area < 2; ++area) {
    for (int slot = 0; slot < kManySlots; ++slot) putOnCard(area, slot, pattern(area, slot, 1));
  }
  ASSERT_EQ(model->dispose(), StatusCode::OK);
  card()->clearRequests();
  ASSERT_EQ(model->launch(accelerator.get()), StatusCode::OK);
  for (size_t area = 0; area < 2; ++area) {
    for (int slot = 0; slot < kManySlots; ++slot) {
      SCOPED_TRACE(::testing::Message() << "area " << area << " slot " << slot);
      EXPECT_EQ(writesAt(*card(), cacheAddress(area, slot)), 1u);
      EXPECT_EQ(onCard(area, slot), Slot(kSlotBytes, 0));
    }
  }
  StatusCode status = StatusCode::InternalError;
  EXPECT_EQ(model->dumpCacheMemory(kManySlots - 1, status), std::vector<Slot>(3, Slot(kSlotBytes, 0)));
  EXPECT_EQ(status, StatusCode::OK);
}

// e = 64, h = 10, n = 100, c = 1000: positions 896..1023 move to 64..191 in
// every row (both slots of both areas), the arguments are
// [0, 0, 0, 896, 64, 128, 192, 832] and the new size is 168.
TEST_F(KvCacheTest, MoveCacheTailOnTheCard) {
  launch();
  fillCard();
  StatusCode status = StatusCode::InternalError;
  EXPECT_EQ(model->moveCacheTail(10, 100, 1000, status), 168);
  ASSERT_EQ(status, StatusCode::OK);
  expectArguments({0, 0, 0, 896, 64, 128, 192, 832});
  expectEveryRow([](int64_t p) { return p >= 64 && p < 192 ? p + 832 : p; });
}

// Tail of 32 at 68: the kept entries (bit 31 among them) are packed at 68 on.
TEST_F(KvCacheTest, FilterCacheTailOnTheCard) {
  launch();
  fillCard();
  std::vector<bool> mask(32, false);
  std::vector<int64_t> kept;
  for (int64_t i = 0; i < 32; ++i) {
    if (i % 3 == 1 || i == 31) {
      mask[static_cast<size_t>(i)] = true;
      kept.push_back(68 + i);
    }
  }
  StatusCode status = StatusCode::InternalError;
  EXPECT_EQ(model->filterCacheTail(100, 32, mask, status), 68 + static_cast<int32_t>(kept.size()));
  ASSERT_EQ(status, StatusCode::OK);
  uint32_t bits = 0;
  for (int64_t position : kept) bits |= 1u << (position - 68);
  EXPECT_NE(bits & 0x80000000u, 0u);
  expectArguments({32, 68, static_cast<int32_t>(bits), 0, 0, 0, 0, 0});
  expectEveryRow([&](int64_t p) {
    const bool packed = p >= 68 && p < 68 + static_cast<int64_t>(kept.size());
    return packed ? kept[static_cast<size_t>(p - 68)] : p;
  });

  // An empty tail still runs the program, with [0, c, 0, ...], and keeps c.
  setArgumentRegisters(-1);
  EXPECT_EQ(model->filterCacheTail(100, 0, {}, status), 100);
  EXPECT_EQ(status, StatusCode::OK);
  expectArguments({0, 100, 0, 0, 0, 0, 0, 0});
}

// Nothing to move: head and tail fill the cache, or fall into one block.
TEST_F(KvCacheTest, MoveWithNothingToDoRunsNothing) {
  launch();
  fillCard();
  setArgumentRegisters(-1);
  struct Case {
    int32_t head, tail, size;
  };
  for (const Case& c : {Case{10, 90, 100}, Case{0, 0, 0}, Case{1, 30, 100}, Case{64, 0, 100}}) {
    SCOPED_TRACE(::testing::Message() << c.head << " " << c.tail << " " << c.size);
    StatusCode status = StatusCode::InternalError;
    EXPECT_EQ(model->moveCacheTail(c.head, c.tail, c.size, status), c.size);
    EXPECT_EQ(status, StatusCode::OK);
  }
  expectArguments({-1, -1, -1, -1, -1, -1, -1, -1});
  EXPECT_EQ(onCard(0, 0), pattern(0, 0));
}

// A slot whose copies lie on no target core: nothing is copied for it.
TEST_F(KvCacheTest, SlotOffTheTargetCoresCopiesNothing) {
  zrbfile::ModelFile file = kvmodels::kvCacheModel();
  for (zrbfile::Cache& cache : file.bundles[0].caches) {
    for (zrbfile::Designation& designation : cache.entries[1].designations) designation.coreId = 0x10003;
  }
  launch(file);
  fillCard();
  StatusCode status = StatusCode::InternalError;
  EXPECT_EQ(model->dumpCacheMemory(1, status), std::vector<Slot>(2, Slot(kSlotBytes, 0)));
  EXPECT_EQ(status, StatusCode::OK);
  ASSERT_EQ(model->dumpCacheMemory(dir.path().string(), 1), StatusCode::OK);
  EXPECT_EQ(fileBytes(cacheFile(dir.path(), 1)), Slot(kSlotBytes, 0));
  ASSERT_EQ(model->loadCacheMemory({pattern(0, 0, 5), pattern(1, 0, 5)}, 1), StatusCode::OK);
  EXPECT_EQ(onCard(0, 1), pattern(0, 1));
}

// Refusals of the copy operations: the status and the one error line, and the
// card as it was.
TEST_F(KvCacheTest, CopyRefusals) {
  launch();
  fillCard();
  const std::filesystem::path saved = dir.path() / "saved";
  ASSERT_EQ(model->dumpCacheMemory(saved.string(), 0), StatusCode::OK);
  const std::string file = cacheFile(saved, 0);
  const std::string missing = (dir.path() / "missing").string();
  const std::string orphan = (dir.path() / "no" / "such").string();
  const std::string fresh = (dir.path() / "fresh").string();
  const Slot full(kSlotBytes);
  std::vector<Slot> vectors;
  struct Case {
    const char* name;
    std::function<StatusCode()> call;
    StatusCode expected;
    std::string message;
  };
  const std::string dumpSlot = "Failed to dump cache memory - `cache_id` ";
  const std::string loadSlot = "Failed to load cache memory - `cache_id` ";
  const std::vector<Case> cases = {
      {"dump, slot past the slots", [&] { return model->dumpCacheMemory(vectors, 2); },
       StatusCode::Model_NumCacheMismatched, dumpSlot + "(2) exceeds maximum batch size (2)"},
      {"dump, slot -1", [&] { return model->dumpCacheMemory(vectors, -1); }, StatusCode::Model_NumCacheMismatched,
       dumpSlot + "(-1) exceeds maximum batch size (2)"},
      {"dump, one vector", [&] { vectors = {full}; return model->dumpCacheMemory(vectors, 0); },
       StatusCode::Model_NumCacheMismatched,
       "Failed to dump cache memory - The number of cache is mismatched (expected: 2, actual: 1)"},
      {"dump, a short vector",
       [&] {
         vectors = {full, Slot(kSlotBytes - 1)};
         return model->dumpCacheMemory(vectors, 0);
       },
       StatusCode::Model_BufferSizeMismatched,
       "Failed to dump cache memory - value(Index: 1): Wrong buffer size (expected: 4096, actual: 4095)"},
      // Vectors for the two caches, 8192 bytes together, when 4096 are free.
      {"dump into new vectors past the host memory available",
       [&] {
         os::setAvailableMemoryAnswer(kSlotBytes);
         const StatusCode status = model->dumpCacheMemory(vectors, 0);
         os::setAvailableMemoryAnswer(std::nullopt);
         EXPECT_TRUE(vectors.empty());
         return status;
       },
       StatusCode::BadAlloc,
       "Failed to dump cache memory - its 2 caches take 8192 bytes of host memory, more than the 4096 bytes "
       "available now."},
      {"dump to files, slot 2", [&] { return model->dumpCacheMemory(saved.string(), 2); },
       StatusCode::Model_NumCacheMismatched, dumpSlot + "(2) exceeds maximum batch size (2)"},
      {"dump to a new directory, slot -1", [&] { return model->dumpCacheMemory(fresh, -1); },
       StatusCode::Model_NumCacheMismatched, dumpSlot + "(-1) exceeds maximum batch size (2)"},
      {"dump to a file's path", [&] { return model->dumpCacheMemory(file, 0); },
       StatusCode::Model_FailedToFindDirectory,
       file + " is not directory."},
      {"dump under a missing directory", [&] { return model->dumpCacheMemory(orphan, 0); },
       StatusCode::Model_FailedToFindDirectory,
       "Failed to create directory " + orphan + ": No such file or directory"},
      {"load, no vectors", [&] { return model->loadCacheMemory(std::vector<Slot>{}, 0); },
       StatusCode::Model_NumCacheMismatched,
       "Failed to load cache memory - The number of cache is mismatched (expected: 2, actual: 0)"},
      {"load, a long vector", [&] { return model->loadCacheMemory({Slot(kSlotBytes + 1), full}, 0); },
       StatusCode::Model_BufferSizeMismatched,
       "Failed to load cache memory - key(Index: 0): Wrong buffer size (expected: 4096, actual: 4097)"},
      {"load, a short second vector", [&] { return model->loadCacheMemory({pattern(0, 0, 7), Slot(kSlotBytes - 1)}, 0); },
       StatusCode::Model_BufferSizeMismatched,
       "Failed to load cache memory - value(Index: 1): Wrong buffer size (expected: 4096, actual: 4095)"},
      {"load, slot past the slots", [&] { return model->loadCacheMemory({full, full}, 2); },
       StatusCode::Model_NumCacheMismatched, loadSlot + "(2) exceeds maximum batch size (2)"},
      {"load, slot -1", [&] { return model->loadCacheMemory({full, full}, -1); }, StatusCode::Model_NumCacheMismatched,
       loadSlot + "(-1) exceeds maximum batch size (2)"},
      {"load from files, slot -1", [&] { return model->loadCacheMemory(saved.string(), -1); },
       StatusCode::Model_NumCacheMismatched, loadSlot + "(-1) exceeds maximum batch size (2)"},
      {"load from a missing directory", [&] { return model->loadCacheMemory(missing, 0); },
       StatusCode::Model_FailedToFindDirectory, missing + " is not directory."},
      {"load from a file", [&] { return model->loadCacheMemory(file, 0); }, StatusCode::Model_FailedToFindDirectory,
       file + " is not directory."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vectors.clear();
    LogCapture log;
    EXPECT_EQ(c.call(), c.expected);
    expectError(log, c.message);
    EXPECT_EQ(onCard(0, 0), pattern(0, 0));
    EXPECT_EQ(onCard(1, 1), pattern(1, 1));
  }
  // A refused dump makes no directory.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "no"));
  EXPECT_FALSE(std::filesystem::exists(fresh));
}

// Cache files that cannot be read, written or are cut short are errors. A load
// measures every file before it loads any area; a dump writes every file under
// a name of its own and replaces the earlier dump's files only once all are
// complete and every one can be replaced, so a failure leaves the card and the
// earlier files as they were, and no file of its own.
TEST_F(KvCacheTest, CacheFileFaults) {
  launch();
  fillCard();
  const std::filesystem::path saved = dir.path() / "saved";
  ASSERT_EQ(model->dumpCacheMemory(saved.string(), 0), StatusCode::OK);
  const auto noPartFiles = [](const std::filesystem::path& directory) {
    for (const auto& file : std::filesystem::directory_iterator(directory))
      EXPECT_EQ(file.path().extension(), ".bin") << file.path();
  };
  {
    // The first file meets a full disk: the earlier dump stays whole.
    FileSizeLimit full(kSlotBytes / 2);
    LogCapture log;
    EXPECT_EQ(model->dumpCacheMemory(saved.string(), 1), StatusCode::Model_FailedToOpenCacheFile);
    EXPECT_TRUE(log.contains("Failed to write binary fully")) << ::testing::PrintToString(log.messages());
    EXPECT_EQ(fileBytes(cacheFile(saved, 0)), pattern(0, 0));
    EXPECT_EQ(fileBytes(cacheFile(saved, 1)), pattern(1, 0));
    noPartFiles(saved);
  }
  {
    // A directory where the second file goes: found before any file is
    // replaced, so the first file keeps the earlier dump.
    std::filesystem::remove(cacheFile(saved, 1));
    std::filesystem::create_directories(cacheFile(saved, 1));
    LogCapture log;
    EXPECT_EQ(model->dumpCacheMemory(saved.string(), 1), StatusCode::Model_FailedToOpenCacheFile);
    expectError(log, "Failed to replace file \"" + cacheFile(saved, 1) + "\": Is a directory");
    EXPECT_EQ(fileBytes(cacheFile(saved, 0)), pattern(0, 0));
    EXPECT_TRUE(std::filesystem::is_directory(cacheFile(saved, 1)));
    noPartFiles(saved);
    std::filesystem::remove(cacheFile(saved, 1));
    ASSERT_EQ(model->dumpCacheMemory(saved.string(), 0), StatusCode::OK);
  }
  {
    // The same in a directory of the first dump.
    const std::filesystem::path blocked = dir.path() / "blocked";
    std::filesystem::create_directories(cacheFile(blocked, 1));
    LogCapture log;
    EXPECT_EQ(model->dumpCacheMemory(blocked.string(), 1), StatusCode::Model_FailedToOpenCacheFile);
    EXPECT_TRUE(log.contains("Failed to replace file \"" + cacheFile(blocked, 1) + "\""));
    EXPECT_FALSE(std::filesystem::exists(cacheFile(blocked, 0)));
    noPartFiles(blocked);
  }
  {
    // The second file one byte short: nothing is loaded.
    std::filesystem::resize_file(cacheFile(saved, 1), kSlotBytes - 1);
    LogCapture log;
    EXPECT_EQ(model->loadCacheMemory(saved.string(), 1), StatusCode::Model_BufferSizeMismatched);
    expectError(log, "Failed to load cache memory - value: Wrong buffer size (expected: 4096, actual: 4095)");
    EXPECT_EQ(onCard(0, 1), pattern(0, 1));
    EXPECT_EQ(onCard(1, 1), pattern(1, 1));
  }
  {
    std::filesystem::remove(cacheFile(saved, 1));
    LogCapture log;
    EXPECT_EQ(model->loadCacheMemory(saved.string(), 1), StatusCode::Model_FailedToOpenCacheFile);
    EXPECT_TRUE(log.contains("Failed to open file \"" + cacheFile(saved, 1) + "\""));
    EXPECT_EQ(onCard(0, 1), pattern(0, 1));
  }
}

// A directory the caller can write and search but not list takes dumps and
// loads.
TEST_F(KvCacheTest, UnlistableDirectoryTakesDumpsAndLoads) {
  launch();
  fillCard();
  const UnlistableDirectory unlistable(dir.path(), "drop");
  {
    const UnprivilegedFiles nobody;
    if (!nobody.active()) GTEST_SKIP() << "file access cannot be lowered to an unprivileged user";
    LogCapture log;
    ASSERT_EQ(model->dumpCacheMemory(unlistable.string(), 0), StatusCode::OK);
    ASSERT_EQ(model->dumpCacheMemory(unlistable.string(), 1), StatusCode::OK);
    ASSERT_EQ(model->loadCacheMemory(unlistable.string(), 0), StatusCode::OK);
    EXPECT_FALSE(log.contains("Failed")) << ::testing::PrintToString(log.messages());
  }
  // Slot 1's dump replaced slot 0's; the load put it into slot 0.
  EXPECT_EQ(entryCount(unlistable.path()), 2u);
  for (size_t area = 0; area < 2; ++area) {
    EXPECT_EQ(fileBytes(cacheFile(unlistable.path(), area)), pattern(area, 1));
    EXPECT_EQ(onCard(area, 0), pattern(area, 1));
  }
}

// Two caches named alike share a layer hash: the file forms refuse before
// touching the directory; the vector forms keep them apart.
TEST_F(KvCacheTest, SharedLayerHashRefusesFiles) {
  launch(kvmodels::kvCacheModel({"kv", "kv"}));
  fillCard();
  const std::string hash = model->mCacheEntries[0].layer_hash;
  ASSERT_EQ(hash, model->mCacheEntries[1].layer_hash);
  const std::string files = (dir.path() / "files").string();
  const std::string shared =
      "kv(Index: 0) shares layer hash " + hash +
      " with another cache, so their cache files would be one file; use the vector form.";
  {
    LogCapture log;
    EXPECT_EQ(model->dumpCacheMemory(files, 0), StatusCode::Model_FailedToOpenCacheFile);
    expectError(log, "Failed to dump cache memory - " + shared);
    EXPECT_FALSE(std::filesystem::exists(files));
  }
  {
    LogCapture log;
    EXPECT_EQ(model->loadCacheMemory(dir.path().string(), 0), StatusCode::Model_FailedToOpenCacheFile);
    expectError(log, "Failed to load cache memory - " + shared);
  }
  StatusCode status = StatusCode::InternalError;
  EXPECT_EQ(model->dumpCacheMemory(0, status), (std::vector<Slot>{pattern(0, 0), pattern(1, 0)}));
  EXPECT_EQ(status, StatusCode::OK);
  ASSERT_EQ(model->loadCacheMemory({pattern(0, 1, 3), pattern(1, 1, 3)}, 1), StatusCode::OK);
  EXPECT_EQ(onCard(1, 1), pattern(1, 1, 3));
}

// A layer hash that is not 16 lower-case hexadecimal digits names no file.
TEST_F(KvCacheTest, LayerHashThatIsNoHashNamesNoFile) {
  launch();
  fillCard();
  const std::filesystem::path files = dir.path() / "files";
  for (const std::string bad : {"../../escape", "0123456789ABCDEF", "0123456789abcde", "0123456789abcdef0", ""}) {
    SCOPED_TRACE(bad);
    model->mCacheEntries[1].layer_hash = bad;
    const std::string message = "value(Index: 1): layer hash \"" + bad +
                                "\" is not 16 lower-case hexadecimal digits, so it names no cache file.";
    LogCapture log;
    EXPECT_EQ(model->dumpCacheMemory(files.string(), 0), StatusCode::Model_FailedToOpenCacheFile);
    EXPECT_EQ(model->loadCacheMemory(dir.path().string(), 0), StatusCode::Model_FailedToOpenCacheFile);
    expectErrors(log, {"Failed to dump cache memory - " + message, "Failed to load cache memory - " + message});
  }
  EXPECT_FALSE(std::filesystem::exists(files));
}

// Refused tail operations return the size they were given, run nothing and
// leave the card alone. Arguments are compared in 64 bits.
TEST_F(KvCacheTest, TailRefusals) {
  launch();
  fillCard();
  setArgumentRegisters(-1);
  struct Case {
    std::function<int32_t(StatusCode&)> call;
    int32_t size;
    StatusCode expected;
    std::string message;
  };
  const auto move = [&](int32_t h, int32_t n, int32_t c) {
    return [=, this](StatusCode& status) { return model->moveCacheTail(h, n, c, status); };
  };
  const auto filter = [&](int32_t c, int32_t n, size_t maskSize) {
    return [=, this](StatusCode& status) {
      return model->filterCacheTail(c, n, std::vector<bool>(maskSize, true), status);
    };
  };
  const std::string moving = "Failed to move cache tail - ";
  const std::string filtering = "Failed to filter cache tail - ";
  const StatusCode invalid = StatusCode::Model_InvalidSupplementary;
  const StatusCode overflow = StatusCode::Model_CacheOverflow;
  const std::vector<Case> cases = {
      {move(-1, 0, 10), 10, invalid, moving + "negative arguments (`num_head`: -1, `num_tail`: 0, `cache_size`: 10)"},
      {move(0, -5, 10), 10, invalid, moving + "negative arguments (`num_head`: 0, `num_tail`: -5, `cache_size`: 10)"},
      {move(0, 0, INT_MIN), INT_MIN, invalid,
       moving + "negative arguments (`num_head`: 0, `num_tail`: 0, `cache_size`: -2147483648)"},
      {move(0, 0, 1025), 1025, overflow, moving + "`cache_size` (1025) exceeds maxinum cache size (1024)"},
      {move(0, 0, INT_MAX), INT_MAX, overflow, moving + "`cache_size` (2147483647) exceeds maxinum cache size (1024)"},
      {move(600, 500, 1000), 1000, invalid, moving + "`num_head` + `num_tail` > `cache_size` (600 + 500 > 1000)"},
      {move(INT_MAX, INT_MAX, 1000), 1000, invalid,
       moving + "`num_head` + `num_tail` > `cache_size` (2147483647 + 2147483647 > 1000)"},
      {move(100, 10, 120), 120, invalid,
       moving + "`r_move_dst` (128) > `r_move_src` (64). The cache moves in blocks of 64 positions: the head kept, "
                "`num_head` (100), rounds up to 128 and the tail moved, from `cache_size` - `num_tail` (110) on, "
                "rounds down to 64: the tail would start inside the head."},
      {move(10, 20, 40), 40, invalid,
       moving + "`r_move_dst` (64) > `r_move_src` (0). The cache moves in blocks of 64 positions: the head kept, "
                "`num_head` (10), rounds up to 64 and the tail moved, from `cache_size` - `num_tail` (20) on, "
                "rounds down to 0: the tail would start inside the head."},
      {filter(-1, 0, 0), -1, invalid, filtering + "negative arguments (`cache_size`: -1, `tail_size`: 0)"},
      {filter(10, INT_MIN, 0), 10, invalid,
       filtering + "negative arguments (`cache_size`: 10, `tail_size`: -2147483648)"},
      {filter(1025, 0, 0), 1025, overflow, filtering + "`cache_size` (1025) exceeds `max_cache_size` (1024)."},
      {filter(100, 33, 33), 100, invalid, filtering + "`tail_size` (33) is larger than 32 or `cache_size` (100)."},
      {filter(10, 20, 20), 10, invalid, filtering + "`tail_size` (20) is larger than 32 or `cache_size` (10)."},
      {filter(100, 4, 3), 100, invalid, filtering + "`tail_size` (4) and `mask.size()` (3) are mismatched."},
      {filter(100, 0, 1), 100, invalid, filtering + "`tail_size` (0) and `mask.size()` (1) are mismatched."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    LogCapture log;
    StatusCode status = StatusCode::OK;
    EXPECT_EQ(c.call(status), c.size);
    EXPECT_EQ(status, c.expected);
    expectError(log, c.message);
  }
  expectArguments({-1, -1, -1, -1, -1, -1, -1, -1});
  EXPECT_EQ(onCard(0, 0), pattern(0, 0));
}

// What the model is or holds: not launched (no line), no cache, no
// rearrangement program, more than one NPU operation.
TEST_F(KvCacheTest, ModelRefusals) {
  launch();
  ASSERT_EQ(model->dispose(), StatusCode::OK);
  {
    LogCapture log;
    std::vector<Slot> vectors;
    StatusCode status = StatusCode::OK;
    EXPECT_TRUE(model->dumpCacheMemory(0, status).empty());
    EXPECT_EQ(status, StatusCode::Model_NotLaunched);
    EXPECT_EQ(model->dumpCacheMemory(vectors, 0), StatusCode::Model_NotLaunched);
    EXPECT_EQ(model->dumpCacheMemory(dir.path().string(), 0), StatusCode::Model_NotLaunched);
    EXPECT_EQ(model->loadCacheMemory(vectors, 0), StatusCode::Model_NotLaunched);
    EXPECT_EQ(model->loadCacheMemory(dir.path().string(), 0), StatusCode::Model_NotLaunched);
    EXPECT_EQ(model->moveCacheTail(10, 100, 1000, status), 1000);
    EXPECT_EQ(status, StatusCode::Model_NotLaunched);
    status = StatusCode::OK;
    EXPECT_EQ(model->filterCacheTail(100, 0, {}, status), 100);
    EXPECT_EQ(status, StatusCode::Model_NotLaunched);
    expectError(log, "");
  }
  {
    zrbfile::ModelFile file = kvmodels::kvCacheModel({});
    file.bundles[0].sequenceLengths.clear();
    file.bundles[0].inputs[0].heightSequenceIndex = -1;  // named no rule any more
    launch(file);
    ASSERT_TRUE(model->mCacheEntries.empty());
    LogCapture log;
    std::vector<Slot> vectors;
    EXPECT_EQ(model->dumpCacheMemory(vectors, 0), StatusCode::Model_NoCache);
    EXPECT_EQ(model->dumpCacheMemory(dir.path().string(), 0), StatusCode::Model_NoCache);
    EXPECT_EQ(model->loadCacheMemory(vectors, 0), StatusCode::Model_NoCache);
    EXPECT_EQ(model->loadCacheMemory(dir.path().string(), 0), StatusCode::Model_NoCache);
    expectErrors(log, std::vector<std::string>(4, "Model doesn't have KV-cache"));
  }
  {
    zrbfile::ModelFile file = kvmodels::kvCacheModel();
    auto& binaries = file.bundles[0].binaries;
    binaries.erase(std::remove_if(binaries.begin(), binaries.end(),
                                  [](const zrbfile::SectionBinary& s) { return s.sectionType == 7; }),
                   binaries.end());
    launch(file);
    LogCapture log;
    StatusCode status = StatusCode::OK;
    EXPECT_EQ(model->moveCacheTail(10, 100, 1000, status), 1000);
    EXPECT_EQ(status, StatusCode::Model_InvalidSupplementary);
    EXPECT_EQ(model->filterCacheTail(100, 1, {true}, status), 100);
    EXPECT_EQ(status, StatusCode::Model_InvalidSupplementary);
    EXPECT_EQ(model->rearrangeCacheMemory(-1, {}), StatusCode::Model_InvalidSupplementary);
    const std::string none = "Failed to rearrange cache memory - bundle_";
    expectErrors(log, {none + "0 doesn't support cache rearrangement", none + "0 doesn't support cache rearrangement",
                       none + "-1 doesn't support cache rearrangement"});
  }
  {
    // Refused before the model's launch state is used any further.
    StatusCode status = StatusCode::InternalError;
    model = ModelImpl::create(models::writeModel(models::twoVariants(), dir, "two.zrb"), models::singleCoreConfig(),
                              status);
    ASSERT_EQ(status, StatusCode::OK);
    model->mLaunched = true;
    LogCapture log;
    EXPECT_EQ(model->moveCacheTail(10, 100, 1000, status), 1000);
    EXPECT_EQ(status, StatusCode::Model_InvalidSupplementary);
    EXPECT_EQ(model->filterCacheTail(100, 0, {}, status), 100);
    EXPECT_EQ(status, StatusCode::Model_InvalidSupplementary);
    model->mLaunched = false;
    expectErrors(log, {"`moveCacheTail` is not available for a a model with CPU-offload.",
                       "`filterCacheTail` is not available for a a model with CPU-offload."});
  }
}

// A rearrangement that fails on the card keeps the size; the failure closes
// the model's queue, so the next one is refused or (pushed before the queue
// closed) fails the same way.
TEST_F(KvCacheTest, RearrangementFailingOnTheCard) {
  zrbfile::ModelFile file = kvmodels::kvCacheModel();
  const std::vector<uint8_t> failing = emu::CardProgram().fail().bytes();
  for (zrbfile::SectionBinary& section : file.bundles[0].binaries) {
    if (section.sectionType == 7) section.bytes.assign(failing.begin(), failing.end());
  }
  launch(file);
  fillCard();
  StatusCode status = StatusCode::OK;
  EXPECT_EQ(model->moveCacheTail(10, 100, 1000, status), 1000);
  EXPECT_EQ(status, StatusCode::Model_NotAlive);
  EXPECT_EQ(model->filterCacheTail(100, 1, {true}, status), 100);
  EXPECT_TRUE(status == StatusCode::Model_NotLaunched || status == StatusCode::Model_NotAlive)
      << static_cast<int>(status);
  EXPECT_EQ(onCard(0, 0), pattern(0, 0));
}

// A cache the card cannot reach fails its copy with the driver's status: the
// caches before it are done for the vector forms; a directory dump leaves no
// file of its own and the earlier dump's files whole.
TEST_F(KvCacheTest, CardRefusingACopy) {
  launch();
  putOnCard(0, 0, pattern(0, 0));
  putOnCard(1, 0, pattern(1, 0));
  const std::filesystem::path earlier = dir.path() / "earlier";
  ASSERT_EQ(model->dumpCacheMemory(earlier.string(), 0), StatusCode::OK);
  // Area 1 moved past the end of card memory (a launch with it there fails
  // when it clears the area, see CacheAreasReadAsZerosAtLaunch).
  for (auto& slot : model->mCacheEntries[1].batches) {
    for (auto& designation : slot.designations) designation.address = 0x1000000000 - 1024;
  }
  std::vector<Slot> vectors;
  EXPECT_EQ(model->dumpCacheMemory(vectors, 0), StatusCode::Driver_FailedToReadMemoryBuffer);
  EXPECT_EQ(vectors[0], pattern(0, 0));
  EXPECT_EQ(model->loadCacheMemory({pattern(0, 0, 9), pattern(1, 0, 9)}, 0),
            StatusCode::Driver_FailedToWriteMemoryBuffer);
  EXPECT_EQ(onCard(0, 0), pattern(0, 0, 9));
  const std::filesystem::path files = dir.path() / "files";
  EXPECT_EQ(model->dumpCacheMemory(files.string(), 0), StatusCode::Driver_FailedToReadMemoryBuffer);
  // No file of the failed dump is left, complete or not.
  EXPECT_TRUE(std::filesystem::is_empty(files));
  EXPECT_EQ(model->dumpCacheMemory(earlier.string(), 0), StatusCode::Driver_FailedToReadMemoryBuffer);
  EXPECT_EQ(fileBytes(cacheFile(earlier, 0)), pattern(0, 0));
  EXPECT_EQ(fileBytes(cacheFile(earlier, 1)), pattern(1, 0));
  EXPECT_EQ(entryCount(earlier), 2u);
  EXPECT_EQ(card()->protocolLog(), std::vector<std::string>(4, "DMA out of range of card memory"));
  card()->clearProtocolLog();
}

// A designation without the absolute flag lies in its core's memory.
TEST_F(KvCacheTest, RelativeDesignationsLieInTheirCoresMemory) {
  zrbfile::ModelFile file = kvmodels::kvCacheModel();
  const Platform platform;
  for (zrbfile::Cache& cache : file.bundles[0].caches) {
    for (zrbfile::CacheEntry& entry : cache.entries) {
      for (zrbfile::Designation& designation : entry.designations) {
        const Core core = designation.coreId == kvmodels::kCore0 ? Core::Core0 : Core::Core1;
        designation.flag = false;
        designation.address -= platform.getCluster(Cluster::Cluster0).getCore(core).getMemoryAddress(MemoryType::DDR);
      }
    }
  }
  launch(file);
  fillCard();
  StatusCode status = StatusCode::InternalError;
  EXPECT_EQ(model->dumpCacheMemory(1, status), (std::vector<Slot>{pattern(0, 1), pattern(1, 1)}));
  EXPECT_EQ(status, StatusCode::OK);
}

// A launch rebuilds the cache entries; a caller reading the cache infos on
// another thread meanwhile reads whole lists, never storage a launch frees.
TEST_F(KvCacheTest, ConcurrentCacheInfoReadsDuringRelaunches) {
  launch();
  const std::vector<CacheInfo> expected = model->getCacheInfos();
  ASSERT_EQ(expected.size(), 2u);
  const auto same = [](const CacheInfo& a, const CacheInfo& b) {
    return a.cache_type == b.cache_type && a.name == b.name && a.layer_hash == b.layer_hash && a.size == b.size &&
           a.num_batches == b.num_batches;
  };
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::thread reader([&] {
    while (!done) {
      const std::vector<CacheInfo> infos = model->getCacheInfos();
      if (infos.size() != expected.size() || !std::equal(infos.begin(), infos.end(), expected.begin(), same)) ++wrong;
    }
  });
  for (int round = 0; round < 20; ++round) {
    EXPECT_EQ(model->dispose(), StatusCode::OK);
    EXPECT_EQ(model->launch(accelerator.get()), StatusCode::OK);
  }
  done = true;
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
}

class KvCacheConcurrencyTest : public KvCacheTest {};

// Dumps of two slots into one directory at once, into a new directory and over
// the files of an earlier round: each call succeeds, and the directory then
// holds one slot's caches whole, never a mix, and no file of either dump. The
// same holds, in its second half, in directories the callers can write and
// search but not list, which are locked within the process only.
TEST_F(KvCacheConcurrencyTest, TwoSlotsDumpedIntoOneDirectory) {
  launch();
  fillCard();
  const bool canLower = UnprivilegedFiles().active();
  int failedCalls = 0, mixedRounds = 0, strayFiles = 0;
  constexpr int kRounds = 300;
  const int rounds = canLower ? kRounds : kRounds / 2;
  std::optional<UnlistableDirectory> unlistable;
  for (int round = 0; round < rounds; ++round) {
    const bool listable = round < kRounds / 2;
    const std::filesystem::path target = dir.path() / ("dumps" + std::to_string(round / 2));
    if (!listable && round % 2 == 0) {
      unlistable.reset();
      unlistable.emplace(dir.path(), target.filename().string());
    }
    const auto dump = [&](int slot) {
      return std::async(std::launch::async, [&, slot] {
        std::optional<UnprivilegedFiles> nobody;
        if (!listable) nobody.emplace();
        return model->dumpCacheMemory(target.string(), slot);
      });
    };
    std::future<StatusCode> first = dump(0), second = dump(1);
    ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a dump hangs";
    ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a dump hangs";
    failedCalls += (first.get() != StatusCode::OK) + (second.get() != StatusCode::OK);
    const Slot file0 = fileBytes(cacheFile(target, 0)), file1 = fileBytes(cacheFile(target, 1));
    const bool whole = (file0 == pattern(0, 0) && file1 == pattern(1, 0)) ||
                       (file0 == pattern(0, 1) && file1 == pattern(1, 1));
    mixedRounds += !whole;
    strayFiles += static_cast<int>(entryCount(target)) - 2;
  }
  EXPECT_EQ(failedCalls, 0) << "of " << 2 * rounds << " calls";
  EXPECT_EQ(mixedRounds, 0) << "of " << rounds << " rounds";
  EXPECT_EQ(strayFiles, 0);
}

// While another process holds a directory and a dump into it waits, calls
// for other directories go on, and so do calls refused for their arguments,
// whatever their directory; the waiting dump completes once the other process
// lets go.
TEST_F(KvCacheConcurrencyTest, AHeldDirectoryHoldsUpNoOther) {
  launch();
  fillCard();
  const std::filesystem::path held = dir.path() / "held", unheld = dir.path() / "unheld";
  std::filesystem::create_directory(held);
  OtherProcessLock other(held.string());
  ASSERT_TRUE(other.held());
  std::future<StatusCode> waiting =
      std::async(std::launch::async, [&] { return model->dumpCacheMemory(held.string(), 0); });
  if (!waitForFlockWaiter()) {
    other.release();
    FAIL() << "the dump does not wait for the held directory";
  }
  std::future<std::vector<StatusCode>> others = std::async(std::launch::async, [&] {
    return std::vector<StatusCode>{
        model->loadCacheMemory(held.string(), -1), model->dumpCacheMemory(held.string(), -1),
        model->dumpCacheMemory(unheld.string(), 1), model->loadCacheMemory(unheld.string(), 1)};
  });
  const bool othersDone = others.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  other.release();
  EXPECT_TRUE(othersDone) << "calls for other directories or with refused arguments waited for the held one";
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the dump hangs";
  EXPECT_EQ(waiting.get(), StatusCode::OK);
  ASSERT_EQ(others.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a call hangs";
  EXPECT_EQ(others.get(), (std::vector<StatusCode>{StatusCode::Model_NumCacheMismatched,
                                                   StatusCode::Model_NumCacheMismatched, StatusCode::OK,
                                                   StatusCode::OK}));
  for (size_t area = 0; area < 2; ++area) {
    EXPECT_EQ(fileBytes(cacheFile(held, area)), pattern(area, 0));
    EXPECT_EQ(fileBytes(cacheFile(unheld, area)), pattern(area, 1));
  }
}

// A load of a directory that dumps keep replacing loads one dump whole: each
// round's two areas on the card come from the same snapshot.
TEST_F(KvCacheConcurrencyTest, ALoadDuringDumpsLoadsOneSnapshot) {
  launch();
  fillCard();
  const std::string target = (dir.path() / "dumps").string();
  ASSERT_EQ(model->dumpCacheMemory(target, 0), StatusCode::OK);
  std::atomic<bool> done{false};
  std::future<int> dumper = std::async(std::launch::async, [&] {
    int failed = 0;
    for (uint32_t salt = 1; !done; ++salt) {
      for (size_t area = 0; area < 2; ++area) putOnCard(area, 0, pattern(area, 0, salt));
      failed += model->dumpCacheMemory(target, 0) != StatusCode::OK;
    }
    return failed;
  });
  int failedLoads = 0, mixedLoads = 0;
  constexpr int kLoads = 300;
  for (int round = 0; round < kLoads; ++round) {
    if (model->loadCacheMemory(target, 1) != StatusCode::OK) {
      ++failedLoads;
      continue;
    }
    // The area's salt: its first word less the pattern's own.
    const uint32_t salt0 = wordAt(onCard(0, 1), 0) - wordAt(pattern(0, 0), 0);
    const uint32_t salt1 = wordAt(onCard(1, 1), 0) - wordAt(pattern(1, 0), 0);
    mixedLoads += !(onCard(0, 1) == pattern(0, 0, salt0) && onCard(1, 1) == pattern(1, 0, salt0) && salt0 == salt1);
  }
  done = true;
  ASSERT_EQ(dumper.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a dump hangs";
  EXPECT_EQ(dumper.get(), 0);
  EXPECT_EQ(failedLoads, 0) << "of " << kLoads;
  EXPECT_EQ(mixedLoads, 0) << "of " << kLoads;
}

}  // namespace
}  // namespace ketrovan::testing
