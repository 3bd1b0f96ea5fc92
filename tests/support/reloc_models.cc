// Loader of the relocation tests' model files (see the header).
#include "support/reloc_models.h"

#include <gtest/gtest.h>

namespace ketrovan::testing {

void loadModel(const zf::ModelFile& file, zrb::ZRB& zrb, const TempDir& dir) {
  const std::string path = dir.file("model.zrb");
  ASSERT_TRUE(zf::writeZrb(file).save(path));
  ASSERT_TRUE(zrb.load(path, true));
}

}  // namespace ketrovan::testing
