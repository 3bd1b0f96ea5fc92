// A model file written at test time, launched through the public API on the
// emulated card, with a few items of distinct values in every input type.
#pragma once

#include <vyruntime/vyruntime.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/zrb_writer.h"

namespace ketrovan::testing {

class PublicLaunchedModelTest : public ::testing::Test {
 protected:
  // Saves file at filePath, opens the accelerator, creates and launches the
  // model, and fills floats, bytes and unsignedBytes with `elements` values.
  void launchFile(const zrbfile::ModelFile& file, const std::string& filePath, size_t elements);
  // Drops the model and the accelerator, then the file.
  void TearDown() override;

  std::string path;
  std::unique_ptr<Accelerator> accelerator;
  std::unique_ptr<Model> model;
  // The same values, -128..127, as each input type holds them.
  std::vector<float> floats;
  std::vector<int8_t> bytes;
  std::vector<uint8_t> unsignedBytes;
};

}  // namespace ketrovan::testing
