// HeapLimit: a host whose memory has run out, for the length of a scope. It
// caps the process's data segment (RLIMIT_DATA, which bounds brk and private
// mappings alike, in the release and the sanitizer builds) a few megabytes
// above what it holds now, so that a large allocation fails at once, and a
// list grown one element at a time fails after a few megabytes instead of
// taking the host's memory.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace ketrovan::testing {

class HeapLimit {
 public:
  explicit HeapLimit(int64_t headroom = int64_t{16} << 20) {
    mSet = getrlimit(RLIMIT_DATA, &mOld) == 0;
    const int64_t held = dataBytes();
    if (!mSet || held < 0) {
      mSet = false;
      return;
    }
    rlimit capped = mOld;
    capped.rlim_cur = static_cast<rlim_t>(held + headroom);
    if (mOld.rlim_cur != RLIM_INFINITY && capped.rlim_cur > mOld.rlim_cur) capped.rlim_cur = mOld.rlim_cur;
    mSet = setrlimit(RLIMIT_DATA, &capped) == 0;
  }
  ~HeapLimit() {
    if (mSet) setrlimit(RLIMIT_DATA, &mOld);
  }
  HeapLimit(const HeapLimit&) = delete;
  HeapLimit& operator=(const HeapLimit&) = delete;

  // Whether the sanitizers' allocators run this process: their operator new
  // ends it on a failed allocation instead of throwing std::bad_alloc.
  static bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
  }

  // Whether an allocation of bytes fails now; false where the system ignores
  // the limit (a kernel started with ignore_rlimit_data).
  bool refuses(std::size_t bytes) const {
    if (!mSet) return false;
    void* block = std::malloc(bytes);
    std::free(block);
    return block == nullptr;
  }

 private:
  // The data segment's size now (VmData), or -1.
  static int64_t dataBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmData:", 0) == 0) return std::strtoll(line.c_str() + 7, nullptr, 10) * 1024;
    }
    return -1;
  }

  rlimit mOld{};
  bool mSet = false;
};

}  // namespace ketrovan::testing
