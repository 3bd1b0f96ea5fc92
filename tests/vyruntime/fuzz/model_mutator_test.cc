// The fuzz targets' model-file mutator: on garbage it falls back to the byte
// mutation and stays within its room; on a model file it gives a sealed file
// that loads, whose description decodes and differs from the seed's in the
// ways it is meant to (layer types the seed lacks, edge values, layers added
// and removed). Also the inference target's memory budget: the seeds launch,
// a model asking for gigabytes of host or card memory is created only.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "support/inference_models.h"
#include "support/kv_cache_models.h"
#include "support/temp_dir.h"
#include "support/zrb_writer.h"
#include "vyruntime/fuzz/model_fuzzing.h"
#include "vyruntime/fuzz/model_mutator.h"
#include "zrb/fuzz/fuzz_input.h"
#include "zrb/zrb.h"

namespace ketrovan::testing {
namespace {

namespace zf = zrbfile;
using nlohmann::json;

// The byte mutation stand-in: counts its calls and changes nothing.
struct CountingBytes {
  size_t calls = 0;
  fuzzing::ByteMutator mutator() {
    return [this](uint8_t*, size_t size, size_t) {
      ++calls;
      return size;
    };
  }
};

constexpr size_t kRoom = 8192;

TEST(ModelMutator, GarbageFallsBackToTheByteMutation) {
  std::vector<std::vector<uint8_t>> inputs = {{}, {0x2e}, std::vector<uint8_t>(64, 0xff)};
  std::minstd_rand random(7);
  for (int i = 0; i < 50; ++i) {
    std::vector<uint8_t>& noise = inputs.emplace_back(random() % 300);
    for (uint8_t& byte : noise) byte = static_cast<uint8_t>(random());
  }
  // Model files cut and with their count and size words at extremes: metadata
  // records that claim more than the file holds.
  for (const zf::ModelFile& file : inferencemodels::inferSeedFiles()) {
    zf::forCutAndDamaged(zf::writeZrb(file), 97, [&](const zf::Image& image) { inputs.push_back(image.bytes); });
  }
  CountingBytes bytes;
  for (const std::vector<uint8_t>& input : inputs) {
    for (unsigned seed = 0; seed < 8; ++seed) {
      std::vector<uint8_t> data(input);
      data.resize(std::max(kRoom, input.size()));
      const size_t size = fuzzing::mutateModelFile(data.data(), input.size(), data.size(), seed, bytes.mutator());
      EXPECT_LE(size, data.size());
    }
  }
  EXPECT_GT(bytes.calls, 0u);
}

// The description of a loaded file, decoded; null when it does not decode.
json descriptionOf(const std::string& path) {
  zrb::ZRB file;
  if (!file.load(path, true) || file.getMetadata().empty()) return json();
  std::ifstream in(file.getMetadata().front().path, std::ios::binary);
  const std::vector<uint8_t> body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  json document = json::from_msgpack(body, true, false);
  return document.is_discarded() ? json() : document;
}

std::set<std::string> typesOf(const json& document) {
  std::set<std::string> types;
  for (const auto& [name, layer] : document.items()) {
    if (layer.is_object() && layer.contains("layerType") && layer["layerType"].is_string())
      types.insert(layer["layerType"].get<std::string>());
  }
  return types;
}

bool holdsEdgeValue(const json& value) {
  if (value.is_number_float()) return !std::isfinite(value.get<double>());
  if (value.is_number_unsigned()) return value.get<uint64_t>() >= (uint64_t{1} << 31);
  if (value.is_number_integer()) return value.get<int64_t>() < -(int64_t{1} << 31) + 1 || value.get<int64_t>() >= (int64_t{1} << 31) - 1;
  if (value.is_structured()) {
    return std::any_of(value.begin(), value.end(), [](const json& v) { return holdsEdgeValue(v); });
  }
  return false;
}

TEST(ModelMutator, ChangesTheDescriptionAndSealsTheFile) {
  const auto level = spdlog::default_logger_raw()->level();
  spdlog::set_level(spdlog::level::off);
  TempDir dir;
  const std::string path = dir.file("mutated.zrb");
  const zf::Image seed = zf::writeZrb(inferencemodels::hostGraphFiles().front());
  const std::string seedPath = dir.file("seed.zrb");
  ASSERT_TRUE(seed.save(seedPath));
  const json original = descriptionOf(seedPath);
  ASSERT_TRUE(original.is_object());
  const std::set<std::string> seedTypes = typesOf(original);
  size_t described = 0, changed = 0, newTypes = 0, edges = 0, grown = 0, shrunk = 0;
  for (unsigned s = 0; s < 400; ++s) {
    CountingBytes bytes;
    std::vector<uint8_t> data(seed.bytes);
    data.resize(kRoom);
    const size_t size = fuzzing::mutateModelFile(data.data(), seed.bytes.size(), data.size(), s, bytes.mutator());
    if (bytes.calls > 0) continue;
    ++described;
    data.resize(size);
    ASSERT_EQ(fuzzing::sealed(data.data(), data.size()), data) << "seed " << s;
    ASSERT_TRUE(fuzzing::writeFile(path, data.data(), data.size()));
    const json document = descriptionOf(path);
    ASSERT_TRUE(document.is_object()) << "seed " << s;
    changed += document != original;
    const std::set<std::string> types = typesOf(document);
    newTypes += std::any_of(types.begin(), types.end(), [&](const std::string& t) { return !seedTypes.count(t); });
    edges += holdsEdgeValue(document) && !holdsEdgeValue(original);
    grown += types.size() > 0 && document.size() > original.size();
    shrunk += document.size() < original.size() ||
              document["info"]["layerOrder"].size() < original["info"]["layerOrder"].size();
  }
  spdlog::set_level(level);
  EXPECT_GT(described, 100u);
  EXPECT_GT(changed, described * 3 / 4);
  EXPECT_GT(newTypes, 0u);
  EXPECT_GT(edges, 0u);
  EXPECT_GT(grown, 0u);
  EXPECT_GT(shrunk, 0u);
}

// The demand of the model the file creates; nothing when it is not created.
std::optional<fuzzing::MemoryDemand> demandOf(const zf::ModelFile& file) {
  TempDir dir;
  const std::string path = dir.file("model.zrb");
  if (!zf::writeZrb(file).save(path)) return std::nullopt;
  const std::unique_ptr<ModelImpl> model = fuzzing::createModel(path, ModelConfig());
  if (!model) return std::nullopt;
  return fuzzing::demandOf(*model);
}

TEST(InferFuzzBudget, SeedsLaunchAndGigabyteModelsAreCreatedOnly) {
  const std::vector<zf::ModelFile> seeds = inferencemodels::inferSeedFiles();
  for (size_t i = 0; i < seeds.size(); ++i) {
    const std::optional<fuzzing::MemoryDemand> demand = demandOf(seeds[i]);
    ASSERT_TRUE(demand) << "seed" << i;
    EXPECT_TRUE(fuzzing::withinBudget(*demand)) << "seed" << i << ": " << demand->host << " and " << demand->card;
  }
  // The identity model with an input of 2^23 pixels: a host buffer of half a
  // gigabyte, which the file may rightly ask for.
  zf::ModelFile wide = seeds[3];
  zf::Tensor& input = wide.bundles.front().inputs.front();
  input.height = input.originalHeight = input.reshapedHeight = 1u << 12;
  input.width = input.originalWidth = input.reshapedWidth = 1u << 11;
  const std::optional<fuzzing::MemoryDemand> wideDemand = demandOf(wide);
  ASSERT_TRUE(wideDemand);
  EXPECT_FALSE(fuzzing::withinBudget(*wideDemand)) << wideDemand->host;
}

}  // namespace
}  // namespace ketrovan::testing
