// The KV cache of a launched model: one batch slot's copy of every cache area
// copied between the card and host vectors or the cache files of a directory,
// and the cache tail shortened in place by the bundle's cache-rearrangement
// program (moving the tail behind the head, or keeping chosen tail entries).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "fenwix/fs_utils.h"
#include "vyruntime/base/log.h"
#include "vyruntime/base/runtime_statics.h"
#include "vyruntime/base/saturating.h"
#include "vyruntime/base/trace.h"
#include "vyruntime/card/accelerator_impl.h"
#include "vyruntime/engine/host_memory_reservation.h"
#include "vyruntime/model/model_checks.h"
#include "vyruntime/model/model_footprint.h"
#include "vyruntime/model/model_impl.h"

namespace ketrovan {
namespace {

constexpr uint8_t kCacheRearrangement = 0;  // kind of a supplementary program
constexpr int64_t kMaxFilterTail = 32;      // one mask bit per tail entry
constexpr uint64_t kFileChunk = 1ull << 20;  // zeros written at a time
constexpr const char* kPartSuffix = ".part";  // a dump's new cache file being written
constexpr const char* kOldSuffix = ".old";    // an earlier cache file kept until a dump is done

// call is held by the caller for the whole operation, so dispose waits for it.
StatusCode cacheReady(const ModelImpl& model, const LaunchedCall& call) {
  if (!call) return StatusCode::Model_NotLaunched;
  if (model.mCacheEntries.empty()) {
    VY_LOG_ERROR("Model doesn't have KV-cache");
    return StatusCode::Model_NoCache;
  }
  return StatusCode::OK;
}

// Slot ids are compared unsigned, so negative ones fail too.
bool slotExists(const ModelCacheEntry& entry, int32_t cacheId) {
  return static_cast<uint32_t>(cacheId) < entry.batches.size();
}

// The card address of slot cacheId's copy: the slot's first designation on a
// target core; false when the slot has none on the model's cores.
bool slotAddress(const ModelImpl& model, const ModelCacheEntry& entry, int32_t cacheId, uint64_t& address) {
  for (const zrb::Designation& designation : entry.batches[static_cast<uint32_t>(cacheId)].designations) {
    if (!model.isTarget(model_checks::effectiveCore(designation))) continue;
    address = designatedAddress(designation);
    return true;
  }
  return false;
}

// Slot cacheId of the entry exists, else the error line of the operation.
bool checkSlot(const ModelCacheEntry& entry, int32_t cacheId, const char* action) {
  if (slotExists(entry, cacheId)) return true;
  VY_LOG_ERROR("Failed to {} cache memory - `cache_id` ({}) exceeds maximum batch size ({})", action, cacheId,
               entry.batches.size());
  return false;
}

// One entry of the vector forms: the vector's length, then the slot.
StatusCode checkEntry(const ModelImpl& model, size_t i, size_t length, int32_t cacheId, const char* action) {
  const ModelCacheEntry& entry = model.mCacheEntries[i];
  if (length != entry.size) {
    VY_LOG_ERROR("Failed to {} cache memory - {}(Index: {}): Wrong buffer size (expected: {}, actual: {})", action,
                 entry.name, i, entry.size, length);
    return StatusCode::Model_BufferSizeMismatched;
  }
  if (!checkSlot(entry, cacheId, action)) return StatusCode::Model_NumCacheMismatched;
  return StatusCode::OK;
}

// The copy between a checked vector and the slot's copy on the card (none for
// a slot off the target cores): into a vector to dump, from a const one to load.
template <typename Bytes>
StatusCode copyEntry(ModelImpl& model, size_t i, Bytes& bytes, int32_t cacheId) {
  constexpr bool kDump = !std::is_const_v<Bytes>;
  const ModelCacheEntry& entry = model.mCacheEntries[i];
  uint64_t address = 0;
  if (!slotAddress(model, entry, cacheId, address)) return StatusCode::OK;
  if constexpr (kDump) {
    return model.mAccelerator->dumpFromNPU(bytes.data(), address, 0, entry.size);
  } else {
    return model.mAccelerator->loadToNPU(bytes.data(), address, 0, entry.size);
  }
}

// The vector forms: one vector per entry, every entry checked, then the copies
// entry by entry in order; a failed check copies nothing.
template <typename Lists>
StatusCode copyEntries(ModelImpl& model, Lists& buffers, int32_t cacheId) {
  const char* action = std::is_const_v<Lists> ? "load" : "dump";
  if (buffers.size() != model.mCacheEntries.size()) {
    VY_LOG_ERROR("Failed to {} cache memory - The number of cache is mismatched (expected: {}, actual: {})", action,
                 model.mCacheEntries.size(), buffers.size());
    return StatusCode::Model_NumCacheMismatched;
  }
  for (size_t i = 0; i < buffers.size(); ++i) {
    if (const StatusCode status = checkEntry(model, i, buffers[i].size(), cacheId, action); status != StatusCode::OK)
      return status;
  }
  for (size_t i = 0; i < buffers.size(); ++i) {
    if (const StatusCode status = copyEntry(model, i, buffers[i], cacheId); status != StatusCode::OK) return status;
  }
  return StatusCode::OK;
}

// Sizes come from the model file: a size the host cannot hold is a status.
StatusCode zeroFilled(std::vector<int8_t>& buffer, uint64_t size) {
  try {
    buffer.assign(static_cast<size_t>(size), 0);
    return StatusCode::OK;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  VY_LOG_ERROR("Failed to allocate {} bytes of host memory for a cache.", size);
  return StatusCode::BadAlloc;
}

bool isLayerHash(const std::string& hash) {
  return hash.size() == 16 &&
         std::all_of(hash.begin(), hash.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Cache files are named by layer hash: each must be a hash (it becomes part of
// a path) and name one entry only (else one file would overwrite another).
StatusCode checkFileNames(const ModelImpl& model, const char* action) {
  for (size_t i = 0; i < model.mCacheEntries.size(); ++i) {
    const ModelCacheEntry& entry = model.mCacheEntries[i];
    if (!isLayerHash(entry.layer_hash)) {
      VY_LOG_ERROR("Failed to {} cache memory - {}(Index: {}): layer hash \"{}\" is not 16 lower-case hexadecimal "
                   "digits, so it names no cache file.",
                   action, entry.name, i, entry.layer_hash);
      return StatusCode::Model_FailedToOpenCacheFile;
    }
    if (model.mCollidingCacheHashes.count(entry.layer_hash) != 0) {
      VY_LOG_ERROR("Failed to {} cache memory - {}(Index: {}) shares layer hash {} with another cache, so their "
                   "cache files would be one file; use the vector form.",
                   action, entry.name, i, entry.layer_hash);
      return StatusCode::Model_FailedToOpenCacheFile;
    }
  }
  return StatusCode::OK;
}

// Everything the directory forms check before they touch the file system:
// the file names, then slot cacheId of every entry.
StatusCode checkArguments(const ModelImpl& model, int32_t cacheId, const char* action) {
  if (StatusCode status = checkFileNames(model, action); status != StatusCode::OK) return status;
  for (const ModelCacheEntry& entry : model.mCacheEntries) {
    if (!checkSlot(entry, cacheId, action)) return StatusCode::Model_NumCacheMismatched;
  }
  return StatusCode::OK;
}

std::string cacheFilePath(const std::string& directory, const ModelCacheEntry& entry) {
  std::string path = directory;
  if (path.empty() || path.back() != '/') path += '/';
  return path + "cache_" + entry.layer_hash + ".bin";
}

// The dump's directory, created when missing (its parent must exist).
StatusCode prepareDirectory(const std::string& directory) {
  std::error_code error;
  const std::filesystem::path path(directory);
  if (std::filesystem::exists(path, error)) {
    if (std::filesystem::is_directory(path, error)) return StatusCode::OK;
    VY_LOG_ERROR("{} is not directory.", directory);
    return StatusCode::Model_FailedToFindDirectory;
  }
  // Another dump may make it meanwhile: a directory made by another is no error.
  std::filesystem::create_directory(path, error);
  if (error) {
    VY_LOG_ERROR("Failed to create directory {}: {}", directory, error.message());
    return StatusCode::Model_FailedToFindDirectory;
  }
  return StatusCode::OK;
}

// size bytes from the card at *address (zeros when address is null) into a
// new file at path, straight from the staging buffer, flushed to disk. A
// failing card read leaves the file cut short.
StatusCode dumpFile(AcceleratorImpl& accelerator, const std::string& path, const uint64_t* address,
                    uint64_t size) {
  fenwix::NewFile file;
  if (!file.create(path, size)) return StatusCode::Model_FailedToOpenCacheFile;
  const auto write = [&](const uint8_t* piece, uint64_t, uint64_t n) {
    return file.write(piece, n) ? StatusCode::OK : StatusCode::Model_FailedToOpenCacheFile;
  };
  if (address != nullptr) {
    if (StatusCode status = accelerator.dumpFromNPU(*address, 0, size, write); status != StatusCode::OK) {
      return status;
    }
  } else {
    const std::vector<uint8_t> zeros(std::min(size, kFileChunk), 0);
    for (uint64_t done = 0; done < size; done += zeros.size()) {
      if (StatusCode status = write(zeros.data(), done, std::min<uint64_t>(size - done, zeros.size()));
          status != StatusCode::OK) {
        return status;
      }
    }
  }
  return file.finish() ? StatusCode::OK : StatusCode::Model_FailedToOpenCacheFile;
}

// One cache file of a directory dump: the file, the dump's new file beside it,
// and the name under which the earlier file is kept until every file of the
// dump has replaced its earlier one.
struct CacheFileSwap {
  std::string path;
  std::string part;
  std::string old;
  bool kept = false;      // the earlier file is kept under old
  bool replaced = false;  // part has taken path's place
};

// Keeps the earlier file under swap.old: a second name of the same file, or a
// copy where the file system has no second names.
bool keepEarlierFile(CacheFileSwap& swap) {
  std::error_code error;
  std::filesystem::create_hard_link(swap.path, swap.old, error);
  if (error) {
    error.clear();
    std::filesystem::copy_file(swap.path, swap.old, error);
  }
  if (error) {
    VY_LOG_ERROR("Failed to keep file \"{}\": {}", swap.path, error.message());
    return false;
  }
  swap.kept = true;
  return true;
}

// The files the dump replaced get their earlier contents back (one that had
// none is removed); an earlier file that cannot be put back stays under its kept name.
void putBackEarlierFiles(std::vector<CacheFileSwap>& files) {
  for (CacheFileSwap& swap : files) {
    if (!swap.replaced) continue;
    std::error_code error;
    if (swap.kept) {
      std::filesystem::rename(swap.old, swap.path, error);
    } else {
      std::filesystem::remove(swap.path, error);
    }
    if (error) {
      VY_LOG_ERROR("Failed to put back file \"{}\": {}", swap.path, error.message());
      continue;
    }
    swap.kept = false;
    swap.replaced = false;
  }
}

// Every new file takes its earlier file's place, under the directory's lock so
// that one dump at a time replaces files there. Each place is checked and each
// earlier file kept before the first replacement, and the directory is flushed
// to disk before and after; on a failure the earlier files are put back.
StatusCode replaceCacheFiles(const std::string& directory, std::vector<CacheFileSwap>& files) {
  fenwix::DirectoryLock lock(directory);
  if (!lock.locked()) return StatusCode::Model_FailedToOpenCacheFile;
  for (CacheFileSwap& swap : files) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::symlink_status(swap.path, error);
    if (status.type() == std::filesystem::file_type::not_found) continue;
    if (!error && status.type() == std::filesystem::file_type::directory) {
      error = std::make_error_code(std::errc::is_a_directory);
    }
    if (error) {
      VY_LOG_ERROR("Failed to replace file \"{}\": {}", swap.path, error.message());
      return StatusCode::Model_FailedToOpenCacheFile;
    }
    if (!keepEarlierFile(swap)) return StatusCode::Model_FailedToOpenCacheFile;
  }
  bool done = lock.sync();
  for (size_t i = 0; done && i < files.size(); ++i) {
    std::error_code error;
    std::filesystem::rename(files[i].part, files[i].path, error);
    if (error) {
      VY_LOG_ERROR("Failed to replace file \"{}\": {}", files[i].path, error.message());
      done = false;
    }
    files[i].replaced = !error;
  }
  if (done) done = lock.sync();
  if (!done) putBackEarlierFiles(files);
  return done ? StatusCode::OK : StatusCode::Model_FailedToOpenCacheFile;
}

// The first size bytes of an open file to the card at address, read straight
// into the staging buffer.
StatusCode loadFile(AcceleratorImpl& accelerator, std::ifstream& file, uint64_t address, uint64_t size) {
  return accelerator.loadToNPU(address, 0, size, [&](uint8_t* piece, uint64_t done, uint64_t n) {
    if (file.read(reinterpret_cast<char*>(piece), static_cast<std::streamsize>(n))) return StatusCode::OK;
    VY_LOG_ERROR("Failed to read binary fully, {} != {}", done + static_cast<uint64_t>(file.gcount()), size);
    return StatusCode::Model_FailedToOpenCacheFile;
  });
}

int64_t roundUp(int64_t value, int64_t block) { return (value + block - 1) / block * block; }
int64_t roundDown(int64_t value, int64_t block) { return value / block * block; }

// The largest cache length the first NPU operation's sequence lengths allow.
int64_t maxCacheSize(const ModelImpl& model) {
  int64_t maximum = 0;
  if (model.mNPUOpDescs.empty() || model.mNPUOpDescs.front().mBundle == nullptr) return maximum;
  for (const zrb::SequenceLength& record : model.mNPUOpDescs.front().mBundle->getSequenceLengths()) {
    if (record.flag) maximum = std::max<int64_t>(maximum, record.maxCacheSize);
  }
  return maximum;
}

// Moves work on whole blocks: the channel group of the first operation's first input.
int64_t cacheBlock(const ModelImpl& model) {
  if (model.mNPUOpDescs.empty() || model.mNPUOpDescs.front().mInputs.empty()) return 1;
  return std::max<int64_t>(model.mNPUOpDescs.front().mInputs.front().channel_group_size, 1);
}

// The first checks of the cache tail call named function: false, with status
// set, where the model is not launched or has more than one NPU operation; on
// true, status is Model_InvalidSupplementary for the argument checks to follow.
bool tailRearrangeable(const ModelImpl& model, const LaunchedCall& call, const char* function, StatusCode& status) {
  if (!call) {
    status = StatusCode::Model_NotLaunched;
    return false;
  }
  status = StatusCode::Model_InvalidSupplementary;
  if (model.mNPUOpDescs.size() > 1) {
    VY_LOG_ERROR("`{}` is not available for a a model with CPU-offload.", function);
    return false;
  }
  return true;
}

}  // namespace

StatusCode ModelImpl::dumpCacheMemory(std::vector<std::vector<int8_t>>& buffers, int32_t cacheId) {
  TraceScope span(&internal::traceRecorder(), TraceCategory{}, "dump cache memory");
  const LaunchedCall call(*this);
  if (const StatusCode status = cacheReady(*this, call); status != StatusCode::OK) return status;
  if (buffers.empty()) {
    // One vector a cache, their sizes from the model file: held together
    // against the host memory available now before any is filled.
    uint64_t total = 0;
    for (const ModelCacheEntry& entry : mCacheEntries) total = saturatingAdd(total, entry.size);
    HostMemoryReservation hold;
    uint64_t left = 0;
    if (!hold.reserve(total, left)) {
      VY_LOG_ERROR("Failed to dump cache memory - its {} caches take {} bytes of host memory, more than the {} bytes "
                   "available now.",
                   mCacheEntries.size(), total, left);
      return StatusCode::BadAlloc;
    }
    buffers.resize(mCacheEntries.size());
    for (size_t i = 0; i < mCacheEntries.size(); ++i) {
      if (const StatusCode status = zeroFilled(buffers[i], mCacheEntries[i].size); status != StatusCode::OK) {
        return status;
      }
    }
    hold.spend(total);
  }
  return copyEntries(*this, buffers, cacheId);
}

std::vector<std::vector<int8_t>> ModelImpl::dumpCacheMemory(int32_t cacheId, StatusCode& status) {
  std::vector<std::vector<int8_t>> buffers;
  status = dumpCacheMemory(buffers, cacheId);
  return buffers;
}

StatusCode ModelImpl::dumpCacheMemory(const std::string& directory, int32_t cacheId) {
  TraceScope span(&internal::traceRecorder(), TraceCategory{}, "dump cache memory");
  const LaunchedCall call(*this);
  if (StatusCode status = cacheReady(*this, call); status != StatusCode::OK) return status;
  if (StatusCode status = checkArguments(*this, cacheId, "dump"); status != StatusCode::OK) return status;
  if (StatusCode status = prepareDirectory(directory); status != StatusCode::OK) return status;
  // Every file is written in full and flushed under a name of this call
  // first; only then do they replace the earlier files, all or none.
  const std::string tag = fenwix::uniqueTag();
  std::vector<CacheFileSwap> files;
  for (const ModelCacheEntry& entry : mCacheEntries) {
    const std::string path = cacheFilePath(directory, entry);
    files.push_back({path, path + tag + kPartSuffix, path + tag + kOldSuffix});
  }
  StatusCode status = StatusCode::OK;
  for (size_t i = 0; i < files.size() && status == StatusCode::OK; ++i) {
    uint64_t address = 0;
    const bool onTarget = slotAddress(*this, mCacheEntries[i], cacheId, address);
    status = dumpFile(*mAccelerator, files[i].part, onTarget ? &address : nullptr, mCacheEntries[i].size);
  }
  if (status == StatusCode::OK) status = replaceCacheFiles(directory, files);
  // The names of this call that are left: new files not placed, earlier files
  // no longer needed.
  for (const CacheFileSwap& swap : files) {
    std::error_code ignored;
    if (!swap.replaced) std::filesystem::remove(swap.part, ignored);
    if (swap.kept && (status == StatusCode::OK || !swap.replaced)) std::filesystem::remove(swap.old, ignored);
  }
  return status;
}

StatusCode ModelImpl::loadCacheMemory(const std::vector<std::vector<int8_t>>& buffers, int32_t cacheId) {
  TraceScope span(&internal::traceRecorder(), TraceCategory{}, "load cache memory");
  const LaunchedCall call(*this);
  if (const StatusCode status = cacheReady(*this, call); status != StatusCode::OK) return status;
  return copyEntries(*this, buffers, cacheId);
}

StatusCode ModelImpl::loadCacheMemory(const std::string& directory, int32_t cacheId) {
  TraceScope span(&internal::traceRecorder(), TraceCategory{}, "load cache memory");
  const LaunchedCall call(*this);
  if (StatusCode status = cacheReady(*this, call); status != StatusCode::OK) return status;
  if (StatusCode status = checkArguments(*this, cacheId, "load"); status != StatusCode::OK) return status;
  std::error_code error;
  if (!std::filesystem::is_directory(directory, error)) {
    VY_LOG_ERROR("{} is not directory.", directory);
    return StatusCode::Model_FailedToFindDirectory;
  }
  // Every file is measured and opened under the directory's lock, before any
  // is loaded: a short one leaves the card's cache as it was, and a dump
  // replacing the files meanwhile is seen whole or not at all, since an open
  // file keeps its contents when a new one takes its name. Then each is
  // streamed to the card, none held in memory.
  std::vector<std::ifstream> files(mCacheEntries.size());
  {
    fenwix::DirectoryLock lock(directory);
    if (!lock.locked()) return StatusCode::Model_FailedToOpenCacheFile;
    for (size_t i = 0; i < mCacheEntries.size(); ++i) {
      const ModelCacheEntry& entry = mCacheEntries[i];
      const std::string path = cacheFilePath(directory, entry);
      const std::uintmax_t length = std::filesystem::file_size(path, error);
      if (error) {
        VY_LOG_ERROR("Failed to open file \"{}\": {}", path, error.message());
        return StatusCode::Model_FailedToOpenCacheFile;
      }
      if (length != entry.size) {
        VY_LOG_ERROR("Failed to load cache memory - {}: Wrong buffer size (expected: {}, actual: {})", entry.name,
                     entry.size, length);
        return StatusCode::Model_BufferSizeMismatched;
      }
      files[i].open(path, std::ios::binary);
      if (!files[i]) {
        VY_LOG_ERROR("Failed to open file \"{}\": {}", path, std::strerror(errno));
        return StatusCode::Model_FailedToOpenCacheFile;
      }
    }
  }
  for (size_t i = 0; i < mCacheEntries.size(); ++i) {
    const ModelCacheEntry& entry = mCacheEntries[i];
    uint64_t address = 0;
    if (!slotAddress(*this, entry, cacheId, address)) continue;
    if (StatusCode status = loadFile(*mAccelerator, files[i], address, entry.size); status != StatusCode::OK) {
      return status;
    }
  }
  return StatusCode::OK;
}

StatusCode ModelImpl::clearCacheMemory(const std::vector<ModelCacheEntry>& entries) {
  TraceScope span(&internal::traceRecorder(), TraceCategory{}, "clear cache memory");
  // Each slot's copy on the target cores, by card address: areas of several
  // bundles may name the same memory, which is cleared once.
  struct Copy {
    uint64_t address;
    const ModelCacheEntry* entry;
    size_t slot;
  };
  std::vector<Copy> copies;
  for (const ModelCacheEntry& entry : entries) {
    if (entry.size == 0) continue;
    for (size_t slot = 0; slot < entry.batches.size(); ++slot) {
      uint64_t address = 0;
      if (slotAddress(*this, entry, static_cast<int32_t>(slot), address)) copies.push_back({address, &entry, slot});
    }
  }
  std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) {
    return a.address != b.address ? a.address < b.address : a.entry->size < b.entry->size;
  });
  // The first piece is the largest and the staging buffer keeps its bytes
  // between pieces: one clearing serves every piece of a copy.
  const auto zeros = [](uint8_t* piece, uint64_t done, uint64_t size) {
    if (done == 0) std::memset(piece, 0, static_cast<size_t>(size));
    return StatusCode::OK;
  };
  // The copies met so far reach this far; all of them start at or below the
  // next one, so from its start up to here it is cleared already. Interleaved
  // memory spreads a transfer over its channels from the transfer's own start,
  // so there only a copy the same as one before is left out.
  const bool whole = mAccelerator->interleave();
  uint64_t cleared = 0;
  const Copy* previous = nullptr;
  for (const Copy& copy : copies) {
    const uint64_t end = saturatingAdd(copy.address, copy.entry->size);
    const bool same = previous != nullptr && previous->address == copy.address &&
                      previous->entry->size == copy.entry->size;
    const uint64_t from = whole ? (same ? end : copy.address) : std::max(copy.address, cleared);
    if (!same) previous = &copy;
    if (from >= end) continue;
    if (const StatusCode status = mAccelerator->loadToNPU(copy.address, from - copy.address, end - from, zeros);
        status != StatusCode::OK) {
      VY_LOG_ERROR("Failed to clear cache memory - {}(slot: {})", copy.entry->name, copy.slot);
      return status;
    }
    cleared = std::max(cleared, end);
  }
  return StatusCode::OK;
}

int32_t ModelImpl::moveCacheTail(int32_t numHead, int32_t numTail, int32_t cacheSize, StatusCode& status) {
  TraceScope span(&internal::traceRecorder(), TraceCategory{}, "move cache tail");
  const LaunchedCall call(*this);
  if (!tailRearrangeable(*this, call, "moveCacheTail", status)) return cacheSize;
  if (numHead < 0 || numTail < 0 || cacheSize < 0) {
    VY_LOG_ERROR("Failed to move cache tail - negative arguments (`num_head`: {}, `num_tail`: {}, `cache_size`: {})",
                 numHead, numTail, cacheSize);
    return cacheSize;
  }
  // In 64 bits from here: sums and rounded positions cannot wrap past the checks.
  const int64_t h = numHead, n = numTail, c = cacheSize;
  const int64_t maximum = maxCacheSize(*this);
  if (c > maximum) {
    VY_LOG_ERROR("Failed to move cache tail - `cache_size` ({}) exceeds maxinum cache size ({})", c, maximum);
    status = StatusCode::Model_CacheOverflow;
    return cacheSize;
  }
  if (h + n > c) {
    VY_LOG_ERROR("Failed to move cache tail - `num_head` + `num_tail` > `cache_size` ({} + {} > {})", h, n, c);
    return cacheSize;
  }
  status = StatusCode::OK;
  if (h + n == c) return cacheSize;
  const int64_t block = cacheBlock(*this);
  const int64_t dst = roundUp(h, block);
  const int64_t src = roundDown(c - n, block);
  const int64_t end = roundUp(c, block);
  const int64_t len = end - src;
  if (dst > src) {
    // The fixed first sentence, then the same in the caller's arguments.
    VY_LOG_ERROR(
        "Failed to move cache tail - `r_move_dst` ({}) > `r_move_src` ({}). The cache moves in blocks of {} "
        "positions: the head kept, `num_head` ({}), rounds up to {} and the tail moved, from `cache_size` - "
        "`num_tail` ({}) on, rounds down to {}: the tail would start inside the head.",
        dst, src, block, h, dst, c - n, src);
    status = StatusCode::Model_InvalidSupplementary;
    return cacheSize;
  }
  if (dst == src) return cacheSize;
  if (end > std::numeric_limits<int32_t>::max()) {
    VY_LOG_ERROR("Failed to move cache tail - the cache end ({}) does not fit a register.", end);
    status = StatusCode::Model_CacheOverflow;
    return cacheSize;
  }
  const auto arg = [](int64_t value) { return static_cast<int32_t>(value); };
  status = rearrangeCacheMemory(0, {0, 0, 0, arg(src), arg(dst), arg(len), arg(dst + len), arg(src - dst)});
  return status == StatusCode::OK ? arg(c - (src - dst)) : cacheSize;
}

int32_t ModelImpl::filterCacheTail(int32_t cacheSize, int32_t tailSize, const std::vector<bool>& mask,
                                   StatusCode& status) {
  TraceScope span(&internal::traceRecorder(), TraceCategory{}, "filter cache tail");
  const LaunchedCall call(*this);
  if (!tailRearrangeable(*this, call, "filterCacheTail", status)) return cacheSize;
  if (cacheSize < 0 || tailSize < 0) {
    VY_LOG_ERROR("Failed to filter cache tail - negative arguments (`cache_size`: {}, `tail_size`: {})", cacheSize,
                 tailSize);
    return cacheSize;
  }
  const int64_t c = cacheSize, n = tailSize;
  const int64_t maximum = maxCacheSize(*this);
  if (c > maximum) {
    VY_LOG_ERROR("Failed to filter cache tail - `cache_size` ({}) exceeds `max_cache_size` ({}).", c, maximum);
    status = StatusCode::Model_CacheOverflow;
    return cacheSize;
  }
  if (n > kMaxFilterTail || c < n) {
    VY_LOG_ERROR("Failed to filter cache tail - `tail_size` ({}) is larger than 32 or `cache_size` ({}).", n, c);
    return cacheSize;
  }
  if (mask.size() != static_cast<size_t>(n)) {
    VY_LOG_ERROR("Failed to filter cache tail - `tail_size` ({}) and `mask.size()` ({}) are mismatched.", n,
                 mask.size());
    return cacheSize;
  }
  uint32_t bits = 0;
  int32_t kept = 0;
  for (size_t i = 0; i < mask.size(); ++i) {
    if (!mask[i]) continue;
    bits |= uint32_t{1} << i;
    ++kept;
  }
  status = rearrangeCacheMemory(0, {tailSize, cacheSize - tailSize, static_cast<int32_t>(bits), 0, 0, 0, 0, 0});
  return status == StatusCode::OK ? cacheSize - tailSize + kept : cacheSize;
}

StatusCode ModelImpl::rearrangeCacheMemory(int32_t npuOpIdx, const std::array<int32_t, 8>& rmemArgs) {
  if (npuOpIdx >= 0 && static_cast<size_t>(npuOpIdx) < mSupplementaryBinBuffers.size()) {
    const auto& programs = mSupplementaryBinBuffers[static_cast<size_t>(npuOpIdx)].programs;
    for (size_t i = 0; i < programs.size(); ++i) {
      if (programs[i].flag != kCacheRearrangement) continue;
      return runSupplementaryInfer(npuOpIdx, static_cast<int32_t>(i), {rmemArgs.begin(), rmemArgs.end()});
    }
  }
  VY_LOG_ERROR("Failed to rearrange cache memory - bundle_{} doesn't support cache rearrangement", npuOpIdx);
  return StatusCode::Model_InvalidSupplementary;
}

}  // namespace ketrovan
