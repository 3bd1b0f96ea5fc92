// Host layers through OpDesc::runCPU: the dispatch overhead on a one-element
// layer beside the bare tensor operation it runs, and a host tail of a
// detection and a language model (softmax over [1, 1000], suppression of 1,000
// boxes x 80 classes, top 50 of [1, 151936]). run_cpu_compare.py times the
// same computations with numpy in the same run.
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "tavrel/free_functions.h"
#include "vyruntime/op_desc/op_desc.h"

namespace ketrovan {
namespace {

using nlohmann::json;
using tavrel::DType;
using tavrel::Tensor;

OpDesc layer(const std::string& type, const json& keys) {
  json object = {{"layerName", "L"},  {"layerType", type},     {"inputList", {"a"}}, {"outputList", {"y"}},
                 {"isUnsupported", true}, {"srcShape", json::array()}, {"removeActList", json::array()}};
  object.update(keys);
  StatusCode status = StatusCode::OK;
  return OpDesc(object, 0, status);
}

Tensor randomTensor(const std::vector<int64_t>& shape, double low, double high, unsigned seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<double> uniform(low, high);
  int64_t count = 1;
  for (const int64_t extent : shape) count *= extent;
  std::vector<double> values(static_cast<size_t>(count));
  for (double& v : values) v = uniform(engine);
  return vectorToTensor(values).reshape(shape).to(DType::kF32);
}

void runLayer(benchmark::State& state, const OpDesc& op, const std::vector<Tensor>& inputs) {
  StatusCode status = StatusCode::OK;
  for (auto _ : state) {
    Tensor result = op.runCPU(inputs, status);
    benchmark::DoNotOptimize(result);
  }
  if (status != StatusCode::OK) state.SkipWithError("layer failed");
}

void RunCPUReluOneElement(benchmark::State& state) {
  runLayer(state, layer("Relu", json::object()), {randomTensor({1}, -1, 1, 1)});
}
BENCHMARK(RunCPUReluOneElement);

void DirectReluOneElement(benchmark::State& state) {
  const Tensor x = randomTensor({1}, -1, 1, 1);
  for (auto _ : state) {
    Tensor result = x.relu();
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(DirectReluOneElement);

void RunCPUOutputPassThrough(benchmark::State& state) {
  runLayer(state, layer("Output", json::object()), {randomTensor({1}, -1, 1, 1)});
}
BENCHMARK(RunCPUOutputPassThrough);

// The last entry of the table: a search through the literals in order would
// cost the most here.
void RunCPUClipOneElement(benchmark::State& state) {
  runLayer(state, layer("Clip", {{"clip_min_value", 0.0}, {"clip_max_value", 6.0}}), {randomTensor({1}, -1, 1, 1)});
}
BENCHMARK(RunCPUClipOneElement);

void DirectClipOneElement(benchmark::State& state) {
  const Tensor x = randomTensor({1}, -1, 1, 1);
  for (auto _ : state) {
    Tensor result = x.clamp(0.0, 6.0);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(DirectClipOneElement);

void Softmax1x1000(benchmark::State& state) {
  runLayer(state, layer("Softmax", {{"axis", 1}}), {randomTensor({1, 1000}, -5, 5, 2)});
}
BENCHMARK(Softmax1x1000);

// Corner boxes of 2 to 50 pixels in a 640 x 640 image, uniform scores.
void Nms1000x80(benchmark::State& state) {
  std::mt19937 engine(3);
  std::uniform_real_distribution<double> position(0, 600);
  std::uniform_real_distribution<double> extent(2, 50);
  std::vector<double> boxes;
  for (int i = 0; i < 1000; ++i) {
    const double x = position(engine), y = position(engine);
    boxes.insert(boxes.end(), {x, y, x + extent(engine), y + extent(engine)});
  }
  OpDesc op = layer("NonMaxSuppression", json::object());
  op.iou_thres = 0.5;
  op.score_thres = -99999.0;
  runLayer(state, op,
           {vectorToTensor(boxes).reshape({1, 1000, 4}).to(DType::kF32), randomTensor({1, 80, 1000}, 0, 1, 4)});
}
BENCHMARK(Nms1000x80)->Unit(benchmark::kMillisecond);

void TopK50Of151936(benchmark::State& state) {
  runLayer(state, layer("TopKValues", {{"constant", {50}}, {"axis", -1}, {"largest", true}, {"sorted", true}}),
           {randomTensor({1, 151936}, -10, 10, 5)});
}
BENCHMARK(TopK50Of151936)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ketrovan
