// Reader of hardware-description format 3: tagged sections like format 4, with
// a cluster block and three address rows of 10 types instead of core records.
#pragma once

#include "chipdesc/parser.h"

namespace ketrovan::chipdesc {

class ParserV3 : public Parser {
 public:
  // Search numbers of the sections, in the order they stand in a description.
  enum Section { OVL, SDS, ABS, AGO, AGL, MSC, GBL, SWC, GNL, VOL, CSW, kSectionCount };

  bool populate(Platform& platform, const char* description, uint32_t size) override;

  // The first byte after the tag of `section` among the `count` bytes at `from`;
  // null (and "Failed to seek section identifier") when the tag is not there.
  static const char* goOffset(int section, const char* from, uint32_t count);
};

}  // namespace ketrovan::chipdesc
