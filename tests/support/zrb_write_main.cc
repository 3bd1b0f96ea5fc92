// zrb_write DESCRIPTION.json OUTPUT.zrb: writes a ZRB file from its JSON
// description (see tests/README.md). "-" reads the description from stdin.
// zrb_write --seeds DIRECTORY: writes the fuzzing seed files into DIRECTORY.
// zrb_write --create-seeds DIRECTORY: writes the model-creation fixtures there
// (those that are not relocatable placed in card memory),
// then (seed6) the KV-cache model of support/kv_cache_models.h that runs
// inference (kvInferenceModel), then (seed7, seed8) singleBundle under a
// description nested 64 and 65 levels deep: the reader's bound, and past it,
// then (seed9) singleBundle under a description one byte short of the
// reader's other refusals (atTheReadersBounds), then (seed10) the identity of
// support/inference_models.h whose description gives its input the height
// -2^63, a sequence axis no array has.
// zrb_write --inference-models DIRECTORY: writes identity.zrb, host_relu.zrb,
// slow_identity.zrb (each run 300 ms long; support/inference_models.h),
// identity_4x5x3.zrb (support/card_models.h) and kv_cache.zrb (seed6 of
// --create-seeds) there: every one of them runs.
// zrb_write --infer-seeds DIRECTORY: writes the inference fuzzer's seeds there,
// models that create, launch and run (support/inference_models.h,
// inferSeedFiles): seed0 to seed2 host-layer graphs, then (seed3 to seed6)
// identity, host_relu, identity_4x5x3 and kv_cache of --inference-models.
// A DIRECTORY that does not exist yet is made first; an empty name is refused.
// --help prints the usage; an unknown option or a wrong number of arguments is
// refused with it (exit 2). A description file that is not a regular file (a
// named pipe, a device, a folder) is refused without waiting for a writer:
// "-" reads a pipe. OUTPUT is opened without waiting for a reader.
// No file is replaced but a model file or an empty one
// (support/model_file_target.h): OUTPUT, or any file an option would write,
// that is another file, or the description itself under any name, is
// refused in one line before anything is written, and left as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/card_models.h"
#include "support/creation_models.h"
#include "support/inference_models.h"
#include "support/kv_cache_models.h"
#include "support/model_file_target.h"
#include "support/zrb_writer_json.h"

namespace {

namespace zf = ketrovan::testing::zrbfile;
namespace models = ketrovan::testing::models;

constexpr const char* kUsage =
    "usage: zrb_write DESCRIPTION.json OUTPUT.zrb\n"
    "       zrb_write --seeds | --create-seeds | --inference-models | --infer-seeds DIRECTORY\n"
    "Writes a ZRB model file from its JSON description (\"-\" reads it from stdin;\n"
    "tests/README.md, \"From other languages: zrb_write\", gives its keys), or\n"
    "sample model files into DIRECTORY, made when missing: --seeds the fuzzing\n"
    "seeds, --create-seeds the model-creation fixtures, --inference-models five\n"
    "models that run, --infer-seeds the inference fuzzer's seeds (host-layer\n"
    "graphs and models that run). A description it refuses is named in one line\n"
    "on stderr (exit status 1) and no file is written. A file is replaced only\n"
    "when it is a model file (it begins with \".ZRB\") or empty: any other, and\n"
    "the description itself, is refused in one line and left as it was.\n";

// Writes the file's bytes to path, with the system's reason when it cannot.
// Opened without waiting: a named pipe that no one reads is refused (No such
// device or address) rather than waited on; one that is read is written.
int writeFile(const zf::Image& image, const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
  int error = fd < 0 ? errno : 0;
  if (fd >= 0) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) error = errno;
    const auto* data = reinterpret_cast<const char*>(image.bytes.data());
    size_t left = image.bytes.size();
    while (error == 0 && left > 0) {
      const ssize_t n = ::write(fd, data, left);
      if (n < 0 && errno != EINTR) error = errno;
      if (n > 0) data += n, left -= static_cast<size_t>(n);
    }
    if (::close(fd) != 0 && error == 0) error = errno;
  }
  if (error == 0) return 0;
  std::fprintf(stderr, "zrb_write: cannot write %s: %s\n", path.c_str(), std::strerror(error));
  return 1;
}

// Whether path may take a model file: a file there that is not one is
// refused in one line.
bool mayReplace(const std::string& path) {
  std::string why;
  if (zf::modelFileTarget(path, why) != zf::ModelFileTarget::Refused) return true;
  std::fprintf(stderr, "zrb_write: not writing %s: %s\n", path.c_str(), why.c_str());
  return false;
}

