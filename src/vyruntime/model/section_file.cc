// Reading a section binary from the model file or its extracted file, after
// checking the file still holds the section's bytes where the model says.
#include "vyruntime/model/section_file.h"

#include <filesystem>
#include <system_error>

#include "vyruntime/base/log.h"

namespace ketrovan {

StatusCode SectionFile::open(const zrb::SectionBinary& section) {
  mFile.open(section.path, std::ios::binary);
  if (!mFile) return StatusCode::Model_FailedToOpenSectionBinary;
  // With an error code, file_size reports failure through it instead of throwing, and fits then
  // comes out false.
  std::error_code error;
  const uint64_t fileSize = std::filesystem::file_size(section.path, error);
  const uint64_t start = section.inModelFile ? section.offset : 0;
  // Testing start first keeps the subtraction from wrapping, as start + size could: in a 100-byte
  // file, 20 bytes at offset 90 exceed the 10 left and are refused.
  const bool fits = section.inModelFile ? (!error && start <= fileSize && section.size <= fileSize - start)
                                        : (!error && fileSize == section.size);
  if (!fits) {
    VY_LOG_ERROR("Section binary {} no longer holds its {} bytes at offset {}.", section.path, section.size,
                 start);
    mFile.close();
    return StatusCode::Model_BrokenZRB;
  }
  mStart = start;
  mSize = section.size;
  rewind();
  return StatusCode::OK;
}

void SectionFile::rewind() {
  // A read that hit the end of the file leaves failbit set, and seekg would then do nothing.
  mFile.clear();
  mFile.seekg(static_cast<std::streamoff>(mStart));
}

bool SectionFile::readAt(uint64_t offset, void* destination, uint64_t size) {
  // Offset equal to mSize passes only for a size of 0.
  if (offset > mSize || size > mSize - offset) return false;
  mFile.clear();
  mFile.seekg(static_cast<std::streamoff>(mStart + offset));
  return read(destination, size);
}

// Stops only at the end of the file, so callers count a packed section's bytes against size().
uint64_t SectionFile::readSome(void* destination, uint64_t size) {
  mFile.read(static_cast<char*>(destination), static_cast<std::streamsize>(size));
  return static_cast<uint64_t>(mFile.gcount());
}

}  // namespace ketrovan
