// The model-file object: its temporary directory, the target-hardware check, and
// ZRB::load, which checks the path, the magic and the version word and hands the
// file to the reader of its version. The version dispatch lives here only.
#include "zrb/zrb.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include "chipdesc/platform.h"
#include "fenwix/fs_utils.h"
#include "vyruntime/base/log.h"
#include "zrb/readers.h"

namespace ketrovan::zrb {
namespace {

constexpr uint32_t kNoVersion = 0x7fffffff;
constexpr char kBrokenHint[] = "The ZRB file may be broken or corrupeted.";

// Hardware id of the chip the runtime is built for, from a freshly parsed
// built-in hardware description.
uint32_t builtInHardwareId() { return Platform().getHardwareId(); }

// Without its own directory a reader's payloads would land in the working
// directory, so no reader runs; refusals of the file itself come first.
bool haveTempDirectory(const ZRB& zrb, const std::string& path) {
  if (!zrb.getTempDirectory().empty()) return true;
  VY_LOG_ERROR("Unable to load; No temporary directory to extract '{}' into", path);
  return false;
}

bool readByVersion(const std::string& path, uint32_t version, ZRB& zrb, bool keepBinaryInFile) {
  using Reader = bool (*)(const std::string&, ZRB&, bool);
  Reader reader = nullptr;
  switch (version) {
    case 0x10000:
    case 0x10001:
    case 0x10002:
      return haveTempDirectory(zrb, path) && v1::load(path, zrb);
    case 0x20000:
    case 0x20001:
    case 0x20002:
      reader = v2::load;
      break;
    case v3::kFormatVersion:
      reader = v3::load;
      break;
    case v4::kFormatVersion:
      reader = v4::load;
      break;
    case v5::kFormatVersion:
      reader = v5::load;
      break;
    case v6::kFormatVersion:
      reader = v6::load;
      break;
    case v7::kFormatVersion:
      reader = v7::load;
      break;
    case 0x6fff0000:
    case kNoVersion:
      std::fprintf(stderr, "Unable to load; Invalid format version detected. %s\n", kBrokenHint);
      return false;
    default:
      std::fprintf(stderr, "Unable to load; No matching ZRB version! (detected: ZRBv%u)\n",
                   version >> 16);
      return false;
  }
  return haveTempDirectory(zrb, path) && reader(path, zrb, keepBinaryInFile);
}

}  // namespace

ZRB::ZRB() : mTempDirectory(fenwix::createTempDirectory("zrb_", 8)) {}

ZRB::~ZRB() {
  if (!mRemoveOnDestroy || mTempDirectory.empty()) return;
  std::error_code error;
  std::filesystem::remove_all(mTempDirectory, error);  // a leftover directory is not worth a failure
}

bool ZRB::load(const std::string& path, bool keepBinaryInFile) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status)) {
    VY_LOG_ERROR("Unable to load; No such file exists:'{}'", path);
    return false;
  }
  if (std::filesystem::is_directory(status)) {
    VY_LOG_ERROR("Unable to load; Is a directory: '{}'", path);
    return false;
  }
  // Opening a FIFO would wait for a writer, and a device has no length to read.
  if (!std::filesystem::is_regular_file(status)) {
    VY_LOG_ERROR("Unable to load; Not a regular file: '{}'", path);
    return false;
  }
  uint8_t head[8] = {};
  std::streamsize got = 0;
  {
    std::ifstream file(path, std::ios::binary | std::ios::in);
    if (!file.is_open()) {
      VY_LOG_ERROR("Unable to load; Cannot open a file: '{}'", path);
      return false;
    }
    file.read(reinterpret_cast<char*>(head), sizeof(head));
    got = file.gcount();
  }
  if (got < 4 || std::memcmp(head, ".ZRB", 4) != 0) {
    std::fprintf(stderr, "Unable to load; Invalid magic value detected. %s\n", kBrokenHint);
    return false;
  }
  uint32_t version = kNoVersion;  // a file cut inside the version word has none
  if (got == 8) std::memcpy(&version, head + 4, 4);
  return readByVersion(path, version, *this, keepBinaryInFile);
}

bool ZRB::isSupportedHardware() const {
  switch (mFormatVersion) {
    case 0x10000:
    case 0x10001:
    case 0x10002:
    case 0x20000:
    case 0x20001:
    case 0x20002:
    case 0x6fff0000:
      return true;  // these versions name no target
    case kNoVersion:
      VY_LOG_ERROR("ZRB contains invalid format version");
      return false;
    default:
      return mTargetHardware == builtInHardwareId();
  }
}

}  // namespace ketrovan::zrb
