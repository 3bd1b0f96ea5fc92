// Runs a model file on card 0: one float input array per model input, filled
// with a small ramp, one synchronous inference, the outputs' shapes and first
// values. A model it cannot run ends the program with a line saying why.
// Uses only the exported API: <vyruntime/vyruntime.h> and libvyruntime.so.
//
// Usage: vyruntime_run_model MODEL.zrb
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include <vyruntime/vyruntime.h>

using namespace ketrovan;

namespace {

void printShape(const std::vector<int64_t>& shape, FILE* out = stdout) {
  std::fprintf(out, "(");
  for (size_t d = 0; d < shape.size(); ++d) std::fprintf(out, d ? ", %lld" : "%lld", static_cast<long long>(shape[d]));
  std::fprintf(out, ")");
}

constexpr const char* kUsage =
    "usage: vyruntime_run_model MODEL.zrb\n"
    "Runs the model file once on card 0 on float inputs filled with a small ramp\n"
    "and prints each input's and output's shape and the outputs' first values.\n";

int refuse(const char* path, const char* step, StatusCode sc) {
  std::fprintf(stderr, "cannot run %s: %s failed: %s\n", path, step, getStatusCodeName(sc).c_str());
  return 1;
}

// A file the program cannot open, a folder and what is not a regular file (a
// named pipe, a device) are said in one line, before the runtime is asked
// (whose refusal would add its own lines). The file is opened without
// waiting: a named pipe would wait there for a writer.
bool readable(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  const char* why = nullptr;
  struct stat status {};
  if (fd < 0 || ::fstat(fd, &status) != 0) {
    why = std::strerror(errno);
  } else if (S_ISDIR(status.st_mode)) {
    why = std::strerror(EISDIR);
  } else if (!S_ISREG(status.st_mode)) {
    why = "not a regular file";
  }
  if (fd >= 0) ::close(fd);
  if (why != nullptr) std::fprintf(stderr, "cannot run %s: cannot read it: %s\n", path, why);
  return why == nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (argc == 2 && (first == "--help" || first == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 2 || first.starts_with('-')) {
    if (argc == 2) std::fprintf(stderr, "vyruntime_run_model: unknown option %s\n", argv[1]);
    std::fputs(kUsage, stderr);
    return 2;
  }
  const char* path = argv[1];
  if (!readable(path)) return 1;
  setLogLevel(LogLevel::Warn);
  StatusCode sc = StatusCode::OK;
  std::unique_ptr<Accelerator> card = Accelerator::create(0, sc);
  if (!card) return refuse(path, "opening card 0", sc);
  std::unique_ptr<Model> model = Model::create(path, sc);
  if (!model) return refuse(path, "loading", sc);
  if ((sc = model->launch(*card)) != StatusCode::OK) return refuse(path, "launch", sc);

  // One array per input, shaped as the model's first variant takes it. A
  // dimension -n is a sequence axis, whose length is a multiple of n up to the
  // model's limit: n here.
  std::vector<NDArray<float>> inputs;
  const std::vector<std::vector<int64_t>>& modelShapes = model->getModelInputShape();
  for (size_t k = 0; k < modelShapes.size(); ++k) {
    std::vector<int64_t> shape = modelShapes[k];
    for (int64_t& d : shape) {
      // -2^63 would be a step of 2^63, which no dimension of an array can be.
      if (d == std::numeric_limits<int64_t>::min()) {
        std::fprintf(stderr, "cannot run %s: input %zu, shape ", path, k);
        printShape(modelShapes[k], stderr);
        std::fprintf(stderr, ": a sequence axis of step 9223372036854775808 is larger than any array dimension\n");
        return 1;
      }
      d = d < 0 ? -d : d;
    }
    std::printf("input %zu, shape ", k);
    printShape(shape);
    if (shape != modelShapes[k]) {
      std::printf(": sequence axis at one step of the model's ");
      printShape(modelShapes[k]);
    }
    std::printf("\n");
    // This constructor refuses a shape too large for memory with a status.
    NDArray<float>& input = inputs.emplace_back(shape, sc);
    if (sc != StatusCode::OK) return refuse(path, "allocating the input", sc);
    for (int64_t i = 0; i < input.size(); ++i) input.data()[i] = static_cast<float>(static_cast<int>(i % 7) - 3);
  }

  std::vector<NDArray<float>> outputs = model->infer(inputs, sc);
  if (sc != StatusCode::OK) return refuse(path, "inference", sc);
  for (size_t j = 0; j < outputs.size(); ++j) {
    std::printf("output %zu, shape ", j);
    printShape(outputs[j].shape());
    std::printf(":");
    for (int64_t i = 0; i < outputs[j].size() && i < 8; ++i) std::printf(" %g", outputs[j].data()[i]);
    std::printf("%s\n", outputs[j].size() > 8 ? " ..." : "");
  }
  if ((sc = model->dispose()) != StatusCode::OK) return refuse(path, "dispose", sc);
  return 0;
}
