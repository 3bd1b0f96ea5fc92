// The runtime's demo: writes a small model file with the project's model-file
// writer, then runs it on the emulated card through the exported API only
// (<vyruntime/vyruntime.h> and libvyruntime.so).
//
// The model: one layer on the card that adds 1 to each element of a 4 x 4 x 3
// item. It runs synchronously, then as a stream of asynchronous requests.
// Usage: vyruntime_demo [MODEL_FILE] (default: demo_model.zrb beside the
// program). The file is written only where nothing is, or where a model file
// or an empty file is: anything else the caller named stays as it was.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <vyruntime/vyruntime.h>

#include "support/card_models.h"
#include "support/model_file_target.h"
#include "support/zrb_writer.h"

namespace {

using namespace ketrovan;
using Clock = std::chrono::steady_clock;

std::string defaultPath() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return ((error ? std::filesystem::current_path() : self.parent_path()) / "demo_model.zrb").string();
}

std::string shapeText(const std::vector<int64_t>& shape) {
  std::string text = "(";
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + ")";
}

double microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// How many values of out equal expected + shift.
size_t matches(const NDArray<float>& out, const std::vector<float>& expected, float shift) {
  if (out.size() != static_cast<int64_t>(expected.size())) return 0;
  size_t count = 0;
  for (size_t i = 0; i < expected.size(); ++i) count += out.data()[i] == expected[i] + shift ? 1 : 0;
  return count;
}

constexpr const char* kUsage =
    "usage: vyruntime_demo [MODEL_FILE]\n"
    "Writes a small model file (one layer on the card that adds 1) to MODEL_FILE,\n"
    "by default demo_model.zrb beside the program, and runs it on card 0. An\n"
    "existing file is replaced only when it is a model file (it begins with \".ZRB\")\n"
    "or empty.\n";

