// Model creation from written model files: the record each fixture gives, every
// refusal in the order creation meets it, and the creation rules around core
// modes, target cores, variants, cache entries and identifiers.
#include "vyruntime/model/model_impl.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <vyruntime/functions.h>

#include "support/creation_models.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/model_desc_writer.h"
#include "support/model_fixtures.h"
#include "support/reloc_models.h"
#include "support/temp_dir.h"
#include "os/device_io.h"
#include "vyruntime/base/runtime_statics.h"
#include "vyruntime/base/trace.h"

namespace ketrovan {
namespace {

using testing::EnvGuard;
using testing::LogCapture;
using testing::TempDir;
using testing::fixtures::kC0Core0;
using testing::fixtures::kC0Core1;
using testing::fixtures::kC1Core0;
namespace models = testing::models;
namespace zf = testing::zrbfile;

// The data types are kept as plain integers because the fixtures store them that way: one as a
// tensor's npuDataType, several as bits of dataTypeMask, where `1u << kInt8` marks int8 as a host
// type.
constexpr uint32_t kInt8 = static_cast<uint32_t>(DataType::Int8);
constexpr uint32_t kFloat32 = static_cast<uint32_t>(DataType::Float32);
constexpr uint32_t kFloat16 = static_cast<uint32_t>(DataType::Float16);

// The test's own FNV-1a (64-bit) of a name.
uint64_t fnv1a(const std::string& text) {
  // The sum is computed here rather than taken from the runtime, so a mistake in hashLayerName
  // cannot cancel itself out in the comparisons. The start value is also the hash of the empty
  // name, since the loop then does not run.
  uint64_t hash = 14695981039346656037ull;
  // The byte is mixed in before the multiplication, which is what makes it the 1a form. Reading
  // through unsigned char matters for bytes from 0x80 up: as a signed char they would be
  // sign-extended and flip the upper bits of the hash. The product wraps modulo 2^64 by design.
  for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

// Sixteen digits with leading zeros, so 0x100 becomes "0000000000000100". The width holds for the
// next output only, which is why it is set just before the value is written; the fill and the base
// stay with the stream.
std::string hex16(uint64_t value) {
  std::ostringstream out;
  out << std::hex;
  out.width(16);
  out.fill('0');
  out << value;
  return out.str();
}

// A written fixture and the model created from it.
struct Created {
  // Declared first so that it is destroyed last: the model goes away before the directory that
  // holds the file it was created from.
  TempDir dir;
  std::string path;
  StatusCode status = StatusCode::OK;
  std::unique_ptr<ModelImpl> model;

  // Writes the file and creates the model in one step, leaving the judgement to the test: on a
  // refusal status holds the reason and model stays null, so check status before touching the
  // model. The configuration is taken by value, so a caller can pass the same one again.
  Created(const zf::ModelFile& file, ModelConfig config) {
    path = models::writeModel(file, dir);
    model = ModelImpl::create(path, std::move(config), status);
  }
};

// Height, width and channel of the host's original shape, in that order, so a whole shape can be
// compared in one expectation. The reshaped and card-side sizes are not looked at.
std::vector<uint32_t> dims(const BufferInfo& info) {
  return {info.original_height, info.original_width, info.original_channel};
}

// What holds for a model that is created but not launched, whatever its file: nothing of the
// launch exists yet, and the lists have settled sizes. The checks are expectations, not
// assertions, so a test goes on to its own checks after a failure here.
void expectCreatedState(const ModelImpl& model) {
  EXPECT_FALSE(model.mLaunched);
  EXPECT_EQ(model.mTaskQueue, nullptr);
  EXPECT_EQ(model.mAccelerator, nullptr);
  EXPECT_EQ(model.mAsyncPipeline, nullptr);
  EXPECT_TRUE(model.mNPUBinBuffers.empty());
  EXPECT_TRUE(model.mSupplementaryBinBuffers.empty());
  EXPECT_EQ(model.mRequestCounter.load(), 0u);
  EXPECT_EQ(model.mRmemType0Value, 0u);
  // One operation descriptor per bundle that is left after filtering, not per bundle in the file:
  // with a forced bundle both sides are 1.
  EXPECT_EQ(model.mNPUOpDescs.size(), model.mZRB.getBundles().size());
  for (size_t b = 0; b < model.mNPUOpDescs.size(); ++b) {
    // Compares addresses, not contents. A descriptor points into the bundle list the model itself
    // holds, so replacing or reallocating that list after the descriptors are built would leave
    // them dangling.
    EXPECT_EQ(model.mNPUOpDescs[b].mBundle, &model.mZRB.getBundles()[b]);
  }
  // Two different counts are in play from here on. Latencies and transfer flags go by bundle,
  // while buffer infos and data types go by model variant; twoVariants has two of each, so only
  // other fixtures can tell them apart.
  EXPECT_EQ(model.mConfig.early_latencies.size(), model.mNPUOpDescs.size());
  EXPECT_EQ(model.mConfig.finish_latencies.size(), model.mNPUOpDescs.size());
  EXPECT_EQ(model.mInputsNotTransferred.size(), model.mNPUOpDescs.size());
  EXPECT_EQ(model.mInputBufferInfos.size(), model.mModelDescs.size());
  EXPECT_EQ(model.mOutputBufferInfos.size(), model.mModelDescs.size());
  EXPECT_EQ(model.mInputDataTypes.size(), model.mModelDescs.size());
  EXPECT_EQ(model.mOutputDataTypes.size(), model.mModelDescs.size());
}

// The plain case the other tests vary: one bundle and no description in the file. The model then
// makes a description itself, recognisable by its empty path, and treats the bundle as a single
// NPU layer.
TEST(ModelCreation, SingleBundleWithoutDescription) {
  LogCapture log;
  Created c(models::singleBundle(), models::singleCoreConfig());
  ASSERT_EQ(c.status, StatusCode::OK);
  const ModelImpl& m = *c.model;
  expectCreatedState(m);
  EXPECT_EQ(m.mPath, c.path);
  EXPECT_EQ(m.mConfig.getCoreMode(), CoreMode::Single);
  EXPECT_EQ(m.mTargetCores, (std::vector<CoreId>{kC0Core0, kC0Core1}));
  EXPECT_FALSE(m.mRelocatable);
  EXPECT_TRUE(m.mImemRelocations.empty());
  EXPECT_TRUE(m.mInitStartRelocations.empty());
  ASSERT_EQ(m.mModelDescs.size(), 1u);
  EXPECT_TRUE(m.mModelDescs[0].isSingleNPULayer);
  EXPECT_TRUE(m.mModelDescs[0].path.empty());
  // Guards the indexing that follows: the outer index is the variant, the inner one the input
  // within it. An assertion is needed, because reading past an empty list would end the whole run.
  ASSERT_EQ(m.mInputBufferInfos[0].size(), 1u);
  EXPECT_EQ(dims(m.mInputBufferInfos[0][0]), (std::vector<uint32_t>{4, 4, 3}));
  EXPECT_EQ(dims(m.mOutputBufferInfos[0][0]), (std::vector<uint32_t>{1, 1, 8}));
  // int8 on the card, float32 on the host.
  EXPECT_EQ(m.mInputDataTypes, std::vector<DataType>{DataType::Float32});
  EXPECT_EQ(m.mOutputDataTypes, std::vector<DataType>{DataType::Float32});
  EXPECT_EQ(m.mInputsNotTransferred, std::vector<bool>{false});
  EXPECT_EQ(m.mOutputsNotTransferred, std::vector<bool>{false});
  EXPECT_TRUE(m.mCacheEntries.empty());
  EXPECT_FALSE(m.mSupportBatchLLM);
  EXPECT_EQ(m.mActivationManager.count, 1);
  // The success line keeps the path as given and the blank after it.
  ASSERT_FALSE(log.lines().empty());
  // The last message is compared whole, so nothing may be logged after the success line during
  // creation.
  EXPECT_EQ(log.messages().back(), "Model constructed. (" + c.path + ") ");
  // lines() keeps the severity letter in front of the text and messages() does not, hence the two
  // views of one record: 'I' marks information, 'E' an error in the refusal tests.
  EXPECT_EQ(log.lines().back().front(), 'I') << log.lines().back();
}

TEST(ModelCreation, TwoVariantsWithDescriptions) {
  Created c(models::twoVariants(), models::singleCoreConfig());
  ASSERT_EQ(c.status, StatusCode::OK);
  const ModelImpl& m = *c.model;
  expectCreatedState(m);
  ASSERT_EQ(m.mModelDescs.size(), 2u);
  EXPECT_EQ(m.mTargetCores, (std::vector<CoreId>{kC0Core0, kC0Core1}));
  // A variant counts as a single layer when one NPU operation does all of its work. Variant 1 runs
  // through both bundles and so does not, although it has no host layer either.
  EXPECT_TRUE(m.mModelDescs[0].isSingleNPULayer);
  EXPECT_FALSE(m.mModelDescs[1].isSingleNPULayer);
  // Variant 1 reads its inputs from bundle 0 and its outputs from bundle 1.
  EXPECT_EQ(dims(m.mInputBufferInfos[0][0]), (std::vector<uint32_t>{4, 4, 3}));
  EXPECT_EQ(dims(m.mOutputBufferInfos[0][0]), (std::vector<uint32_t>{1, 1, 8}));
  EXPECT_EQ(dims(m.mInputBufferInfos[1][0]), (std::vector<uint32_t>{4, 4, 3}));
  EXPECT_EQ(dims(m.mOutputBufferInfos[1][0]), (std::vector<uint32_t>{2, 2, 4}));
  // The second operation takes its input name from the description. "y" is what singleBundle's
  // description calls the output of its layer, so the name links one operation to the next.
  EXPECT_EQ(m.mNPUOpDescs[1].mInputNames, std::vector<std::string>{"y"});
  EXPECT_EQ(m.mInputDataTypes, (std::vector<DataType>{DataType::Float32, DataType::Float32}));
}

// Creates one fixture twice, changing nothing but the pipeline setting, so the refusal can be put
// down to the combination of host layers and pipeline and not to the fixture. A single NPU layer
// with the same setting then shows that the pipeline alone is accepted.
TEST(ModelCreation, HostLayersAndTheAsynchronousPipeline) {
  Created c(models::hostLayers(), models::singleCoreConfig());
  ASSERT_EQ(c.status, StatusCode::OK);
  expectCreatedState(*c.model);
  ASSERT_EQ(c.model->mModelDescs.size(), 1u);
  EXPECT_FALSE(c.model->mModelDescs[0].isSingleNPULayer);
  EXPECT_EQ(c.model->mInputDataTypes, std::vector<DataType>{DataType::Float32});
  EXPECT_EQ(c.model->mOutputDataTypes, std::vector<DataType>{DataType::Float32});

  ModelConfig async = models::singleCoreConfig();
  // Creation receives a copy, so this configuration still has the pipeline enabled when the
  // single-layer model is created from it at the end.
  async.setAsyncPipelineEnabled(true);
  {
    LogCapture log;
    Created refused(models::hostLayers(), async);
    EXPECT_EQ(refused.status, StatusCode::NotImplemented);
    EXPECT_EQ(refused.model, nullptr);
    ASSERT_FALSE(log.messages().empty());
    EXPECT_EQ(log.messages().back(),
              "Asynchronous inference is not supported yet for models that require CPU offloading. Please disable "
              "the asynchronous pipeline by calling `ModelConfig::setAsyncPipelineEnabled(false)` before creating "
              "the model.");
    EXPECT_EQ(log.lines().back().front(), 'E');
  }
  // A model of one NPU layer is created with the pipeline enabled.
  Created single(models::singleBundle(), async);
  EXPECT_EQ(single.status, StatusCode::OK);
}

TEST(ModelCreation, MultiModeOnOneCluster) {
  const ModelConfig config = models::multiCoreConfig();
  std::vector<CoreId> expected = config.getCoreIds();
  // The configuration's own order of cores is not relied on. Target cores are expected by cluster
  // first and by core within it, and std::tie compares the pairs in just that way.
  std::sort(expected.begin(), expected.end(),
            [](const CoreId& a, const CoreId& b) { return std::tie(a.cluster, a.core) < std::tie(b.cluster, b.core); });
  Created c(models::multiMode(), config);
  ASSERT_EQ(c.status, StatusCode::OK);
  expectCreatedState(*c.model);
  EXPECT_EQ(c.model->mConfig.getCoreMode(), CoreMode::Multi);
  EXPECT_EQ(c.model->mTargetCores, expected);
  EXPECT_FALSE(c.model->mRelocatable);
  // The file has five core records in its bundle, and creation keeps all of them in Multi mode.
  // mTargetCores is a separate list and is compared with the configuration's cores instead.
  EXPECT_EQ(c.model->mZRB.getBundles()[0].getCores().size(), 5u);
}

// Follows one cache area from the file into the model's entry. Index the batches only after their
// count is asserted, and the designations only after theirs, since both are plain vectors.
TEST(ModelCreation, KvCacheEntries) {
  Created c(models::kvCache(), models::singleCoreConfig());
  ASSERT_EQ(c.status, StatusCode::OK);
  expectCreatedState(*c.model);
  ASSERT_EQ(c.model->mCacheEntries.size(), 1u);
  const ModelCacheEntry& entry = c.model->mCacheEntries[0];
  EXPECT_EQ(entry.cache_type, CacheType::Default);
  EXPECT_EQ(entry.name, "kv");
  // The hash is derived from the area's name alone, here "kv", and is compared with the test's own
  // computation of it.
  EXPECT_EQ(entry.layer_hash, hex16(fnv1a("kv")));
  EXPECT_EQ(entry.size, 0x400u);
  EXPECT_EQ(entry.num_batches, 2u);
  ASSERT_EQ(entry.batches.size(), 2u);
  EXPECT_EQ(entry.batches[1].value, 1);
  ASSERT_EQ(entry.batches[1].designations.size(), 2u);
  EXPECT_EQ(entry.batches[1].designations[1].address, 0x4400u);
  EXPECT_TRUE(c.model->mCollidingCacheHashes.empty());
}

TEST(ModelCreation, RelocatableModelExpandsOntoTwoCores) {
  Created c(models::relocatable(), models::singleCoreConfig());
  ASSERT_EQ(c.status, StatusCode::OK);
  const ModelImpl& m = *c.model;
  expectCreatedState(m);
  EXPECT_TRUE(m.mRelocatable);
  EXPECT_EQ(m.mTargetCores, (std::vector<CoreId>{kC0Core0, kC0Core1}));
  // One list of relocations for each bundle, so the outer size is 1 even when a bundle has nothing
  // to relocate. The IMEM list of this bundle is empty, which is checked apart from the outer
  // size.
  EXPECT_EQ(m.mImemRelocations.size(), 1u);
  EXPECT_EQ(m.mInitStartRelocations.size(), 1u);
  EXPECT_TRUE(m.mImemRelocations[0].empty());
  const zrb::Bundle& bundle = m.mZRB.getBundles()[0];
  // Expansion gives the bundle a core record for each target core. The assertion comes first
  // because the next check reads the second record.
  ASSERT_EQ(bundle.getCores().size(), 2u);
  EXPECT_EQ(bundle.getCores()[1].core, kC0Core1);
  // Expanded into the common address space, one copy per target.
  ASSERT_EQ(bundle.getInputs()[0].designations.size(), 2u);
  EXPECT_GE(bundle.getInputs()[0].designations[0].address, 0x800000000u);
  // The descriptor is built from the expanded bundle: it holds one set of addresses for each of
  // the two cores. Descriptors made before the expansion would still carry the file's layout.
  EXPECT_EQ(m.mNPUOpDescs[0].mCoreAddresses.size(), 2u);
}

// Every refusal, in the order of the steps that meet it.
// singleBundle's description: its one NPU layer "core" from "x" to "y".
nlohmann::json coreDescription() {
  using namespace testing::modeldesc;  // NOLINT: the description builders
  // The fields are the model's inputs, its outputs, the shape of each named tensor and the layers.
  // Shapes have a leading 1, so {1, 4, 4, 3} goes with the 4 x 4 x 3 input of the bundle. Cases
  // below take this document and spoil one value in it, which leaves the rest valid.
  const Description d{{"x"}, {"y"}, {{"x", {1, 4, 4, 3}}, {"y", {1, 1, 1, 8}}},
                      {npuLayer("core", "DeepLearning", {"x"}, {"y"})}, std::nullopt};
  return d.toJson();
}

// Each case starts from a fixture that creation accepts and spoils one thing, so the status and
// the last error line belong to that step. When a step is added or moved, a file with two faults
// may report the other one first; keep each case to a single fault.
TEST(ModelCreation, RefusalsInTheOrderOfTheSteps) {
  using Edit = std::function<void(zf::ModelFile&, ModelConfig&)>;
  struct Case {
    const char* name;
    // A function rather than a finished file: every case gets a fresh copy to edit, and no edit
    // leaks into the next case.
    std::function<zf::ModelFile()> file;
    Edit edit;
    StatusCode status;
    // Compared whole, with three exceptions. An empty string means the text is not checked, MODEL
    // in quotes stands for the path of the written file, and "PATH:2:2:1" is replaced by the full
    // forced-bundle message, since the path is known only once the file is written.
    std::string lastMessage;  // the last error line
  };
  const std::vector<Case> cases = {
      {"unsupported hardware", models::singleBundle, [](zf::ModelFile& f, ModelConfig&) { f.target = 99; },
       StatusCode::Model_IsNotSupportedHardware, "Target hardware of model is not supported."},
      {"forced bundle past the end", models::twoVariants,
       [](zf::ModelFile&, ModelConfig& c) { ASSERT_TRUE(c.forceSingleNPUBundle(2)); },
       StatusCode::Model_ZRBAndModelConfigNotMatch, "PATH:2:2:1"},
      {"no output", models::singleBundle, [](zf::ModelFile& f, ModelConfig&) { f.bundles[0].outputs.clear(); },
       StatusCode::Model_BrokenZRB, "The ZRB file is invalid. Please check if it was compiled properly."},
      {"Auto on a bundle of two core modes", models::singleBundle,
       [](zf::ModelFile& f, ModelConfig& c) {
         // Builds a bundle with both Single and Multi records. The cores are not enough: inputs,
         // outputs and the first binary get the designations of the added cores too, so that the
         // bundle stays consistent and the mixture of modes is what remains to refuse.
         const zf::Bundle multi = models::multiMode().bundles[0];
         zf::Bundle& b = f.bundles[0];
         for (const zf::Core& core : multi.cores) b.cores.push_back(core);
         for (const zf::Designation& d : multi.inputs[0].designations) b.inputs[0].designations.push_back(d);
         for (const zf::Designation& d : multi.outputs[0].designations) b.outputs[0].designations.push_back(d);
         for (const zf::Designation& d : multi.binaries[0].designations) b.binaries[0].designations.push_back(d);
         // Replaces the single-core configuration by a default one, which is in Auto mode. With
         // the mode given explicitly, the records of the other mode could simply be filtered out.
         c = ModelConfig();
       },
       StatusCode::Model_ZRBAndModelConfigNotMatch,
       "`CoreMode::Auto` can be used only when ZRB has exactly one core mode."},
      {"configuration on other cores", models::singleBundle,
       [](zf::ModelFile&, ModelConfig& c) { ASSERT_TRUE(c.setSingleCoreMode(std::vector<CoreId>{kC1Core0})); },
       StatusCode::Model_ZRBAndModelConfigNotMatch,
       "The ZRB file does not match the ModelConfig object. Please update the ModelConfig object if necessary."},
      // A relocatable file skips the configuration match; its first bundle has
      // nothing of Single mode.
      {"nothing left after filtering", models::relocatable,
       [](zf::ModelFile& f, ModelConfig&) {
         // The Multi bundle borrows the relocation records of the relocatable one before it is put
         // in front, as index 0 names another bundle after the insertion. The single-core
         // configuration then filters out all that the first bundle has.
         zf::Bundle multi = models::multiMode().bundles[0];
         multi.relocs = f.bundles[0].relocs;
         f.bundles.insert(f.bundles.begin(), multi);
       },
       StatusCode::Model_ZRBAndModelConfigNotMatch,
       "The ZRB file became invalid after filtering its bundles based on the core mode specified in ModelConfig. "
       "Please update the ModelConfig object if necessary."},
      {"relocatable input outside every block", models::relocatable,
       [](zf::ModelFile& f, ModelConfig&) { f.bundles[0].inputs[0].designations[0].address = 0x3000; },
       StatusCode::Model_BrokenZRB, ""},
      {"expansion refused", models::relocatable,
       [](zf::ModelFile& f, ModelConfig&) { f.bundles[0].relocs[0].blocks[2].blockType = 9; },
       StatusCode::Model_BrokenZRB, "[RELOCATION] ZRB expansion failed."},
      {"descriptor refused", models::singleBundle,
       [](zf::ModelFile& f, ModelConfig&) { f.bundles[0].inputs[0].originalHeight = 0; }, StatusCode::Model_BrokenZRB,
       ""},
      // Found by fuzzing: a host item of 117 million elements whose reshaped item
      // holds 8, from a small file; its reposition maps alone would take 1 GB.
      {"output outgrowing its reshaped item", models::singleBundle,
       [](zf::ModelFile& f, ModelConfig&) {
         // The host item has 1 x 1 x 0x07000008 = 117440520 elements and the reshaped item 1 x 1 x
         // 8 = 8. The card's buffer is made larger than both, 0x00ffffff x 1 x 8 = 134217720, so
         // the reshaped item is the one that does not hold the host's elements.
         zf::Tensor& out = f.bundles[0].outputs[0];
         out.originalHeight = out.originalWidth = out.reshapedHeight = out.reshapedWidth = out.width = 1;
         out.originalChannel = 0x07000008;
         out.reshapedChannel = out.channel = 8;
         out.height = 0x00ffffff;
       },
       StatusCode::Model_BrokenZRB,
       "Output 0: its 117440520 elements do not fit its reshaped item of 8 or its NPU buffer of 134217720 elements."},
      {"description that cannot be opened", models::singleBundle,
       [](zf::ModelFile& f, ModelConfig&) {
         // A metadata record without a payload stands for a description that is listed but cannot
         // be opened. It differs from a file without metadata, which is accepted and gets a
         // description of the model's own.
         zf::Metadatum record;
         record.noPayload = true;
         f.metadata = {record};
       },
       StatusCode::Model_FailedToOpenModelDescFile, ""},
      {"variant with more inputs than its first operation", models::singleBundle,
       [](zf::ModelFile& f, ModelConfig&) {
         using namespace testing::modeldesc;  // NOLINT: the description builders
         // "w" is a model input with a valid shape, but no layer reads it. The variant therefore
         // counts two inputs and its first operation one, and creation compares the two counts.
         const Description d{{"x", "w"}, {"y"}, {{"x", {1, 4, 4, 3}}, {"w", {1}}, {"y", {1, 1, 1, 8}}},
                             {npuLayer("core", "DeepLearning", {"x"}, {"y"})}, std::nullopt};
         f.metadata = {descriptionRecord(d.toJson())};
       },
       StatusCode::Model_BrokenZRB, "Model variant 0 has 2 inputs, but its first NPU operation (bundle 0) has 1."},
      {"variant with fewer outputs than its last operation", models::singleBundle,
       [](zf::ModelFile& f, ModelConfig&) {
         // Gives the bundle a second output by copying the first, then sets its name and addresses
         // apart. Both designations, one for each core, move to 0x9000.
         f.bundles[0].outputs.push_back(f.bundles[0].outputs[0]);
         f.bundles[0].outputs[1].name = "out2";
         f.bundles[0].outputs[1].designations[0].address = f.bundles[0].outputs[1].designations[1].address = 0x9000;
         using namespace testing::modeldesc;  // NOLINT: the description builders
         // The layer names both outputs, so the description agrees with the bundle; the model's
         // output list names only "y". That leaves one output for the variant against two for its
         // last operation.
         json layer = npuLayer("core", "DeepLearning", {"x"}, {"y", "y2"});
         const Description d{{"x"}, {"y"}, {{"x", {1, 4, 4, 3}}, {"y", {1, 1, 1, 8}}, {"y2", {1, 1, 1, 8}}},
                             {layer}, std::nullopt};
         f.metadata = {descriptionRecord(d.toJson())};
       },
       StatusCode::Model_BrokenZRB, "Model variant 0 has 1 outputs, but its last NPU operation (bundle 0) has 2."},
      // A description nested 200,000 deep overflowed the decoder's stack; one
      // naming a layer 10,000 times built it 10,000 times; a bundle index of
      // 2^40 ran bundle 0.
      {"description nested 200,000 deep", models::singleBundle,
       [](zf::ModelFile& f, ModelConfig&) {
         zf::Metadatum record;
         // In MessagePack 0x91 opens a list of one element and 0xc0 is nil, so every byte but the
         // last holds the next one. The payload is well formed and only 200,001 bytes long; its
         // depth is the sole ground for refusal, which is why the limit of 64 levels has to act
         // while decoding.
         record.payload = std::string(200000, '\x91') + '\xc0';
         f.metadata = {record};
       },
       StatusCode::Model_BrokenZRB,
       "The description of variant 0 in the model file \"MODEL\" nests lists or maps deeper than 64 levels: the model "
       "file is broken."},
      {"layer named twice in the layer order", models::singleBundle,
       [](zf::ModelFile& f, ModelConfig&) {
         nlohmann::json document = coreDescription();
         // The layer itself is defined once and correctly; only the order repeats its name. The
         // check is thus on the list and not on the layers it leads to.
         document["info"]["layerOrder"] = {"core", "core"};
         f.metadata = {testing::modeldesc::descriptionRecord(document)};
       },
       StatusCode::Model_BrokenZRB, "The layer order names \"core\" more than once: the model file is broken."},
      {"bundle index past 32 bits", models::singleBundle,
       [](zf::ModelFile& f, ModelConfig&) {
         nlohmann::json document = coreDescription();
         // 2^40 has zeros in its lower 32 bits, so cutting it to 32 bits gives 0, a valid bundle
         // index. Hence the range check has to come before the narrowing, not after it.
         document["core"]["bundleIndex"] = uint64_t{1} << 40;
         f.metadata = {testing::modeldesc::descriptionRecord(document)};
       },
       StatusCode::Model_BrokenZRB,
       "Layer \"core\": \"bundleIndex\" holds 1099511627776, which does not fit a 32-bit integer: the model file is "
       "broken."},
      {"model output named twice", models::singleBundle,
       [](zf::ModelFile& f, ModelConfig&) {
         nlohmann::json document = coreDescription();
         // Repeats the name in the model's output list while the layer still produces "y" once.
         // The duplicate is told before any count of outputs is compared, as the message shows.
         document["info"]["modelOutputList"] = {"y", "y"};
         f.metadata = {testing::modeldesc::descriptionRecord(document)};
       },
       StatusCode::Model_BrokenZRB, "The model output list names \"y\" more than once: the model file is broken."},
      {"Unsqueeze of 100,000 axes", models::singleBundle,
       [](zf::ModelFile& f, ModelConfig&) {
         nlohmann::json document = coreDescription();
         // Adds a host layer "u" behind "core". It must be both defined in the document and named
         // in the layer order, or the case would test a missing layer instead.
         document["u"] = testing::modeldesc::hostLayer("u", "Unsqueeze", {"y"}, {"u"}, {1, 1, 1, 1, 8});
         // The limit is on the number of entries, 100000 against 32. Their values are all 0, but
         // the message speaks of the count alone.
         document["u"]["axes"] = std::vector<int32_t>(100000, 0);
         document["info"]["layerOrder"] = {"core", "u"};
         f.metadata = {testing::modeldesc::descriptionRecord(document)};
       },
       StatusCode::Model_BrokenZRB,
       "Layer \"u\": \"axes\" holds 100000 entries, more than the 32 of a list of dimensions or axes: the model file "
       "is broken."},
      // Values that do not fill the shape given for them: the scale was
      // dropped and every call ran without it; the constant failed every call.
      {"LayerNormalization whose scale holds 3 values for a shape of 4",
       [] {
         // The bias is the correct counterpart: four values for a shape of 4, like
         // normalized_shape. Only the scale, three values for [4], breaks the rule that the values
         // fill the shape given for them.
         return models::hostLayerAfterCore("LayerNormalization",
                                           {{"scale_shape", {4}}, {"scale", {2, 2, 2}}, {"bias_shape", {4}},
                                            {"bias", {0, 0, 0, 0}}, {"epsilon", 1e-5}, {"normalized_shape", {4}}});
       },
       [](zf::ModelFile&, ModelConfig&) {}, StatusCode::Model_BrokenZRB,
       "Layer \"h\": \"scale\" holds 3 values, which do not fit \"scale_shape\" [4]: the model file is broken."},
      {"AddingConstant whose constant holds 3 values for a shape of 4",
       [] { return models::hostLayerAfterCore("AddingConstant", {{"constant", {1, 2, 3}}, {"constant_shape", {4}}}); },
       [](zf::ModelFile&, ModelConfig&) {}, StatusCode::Model_BrokenZRB,
       "Layer \"h\": \"constant\" holds 3 values, which do not fit \"constant_shape\" [4]: the model file is "
       "broken."},
      {"unknown host data type", models::singleBundle,
       [](zf::ModelFile& f, ModelConfig&) { f.bundles[0].inputs[0].dataTypeMask = 1u << 7; },
       StatusCode::Model_BrokenZRB, "Unknown data type 7 of the model's first NPU operation."},
      {"host layers with the pipeline", models::hostLayers,
       [](zf::ModelFile&, ModelConfig& c) { c.setAsyncPipelineEnabled(true); }, StatusCode::NotImplemented, ""},
  };
  // Runs the table. An assertion that fails here leaves the test and skips the remaining cases,
  // while an expectation goes on to the next one; the trace tells which case was running.
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    zf::ModelFile file = test.file();
    ModelConfig config = models::singleCoreConfig();
    // The edit comes before the log is captured and the file is written, so it can change both the
    // file and the configuration. The log then holds what writing and creation say, not what the
    // edit caused.
    test.edit(file, config);
    LogCapture log;
    Created c(file, config);
    EXPECT_EQ(c.status, test.status);
    EXPECT_EQ(c.model, nullptr);
    ASSERT_FALSE(log.messages().empty());
    EXPECT_EQ(log.lines().back().front(), 'E') << log.lines().back();
    std::string expected = test.lastMessage;
    // The closing quote is part of the search but not of the five characters replaced, so it stays
    // in place after the path. Cases without the marker are left as they are.
    if (const size_t at = expected.find("MODEL\""); at != std::string::npos) expected.replace(at, 5, c.path);
    if (expected == "PATH:2:2:1") {
      expected = "The forced NPU bundle index (2) in the model configuration is out of range. The ZRB file \"" +
                 c.path + "\" contains 2 NPU bundles, with the last index being 1.";
    }
    if (!expected.empty()) {
      EXPECT_EQ(log.messages().back(), expected);
    }
    // Holds for the whole log and not only for its last line: a refused model must not have
    // reported success on the way.
    EXPECT_FALSE(log.contains("Model constructed."));
  }
}

// A buffer is held against the card memory its designations name, and its
// maps and copy runs against the host memory available now, before any of them
// is built: a size the file makes too large is one line and a status, not
// gigabytes of maps. Under automatic allocation one target core whose memory
// holds the buffer is enough (launch passes over the others).
TEST(ModelCreation, ABufferIsHeldAgainstTheCardAndTheHostBeforeItsMapsAreBuilt) {
  // The first address past the card's model memory. The 17179869184 bytes named in the messages
  // are 0x400000000, which is the distance from 0x800000000 to here.
  constexpr uint64_t kModelMemoryEnd = 0xc00000000;
  ModelConfig automatic;
  // Asking for a number of cores leaves the choice of cores open, which is automatic allocation.
  // The fixed configuration names its cores, so there each of them has to hold the buffer.
  ASSERT_TRUE(automatic.setSingleCoreMode(2));
  const auto placed = [] { return models::placedInCardMemory(models::singleBundle()); };
  // Sets the address for the first cores only, as many as are given; the others keep the
  // fixture's. kModelMemoryEnd - 16 is 0xbfffffff0, where the input of 4 x 4 x 3 = 48 bytes finds
  // 16. The inner function captures by value because it outlives this call.
  const auto inputAt = [](std::vector<uint64_t> addresses) {
    return [=](zf::ModelFile& f) {
      for (size_t k = 0; k < addresses.size(); ++k) f.bundles[0].inputs[0].designations[k].address = addresses[k];
    };
  };
  // The input as the host and the card both see it, height x width x channel.
  const auto resized = [](uint32_t height, uint32_t width, uint32_t channel) {
    // Changes the host, reshaped and card sizes together so that they agree. 1650 x 1650 x 1024 is
    // 2787840000, past 2^31 already. 4097 x 4096 x 65 is 1090785280 and is not, but 65 channels
    // take two groups of 64, and 4097 x 4096 x 128 = 2148007936 is past it.
    return [=](zf::ModelFile& f) {
      zf::Tensor& in = f.bundles[0].inputs[0];
      in.originalHeight = in.reshapedHeight = in.height = height;
      in.originalWidth = in.reshapedWidth = in.width = width;
      in.originalChannel = in.reshapedChannel = in.channel = channel;
    };
  };
  // The numbers follow from the 4 x 4 x 3 input. A sequence capacity takes the place of the width,
  // so 0x7fffffff gives 2147483647 x 4 x 3 = 25769803764 bytes. Capacities are read as unsigned:
  // -1 is 4294967295 and the smallest int32_t is 2147483648.
  struct Case {
    const char* name;
    std::function<zf::ModelFile()> file;
    std::function<void(zf::ModelFile&)> edit;
    bool automaticAllocation;
    // A given value makes the result independent of the machine the test runs on. The maps take 8
    // bytes an element, so 48 elements need 384 and do not fit into 100.
    std::optional<uint64_t> hostBytes;  // the host memory available; the system's when empty
    StatusCode status;
    // Only the start is compared, which lets a case stop before a part that is not its subject,
    // such as the size of the copy runs. It is unused when the status is OK.
    std::string line;  // the start of the last error line
  };
  const std::vector<Case> cases = {
      {"an input past the end of model memory", placed, inputAt({kModelMemoryEnd - 16}), false, std::nullopt,
       StatusCode::Model_BrokenZRB,
       "Input 0 of bundle 0 takes 48 bytes at 0xbfffffff0 on core [10001], more than the 16 bytes of card memory "
       "from there: the model file does not fit this card."},
      {"the same under automatic allocation, the other core's held", placed, inputAt({kModelMemoryEnd - 16}), true,
       std::nullopt, StatusCode::OK, ""},
      {"past the end on both cores under automatic allocation", placed,
       inputAt({kModelMemoryEnd - 16, kModelMemoryEnd - 32}), true, std::nullopt, StatusCode::Model_BrokenZRB,
       "Input 0 of bundle 0 takes 48 bytes at 0xbfffffff0 on core [10001], more than the 16 bytes"},
      // At an address in no card memory (launch says so), no larger than all of it.
      {"an input larger than the card's model memory", models::singleBundle,
       [](zf::ModelFile& f) { f.bundles[0].inputs[0].maxSequenceLength = 0x7fffffff; }, false, std::nullopt,
       StatusCode::Model_BrokenZRB,
       "Input 0 of bundle 0 takes 25769803764 bytes, more than the card's 17179869184 bytes of model memory: the "
       "model file does not fit this card."},
      {"maps past the host memory available", placed, [](zf::ModelFile&) {}, false, 100, StatusCode::BadAlloc,
       "Input 0: its reposition maps of 48 elements need 384 bytes of host memory, more than the 100 bytes "
       "available now."},
      // Sixteen positions of four channels, each a run of its own in a group of 64.
      {"copy runs past the host memory available", placed,
       [](zf::ModelFile& f) {
         // Sixteen positions of 4 channels are 64 elements, whose maps take 64 x 8 = 512 bytes.
         // The 520 bytes available hold the maps but not the runs as well, so the refusal comes
         // from the second check and not from the first.
         zf::Tensor& in = f.bundles[0].inputs[0];
         in.originalChannel = in.reshapedChannel = 4;
         in.channel = 64;
       },
       false, 520, StatusCode::BadAlloc, "Input 0: its 16 copy runs need "},
      {"a buffer the card and the host hold", placed, [](zf::ModelFile&) {}, false, uint64_t{1} << 20,
       StatusCode::OK, ""},
      // A row longer than sizes and layouts take: refused whatever the card holds.
      {"a sequence capacity of 2^32 - 1", placed,
       [](zf::ModelFile& f) { f.bundles[0].inputs[0].maxSequenceLength = -1; }, false, std::nullopt,
       StatusCode::Model_BrokenZRB,
       "Input 0: its sequence capacity 4294967295 does not fit a signed 32-bit width: the model file is broken."},
      {"a sequence capacity of 2^31", placed,
       [](zf::ModelFile& f) { f.bundles[0].inputs[0].maxSequenceLength = std::numeric_limits<int32_t>::min(); },
       false, std::nullopt, StatusCode::Model_BrokenZRB,
       "Input 0: its sequence capacity 2147483648 does not fit a signed 32-bit width"},
      {"a size that cannot be counted", placed,
       [](zf::ModelFile& f) { testing::fixtures::makeUncountable(f.bundles[0].inputs[0]); },
       false, std::nullopt, StatusCode::Model_BrokenZRB,
       "Input 0 of bundle 0 takes more bytes at its largest request than 63 bits count: the model file is broken."},
      // Positions past 32 bits are the file's fault, told before the host's memory is asked.
      {"2^31 elements or more, little host memory", placed, resized(1650, 1650, 1024), false, 100,
       StatusCode::Model_BrokenZRB, "Input 0: its buffer positions do not fit 32 bits."},
      {"positions past 2^31 in groups of 64, little host memory", placed, resized(4097, 4096, 65), false, 100,
       StatusCode::Model_BrokenZRB, "Input 0: its buffer positions do not fit 32 bits."},
      // Four channels folded two columns at a time: the CHW map is transposed
      // from an HWC one, which is held meanwhile.
      {"transposed maps past the host memory available", placed,
       [](zf::ModelFile& f) {
         // Host and reshaped item both have 64 elements, 4 x 4 x 4 and 4 x 2 x 8. The two maps
         // alone would take 512 bytes and fit into 600; the one held during the transposition adds
         // 4 bytes an element and makes it 768. Leaving it out of the count would accept the
         // model.
         zf::Tensor& in = f.bundles[0].inputs[0];
         in.originalHeight = in.originalWidth = in.originalChannel = 4;
         in.reshapedHeight = in.height = 4;
         in.reshapedWidth = in.width = 2;
         in.reshapedChannel = 8;
         in.channel = 64;
         in.scales = {1.0f};
       },
       false, 600, StatusCode::BadAlloc,
       "Input 0: its reposition maps of 64 elements need 768 bytes of host memory, more than the 600 bytes "
       "available now."},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    zf::ModelFile file = test.file();
    test.edit(file);
    LogCapture log;
    // The answer is replaced for the creation alone and given back at once, before the first
    // assertion. An assertion that fails leaves the test early and would otherwise leave the
    // replaced answer to later tests.
    os::setAvailableMemoryAnswer(test.hostBytes);
    Created c(file, test.automaticAllocation ? automatic : models::singleCoreConfig());
    os::setAvailableMemoryAnswer(std::nullopt);
    EXPECT_EQ(c.status, test.status);
    if (test.status == StatusCode::OK) {
      ASSERT_NE(c.model, nullptr);
      // Every accepted case keeps the 4 x 4 x 3 input, so its map has 48 entries. A new accepted
      // case with another size has to change this line.
      EXPECT_EQ(c.model->mNPUOpDescs[0].mInputs[0].reposition_maps[0].size(), 48u);
      continue;
    }
    EXPECT_EQ(c.model, nullptr);
    ASSERT_FALSE(log.messages().empty());
    EXPECT_EQ(log.lines().back().front(), 'E') << log.lines().back();
    // rfind with position 0 looks at the start only, so this asks whether the message begins with
    // the expected text.
    EXPECT_EQ(log.messages().back().rfind(test.line, 0), 0u) << log.messages().back();
    EXPECT_FALSE(log.contains("Model constructed."));
  }
}

// A cache's batches are held against the card as buffers are, and apart from
// one another: launch clears every batch of every cache, so a file of under a
// megabyte naming 25,000 batches of 1 GiB at one card address is refused
// here rather than cleared for hours at launch. Ends past 2^64 are told too.
TEST(ModelCreation, CacheBatchesLieApartOnTheCard) {
  // A batch of 1 GiB at kAt ends at 0x840000000 + 0x40000000 = 0x880000000, well inside the model
  // memory. The first case is refused for the overlap and not for its place.
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  constexpr uint64_t kModelMemoryEnd = 0xc00000000;
  constexpr uint64_t kAt = 0x840000000;
  struct Case {
    const char* name;
    // The arguments of cacheBatches are the number of batches, the size of each, the address of
    // the first and the step to the next. A step of 0xfff with a size of 0x1000 puts batch 1 at
    // 0x840000fff while batch 0 ends at 0x840001000: one shared byte.
    zf::ModelFile file;
    StatusCode status;
    // Compared whole. Where batch 0 ends at 2^64 exactly, 0xfffffffffffff000 + 0x1000, the message
    // gives 0xffffffffffffffff, because the true end does not fit 64 bits. With a wrapped end of 0
    // the overlap would go unnoticed.
    std::string line;  // the last error line
  };
  const std::vector<Case> cases = {
      {"25,000 batches of 1 GiB at one card address", models::cacheBatches(25000, kGiB, kAt, 0),
       StatusCode::Model_BrokenZRB,
       "Batches 0 and 1 of cache kv designate the same card memory from 0x840000000 to 0x880000000: the model file "
       "is broken."},
      {"batches overlapping by one byte", models::cacheBatches(3, 0x1000, kAt, 0xfff), StatusCode::Model_BrokenZRB,
       "Batches 0 and 1 of cache kv designate the same card memory from 0x840000fff to 0x840001000: the model file "
       "is broken."},
      {"batches at one place where the card has no memory for models", models::cacheBatches(2, 0x400, 0x4000, 0),
       StatusCode::Model_BrokenZRB,
       "Batches 0 and 1 of cache kv designate the same card memory from 0x4000 to 0x4400: the model file is broken."},
      {"batches whose ends lie past 2^64", models::cacheBatches(2, 0x1000, 0xfffffffffffff000, 0x800),
       StatusCode::Model_BrokenZRB,
       "Batches 0 and 1 of cache kv designate the same card memory from 0xfffffffffffff800 to 0xffffffffffffffff: "
       "the model file is broken."},
      {"the last of four batches past the end of model memory",
       models::cacheBatches(4, 0x1000, kModelMemoryEnd - 0x3800, 0x1000), StatusCode::Model_BrokenZRB,
       "Batch 3 of cache kv takes 4096 bytes at 0xbfffff800 on core [10001], more than the 2048 bytes of card "
       "memory from there: the model file does not fit this card."},
      {"a batch larger than the card's model memory", models::cacheBatches(1, uint64_t{1} << 40, 0x1000, 0),
       StatusCode::Model_BrokenZRB,
       "Cache kv takes 1099511627776 bytes a batch, more than the card's 17179869184 bytes of model memory: the "
       "model file does not fit this card."},
      {"batches side by side", models::cacheBatches(4, 0x1000, kAt, 0x1000), StatusCode::OK, ""},
      {"25,000 batches of 64 KiB side by side", models::cacheBatches(25000, 0x10000, kAt, 0x10000), StatusCode::OK,
       ""},
      {"batches of no bytes at one place", models::cacheBatches(3, 0, kAt, 0), StatusCode::OK, ""},
  };
  // The accepted cases mark the borders of the rule. Batches that touch do not overlap, since the
  // end is exclusive; 25,000 of them are no ground for refusal by their number; and batches of no
  // bytes may share an address, as they cover nothing.
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    LogCapture log;
    Created c(test.file, models::singleCoreConfig());
    // Batches are designations: the file stays small.
    EXPECT_LT(std::filesystem::file_size(c.path), uintmax_t{1} << 20);
    EXPECT_EQ(c.status, test.status);
    if (test.status == StatusCode::OK) {
      ASSERT_NE(c.model, nullptr);
      ASSERT_EQ(c.model->mCacheEntries.size(), 1u);
      // All the batches of the file arrive in one cache entry, and none is dropped or merged by
      // the check for overlaps.
      EXPECT_EQ(c.model->mCacheEntries[0].num_batches, test.file.bundles[0].caches[0].entries.size());
      continue;
    }
    EXPECT_EQ(c.model, nullptr);
    ASSERT_FALSE(log.messages().empty());
    EXPECT_EQ(log.lines().back().front(), 'E') << log.lines().back();
    EXPECT_EQ(log.messages().back(), test.line);
    EXPECT_FALSE(log.contains("Model constructed."));
  }
}

// Records a failed and a successful creation in one trace, so the two sequences of events can be
// compared side by side. The failing one has no end for its load span, although the surrounding
// creation span is closed.
TEST(ModelCreation, AMissingFileIsNotLoadedAndLeavesTheLoadSpanOpen) {
  TempDir dir;
  const std::string tracePath = dir.file("trace.json");
  TraceRecorder& recorder = internal::traceRecorder();
  // The runtime writes its spans to this same recorder, so it has to run before the first
  // creation. Nothing else may create a model meanwhile, or its events would mix with the expected
  // ones.
  ASSERT_TRUE(recorder.start(tracePath));
  LogCapture log;
  StatusCode status = StatusCode::OK;
  EXPECT_EQ(ModelImpl::create(dir.file("missing.zrb"), ModelConfig(), status), nullptr);
  EXPECT_EQ(status, StatusCode::Model_FailedToLoadZRB);
  EXPECT_EQ(log.messages().back(), "Failed to load model.");
  {
    Created good(models::singleBundle(), models::singleCoreConfig());
    EXPECT_EQ(good.status, StatusCode::OK);
  }
  // The file is read only after the recorder has stopped, as it has to be a complete JSON document
  // for the parser.
  recorder.stop();
  std::ifstream in(tracePath);
  const nlohmann::json trace = nlohmann::json::parse(in);
  std::vector<std::string> events;
  for (const auto& event : trace) {
    EXPECT_EQ(event["cat"], "");
    // The name and the phase are joined into one word, with B for begin and E for end: "load zrb"
    // begins as "load zrbB". The order of the list then shows the nesting as well.
    events.push_back(event["name"].get<std::string>() + event["ph"].get<std::string>());
  }
  EXPECT_EQ(events, (std::vector<std::string>{"create modelB", "load zrbB", "create modelE", "create modelB",
                                              "load zrbB", "load zrbE", "expand modelB", "expand modelE",
                                              "create modelE"}));
}

// Without a place for the model file's own temporary directory (TMPDIR names
// nothing where one can be made), creation ends with a status and lines that
// name the directory and the model file; so does the summary, with no text.
TEST(ModelCreation, AnUnusableTemporaryDirectoryIsAStatus) {
  TempDir dir;
  // The model file is written while TMPDIR still has its usual value, so only the runtime's own
  // attempt to make a directory can fail.
  const std::string path = models::writeModel(models::singleBundle(), dir);
  for (const std::string tmpdir : {"/nonexistent", "/dev/null", "/proc", "", "no/such/relative/dir"}) {
    SCOPED_TRACE("TMPDIR=" + tmpdir);
    // Lives for one round of the loop, so each value is tried from the original environment.
    EnvGuard guard{"TMPDIR", tmpdir};
    LogCapture log;
    StatusCode status = StatusCode::OK;
    EXPECT_EQ(ModelImpl::create(path, models::singleCoreConfig(), status), nullptr);
    EXPECT_EQ(status, StatusCode::Model_FailedToFindDirectory);
    // Exactly two lines, the first about the directory and the second about the model file. The
    // size is asserted because both are then read by index.
    ASSERT_EQ(log.messages().size(), 2u);
    EXPECT_NE(log.messages()[0].find("temp directory"), std::string::npos) << log.messages()[0];
    // The search has the opening quote but no closing one, since the message may go on with more
    // of the path after the value of TMPDIR. For the empty value it only asks for a quote.
    EXPECT_NE(log.messages()[0].find("\"" + tmpdir), std::string::npos) << log.messages()[0];
    EXPECT_EQ(log.messages()[1], "No temporary directory to extract the model file \"" + path + "\" into.");
    // Clears the creation's lines, so the check after the summary cannot be met by an earlier
    // message.
    log.clear();
    EXPECT_EQ(getModelSummary(path), "");
    EXPECT_TRUE(log.contains("Failed to load zrb file: " + path));
  }
}

// A malformed description is a broken model file, refused with the decoder's
// text; the partly built model is destroyed and its number stays used.
TEST(ModelCreation, AMalformedDescriptionIsABrokenModelFile) {
  zf::ModelFile file = models::singleBundle();
  zf::Metadatum record;
  record.payload = "\xc1";  // a byte MessagePack never uses
  file.metadata = {record};
  TempDir dir;
  const std::string path = models::writeModel(file, dir);
  // Peeking does not use the number up. Together with the check at the end it shows that the
  // refused creation took exactly one identifier.
  const uint32_t next = internal::peekNextModelIdentifier();
  LogCapture log;
  StatusCode status = StatusCode::OK;
  EXPECT_EQ(ModelImpl::create(path, models::singleCoreConfig(), status), nullptr);
  EXPECT_EQ(status, StatusCode::Model_BrokenZRB);
  // From [json.exception on, the text is that of nlohmann's JSON library, passed on unchanged. A
  // library version with other wording would need a new expectation here, not a change in the
  // runtime.
  testing::expectError(log, "The description of variant 0 in the model file \"" + path +
                                "\" is malformed: [json.exception.parse_error.112] parse error at byte 1: syntax "
                                "error while parsing MessagePack value: invalid byte: 0xC1");
  EXPECT_EQ(internal::peekNextModelIdentifier(), next + 1);
}

// The missing file takes the number `next` although no model comes of it, so the two good models
// get next + 1 and next + 2. The exact numbers hold only while no other thread creates models.
TEST(ModelCreation, IdentifiersAreConsecutiveAndUsedUpByFailures) {
  TempDir dir;
  StatusCode status = StatusCode::OK;
  const uint32_t next = internal::peekNextModelIdentifier();
  EXPECT_EQ(ModelImpl::create(dir.file("missing.zrb"), ModelConfig(), status), nullptr);
  Created first(models::singleBundle(), models::singleCoreConfig());
  Created second(models::singleBundle(), models::singleCoreConfig());
  ASSERT_EQ(first.status, StatusCode::OK);
  ASSERT_EQ(second.status, StatusCode::OK);
  EXPECT_EQ(first.model->mIdentifier, next + 1);
  EXPECT_EQ(second.model->mIdentifier, next + 2);
}

// Constructs the models directly, without create, so no file is needed and the threads meet at the
// identifier counter as often as possible. Only uniqueness is checked; which thread gets which
// number is open.
TEST(ModelCreation, ConcurrentConstructionsNeverShareAnIdentifier) {
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::vector<uint32_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, because the loop variable changes while the threads
    // run. Each thread appends to its own list and the outer vector keeps its size, so the lists
    // need no lock.
    threads.emplace_back([&seen, t] {
      for (int i = 0; i < kEach; ++i) seen[t].push_back(ModelImpl("unused", ModelConfig()).mIdentifier);
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<uint32_t> all;
  for (const auto& list : seen) all.insert(list.begin(), list.end());
  // A set keeps equal values once, so a single shared identifier would make it smaller than 4 x 25
  // = 100. The lists are read only after all the threads are joined.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

// Forcing bundle 1 drops the other bundle and the file's descriptions with it, as they speak of
// bundles by their index in the file. The kept bundle becomes index 0, and its output size, 2 x 2
// x 4, shows that it is the second one of the file.
TEST(ModelCreation, ForcedBundleKeepsOneBundleWithTheSynthesisedDescription) {
  ModelConfig config = models::singleCoreConfig();
  ASSERT_TRUE(config.forceSingleNPUBundle(1));
  Created c(models::twoVariants(), config);
  ASSERT_EQ(c.status, StatusCode::OK);
  expectCreatedState(*c.model);
  EXPECT_EQ(c.model->mZRB.getBundles().size(), 1u);
  EXPECT_TRUE(c.model->mZRB.getMetadata().empty());
  ASSERT_EQ(c.model->mModelDescs.size(), 1u);
  EXPECT_TRUE(c.model->mModelDescs[0].path.empty());
  EXPECT_EQ(c.model->mModelDescs[0].modelOutputList, std::vector<std::string>{"output_0"});
  EXPECT_EQ(dims(c.model->mOutputBufferInfos[0][0]), (std::vector<uint32_t>{2, 2, 4}));
}

// Auto is a request, not a lasting state: after creation the model's configuration holds the mode
// found in the file. For that the file must have one core mode only, or creation refuses it.
TEST(ModelCreation, AutoTakesTheFilesCoreModeAndCores) {
  Created c(models::singleBundle(), ModelConfig());
  ASSERT_EQ(c.status, StatusCode::OK);
  EXPECT_EQ(c.model->mConfig.getCoreMode(), CoreMode::Single);
  EXPECT_EQ(c.model->mTargetCores, (std::vector<CoreId>{kC0Core0, kC0Core1}));

  Created multi(models::multiMode(), ModelConfig());
  ASSERT_EQ(multi.status, StatusCode::OK);
  EXPECT_EQ(multi.model->mConfig.getCoreMode(), CoreMode::Multi);
}

TEST(ModelCreation, TargetCoresUnderAllocationPolicyAuto) {
  ModelConfig config;
  // The configuration offers more cores than singleBundle has records for. Target cores come from
  // both sides, and the table shows which side decides in which case.
  ASSERT_TRUE(config.setSingleCoreMode(2));  // every local core, policy Auto
  ASSERT_EQ(config.getCoreAllocationPolicy(), CoreAllocationPolicy::Auto);
  std::vector<CoreId> every = config.getCoreIds();
  std::sort(every.begin(), every.end(),
            [](const CoreId& a, const CoreId& b) { return std::tie(a.cluster, a.core) < std::tie(b.cluster, b.core); });
  struct Case {
    const char* name;
    std::function<zf::ModelFile()> file;
    // In the expected order, by cluster and core. The repeated record is appended at the end of
    // the file's list, yet its core stands next to its twin, so the targets are sorted after they
    // are collected.
    std::vector<CoreId> targets;
  };
  const std::vector<Case> cases = {
      // Cores without a Single record of the first bundle are left out.
      {"two records", models::singleBundle, {kC0Core0, kC0Core1}},
      // A core listed twice by the first bundle is a target twice.
      {"a record repeated",
       [] {
         zf::ModelFile f = models::singleBundle();
         f.bundles[0].cores.push_back(f.bundles[0].cores[0]);
         return f;
       },
       {kC0Core0, kC0Core0, kC0Core1}},
      // A relocatable model keeps every configured core.
      {"relocatable", models::relocatable, every},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Created c(test.file(), config);
    ASSERT_EQ(c.status, StatusCode::OK);
    EXPECT_EQ(c.model->mTargetCores, test.targets);
  }
}

TEST(ModelCreation, LatencyListsFollowTheBundleCount) {
  ModelConfig config = models::singleCoreConfig();
  // Three values for two bundles: the surplus 7 is cut off. The finish latencies are not set at
  // all and are filled up with zeros, so both lists end with one value per bundle.
  config.early_latencies = {5, 6, 7};
  Created c(models::twoVariants(), config);
  ASSERT_EQ(c.status, StatusCode::OK);
  EXPECT_EQ(c.model->mConfig.early_latencies, (std::vector<uint64_t>{5, 6}));
  EXPECT_EQ(c.model->mConfig.finish_latencies, (std::vector<uint64_t>{0, 0}));
}

TEST(ModelCreation, DataTypesOfSingleLayerVariants) {
  struct Case {
    const char* name;
    // The list becomes a bit mask in the file and loses its order. {kInt8, kFloat32} gives float32
    // because int8 is what the card uses; the card's own type is chosen only if no other is
    // offered, also when the mask is empty.
    std::vector<uint32_t> hostTypes;  // of the first input
    DataType expected;
  };
  const std::vector<Case> cases = {
      {"a host type unlike the card's", {kInt8, kFloat32}, DataType::Float32},
      {"only the card's type", {kInt8}, DataType::Int8},
      {"no host types", {}, DataType::Int8},
      {"the first unlike the card's", {kFloat16, kInt8}, DataType::Float16},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    zf::ModelFile file = models::singleBundle();
    zf::Tensor& in = file.bundles[0].inputs[0];
    in.npuDataType = kInt8;
    // Clears the fixture's own types first, as the loop only adds bits. Without it the empty list
    // would not give an empty mask.
    in.dataTypeMask = 0;
    for (uint32_t type : test.hostTypes) in.dataTypeMask |= 1u << type;
    file.bundles[0].outputs[0].dataTypeMask = 1u << kInt8;  // the card's type only
    Created c(file, models::singleCoreConfig());
    ASSERT_EQ(c.status, StatusCode::OK);
    EXPECT_EQ(c.model->mInputDataTypes, std::vector<DataType>{test.expected});
    // The output offers int8 alone in every case, so it stays int8 whatever the input has. Input
    // and output types are chosen apart from each other.
    EXPECT_EQ(c.model->mOutputDataTypes, std::vector<DataType>{DataType::Int8});
  }
}

// A bundle's flag is true only if all its tensors on that side have ioType 5. With {5, 0} one
// input is still transferred, so the flag is false; the outputs are judged by themselves.
TEST(ModelCreation, TransferFlagsPerBundle) {
  struct Case {
    const char* name;
    std::vector<uint32_t> inputTypes, outputTypes;
    bool inputsNot, outputsNot;
  };
  const std::vector<Case> cases = {
      {"every input never transferred", {5}, {0}, true, false},
      {"one input transferred", {5, 0}, {5}, false, true},
      {"both never transferred", {5, 5}, {5}, true, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    zf::ModelFile file = models::singleBundle();
    zf::Bundle& b = file.bundles[0];
    // A copy, not a reference: the list it comes from is cleared on the next line, and the copy
    // then serves as the pattern for each input.
    const zf::Tensor in = b.inputs[0];
    b.inputs.clear();
    for (size_t k = 0; k < test.inputTypes.size(); ++k) {
      zf::Tensor& added = b.inputs.emplace_back(in);
      added.name = "in" + std::to_string(k);
      added.ioType = test.inputTypes[k];
      // Input k lies 0x100 * k bytes further on. The input has 48 elements of one byte, so the
      // inputs of a core do not overlap.
      for (zf::Designation& d : added.designations) d.address += 0x100 * k;
    }
    b.outputs[0].ioType = test.outputTypes[0];
    using namespace testing::modeldesc;  // NOLINT: the description builders
    Names inputs;
    std::vector<std::pair<std::string, Shape>> shapes = {{"y", {1, 1, 1, 8}}};
    // Names and shapes are collected in one pass so that they match. The description has to list
    // as many inputs as the bundle has, since creation refuses a variant whose inputs differ in
    // number from those of its first operation.
    for (const zf::Tensor& t : b.inputs) inputs.push_back(t.name), shapes.push_back({t.name, {1, 4, 4, 3}});
    const Description d{inputs, {"y"}, shapes, {npuLayer("core", "DeepLearning", inputs, {"y"})}, std::nullopt};
    file.metadata = {descriptionRecord(d.toJson())};
    Created c(file, models::singleCoreConfig());
    ASSERT_EQ(c.status, StatusCode::OK);
    EXPECT_EQ(c.model->mInputsNotTransferred, std::vector<bool>{test.inputsNot});
    EXPECT_EQ(c.model->mOutputsNotTransferred, std::vector<bool>{test.outputsNot});
  }
}

// Cache areas whose layer hashes meet would share one cache file: the model
// records the hashes; every entry stays as the file gives it.
TEST(ModelCreation, CollidingLayerHashesAreRecorded) {
  // Makes an area with one batch, using the input's designations so that it covers the same cores,
  // and moves them to 0x4000. The hash field is 0x100 for every area: as "k" and "v" do not
  // collide, the recorded hashes come from the names and not from this field.
  const auto cache = [](const std::string& name, const zf::Bundle& b) {
    zf::Cache area;
    area.name = name;
    area.hash = 0x100;
    area.entries = {zf::CacheEntry{b.inputs[0].designations, 0, 0}};
    for (zf::Designation& d : area.entries[0].designations) d.address = 0x4000;
    return area;
  };
  struct Case {
    const char* name;
    std::function<void(zf::ModelFile&)> edit;
    std::vector<std::string> names;
    // Holds hashes, not names, and each one once however many areas share it. A collision is no
    // error: creation succeeds in every case.
    std::set<std::string> colliding;
  };
  const std::vector<Case> cases = {
      {"distinct names",
       [&](zf::ModelFile& f) {
         f.bundles[0].caches = {cache("k", f.bundles[0])};
         f.bundles[1].caches = {cache("v", f.bundles[1])};
       },
       {"k", "v"}, {}},
      {"one name in two bundles",
       [&](zf::ModelFile& f) {
         f.bundles[0].caches = {cache("kv", f.bundles[0])};
         f.bundles[1].caches = {cache("kv", f.bundles[1])};
       },
       {"kv", "kv"}, {hex16(fnv1a("kv"))}},
      {"two unnamed areas of one bundle",
       [&](zf::ModelFile& f) { f.bundles[0].caches = {cache("", f.bundles[0]), cache("", f.bundles[0])}; },
       {"", ""}, {hex16(fnv1a(""))}},
      {"synthesised areas in two bundles",
       [](zf::ModelFile& f) {
         // Neither bundle names a cache area; this rule makes creation add one. The numbering
         // starts again in each bundle, so both areas are called "cache_0" and their hashes meet.
         for (zf::Bundle& b : f.bundles) {
           zf::SequenceLength rule;
           rule.type = 1;
           rule.flag = true;
           b.sequenceLengths = {rule};
         }
       },
       {"cache_0", "cache_0"}, {hex16(fnv1a("cache_0"))}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    zf::ModelFile file = models::twoVariants();
    test.edit(file);
    LogCapture log;
    Created c(file, models::singleCoreConfig());
    ASSERT_EQ(c.status, StatusCode::OK);
    std::vector<std::string> names;
    for (const ModelCacheEntry& entry : c.model->mCacheEntries) names.push_back(entry.name);
    EXPECT_EQ(names, test.names);
    EXPECT_EQ(c.model->mCollidingCacheHashes, test.colliding);
    // The warning and the record go together: the log speaks of a shared hash exactly when the set
    // is not empty.
    EXPECT_EQ(log.contains("share the layer hash"), !test.colliding.empty());
  }
}

TEST(HashLayerName, SixteenLowerCaseDigitsOfFnv1a) {
  // Published FNV-1a vectors, then the test's own computation.
  EXPECT_EQ(hashLayerName(""), "cbf29ce484222325");
  EXPECT_EQ(hashLayerName("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(hashLayerName("foobar"), "85944171f73967e8");
  // Two kinds of names that go wrong easily: bytes from 0x80 up, which a signed char would extend,
  // and a zero byte inside the name, which would end a C string. The length 3 keeps the zero and
  // the "b" after it.
  for (const std::string& name : {std::string("cache_0"), std::string("\xff\x80"), std::string("a\0b", 3)}) {
    EXPECT_EQ(hashLayerName(name), hex16(fnv1a(name))) << name;
  }
  // A hash below 2^60 keeps its leading zero.
  std::string small;
  // Searches for a name whose hash has 0 as its first of sixteen digits. About one hash in sixteen
  // does, so the loop ends after a few names; finding one fills `small`, which is also what stops
  // it.
  for (int i = 0; small.empty(); ++i) {
    const std::string name = "layer" + std::to_string(i);
    if (fnv1a(name) < (1ull << 60)) small = name;
  }
  const std::string hash = hashLayerName(small);
  EXPECT_EQ(hash.size(), 16u);
  EXPECT_EQ(hash.front(), '0');
  EXPECT_EQ(hash, hex16(fnv1a(small)));
}

// Calls the expansion directly on a model without a file, since the core mode is looked at before
// any bundle is needed. Global mode shows in the message as its number, 2.
TEST(ModelExpansion, CoreModesWithoutRelocation) {
  ModelImpl model("unused", ModelConfig());
  ASSERT_TRUE(model.mConfig.setGlobalCoreMode({Cluster::Cluster0}));
  ASSERT_EQ(model.mConfig.getCoreMode(), CoreMode::Global);
  LogCapture log;
  EXPECT_FALSE(model.expandModel());
  testing::expectError(log, "Detected a core mode 2 that does not support relocation on ZRB.");
}

// Global8 expands only with activation slots: without activation registers the
// relocatable model keeps the file's layout.
TEST(ModelCreation, RelocatableGlobal8WithoutActivationsIsNotExpanded) {
  // The order of the list is that of the bundle's records: the cores of both clusters first, then
  // the global core of cluster 0.
  std::vector<CoreId> cores = testing::fixtures::coresOf(Cluster::Cluster0);
  for (const CoreId& core : testing::fixtures::coresOf(Cluster::Cluster1)) cores.push_back(core);
  cores.push_back(testing::fixtures::kC0Global);  // the one core holding data and programs
  zf::ModelFile file = testing::fixtures::modelFileOf({testing::fixtures::placedBundle(CoreMode::Global8, cores)});
  zf::Reloc record = testing::reloc({{0x1000, 0x100, 1}, {0x8000, 0x100, 2}});
  record.coreMode = static_cast<uint32_t>(CoreMode::Global8);
  // The records list the IMEM sections, which launch patches through them.
  for (const zf::SectionBinary& section : file.bundles[0].binaries) {
    // Sections of other types are left out of the address list. Only the addresses of sections of
    // type 0 belong in the records, for every core that has such a section.
    if (section.sectionType != 0) continue;
    for (const zf::Designation& designation : section.designations) record.addressList.push_back(designation.address);
  }
  // Ten copies of one record replace whatever the fixture had. The count matters at the end, where
  // all ten are still there because nothing was expanded.
  file.bundles[0].relocs.assign(10, record);
  ModelConfig config;
  ASSERT_TRUE(config.setGlobal8CoreMode());
  Created c(file, config);
  ASSERT_EQ(c.status, StatusCode::OK);
  EXPECT_TRUE(c.model->mRelocatable);
  EXPECT_EQ(c.model->mActivationManager.mode, 0);
  EXPECT_EQ(c.model->mImemRelocations.size(), 1u);
  const zrb::Bundle& bundle = c.model->mZRB.getBundles()[0];
  ASSERT_FALSE(bundle.getInputs()[0].designations.empty());
  // The address is the one written in the file. An expanded model would have it in the common
  // address space, from 0x800000000 up, as the relocatable Single model above does; here the model
  // is marked relocatable all the same.
  EXPECT_EQ(bundle.getInputs()[0].designations[0].address, 0x1000u);
  EXPECT_EQ(bundle.getRelocAddrs().size(), 10u);
}

}  // namespace
}  // namespace ketrovan
