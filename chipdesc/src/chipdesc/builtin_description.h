// The hardware description built into the library: the Velan2 chip in format 4.
#pragma once

#include <cstdint>

namespace ketrovan::chipdesc {

// The description's bytes; valid for the whole life of the process.
const char* builtinDescription();
// 1,647 bytes.
uint32_t builtinDescriptionSize();

}  // namespace ketrovan::chipdesc
