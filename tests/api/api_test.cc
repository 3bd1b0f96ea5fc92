// A client of libvyruntime.so that includes only the umbrella header.
#include <vyruntime/vyruntime.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/summary_models.h"

namespace {

using namespace ketrovan;

TEST(PublicApi, StatusNamesLogLevelAndArrays) {
  EXPECT_EQ(getStatusCodeName(StatusCode::Model_BrokenZRB), "Model_BrokenZRB");
  setLogLevel(LogLevel::Warn);
  setLogLevel(LogLevel::Info);

  StatusCode status = StatusCode::InternalError;
  NDArray<float> array({2, 2}, status);
  ASSERT_EQ(status, StatusCode::OK);
  array.data()[3] = 1.5f;
  NDArray<float> copy = array;
  EXPECT_EQ(copy.data(), array.data());
  EXPECT_EQ(copy.data()[3], 1.5f);
}

TEST(PublicApi, VersionVendorProduct) {
  EXPECT_EQ(getVyRuntimeVersion(), "v1.2.0");
  EXPECT_EQ(getVyRuntimeGitVersion().size(), 8u);
  EXPECT_EQ(getVyRuntimeVendor(), "ketrovan");
  EXPECT_EQ(getVyRuntimeProduct(), "velan2-v4");
}

TEST(PublicApi, ModelConfig) {
  ModelConfig config;
  EXPECT_TRUE(config.setGlobal4CoreMode({Cluster::Cluster1}));
  EXPECT_EQ(config.getNumCores(), 5);
  EXPECT_FALSE(config.setSingleCoreMode(std::vector<CoreId>{}));
  ModelConfig copy = config;
  EXPECT_EQ(copy.getCoreMode(), CoreMode::Global4);
}

std::string scratchPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() /
          ("vyruntime_api_" + std::to_string(::getpid()) + "_" + name))
      .string();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

TEST(PublicApi, Tracing) {
  const std::string path = scratchPath("trace.json");
  ASSERT_TRUE(startTracingEvents(path.c_str()));
  stopTracingEvents();
  EXPECT_EQ(readFile(path), "[\n\n]\n");
  std::remove(path.c_str());
}

// Unloading the library (here: the process exiting) while recording completes the file.
TEST(PublicApiDeathTest, ExitWhileRecordingCompletesTheTraceFile) {
  const std::string path = scratchPath("exit_trace.json");
  EXPECT_EXIT(
      {
        if (!startTracingEvents(path.c_str())) std::_Exit(2);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(readFile(path), "[\n\n]\n");
  std::remove(path.c_str());
}

// The shipped library carries the emulated platform: card 0 by default.
TEST(PublicApi, AvailableDeviceNumbers) {
  ::unsetenv("VYRUNTIME_VISIBLE_DEVICES");
  EXPECT_EQ(getAvailableDeviceNumbers(), std::vector<int32_t>{0});
}

// The summary needs only the model file: no card, no model.
TEST(PublicApi, ModelSummary) {
  const std::string path = scratchPath("classifier.zrb");
  ASSERT_TRUE(ketrovan::testing::zrbfile::writeZrb(ketrovan::testing::summarymodels::classifierFile()).save(path));
  EXPECT_EQ(getModelSummary(path), ketrovan::testing::summarymodels::classifierSummary(path));
  std::remove(path.c_str());
  EXPECT_EQ(getModelSummary(path), "");
}

}  // namespace
