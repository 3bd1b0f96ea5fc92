// The data-driven front of the ZRB writer: a JSON description (the ModelFile
// fields under the same names, plus corruption knobs) turned into file bytes.
// The zrb_write program wraps it for tests that are not written in C++.
#pragma once

#include <string>

#include "support/zrb_writer.h"

namespace ketrovan::testing::zrbfile {

// Throws std::runtime_error, whose one-line message names the key and its
// path, on text that is not JSON or nests too deep, a key that names no field
// (a misspelt one), a value of the wrong type or out of its field's range, a
// byte field's file that cannot be read, and a knob without its mark, name or
// value or whose landmark the file lacks.
Image imageFromJson(const std::string& text);

// The whole regular file at path into out. False, with the system's reason in
// why ("not a regular file" for a named pipe or a device, refused without
// waiting for a writer or reading it), for one that cannot be opened or read.
bool readRegularFile(const std::string& path, std::string& out, std::string& why);

}  // namespace ketrovan::testing::zrbfile
