// Reading a 500-layer model description: three host layers (one of them with a
// constant of 1 Ki values, or of one value) for every NPU layer. References:
// the JSON library's own decoding of the same file into a document and its
// release (reading decodes the file first), and copying the constants' decoded
// values into float32 tensors as reading does.
#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "vyruntime/model/model_desc.h"
#include "vyruntime/model/npu_op_desc.h"

namespace ketrovan {
namespace {

using nlohmann::json;

constexpr int kLayers = 500;

json layerOf(int i, int constantValues, int& npuLayers) {
  const std::string name = "l" + std::to_string(i);
  const std::string input = i == 0 ? "x" : "l" + std::to_string(i - 1);
  json layer = {{"layerName", name},       {"inputList", {input}}, {"outputList", {name}},
                {"removeActList", {input}}, {"srcShape", {1, 1024}}};
  switch (i % 4) {
    case 0:
      layer["layerType"] = "DeepLearning";
      layer["isUnsupported"] = false;
      ++npuLayers;
      break;
    case 1: {
      layer["layerType"] = "AddingConstant";
      layer["isUnsupported"] = true;
      std::vector<double> values(constantValues);
      for (int v = 0; v < constantValues; ++v) values[v] = v * 0.25 - 100.0;
      layer["constant"] = values;
      layer["constant_shape"] = {1, constantValues};
      break;
    }
    case 2:
      layer["layerType"] = "Reshape";
      layer["isUnsupported"] = true;
      layer["allowzero"] = false;
      layer["newShape"] = {1, 32, 32};
      break;
    default:
      layer["layerType"] = "Transpose";
      layer["isUnsupported"] = true;
      layer["perm"] = {0, 2, 1};
      break;
  }
  return layer;
}

// The file lies in a folder of its own, made for it and removed with it.
struct Fixture {
  testing::TempDir dir;
  std::string path;
  int npuLayers = 0;

  explicit Fixture(int constantValues) {
    json document = json::object();
    json order = json::array();
    json shapes = {{"x", {1, 1024}}};
    for (int i = 0; i < kLayers; ++i) {
      json layer = layerOf(i, constantValues, npuLayers);
      const std::string name = layer["layerName"];
      order.push_back(name);
      shapes[name] = {1, 1024};
      document[name] = std::move(layer);
    }
    document["info"] = {{"modelInputList", {"x"}},
                        {"modelOutputList", {"l" + std::to_string(kLayers - 1)}},
                        {"srcShapeMap", shapes},
                        {"layerOrder", order}};
    path = dir.file("model_desc.msgpack");
    std::vector<uint8_t> bytes = json::to_msgpack(document);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
};

const Fixture& fixture(int constantValues) {
  static const Fixture large(1024), small(1);
  return constantValues == 1 ? small : large;
}

// Bundles of one 1 x 1 x 1024 output each, and their descriptors.
struct Descriptors {
  std::deque<zrb::Bundle> bundles;
  std::vector<NPUOpDesc> descs;

  explicit Descriptors(int count) {
    for (int i = 0; i < count; ++i) {
      zrb::Output output;
      output.originalHeight = output.reshapedHeight = output.height = 1;
      output.originalWidth = output.reshapedWidth = output.width = 1;
      output.originalChannel = output.reshapedChannel = output.channel = 1024;
      output.scales = {1.0f};
      output.memoryFormat = 0;
      bundles.emplace_back().setOutputs({output});
      StatusCode status = StatusCode::OK;
      descs.emplace_back(bundles.back(), status);
    }
  }
};

void ModelDescInit500Layers(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<int>(state.range(0)));
  Descriptors d(f.npuLayers);
  std::vector<NPUOpDesc>& npu = d.descs;
  for (auto _ : state) {
    ModelDesc desc;
    if (desc.init(f.path, npu) != StatusCode::OK) state.SkipWithError("init failed");
    benchmark::DoNotOptimize(desc.opDescs.data());
  }
  // Seconds per layer.
  state.counters["per_layer"] =
      benchmark::Counter(kLayers, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(ModelDescInit500Layers)->Arg(1024)->Arg(1)->Unit(benchmark::kMillisecond);

// Reading the file and decoding it into a document, then dropping it.
void DecodeReference(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::ifstream in(f.path, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    json document = json::from_msgpack(bytes, true);
    benchmark::DoNotOptimize(document.size());
  }
  state.counters["per_layer"] =
      benchmark::Counter(kLayers, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(DecodeReference)->Arg(1024)->Arg(1)->Unit(benchmark::kMillisecond);

// The constants' own copy: 125 decoded lists of 1 Ki values into tensors.
void ConstantsCopyReference(benchmark::State& state) {
  constexpr int kConstantValues = 1024;
  std::vector<double> values(kConstantValues);
  for (int v = 0; v < kConstantValues; ++v) values[v] = v * 0.25 - 100.0;
  const json decoded = json::from_msgpack(json::to_msgpack(json(values)));
  const int constants = kLayers / 4;
  for (auto _ : state) {
    for (int c = 0; c < constants; ++c) {
      std::vector<double> copy = decoded.get<std::vector<double>>();
      tavrel::Tensor t = vectorToTensor(copy).to(tavrel::DType::kF32);
      benchmark::DoNotOptimize(t.data());
    }
  }
}
BENCHMARK(ConstantsCopyReference)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ketrovan
