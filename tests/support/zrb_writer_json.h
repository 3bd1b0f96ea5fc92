// The data-driven front of the ZRB writer: a JSON description (the ModelFile
// fields under the same names, plus corruption knobs) turned into file bytes.
// The zrb_write program wraps it for tests that are not written in C++.
#pragma once

#include <string>

#include "support/zrb_writer.h"

namespace ketrovan::testing::zrbfile {

// Throws nlohmann::json's exceptions on malformed input, and
// std::runtime_error on a key that names no field (a misspelt one) or a knob
// without its mark, name or value.
Image imageFromJson(const std::string& text);

}  // namespace ketrovan::testing::zrbfile
