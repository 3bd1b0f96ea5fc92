// zrb_write DESCRIPTION.json OUTPUT.zrb: writes a ZRB file from its JSON
// description (see tests/README.md). "-" reads the description from stdin.
// zrb_write --seeds DIRECTORY: writes the fuzzing seed files into DIRECTORY.
// zrb_write --create-seeds DIRECTORY: writes the model-creation fixtures there
// (those that are not relocatable placed in card memory),
// then (seed6) the KV-cache model of support/kv_cache_models.h that runs
// inference (kvInferenceModel), then (seed7, seed8) singleBundle under a
// description nested 64 and 65 levels deep: the reader's bound, and past it.
// zrb_write --inference-models DIRECTORY: writes identity.zrb, host_relu.zrb,
// slow_identity.zrb (each run 300 ms long; support/inference_models.h),
// identity_4x5x3.zrb (support/card_models.h) and kv_cache.zrb (seed6 of
// --create-seeds) there: every one of them runs.
// A DIRECTORY that does not exist yet is made first. --help prints the usage;
// an unknown option or a wrong number of arguments is refused with it (exit 2).
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/card_models.h"
#include "support/creation_models.h"
#include "support/inference_models.h"
#include "support/kv_cache_models.h"
#include "support/zrb_writer_json.h"

namespace {

namespace zf = ketrovan::testing::zrbfile;
namespace models = ketrovan::testing::models;

constexpr const char* kUsage =
    "usage: zrb_write DESCRIPTION.json OUTPUT.zrb\n"
    "       zrb_write --seeds | --create-seeds | --inference-models DIRECTORY\n"
    "Writes a ZRB model file from its JSON description (\"-\" reads it from stdin;\n"
    "tests/README.md, \"From other languages: zrb_write\", gives its keys), or\n"
    "sample model files into DIRECTORY, made when missing: --seeds the fuzzing\n"
    "seeds, --create-seeds the model-creation fixtures, --inference-models five\n"
    "models that run. A description it refuses is named in one line on stderr\n"
    "(exit status 1) and no file is written.\n";

int writeFile(const zf::Image& image, const std::string& path) {
  if (image.save(path)) return 0;
  std::fprintf(stderr, "zrb_write: cannot write %s\n", path.c_str());
  return 1;
}

// Makes the directory when it is missing; a failure shows in the first write.
const std::string& madeDirectory(const std::string& directory) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  return directory;
}

int writeSeeds(const std::string& directory, const std::vector<zf::Image>& seeds) {
  madeDirectory(directory);
  for (size_t i = 0; i < seeds.size(); ++i) {
    if (writeFile(seeds[i], directory + "/seed" + std::to_string(i) + ".zrb") != 0) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (argc == 2 && (first == "--help" || first == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // "-" alone is stdin; "./-x" names a description file that begins with "-".
  const bool option = first == "--seeds" || first == "--create-seeds" || first == "--inference-models";
  if (!option && first.starts_with('-') && first != "-") {
    std::fprintf(stderr, "zrb_write: unknown option %s\n%s", argv[1], kUsage);
    return 2;
  }
  if (argc != 3) {
    std::fputs(kUsage, stderr);
    return 2;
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
                             models::placedInCardMemory(models::nestedDescription(65))}) {
      seeds.push_back(zf::writeZrb(file));
    }
    return writeSeeds(argv[2], seeds);
  }
  if (first == "--inference-models") {
    namespace im = ketrovan::testing::inferencemodels;
    namespace cardmodels = ketrovan::testing::cardmodels;
    const std::string directory = madeDirectory(argv[2]);
    return writeFile(zf::writeZrb(im::identityFile()), directory + "/identity.zrb") |
           writeFile(zf::writeZrb(im::hostReluIdentityFile()), directory + "/host_relu.zrb") |
           writeFile(zf::writeZrb(im::identityFile(300)), directory + "/slow_identity.zrb") |
           writeFile(zf::writeZrb(cardmodels::cardModel({{4, 5, 3, 0}})), directory + "/identity_4x5x3.zrb") |
           writeFile(zf::writeZrb(ketrovan::testing::kvmodels::kvInferenceModel()), directory + "/kv_cache.zrb");
  }
  std::stringstream text;
  if (std::string(argv[1]) == "-") {
    text << std::cin.rdbuf();
  } else {
    std::ifstream in(argv[1]);
    if (!in) {
      std::fprintf(stderr, "zrb_write: cannot read %s\n", argv[1]);
      return 1;
    }
    text << in.rdbuf();
  }
  try {
    const auto image = ketrovan::testing::zrbfile::imageFromJson(text.str());
    if (!image.save(argv[2])) {
      std::fprintf(stderr, "zrb_write: cannot write %s\n", argv[2]);
      return 1;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "zrb_write: %s\n", error.what());
    return 1;
  }
  return 0;
}
