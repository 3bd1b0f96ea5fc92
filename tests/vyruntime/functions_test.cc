// The exported version, vendor and product texts.
#include <vyruntime/functions.h>

#include <gtest/gtest.h>

#include "vyruntime/runtime_statics.h"

namespace ketrovan {
namespace {

// The version is compared as exact text and changes with each release; the git version is checked
// only for its form, eight lowercase hexadecimal digits.
TEST(ExportedFunctions, Versions) {
  EXPECT_EQ(getVyRuntimeVersion(), "v1.2.0");
  const std::string git = getVyRuntimeGitVersion();
  ASSERT_EQ(git.size(), 8u);
  for (char c : git) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << git;
}

TEST(ExportedFunctions, VendorAndProduct) {
  EXPECT_EQ(getVyRuntimeVendor(), "ketrovan");
  EXPECT_EQ(getVyRuntimeProduct(), "velan2-v4");
}

// The two descriptions must be separate objects, not one shared platform, and the trace recorder
// must be disabled when nothing in this test has enabled it.
TEST(RuntimeStatics, LoadTimeHardwareDescriptions) {
  const Platform& relocation = internal::relocationPlatform();
  const Platform& configuration = internal::configurationPlatform();
  EXPECT_NE(&relocation, &configuration);
  EXPECT_EQ(relocation.getName(), "Velan2");
  EXPECT_EQ(configuration.getClusters().size(), 2u);
  EXPECT_FALSE(internal::traceRecorder().isEnabled());
}

}  // namespace
}  // namespace ketrovan