// Writes each file under its name into directory, made when missing; the
// first that cannot be written ends it (one line). A name taken by a file
// that is not a model file ends it before anything is written.
int writeFiles(const std::string& directory, const std::vector<std::pair<std::string, zf::Image>>& files) {
  std::error_code error;  // a directory that cannot be made shows in the first write
  std::filesystem::create_directories(directory, error);
  for (const auto& file : files) {
    if (!mayReplace(directory + "/" + file.first)) return 1;
  }
  for (const auto& [name, image] : files) {
    if (writeFile(image, directory + "/" + name) != 0) return 1;
  }
  return 0;
}

// Whether description ("-": standard input) is a regular file that output
// names too, under whatever name (a link, "./"): compared by device and inode.
// A terminal or a pipe at both ends keeps nothing to lose.
bool sameFile(const char* description, const std::string& output) {
  struct stat in {}, out {};
  const int found = description == std::string_view("-") ? ::fstat(STDIN_FILENO, &in) : ::stat(description, &in);
  return found == 0 && S_ISREG(in.st_mode) && ::stat(output.c_str(), &out) == 0 && in.st_dev == out.st_dev &&
         in.st_ino == out.st_ino;
}

int writeSeeds(const std::string& directory, const std::vector<zf::Image>& seeds) {
  std::vector<std::pair<std::string, zf::Image>> files;
  for (size_t i = 0; i < seeds.size(); ++i) files.emplace_back("seed" + std::to_string(i) + ".zrb", seeds[i]);
  return writeFiles(directory, files);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (argc == 2 && (first == "--help" || first == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // "-" alone is stdin; "./-x" names a description file that begins with "-".
  const bool option =
      first == "--seeds" || first == "--create-seeds" || first == "--inference-models" || first == "--infer-seeds";
  if (!option && first.starts_with('-') && first != "-") {
    std::fprintf(stderr, "zrb_write: unknown option %s\n%s", argv[1], kUsage);
    return 2;
  }
  if (argc != 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (option && argv[2][0] == '\0') {
    std::fprintf(stderr, "zrb_write: %s takes a folder, not an empty name\n", argv[1]);
    return 1;
  }
  if (first == "--seeds") return writeSeeds(argv[2], zf::seedImages());
  if (first == "--create-seeds") {
    std::vector<zf::Image> seeds;
    // Launched by the Python tests: the fixed-address ones own card memory.
    for (const auto& file : {models::placedInCardMemory(models::singleBundle()),
                             models::placedInCardMemory(models::twoVariants()),
                             models::placedInCardMemory(models::hostLayers()),
                             models::placedInCardMemory(models::multiMode()),
                             models::placedInCardMemory(models::kvCache()), models::relocatable(),
                             ketrovan::testing::kvmodels::kvInferenceModel(),
                             models::placedInCardMemory(models::nestedDescription(64)),
                             models::placedInCardMemory(models::nestedDescription(65)),
                             models::placedInCardMemory(models::atTheReadersBounds()),
                             ketrovan::testing::inferencemodels::identityDescribedAs(
                                 {1, std::numeric_limits<int64_t>::min(), 4, 3})}) {
      seeds.push_back(zf::writeZrb(file));
    }
    return writeSeeds(argv[2], seeds);
  }
  if (first == "--inference-models") {
    namespace im = ketrovan::testing::inferencemodels;
    namespace cardmodels = ketrovan::testing::cardmodels;
    return writeFiles(argv[2], {{"identity.zrb", zf::writeZrb(im::identityFile())},
                                {"host_relu.zrb", zf::writeZrb(im::hostReluIdentityFile())},
                                {"slow_identity.zrb", zf::writeZrb(im::identityFile(300))},
                                {"identity_4x5x3.zrb", zf::writeZrb(cardmodels::cardModel({{4, 5, 3, 0}}))},
                                {"kv_cache.zrb", zf::writeZrb(ketrovan::testing::kvmodels::kvInferenceModel())}});
  }
  if (first == "--infer-seeds") {
    std::vector<zf::Image> seeds;
    for (const auto& file : ketrovan::testing::inferencemodels::inferSeedFiles()) seeds.push_back(zf::writeZrb(file));
    return writeSeeds(argv[2], seeds);
  }
  const std::string output = argv[2];
  if (sameFile(argv[1], output)) {
    std::fprintf(stderr, "zrb_write: not writing %s: it is the description, %s\n", argv[2],
                 first == "-" ? "standard input" : argv[1]);
    return 1;
  }
  if (!mayReplace(output)) return 1;
  std::string text;
  if (first == "-") {
    std::stringstream in;
    in << std::cin.rdbuf();
    text = in.str();
  } else if (std::string why; !zf::readRegularFile(argv[1], text, why)) {
    std::fprintf(stderr, "zrb_write: cannot read %s: %s\n", argv[1], why.c_str());
    return 1;
  }
  try {
    if (writeFile(zf::imageFromJson(text), output) != 0) return 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "zrb_write: %s\n", error.what());
    return 1;
  }
  return 0;
}
