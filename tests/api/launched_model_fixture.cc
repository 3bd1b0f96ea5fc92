/*
 * Writes a model file, opens the accelerator and launches the model for derived tests, then undoes
 * these in reverse order.
 */
#include "launched_model_fixture.h"

#include <cstdio>
#include <cstdlib>

namespace ketrovan::testing {

// A failed ASSERT returns from this function only, leaving the value lists unfilled.
void PublicLaunchedModelTest::launchFile(const zrbfile::ModelFile& file, const std::string& filePath,
                                         size_t elements) {
  ::unsetenv("VYRUNTIME_VISIBLE_DEVICES");
  path = filePath;
  ASSERT_TRUE(zrbfile::writeZrb(file).save(path));
  StatusCode sc = StatusCode::InternalError;
  accelerator = Accelerator::create(sc);
  ASSERT_EQ(sc, StatusCode::OK);
  model = Model::create(path, sc);
  ASSERT_EQ(sc, StatusCode::OK);
  ASSERT_EQ(model->launch(*accelerator), StatusCode::OK);
  for (size_t i = 0; i < elements; ++i) {
    // 53 is odd, so values repeat only after 256 elements: i = 1 gives -75, i = 5 wraps to -119.
    const int v = static_cast<int>((i * 53) % 256) - 128;
    floats.push_back(static_cast<float>(v));
    bytes.push_back(static_cast<int8_t>(v));
    unsignedBytes.push_back(static_cast<uint8_t>(v + 128));
  }
}

void PublicLaunchedModelTest::TearDown() {
  model.reset();
  accelerator.reset();
  std::remove(path.c_str());
}

}  // namespace ketrovan::testing
