// Shared steps of the model-file tests: save a written image and load it.
#pragma once

#include <string>

#include <gtest/gtest.h>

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
