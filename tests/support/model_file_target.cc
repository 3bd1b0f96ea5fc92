// What lies where a model file is to be written (see the header).
#include "support/model_file_target.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "support/zrb_writer.h"

namespace ketrovan::testing::zrbfile {

ModelFileTarget modelFileTarget(const std::string& path, std::string& why) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  // A missing folder on the way (ENOENT, ENOTDIR) counts as nothing there:
  // the write names the system's reason.
  if (status.type() == fs::file_type::not_found) return ModelFileTarget::Absent;
  if (error) {
    why = "cannot look at it (" + error.message() + ")";
    return ModelFileTarget::Refused;
  }
  const fs::file_type type = status.type();
  if (type != fs::file_type::regular) {
    why = "it exists and is not a regular file";
    const bool keepsNothing = type == fs::file_type::directory || type == fs::file_type::fifo ||
                              type == fs::file_type::character;
    return keepsNothing ? ModelFileTarget::NotRegular : ModelFileTarget::Refused;
  }
  // An empty file holds nothing to lose (one just made by mktemp, say).
  const std::string magic = ModelFile{}.magic;
  std::string head(magic.size(), '\0');
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    why = std::string("it exists and cannot be read (") + std::strerror(errno) + ")";
    return ModelFileTarget::Refused;
  }
  if (file.peek() == std::ifstream::traits_type::eof()) return ModelFileTarget::ModelFile;
  if (!file.read(head.data(), static_cast<std::streamsize>(head.size())) || head != magic) {
    why = "it exists and is not a model file";
    return ModelFileTarget::Refused;
  }
  return ModelFileTarget::ModelFile;
}

}  // namespace ketrovan::testing::zrbfile
