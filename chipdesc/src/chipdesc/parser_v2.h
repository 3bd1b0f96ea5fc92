// Reader of hardware-description format 2: no section tags; the overview, a
// cluster block, three address rows of 21 types, fixed values and an end mark,
// one after another.
#pragma once

#include "chipdesc/parser.h"

namespace ketrovan::chipdesc {

class ParserV2 : public Parser {
 public:
  bool populate(Platform& platform, const char* description, uint32_t size) override;
};

}  // namespace ketrovan::chipdesc
