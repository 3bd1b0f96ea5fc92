// The data-driven front of the ZRB writer: a JSON description (the ModelFile
// fields under the same names, plus corruption knobs) turned into file bytes.
// The zrb_write program wraps it for tests that are not written in C++.
#pragma once

#include <string>

#include "support/zrb_writer.h"

namespace ketrovan::testing::zrbfile {

// Throws std::runtime_error, whose one-line message names the key and its
// path, on text that is not JSON or nests too deep, a key that names no field
// (a misspelt one), a value of the wrong type or out of its field's range, and
// a knob without its mark, name or value or whose landmark the file lacks.
Image imageFromJson(const std::string& text);

}  // namespace ketrovan::testing::zrbfile
