// Reading a section binary's bytes from its file: the model file at the
// section's offset for a packed section, else the extracted file, which must
// hold exactly the section. A file changed since the model was loaded is
// refused before anything is read from it.
#pragma once

#include <cstdint>
#include <fstream>

#include <vyruntime/status.h>

#include "zrb/records.h"

namespace ketrovan {

class SectionFile {
 public:
  // Model_FailedToOpenSectionBinary when the file cannot be opened,
  // Model_BrokenZRB (logged) when it no longer holds the section's bytes.
  StatusCode open(const zrb::SectionBinary& section);
  // Rewinds to the section's first byte.
  void rewind();
  // Reads the next size bytes; false on a short read.
  bool read(void* destination, uint64_t size) { return readSome(destination, size) == size; }
  // The bytes read of the next size.
  uint64_t readSome(void* destination, uint64_t size);
  // Reads size bytes from offset on within the section; false past its end or on a short read.
  bool readAt(uint64_t offset, void* destination, uint64_t size);
  uint64_t size() const { return mSize; }

 private:
  std::ifstream mFile;
  uint64_t mStart = 0;
  uint64_t mSize = 0;
};

}  // namespace ketrovan