int fail(const char* what, StatusCode status) {
  std::printf("%s failed: %s\n", what, getStatusCodeName(status).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (argc == 2 && (first == "--help" || first == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc > 2) {
    std::fprintf(stderr, "vyruntime_demo: one model file at most\n%s", kUsage);
    return 2;
  }
  // "-" or "-x" is taken for an option, not a file to write ("./-x" names one).
  if (first.starts_with('-')) {
    std::fprintf(stderr, "vyruntime_demo: unknown option %s\n%s", argv[1], kUsage);
    return 2;
  }
  const std::string path = argc > 1 ? argv[1] : defaultPath();
  // Written where nothing is or over a model file; the program then reads
  // the file back, so a folder or a pipe is refused too.
  using ketrovan::testing::zrbfile::ModelFileTarget;
  std::string why;
  const ModelFileTarget target = ketrovan::testing::zrbfile::modelFileTarget(path, why);
  if (target != ModelFileTarget::Absent && target != ModelFileTarget::ModelFile) {
    std::fprintf(stderr, "vyruntime_demo: not writing %s: %s\n", path.c_str(), why.c_str());
    return 1;
  }

  // 1. A model file: the card adds 1. Written before anything is printed, so
  // that a refusal is the only line, as the others above are. The file stream
  // leaves the system's reason for a failed open or write in errno.
  ketrovan::testing::cardmodels::Variant variant;
  variant.addend = 1;
  errno = 0;
  if (!ketrovan::testing::zrbfile::writeZrb(ketrovan::testing::cardmodels::cardModel({variant})).save(path)) {
    std::fprintf(stderr, "vyruntime_demo: cannot write %s: %s\n", path.c_str(),
                 errno != 0 ? std::strerror(errno) : "the write failed");
    return 1;
  }

  setLogLevel(LogLevel::Warn);
  std::printf("vyruntime %s, %s %s\n\n", getVyRuntimeVersion().c_str(), getVyRuntimeVendor().c_str(),
              getVyRuntimeProduct().c_str());
  std::printf("Model file written: %s\n\n", path.c_str());

  // 2. Its summary, read from the file alone (no card needed).
  std::printf("%s\n", getModelSummary(path).c_str());

  // 3. The card (emulated here), the model with its asynchronous pipeline, its
  // launch.
  StatusCode sc = StatusCode::OK;
  std::unique_ptr<Accelerator> accelerator = Accelerator::create(0, sc);
  if (!accelerator) return fail("Opening card 0", sc);
  auto started = Clock::now();
  ModelConfig config;
  config.setAsyncPipelineEnabled(true);
  std::unique_ptr<Model> model = Model::create(path, config, sc);
  if (!model) return fail("Model creation", sc);
  if ((sc = model->launch(*accelerator)) != StatusCode::OK) return fail("Launch", sc);
  const double launchUs = microseconds(Clock::now() - started);
  std::printf("Card 0 opened; model %u created and launched on %zu cores in %.0f us.\n", model->getIdentifier(),
              model->getTargetCores().size(), launchUs);
  std::printf("Input %s, output %s, %d variant(s).\n", shapeText(model->getModelInputShape()[0]).c_str(),
              shapeText(model->getModelOutputShape()[0]).c_str(), model->getNumModelVariants());

  // 4. Synchronous inference on a real input: the expected output is x + 1
  // for each element. The input is a batch of one item, (1, 4, 4, 3), so the
  // output keeps the batch dimension; an input of (4, 4, 3) gives (4, 4, 3).
  std::vector<float> input(4 * 4 * 3), expected(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    input[i] = static_cast<float>(static_cast<int>(i * 37 % 200) - 100);
    expected[i] = input[i] + 1.f;
  }
  const std::vector<NDArray<float>> inputs{NDArray<float>(input.data(), {1, 4, 4, 3})};
  started = Clock::now();
  std::vector<NDArray<float>> outputs = model->infer(inputs, sc);
  const double firstUs = microseconds(Clock::now() - started);
  if (sc != StatusCode::OK) return fail("Inference", sc);
  const NDArray<float>& out = outputs.at(0);
  const size_t matching = matches(out, expected, 0.f);
  bool correct = matching == expected.size();
  std::printf("Synchronous inference: input %s, output %s, %zu of %zu values as expected (x + 1): %s\n",
              shapeText(inputs[0].shape()).c_str(), shapeText(out.shape()).c_str(), matching, expected.size(),
              correct ? "correct" : "WRONG");
  std::printf("  x[0..5]  = %5.0f %5.0f %5.0f %5.0f %5.0f %5.0f\n", input[0], input[1], input[2], input[3], input[4],
              input[5]);
  std::printf("  y[0..5]  = %5.0f %5.0f %5.0f %5.0f %5.0f %5.0f\n", out.data()[0], out.data()[1], out.data()[2],
              out.data()[3], out.data()[4], out.data()[5]);

  // 5. Timings over repeated runs.
  constexpr int kRuns = 200;
  std::vector<double> times;
  times.reserve(kRuns);
  for (int run = 0; run < kRuns && sc == StatusCode::OK; ++run) {
    started = Clock::now();
    model->infer(inputs, sc);
    times.push_back(microseconds(Clock::now() - started));
  }
  if (sc != StatusCode::OK) return fail("Inference", sc);
  std::sort(times.begin(), times.end());
  std::printf("Timing: first inference %.0f us; over %d more: median %.0f us, fastest %.0f us.\n", firstUs, kRuns,
              times[times.size() / 2], times.front());

  // 6. Asynchronous inference: request k adds k to the input; all requests
  // are in flight before the first result is read.
  constexpr int kRequests = 64;
  std::vector<std::vector<float>> requestInputs(kRequests, input);
  std::vector<Future<float>> futures;
  futures.reserve(kRequests);
  started = Clock::now();
  for (int k = 0; k < kRequests && sc == StatusCode::OK; ++k) {
    for (float& v : requestInputs[static_cast<size_t>(k)]) v += static_cast<float>(k % 20);
    futures.push_back(model->inferAsync(
        std::vector<NDArray<float>>{NDArray<float>(requestInputs[static_cast<size_t>(k)].data(), {4, 4, 3})}, sc));
  }
  if (sc != StatusCode::OK) return fail("Asynchronous inference", sc);
  int correctRequests = 0;
  for (int k = 0; k < kRequests; ++k) {
    const std::vector<NDArray<float>> result = futures[static_cast<size_t>(k)].get(sc);
    if (sc != StatusCode::OK) return fail("Future::get", sc);
    correctRequests += !result.empty() && matches(result[0], expected, static_cast<float>(k % 20)) == expected.size();
  }
  const double asyncUs = microseconds(Clock::now() - started);
  correct = correct && correctRequests == kRequests;
  std::printf("Asynchronous inference: %d requests in flight, %d of %d results as expected: %s\n", kRequests,
              correctRequests, kRequests, correctRequests == kRequests ? "correct" : "WRONG");
  std::printf("Timing: %.0f us for all, %.1f us per request.\n", asyncUs, asyncUs / kRequests);

  // 7. Dispose, then close the card.
  if ((sc = model->dispose()) != StatusCode::OK) return fail("Dispose", sc);
  model.reset();
  accelerator.reset();
  std::printf("Model disposed, card closed.\n");
  return correct ? 0 : 1;
}
