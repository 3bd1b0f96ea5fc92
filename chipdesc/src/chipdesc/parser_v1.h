// Reader of hardware-description format 1: fixed header words, then 184-byte
// core records of one cluster; the chip name closes the description.
#pragma once

#include "chipdesc/parser.h"

namespace ketrovan::chipdesc {

class ParserV1 : public Parser {
 public:
  bool populate(Platform& platform, const char* description, uint32_t size) override;
};

}  // namespace ketrovan::chipdesc
