// Shared steps of the model-file tests: save a written image and load it.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/zrb_writer.h"
#include "zrb/zrb.h"

namespace ketrovan::zrb {

// Saves image as dir/name and loads it into zrb.
inline bool loadImage(const testing::zrbfile::Image& image, ZRB& zrb, const testing::TempDir& dir,
                      bool keepBinaryInFile = true, const std::string& name = "model.zrb") {
  const std::string path = dir.file(name);
  EXPECT_TRUE(image.save(path));
  return zrb.load(path, keepBinaryInFile);
}

// Loads image with section binaries extracted. An empty message expects the
// file to load; any other a refusal whose last log line is an error starting
// with message, and no bundle kept.
inline void expectLoadOutcome(const testing::zrbfile::Image& image, ZRB& zrb, const testing::TempDir& dir,
                              const std::string& message) {
  testing::LogCapture log;
  EXPECT_EQ(loadImage(image, zrb, dir, false), message.empty());
  if (message.empty()) return;
  ASSERT_FALSE(log.messages().empty());
  EXPECT_EQ(log.messages().back().rfind(message, 0), 0u) << log.messages().back();
  EXPECT_EQ(log.lines().back().front(), 'E') << log.lines().back();
  EXPECT_TRUE(zrb.getBundles().empty());
}

inline std::string readText(const std::string& path) {
  std::string text;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return "<missing>";
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) text.append(buffer, n);
  std::fclose(file);
  return text;
}

}  // namespace ketrovan::zrb
