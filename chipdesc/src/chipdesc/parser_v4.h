// Reader of hardware-description format 4, the format of the built-in
// description: a version word, then tagged sections found by searching for
// their tags, each with a body of known layout.
#pragma once

#include "chipdesc/parser.h"

namespace ketrovan::chipdesc {

class ParserV4 : public Parser {
 public:
  // Search numbers of the sections, in the order they stand in a description.
  enum Section { OVL, SYS, CFG, GBL, SWC, SMD, GNL, VOL, CSW, kSectionCount };

  bool populate(Platform& platform, const char* description, uint32_t size) override;

  // The first byte after the tag of `section` among the `count` bytes at `from`;
  // null (and "Failed to seek section identifier") when the tag is not there.
  static const char* goOffset(int section, const char* from, uint32_t count);
};

}  // namespace ketrovan::chipdesc
