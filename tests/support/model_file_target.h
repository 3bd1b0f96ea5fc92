// The check the programs that write model files under a name they are given
// (the demo, zrb_write) make before they write: a file is replaced only when
// it is a model file already, so a name given by mistake (notes, the
// program's own input) stays as it was.
#pragma once

#include <string>

namespace ketrovan::testing::zrbfile {

enum class ModelFileTarget {
  Absent,      // nothing there yet
  ModelFile,   // a regular file that is empty or begins with the model-file magic
  NotRegular,  // a folder, a named pipe or a character device: no file's contents to replace
  Refused,     // any other regular file, a block device, or a path that cannot be looked at
};

// What lies at path (a symbolic link followed). For NotRegular and Refused,
// why says it in a few words, as "not writing PATH: " would go on:
// "it exists and is not a model file".
ModelFileTarget modelFileTarget(const std::string& path, std::string& why);

}  // namespace ketrovan::testing::zrbfile
