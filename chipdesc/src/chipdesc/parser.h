// The abstract reader of one hardware-description format. Platform picks the
// reader by the description's first word (the format version) and hands it the
// whole description, version word included.
#pragma once

#include <cstdint>

namespace ketrovan {
class Platform;
}

namespace ketrovan::chipdesc {

class Parser {
 public:
  virtual ~Parser() = default;
  // Fills the Platform from the description; true when it was read. A reader never
  // reads past description + size: a part that would reach beyond fails the reading.
  virtual bool populate(Platform& platform, const char* description, uint32_t size) = 0;
};

}  // namespace ketrovan::chipdesc
