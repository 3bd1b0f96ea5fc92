// Runs a model file on card 0: one input array per model input, filled with a
// small ramp, one synchronous inference, the outputs' shapes and first values.
// Uses only the exported API: <vyruntime/vyruntime.h> and libvyruntime.so.
//
// Usage: vyruntime_run_model <model.zrb>
#include <cstdio>
#include <memory>
#include <vector>

#include <vyruntime/vyruntime.h>

using namespace ketrovan;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <model.zrb>\n", argv[0]);
    return 2;
  }
  setLogLevel(LogLevel::Warn);
  StatusCode sc = StatusCode::OK;
  std::unique_ptr<Accelerator> card = Accelerator::create(0, sc);
  std::unique_ptr<Model> model = card ? Model::create(argv[1], sc) : nullptr;
  if (model) sc = model->launch(*card);
  if (sc != StatusCode::OK) {
    std::fprintf(stderr, "cannot run %s: %s\n", argv[1], getStatusCodeName(sc).c_str());
    return 1;
  }

  // The arrays view memory of our own, shaped as the model's first variant takes it.
  std::vector<std::vector<float>> memory;
  std::vector<NDArray<float>> inputs;
  for (const std::vector<int64_t>& shape : model->getModelInputShape()) {
    int64_t count = 1;
    for (int64_t d : shape) count *= d;
    std::vector<float>& values = memory.emplace_back(static_cast<size_t>(count));
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(static_cast<int>(i % 7) - 3);
    inputs.emplace_back(values.data(), shape);
  }

  std::vector<NDArray<float>> outputs = model->infer(inputs, sc);
  if (sc != StatusCode::OK) {
    std::fprintf(stderr, "inference failed: %s\n", getStatusCodeName(sc).c_str());
    return 1;
  }
  for (size_t j = 0; j < outputs.size(); ++j) {
    std::printf("output %zu, shape (", j);
    const std::vector<int64_t>& shape = outputs[j].shape();
    for (size_t d = 0; d < shape.size(); ++d) std::printf(d ? ", %lld" : "%lld", static_cast<long long>(shape[d]));
    std::printf("):");
    for (int64_t i = 0; i < outputs[j].size() && i < 8; ++i) std::printf(" %g", outputs[j].data()[i]);
    std::printf("%s\n", outputs[j].size() > 8 ? " ..." : "");
  }
  return model->dispose() == StatusCode::OK ? 0 : 1;
}
