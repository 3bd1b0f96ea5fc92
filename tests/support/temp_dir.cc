/*
 * Creates a uniquely named directory under the system's temporary folder and deletes it with the
 * object's lifetime, aborting if creation fails.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <string>

namespace ketrovan::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vytest_XXXXXX").string();
  // mkdtemp overwrites the X's in place, so pattern holds the real name only after this call.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  mPath = pattern;
}

TempDir::~TempDir() {
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(mPath, ignored);
}

}  // namespace ketrovan::testing
