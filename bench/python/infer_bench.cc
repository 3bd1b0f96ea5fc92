// The C++ side of the Python module's overhead figures: the exported API's
// calls that the module's inference methods make, timed one by one on the
// identity model of the tests on the emulated card. infer_overhead.py runs it
// and the same calls from Python in one run.
//
// usage: python_infer_bench DIRECTORY ROUNDS
// Writes DIRECTORY/identity.zrb and prints one JSON object of figures: the
// synchronous calls one by one, and the throughput of inferAsync + get with
// kWindow jobs in flight.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <vyruntime/vyruntime.h>

#include "support/inference_models.h"

namespace {

using namespace ketrovan;
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

template <typename Call>
std::vector<double> timeEach(int rounds, Call call) {
  std::vector<double> ns;
  ns.reserve(static_cast<size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    call();
    ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
  }
  return ns;
}

constexpr size_t kWindow = 8;

// Jobs per second through inferAsync and get, kWindow of them in flight.
double asyncThroughput(Model& model, const std::vector<NDArray<float>>& inputs, int rounds, bool& ok) {
  std::deque<Future<float>> pending;
  StatusCode sc = StatusCode::OK;
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    pending.push_back(model.inferAsync(inputs, sc));
    ok = ok && sc == StatusCode::OK;
    while (!pending.empty() && (pending.size() == kWindow || i + 1 == rounds)) {
      ok = ok && !pending.front().get(sc).empty() && sc == StatusCode::OK;
      pending.pop_front();
    }
  }
  return rounds / std::chrono::duration<double>(Clock::now() - start).count();
}

void print(const char* name, const std::vector<double>& ns, bool last = false) {
  std::printf("  \"%s\": {\"median_ns\": %.0f, \"p10_ns\": %.0f, \"p90_ns\": %.0f}%s\n", name, percentile(ns, 0.5),
              percentile(ns, 0.1), percentile(ns, 0.9), last ? "" : ",");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DIRECTORY ROUNDS\n", argv[0]);
    return 2;
  }
  const std::string path = std::string(argv[1]) + "/identity.zrb";
  const int rounds = std::max(1, std::atoi(argv[2]));
  if (!testing::zrbfile::writeZrb(testing::inferencemodels::identityFile()).save(path)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  setLogLevel(LogLevel::Warn);
  StatusCode sc = StatusCode::OK;
  std::unique_ptr<Accelerator> accelerator = Accelerator::create(sc);
  if (sc != StatusCode::OK) return 1;
  std::unique_ptr<Model> model = Model::create(path, sc);
  if (sc != StatusCode::OK || model->launch(*accelerator) != StatusCode::OK) return 1;

  std::vector<float> values(48);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(static_cast<int>(i * 53 % 256) - 128);
  const std::vector<NDArray<float>> inputs{NDArray<float>(values.data(), {1, 4, 4, 3})};
  std::vector<float> result(48);
  bool ok = true;

  // Warm the pools and the card's programs first.
  for (int i = 0; i < 100; ++i) ok = ok && !model->infer(inputs, 0u, sc).empty();
  const std::vector<double> returning = timeEach(rounds, [&] { ok = ok && !model->infer(inputs, 0u, sc).empty(); });
  std::vector<NDArray<float>> outputs{NDArray<float>(result.data(), {1, 4, 4, 3})};
  const std::vector<double> inPlace =
      timeEach(rounds, [&] { ok = ok && model->infer(inputs, outputs, 0u) == StatusCode::OK; });

  // The identity model owns its cores' memory while launched: the pipelined
  // copy takes the same cores once the first is disposed, as on the Python side.
  ok = model->dispose() == StatusCode::OK && ok;
  ModelConfig config;
  config.setAsyncPipelineEnabled(true);
  std::unique_ptr<Model> pipelined = Model::create(path, config, sc);
  if (sc != StatusCode::OK || pipelined->launch(*accelerator) != StatusCode::OK) return 1;
  asyncThroughput(*pipelined, inputs, 100, ok);
  const double jobsPerSecond = asyncThroughput(*pipelined, inputs, rounds, ok);
  ok = pipelined->dispose() == StatusCode::OK && ok;

  std::printf("{\n  \"path\": \"%s\",\n", path.c_str());
  print("infer", returning);
  print("infer_into", inPlace);
  std::printf("  \"async_jobs_per_s\": %.0f\n}\n", jobsPerSecond);
  return ok ? 0 : 1;
}
