// A client of libvyruntime.so that includes only the umbrella header.
#include <vyruntime/vyruntime.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launched_model_fixture.h"
#include "support/inference_models.h"
#include "support/summary_models.h"

namespace {

using namespace ketrovan;

TEST(PublicApi, StatusNamesLogLevelAndArrays) {
  EXPECT_EQ(getStatusCodeName(StatusCode::Model_BrokenZRB), "Model_BrokenZRB");
  setLogLevel(LogLevel::Warn);
  // Ends at Info, so the later tests of this process, some of which count logged lines, do not run
  // at the Warn level set just before.
  setLogLevel(LogLevel::Info);

  // Starts at an error value, so the OK expected below must have been written by the constructor.
  // The success cases further down preset their status in the same way.
  StatusCode status = StatusCode::InternalError;
  NDArray<float> array({2, 2}, status);
  ASSERT_EQ(status, StatusCode::OK);
  array.data()[3] = 1.5f;
  // Copying an NDArray shares its elements: the copy has the same data pointer, and 1.5 written at
  // index 3, the last element of the 2 x 2 shape, is read back through it.
  NDArray<float> copy = array;
  EXPECT_EQ(copy.data(), array.data());
  EXPECT_EQ(copy.data()[3], 1.5f);
}

TEST(PublicApi, VersionVendorProduct) {
  // The version, vendor and product strings are pinned literally and have to change together with
  // the library's. For the git version only the length of eight characters is checked, since its
  // value differs from commit to commit.
  EXPECT_EQ(getVyRuntimeVersion(), "v1.2.0");
  EXPECT_EQ(getVyRuntimeGitVersion().size(), 8u);
  EXPECT_EQ(getVyRuntimeVendor(), "ketrovan");
  EXPECT_EQ(getVyRuntimeProduct(), "velan2-v4");
}

TEST(PublicApi, ModelConfig) {
  ModelConfig config;
  EXPECT_TRUE(config.setGlobal4CoreMode({Cluster::Cluster1}));
  // One cluster in Global4 mode counts as 5 cores, not 4.
  EXPECT_EQ(config.getNumCores(), 5);
  // An empty core list is refused and must leave the configuration as it was: the copy taken
  // afterwards still reports Global4, not Single.
  EXPECT_FALSE(config.setSingleCoreMode(std::vector<CoreId>{}));
  ModelConfig copy = config;
  EXPECT_EQ(copy.getCoreMode(), CoreMode::Global4);
}

// The process id in the name keeps test processes that run at the same time off each other's
// files. Within one process the names must differ, or the earlier file must be gone; the callers
// delete what they create.
std::string scratchPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() /
          ("vyruntime_api_" + std::to_string(::getpid()) + "_" + name))
      .string();
}

// Reads in binary, so line ends are compared exactly as written. A file that cannot be opened
// gives an empty string, which shows up as a failed comparison in the caller rather than an
// exception.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

TEST(PublicApi, Tracing) {
  const std::string path = scratchPath("trace.json");
  ASSERT_TRUE(startTracingEvents(path.c_str()));
  stopTracingEvents();
  // With no event recorded the file is still a complete JSON array: the opening bracket, an empty
  // line and the closing bracket.
  EXPECT_EQ(readFile(path), "[\n\n]\n");
  std::remove(path.c_str());
}

// Unloading the library (here: the process exiting) while recording completes the file.
TEST(PublicApiDeathTest, ExitWhileRecordingCompletesTheTraceFile) {
  const std::string path = scratchPath("exit_trace.json");
  // The statement runs in a child process. A start that fails leaves through _Exit(2), which skips
  // the exit handlers and cannot be mistaken for the expected code 0; std::exit(0) runs those
  // handlers and static destructors, and the parent then reads the file the child left.
  EXPECT_EXIT(
      {
        if (!startTracingEvents(path.c_str())) std::_Exit(2);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(readFile(path), "[\n\n]\n");
  std::remove(path.c_str());
}

// The shipped library carries the emulated platform: card 0 by default.
TEST(PublicApi, AvailableDeviceNumbers) {
  ::unsetenv("VYRUNTIME_VISIBLE_DEVICES");
  // The variable is unset first because a value inherited from the shell could change the list of
  // visible cards.
  EXPECT_EQ(getAvailableDeviceNumbers(), std::vector<int32_t>{0});
}

// The summary needs only the model file: no card, no model.
TEST(PublicApi, ModelSummary) {
  const std::string path = scratchPath("classifier.zrb");
  ASSERT_TRUE(ketrovan::testing::zrbfile::writeZrb(ketrovan::testing::summarymodels::classifierFile()).save(path));
  // The expected text is built from the same path as the summary, so the scratch name, which
  // changes with the process id, does not disturb the comparison.
  EXPECT_EQ(getModelSummary(path), ketrovan::testing::summarymodels::classifierSummary(path));
  std::remove(path.c_str());
  // The file has just been removed: a path that cannot be read gives an empty summary.
  EXPECT_EQ(getModelSummary(path), "");
}

}  // namespace

namespace facades {

using ketrovan::testing::summarymodels::classifierFile;

// Runs call with the library's log output (standard output) captured.
template <typename Call>
std::string loggedBy(Call&& call) {
  ::testing::internal::CaptureStdout();
  // GoogleTest allows one capture of standard output at a time, so call must not use loggedBy
  // itself. Whatever else call prints to standard output ends up in the returned text too, which
  // is why the tests count particular lines instead of comparing the whole.
  call();
  return ::testing::internal::GetCapturedStdout();
}

// Counts the places where line starts in text, as a substring and not as a whole line. The search
// resumes one character after each hit, so overlapping hits count: "aa" is found twice in "aaa".
// An empty line would match at every position, so callers pass real text.
size_t occurrences(const std::string& text, const std::string& line) {
  size_t count = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
  return count;
}

// Has to match the library's message character for character, since occurrences looks for it as
// one string; the two literals are joined without a line break.
const char* const kDeprecated =
    "Deprecated: `Accelerator::create(int dev_no, bool verbose, StatusCode& sc)`. Use "
    "`Accelerator::create(int dev_no, StatusCode& sc)` instead.";

// Every create form: status (sc held another value before), null or not, and
// the lines it logs.
TEST(PublicApiFacades, AcceleratorCreateForms) {
  ::unsetenv("VYRUNTIME_VISIBLE_DEVICES");
  // One way of calling create with what it must produce. Whether the pointer is null is not
  // listed, because the loop derives it from expected: non-null exactly for OK.
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Accelerator>(StatusCode&)> create;
    StatusCode expected;
    size_t deprecationLines;
    bool notCreatedLine;
  };
  // Card 0 exists on the emulated platform, while 3 and -1 do not. The verbose flag makes no
  // difference to the deprecation line, which is logged once for true and for false. The last row
  // shows that the deprecated form on a missing card logs both lines.
  const std::vector<Case> cases = {
      {"index 0 implied", [](StatusCode& sc) { return Accelerator::create(sc); }, StatusCode::OK, 0, false},
      {"index 0", [](StatusCode& sc) { return Accelerator::create(0, sc); }, StatusCode::OK, 0, false},
      {"verbose", [](StatusCode& sc) { return Accelerator::create(0, true, sc); }, StatusCode::OK, 1, false},
      {"quiet", [](StatusCode& sc) { return Accelerator::create(0, false, sc); }, StatusCode::OK, 1, false},
      {"no such card", [](StatusCode& sc) { return Accelerator::create(3, sc); }, StatusCode::Driver_NotInitialized,
       0, true},
      {"negative index", [](StatusCode& sc) { return Accelerator::create(-1, sc); },
       StatusCode::Driver_NotInitialized, 0, true},
      {"deprecated, no such card", [](StatusCode& sc) { return Accelerator::create(3, true, sc); },
       StatusCode::Driver_NotInitialized, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusCode sc = StatusCode::InternalError;
    // Declared outside the captured call, so the accelerator lives until the end of the iteration:
    // lines logged by its destruction stay out of log, and card 0 is let go before the next case
    // opens it.
    std::unique_ptr<Accelerator> accelerator;
    const std::string log = loggedBy([&] { accelerator = c.create(sc); });
    // The names are compared instead of the enum values, so that a failure prints readable
    // statuses.
    EXPECT_EQ(getStatusCodeName(sc), getStatusCodeName(c.expected));
    EXPECT_EQ(accelerator != nullptr, c.expected == StatusCode::OK);
    EXPECT_EQ(occurrences(log, kDeprecated), c.deprecationLines) << log;
    EXPECT_EQ(occurrences(log, "Accelerator not created."), c.notCreatedLine ? 1u : 0u) << log;
  }
}

// The classifier placed in card memory: on each core its input, output and
// program in a 1 MiB area of its own, so that the model launches on any cores.
ketrovan::testing::zrbfile::ModelFile launchableClassifier() {
  ketrovan::testing::zrbfile::ModelFile file = classifierFile();
  auto& bundle = file.bundles[0];
  // Works on the designations of inputs, outputs and binaries alike, hence the auto parameter. It
  // overwrites the address of every designation and leaves the core it belongs to unchanged.
  const auto place = [](auto& designations, uint64_t offset) {
    for (auto& d : designations) {
      // The bits of coreId from 16 up, times 8, plus its low four bits number the area. For coreId
      // 0x10002 that is 1 * 8 + 2 = 10, so with offset 0x1000 the address is 0x800000000 +
      // 0xa00000 + 0x1000 = 0x800a01000. Areas stay apart as long as the low four bits are below
      // 8.
      d.address = 0x800000000 + 0x100000 * ((d.coreId >> 16) * 8 + (d.coreId & 0xf)) + offset;
    }
  };
  // The offsets leave 0x2f000 bytes for the input, 0x10000 for the output and the remaining
  // 0xc0000 of the 1 MiB area for the program. A section that outgrows its room would run into the
  // next one, so a larger model file needs other offsets here.
  place(bundle.inputs[0].designations, 0x1000);
  place(bundle.outputs[0].designations, 0x30000);
  place(bundle.binaries[0].designations, 0x40000);
  return file;
}

// Gives each test a freshly written classifier file at path and removes it afterwards, also when
// an ASSERT ends the test early. If the file cannot be written, the ASSERT in SetUp keeps the test
// body from running. No accelerator is made here; a test that launches creates its own.
class PublicApiModel : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("VYRUNTIME_VISIBLE_DEVICES");
    path = scratchPath("facade_classifier.zrb");
    ASSERT_TRUE(ketrovan::testing::zrbfile::writeZrb(launchableClassifier()).save(path));
  }
  void TearDown() override { std::remove(path.c_str()); }

  std::string path;
};

// Model creation refusals reach the caller as the creation's status and an
// empty pointer.
TEST_F(PublicApiModel, CreateRefusals) {
  const std::string notAModel = scratchPath("not_a_model.zrb");
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before Model::create opens it.
  std::ofstream(notAModel) << "not a model file";
  ModelConfig otherCores;
  ASSERT_TRUE(otherCores.setMultiCoreMode({Cluster::Cluster0}));
  struct Case {
    const char* name;
    std::string path;
    ModelConfig config;
    StatusCode expected;
  };
  // A missing file and one that is no model share a status. The third case uses the good file of
  // the fixture, so its refusal comes from the core mode alone.
  const std::vector<Case> cases = {
      {"missing file", scratchPath("missing.zrb"), ModelConfig(), StatusCode::Model_FailedToLoadZRB},
      {"not a model file", notAModel, ModelConfig(), StatusCode::Model_FailedToLoadZRB},
      {"core mode the file lacks", path, otherCores, StatusCode::Model_ZRBAndModelConfigNotMatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Refusals start from OK, the opposite of the success cases: a create that returned null
    // without writing its status would be noticed.
    StatusCode sc = StatusCode::OK;
    EXPECT_EQ(Model::create(c.path, c.config, sc), nullptr);
    EXPECT_EQ(getStatusCodeName(sc), getStatusCodeName(c.expected));
  }
  std::remove(notAModel.c_str());
}

// A description damaged as one flipped bit leaves it (a layer's key renamed)
// is a broken model file to every call that reads it: no decoder exception
// reaches the caller.
TEST_F(PublicApiModel, AMalformedDescriptionIsABrokenModelFile) {
  ketrovan::testing::zrbfile::ModelFile file = launchableClassifier();
  std::string& description = file.metadata.at(0).payload;
  // Flipping the lowest bit turns the "i" (0x69) into "h" (0x68), so the key reads "hnputList". If
  // the key were not found, at would throw for the huge index and the test would fail instead of
  // writing outside the string.
  description.at(description.find("inputList")) ^= 1;
  const std::string damaged = scratchPath("malformed_description.zrb");
  ASSERT_TRUE(ketrovan::testing::zrbfile::writeZrb(file).save(damaged));
  EXPECT_EQ(getModelSummary(damaged), "");
  StatusCode sc = StatusCode::OK;
  EXPECT_EQ(Model::create(damaged, sc), nullptr);
  // The status differs from the one for a file that is no model at all (Model_FailedToLoadZRB in
  // CreateRefusals): here the file itself is written properly and only the description inside it
  // cannot be used.
  EXPECT_EQ(getStatusCodeName(sc), getStatusCodeName(StatusCode::Model_BrokenZRB));
  std::remove(damaged.c_str());
}

TEST_F(PublicApiModel, GettersOfACreatedModel) {
  StatusCode sc = StatusCode::InternalError;
  ModelConfig config;
  ASSERT_TRUE(config.setSingleCoreMode(std::vector<CoreId>{{Cluster::Cluster1, Core::Core2}}));
  std::unique_ptr<Model> model = Model::create(path, config, sc);
  ASSERT_EQ(sc, StatusCode::OK);
  ASSERT_NE(model, nullptr);
  // The model holds its own copy of the configuration.
  ASSERT_TRUE(config.setMultiCoreMode({Cluster::Cluster0}));

  EXPECT_EQ(model->getModelPath(), path);
  EXPECT_EQ(model->getCoreMode(), CoreMode::Single);
  const std::vector<CoreId> targets = model->getTargetCores();
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].cluster, Cluster::Cluster1);
  EXPECT_EQ(targets[0].core, Core::Core2);
  EXPECT_TRUE(model->isTarget({Cluster::Cluster1, Core::Core2}));
  // A target is identified by cluster and core together: Core2 of the other cluster does not
  // count.
  EXPECT_FALSE(model->isTarget({Cluster::Cluster0, Core::Core2}));
  EXPECT_EQ(model->getNumModelVariants(), 1);
  // The shapes are those of one item, without a batch dimension: one entry for the single input
  // and one for the single output.
  EXPECT_EQ(model->getModelInputShape(), (std::vector<std::vector<int64_t>>{{224, 224, 3}}));
  EXPECT_EQ(model->getModelOutputShape(), (std::vector<std::vector<int64_t>>{{1000}}));
  EXPECT_EQ(model->getInputBufferInfo().size(), 1u);
  EXPECT_EQ(model->getOutputBufferInfo().size(), 1u);
  EXPECT_EQ(model->getModelInputDataType(), DataType::Float32);
  EXPECT_EQ(model->getModelOutputDataType(), DataType::Float32);

  // The default configuration gives the same model; identifiers count up.
  std::unique_ptr<Model> plain = Model::create(path, sc);
  ASSERT_EQ(sc, StatusCode::OK);
  // The difference is exactly 1 because nothing creates a model between the two calls. Another
  // creation added in between would break this expectation.
  EXPECT_EQ(plain->getIdentifier(), model->getIdentifier() + 1);
  EXPECT_EQ(plain->getModelInputShape(), model->getModelInputShape());
  EXPECT_EQ(plain->getNumModelVariants(), 1);
}

// One bundle: index 0 reads the (unset) budget; every other index is refused
// with an error line and never read.
TEST_F(PublicApiModel, LatencyGettersRefuseIndicesOutsideTheBundles) {
  StatusCode sc = StatusCode::InternalError;
  std::unique_ptr<Model> model = Model::create(path, sc);
  ASSERT_EQ(sc, StatusCode::OK);
  struct Case {
    int index;
    bool refused;
  };
  // Index 1 is the first one past the single bundle and -1 the first one below it. The two
  // extremes would expose a check that is made only after the index has been converted or
  // multiplied.
  for (const Case c : {Case{0, false}, Case{1, true}, Case{-1, true}, Case{1 << 30, true},
                       Case{std::numeric_limits<int>::min(), true}}) {
    SCOPED_TRACE(c.index);
    // Both start at 1, so the zeros expected below must come from the getters. A refused index and
    // an unset budget both read as 0; the logged line is what tells them apart.
    uint64_t consumed = 1, finished = 1;
    const std::string log = loggedBy([&] {
      consumed = model->getLatencyConsumed(c.index);
      finished = model->getLatencyFinished(c.index);
    });
    EXPECT_EQ(consumed, 0u);
    EXPECT_EQ(finished, 0u);
    EXPECT_EQ(occurrences(log, "getLatencyConsumed: bundle index " + std::to_string(c.index) + " is outside 0 to 0."),
              c.refused ? 1u : 0u) << log;
    EXPECT_EQ(occurrences(log, "getLatencyFinished: bundle index " + std::to_string(c.index) + " is outside 0 to 0."),
              c.refused ? 1u : 0u) << log;
  }
}

// Repositioning forwards for variant 0: the flat forms nest one buffer per
// input and leave the caller's list as it is; refusals keep their statuses.
TEST_F(PublicApiModel, Repositioning) {
  StatusCode sc = StatusCode::InternalError;
  std::unique_ptr<Model> model = Model::create(path, sc);
  ASSERT_EQ(sc, StatusCode::OK);
  // The flat calls take one item from this array and the nested call two, so it holds 2 * 224 *
  // 224 * 3 = 301056 floats.
  std::vector<float> image(2 * 224 * 224 * 3, 0.5f);  // two items
  std::vector<uint8_t> bytes(image.size(), 1);
  // The same pointer twice is enough for twoArrays: the model has one input, and it is the number
  // of host arrays that must be refused.
  const std::vector<float*> floats{image.data()}, twoArrays{image.data(), image.data()};
  const std::vector<uint8_t*> byteInputs{bytes.data()};
  // 1 MiB holds an item of 150528 elements even at four bytes each (602112 bytes), while 16 bytes
  // cannot hold one. The Buffers made from these vectors are plain pointer and size pairs, so the
  // vectors must outlive the calls and must not be resized.
  std::vector<int8_t> memory(1 << 20), small(16);
  const Buffer whole{memory.data(), memory.size()};
  const Buffer tooSmall{small.data(), small.size()};
  struct Case {
    const char* name;
    std::function<StatusCode()> call;
    const char* expected;
  };
  std::vector<Buffer> flat{whole};
  // The outer list has one entry per input or output and the inner one a buffer per item. Both
  // items share the same memory, so the second overwrites the first; that is enough here because
  // the nested cases check statuses and not values.
  std::vector<std::vector<Buffer>> lists{{whole, whole}};
  // Room for two items of 1000 values, which the case with two items writes through a single
  // pointer.
  std::vector<float> logits(1000 * 2, -1.f);
  std::vector<std::vector<float>> outputs;
  const std::vector<std::vector<int>> none;
  const std::vector<Case> cases = {
      {"flat floats", [&] { return model->repositionInputs(floats, flat, none); }, "OK"},
      {"floats, two items", [&] { return model->repositionInputs(floats, lists, none); }, "OK"},
      {"two host arrays for one input", [&] { return model->repositionInputs(twoArrays, flat, none); },
       "Model_ShapeMismatched"},
      {"buffer too small",
       [&] {
         std::vector<Buffer> tiny{tooSmall};
         return model->repositionInputs(floats, tiny, none);
       },
       "Model_BufferSizeMismatched"},
      {"bytes for a float input", [&] { return model->repositionInputs(byteInputs, flat, none); },
       "Model_DtypeMismatched"},
      {"flat outputs into vectors", [&] { return model->repositionOutputs(flat, outputs, none); }, "OK"},
      {"flat outputs into arrays",
       [&] {
         std::vector<float*> arrays{logits.data()};
         return model->repositionOutputs(flat, arrays, none);
       },
       "OK"},
      {"two items into arrays",
       [&] {
         std::vector<float*> arrays{logits.data()};
         return model->repositionOutputs(lists, arrays, none);
       },
       "OK"},
      {"outputs into two arrays",
       [&] {
         std::vector<float*> arrays{logits.data(), logits.data()};
         return model->repositionOutputs(flat, arrays, none);
       },
       "Model_ShapeMismatched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(getStatusCodeName(c.call()), c.expected);
    // Repeated after every case, refused ones included: the caller's flat list must still hold its
    // one buffer with the same address and size. The size is asserted first because the next lines
    // read element 0.
    ASSERT_EQ(flat.size(), 1u);
    EXPECT_EQ(flat[0].data, memory.data());
    EXPECT_EQ(flat[0].size, memory.size());
  }
  // Filled by the case "flat outputs into vectors" alone. The list started empty, so the call
  // itself made one vector for the single output and sized it to one item.
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].size(), 1000u);
}

// Launch, dispose, moves and destruction in either order. The fixture's
// sections sit at the same card address on every core, so one launched model
// holds the area and a second launch is refused until the first lets it go.
TEST_F(PublicApiModel, Lifecycle) {
  StatusCode sc = StatusCode::InternalError;
  std::unique_ptr<Accelerator> accelerator = Accelerator::create(sc);
  ASSERT_EQ(sc, StatusCode::OK);
  ModelConfig oneCore;
  ASSERT_TRUE(oneCore.setSingleCoreMode(std::vector<CoreId>{{Cluster::Cluster0, Core::Core1}}));
  // Every model made here gets the same file and the same single core, which makes any two of them
  // compete for one area. The status is checked with EXPECT because ASSERT returns without a value
  // and cannot be used in a lambda that returns the model.
  const auto create = [&] {
    std::unique_ptr<Model> model = Model::create(path, oneCore, sc);
    EXPECT_EQ(sc, StatusCode::OK);
    return model;
  };
  const auto launched = [&](Model& model, Accelerator& acc) { return getStatusCodeName(model.launch(acc)); };
  std::unique_ptr<Model> model = create();
  std::unique_ptr<Model> other = create();

  EXPECT_EQ(getStatusCodeName(model->dispose()), "OK");  // not launched: nothing to undo
  ASSERT_EQ(launched(*model, *accelerator), "OK");
  EXPECT_EQ(launched(*other, *accelerator), "Acc_CoreAlreadyInUse");
  EXPECT_EQ(getStatusCodeName(model->dispose()), "OK");
  // A second dispose has nothing left to undo and is still OK, as it was for the model that had
  // not been launched.
  EXPECT_EQ(getStatusCodeName(model->dispose()), "OK");
  ASSERT_EQ(launched(*other, *accelerator), "OK");
  // The roles are now swapped: the dispose above freed the area for other, and model is the one
  // refused.
  EXPECT_EQ(launched(*model, *accelerator), "Acc_CoreAlreadyInUse");

  // A moved model stays launched; assigning over it disposes it.
  Model moved = std::move(*other);
  // Destroys the object that was moved from. It must not free the area, which now belongs to
  // moved; the refusal on the next line shows that it is still held.
  other.reset();
  EXPECT_EQ(launched(*model, *accelerator), "Acc_CoreAlreadyInUse");
  // The model assigned here was never launched, while the target was. The assignment therefore has
  // to free the area, and moved can be launched anew afterwards.
  moved = std::move(*model);
  model.reset();
  ASSERT_EQ(launched(moved, *accelerator), "OK");
  // Destroying a launched model disposes it.
  {
    Model last = std::move(moved);
  }
  std::unique_ptr<Model> next = create();
  ASSERT_EQ(launched(*next, *accelerator), "OK");

  // The accelerator may go first, moved or not: it disposes the model, whose
  // own destruction follows; a new accelerator then finds the area free.
  Accelerator movedAccelerator = std::move(*accelerator);
  // Destroys only the emptied accelerator. The real one now lives in movedAccelerator and ends in
  // the block below, while next is still launched on it.
  accelerator.reset();
  { Accelerator gone = std::move(movedAccelerator); }
  // The model goes after its accelerator, so its destructor must not reach back to the accelerator
  // that no longer exists.
  next.reset();
  accelerator = Accelerator::create(sc);
  ASSERT_EQ(sc, StatusCode::OK);
  std::unique_ptr<Model> again = create();
  EXPECT_EQ(launched(*again, *accelerator), "OK");
}

// An identity on the card (float, int8 and uint8 inputs; 4 x 4 x 3 items).
using ketrovan::testing::inferencemodels::identityFile;

class PublicApiInference : public ketrovan::testing::PublicLaunchedModelTest {
 protected:
  // Elements of one item: 4 * 4 * 3.
  static constexpr size_t kItem = 48;
  // Two items of distinct values in -128..127.
  void SetUp() override { launchFile(identityFile(), scratchPath("facade_identity.zrb"), 2 * kItem); }
};

template <typename T>
std::vector<float> asFloats(const std::vector<T>& values) {
  // Every int8 and uint8 value is exact in a float, so results of all element types can be
  // compared with == and need no tolerance.
  return {values.begin(), values.end()};
}
template <typename T>
std::vector<float> asFloats(const NDArray<T>& array) {
  return {array.data(), array.data() + array.size()};
}

// Each family runs the identity: the values come back (uint8 shifted by 128),
// one item without a batch, two where the shapes or the batch say so; the
// BatchParam lists of the 8-bit forms are ignored (an invalid one included).
TEST_F(PublicApiInference, EveryFamilyRunsTheIdentity) {
  // The host arrays hold two items, 96 values. The first 48 are expected from calls that run one
  // item, and all of them from calls that run two.
  const std::vector<float> one(floats.begin(), floats.begin() + kItem), two = floats;
  const std::vector<BatchParam> invalid{{-5, -5, -5}};
  const std::vector<std::vector<int64_t>> oneShape{{1, 4, 4, 3}}, twoShapes{{2, 4, 4, 3}};
  const std::vector<float*> f{floats.data()};
  const std::vector<int8_t*> i8{bytes.data()};
  const std::vector<uint8_t*> u8{unsignedBytes.data()};
  // The two signed lists carry a leading dimension of 2 and so ask for two items by their shape
  // alone. The uint8 array below has no batch dimension and runs one item.
  const std::vector<NDArray<float>> fa{NDArray<float>(floats.data(), {2, 4, 4, 3})};
  const std::vector<NDArray<int8_t>> ia{NDArray<int8_t>(bytes.data(), {2, 4, 4, 3})};
  const std::vector<NDArray<uint8_t>> ua{NDArray<uint8_t>(unsignedBytes.data(), {4, 4, 3})};
  struct Case {
    const char* name;
    std::function<std::vector<float>(StatusCode&)> call;
    // A reference, so a case has to name one of the vectors declared above; a temporary would be
    // gone before the loop reads it.
    const std::vector<float>& expected;
  };
  // Reduces the outputs to the values of the first one, whether they are vectors or NDArrays. An
  // empty list becomes an empty vector, so a refused call shows up as a mismatch and not as a read
  // past the end.
  const auto first = [](const auto& outputs) { return outputs.empty() ? std::vector<float>{} : asFloats(outputs[0]); };
  // A pointer carries no length: without a batch or a shape the call runs one item, and with batch
  // 2 or a leading 2 in the shape it reads both. The forms that fill a caller's list return their
  // status, so those cases assign it to sc.
  const std::vector<Case> cases = {
      {"float pointers", [&](StatusCode& sc) { return first(model->infer(f, sc)); }, one},
      {"float pointers, batch 2", [&](StatusCode& sc) { return first(model->infer(f, 2, sc)); }, two},
      {"float pointers, shapes", [&](StatusCode& sc) { return first(model->infer(f, twoShapes, sc)); }, two},
      {"float pointers, shapes, cache 0",
       [&](StatusCode& sc) { return first(model->infer(f, twoShapes, 0u, sc)); }, two},
      {"float pointers into a list, batch 2",
       [&](StatusCode& sc) {
         std::vector<std::vector<float>> out;
         sc = model->infer(f, out, 2);
         return first(out);
       },
       two},
      {"float arrays", [&](StatusCode& sc) { return first(model->infer(fa, sc)); }, two},
      {"float arrays into a list",
       [&](StatusCode& sc) {
         std::vector<NDArray<float>> out;
         sc = model->infer(fa, out, std::vector<BatchParam>{});
         return first(out);
       },
       two},
      {"int8 pointers", [&](StatusCode& sc) { return first(model->infer(i8, sc)); }, one},
      {"int8 pointers, invalid batch list",
       [&](StatusCode& sc) { return first(model->infer(i8, twoShapes, invalid, sc)); }, two},
      {"int8 pointers to float", [&](StatusCode& sc) { return first(model->inferToFloat(i8, oneShape, sc)); }, one},
      {"int8 pointers into a list",
       [&](StatusCode& sc) {
         std::vector<std::vector<int8_t>> out;
         sc = model->infer(i8, out, twoShapes, 0u);
         return first(out);
       },
       two},
      {"int8 arrays, invalid batch list", [&](StatusCode& sc) { return first(model->infer(ia, invalid, sc)); }, two},
      {"int8 arrays to float", [&](StatusCode& sc) { return first(model->inferToFloat(ia, 0u, sc)); }, two},
      {"uint8 pointers, invalid batch list",
       [&](StatusCode& sc) { return first(model->infer(u8, oneShape, invalid, sc)); }, one},
      {"uint8 arrays",
       [&](StatusCode& sc) {
         std::vector<NDArray<float>> out;
         sc = model->infer(ua, out, invalid);
         return first(out);
       },
       one},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusCode sc = StatusCode::InternalError;
    const std::vector<float> got = c.call(sc);
    EXPECT_EQ(sc, StatusCode::OK);
    EXPECT_EQ(got, c.expected);
  }
}

// CHW inputs ({batch, C, H, W}) go through the card and come back in their
// own order.
TEST_F(PublicApiInference, ChannelsFirst) {
  std::vector<float> chw(kItem);
  for (size_t c = 0; c < 3; ++c) {
    // There are 16 pixels per channel. Value c of pixel hw moves from hw * 3 + c to c * 16 + hw:
    // channel 1 of pixel 2 goes from index 7 to index 18.
    for (size_t hw = 0; hw < 16; ++hw) chw[c * 16 + hw] = floats[hw * 3 + c];
  }
  StatusCode sc = StatusCode::InternalError;
  std::vector<std::vector<float>> out = model->inferCHW(std::vector<float*>{chw.data()}, sc);
  ASSERT_EQ(sc, StatusCode::OK);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], chw);
}

// Refusals reach the caller as statuses; a returning form gives an empty list.
TEST_F(PublicApiInference, Refusals) {
  const std::vector<float*> f{floats.data()};
  struct Case {
    const char* name;
    std::function<StatusCode()> call;
    const char* expected;
  };
  // The order matters: the last case disposes the model, so a case that needs it launched has to
  // come before that one.
  const std::vector<Case> cases = {
      {"no variant takes the shape",
       [&] {
         StatusCode sc = StatusCode::OK;
         // The width is 5 where the model has 4. Besides the status, the returned list must be
         // empty.
         EXPECT_TRUE(model->infer(f, {{1, 4, 5, 3}}, sc).empty());
         return sc;
       },
       "Model_ShapeMismatched"},
      {"batch 0", [&] {
         StatusCode sc = StatusCode::OK;
         model->infer(f, 0, sc);
         return sc;
       }, "Model_ShapeMismatched"},
      {"null input",
       [&] {
         std::vector<std::vector<float>> out;
         // The number of inputs and the shape are right here, so the null pointer alone causes the
         // refusal, and it is reported as a buffer and not as a shape problem.
         return model->infer(std::vector<float*>{nullptr}, out, {{1, 4, 4, 3}});
       },
       "Model_BufferSizeMismatched"},
      {"array of the wrong shape",
       [&] {
         std::vector<NDArray<int8_t>> out;
         // The array is laid out as height, width, channels, while this entry expects the channels
         // first.
         return model->inferCHW(std::vector<NDArray<int8_t>>{NDArray<int8_t>(bytes.data(), {4, 4, 3})}, out);
       },
       "Model_ShapeMismatched"},
      {"not launched",
       [&] {
         EXPECT_EQ(model->dispose(), StatusCode::OK);
         StatusCode sc = StatusCode::OK;
         model->inferToFloat(std::vector<int8_t*>{bytes.data()}, sc);
         return sc;
       },
       "Model_NotLaunched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(getStatusCodeName(c.call()), c.expected);
  }
}

// The buffers API through the exported Model, step by step: each call with
// its status (the values the identity gives back checked on the way).
TEST_F(PublicApiInference, BuffersApi) {
  const std::vector<float> one(floats.begin(), floats.begin() + kItem);
  // Copies the output buffers back into host vectors and compares them with the first item. Any
  // status other than OK counts as different.
  const auto sameAsInput = [&](const std::vector<Buffer>& out) {
    std::vector<std::vector<float>> values;
    const StatusCode sc = model->repositionOutputs(out, values, {});
    return sc == StatusCode::OK && values.size() == 1 && values[0] == one;
  };
  // These lists carry state from step to step: buffers acquired in one step are filled, run and
  // released in later ones. The steps capture them by reference, so a step moved or removed
  // changes what those after it see.
  std::vector<Buffer> in, out, flat;
  std::vector<std::vector<Buffer>> ins, outs;
  std::vector<NDArray<float>> arrays;
  std::vector<std::vector<float>> vectors;
  // Ordinary host memory, used further down as an output buffer the model never handed out.
  std::vector<int8_t> heap(4096, 0x55);
  struct Step {
    const char* name;
    std::function<StatusCode()> call;
    const char* expected;
  };
  const std::vector<Step> steps = {
      {"acquireInputBuffer",
       [&] {
         in = model->acquireInputBuffer({});
         // A fresh input buffer must hold zeros. The list size is tested first, so an empty list
         // is not indexed.
         const bool zeroed = in.size() == 1 && std::all_of(in[0].data, in[0].data + in[0].size,
                                                           [](int8_t b) { return b == 0; });
         return zeroed ? StatusCode::OK : StatusCode::InternalError;
       },
       "OK"},
      {"acquireOutputBuffer",
       [&] {
         out = model->acquireOutputBuffer({});
         // An identity gives back what it takes, so the output buffer must be as large as the
         // input one.
         return out.size() == 1 && out[0].size == in[0].size ? StatusCode::OK : StatusCode::InternalError;
       },
       "OK"},
      {"repositionInputs", [&] { return model->repositionInputs(std::vector<float*>{floats.data()}, in, {}); }, "OK"},
      {"inferBuffer, flat",
       [&] {
         const StatusCode sc = model->inferBuffer(in, out, {}, 0);
         // A refused call passes its own status on; a call that reports OK with wrong values is
         // turned into InternalError, which cannot match the expected name. The later steps signal
         // wrong results in the same way.
         return sc == StatusCode::OK && !sameAsInput(out) ? StatusCode::InternalError : sc;
       },
       "OK"},
      {"inferBuffer, outputs only (shapes and cache size unused)",
       [&] {
         // Overwrites the result of the step before, so that old values cannot pass for new ones:
         // if the first byte is still 0x55 after an OK, nothing was written.
         std::memset(out[0].data, 0x55, out[0].size);
         const StatusCode sc = model->inferBuffer({}, out, {{9, 9}}, 7);
         return sc == StatusCode::OK && out[0].data[0] == 0x55 ? StatusCode::InternalError : sc;
       },
       "OK"},
      {"inferBufferToFloat, flat to arrays",
       [&] {
         const StatusCode sc = model->inferBufferToFloat(in, arrays, {{1, 4, 4, 3}}, 0);
         return sc == StatusCode::OK && (arrays.size() != 1 || asFloats(arrays[0]) != one) ? StatusCode::InternalError
                                                                                            : sc;
       },
       "OK"},
      {"inferBufferToFloat, flat to vectors",
       [&] {
         const StatusCode sc = model->inferBufferToFloat(in, vectors, {}, 0);
         return sc == StatusCode::OK && (vectors.size() != 1 || vectors[0] != one) ? StatusCode::InternalError : sc;
       },
       "OK"},
      {"acquireInputBuffers and acquireOutputBuffers",
       [&] {
         ins = model->acquireInputBuffers(2, {});
         outs = model->acquireOutputBuffers(2, {});
         // One entry for the single input and the single output, with two buffers in each for the
         // two items. Once that holds, the step returns the status of filling the input buffers
         // with both items.
         return ins.size() == 1 && ins[0].size() == 2 && outs.size() == 1 && outs[0].size() == 2
                    ? model->repositionInputs(std::vector<float*>{floats.data()}, ins, {})
                    : StatusCode::InternalError;
       },
       "OK"},
      {"inferBuffer, nested", [&] { return model->inferBuffer(ins, outs, {{2, 4, 4, 3}}, 0); }, "OK"},
      {"inferBufferToFloat, nested to arrays",
       [&] {
         const StatusCode sc = model->inferBufferToFloat(ins, arrays, {}, 0);
         // Both items arrive in one array: all 96 values in order, and a shape whose leading
         // dimension is 2.
         return sc == StatusCode::OK && (arrays.size() != 1 || asFloats(arrays[0]) != floats ||
                                         arrays[0].shape() != std::vector<int64_t>{2, 4, 4, 3})
                    ? StatusCode::InternalError
                    : sc;
       },
       "OK"},
      {"inferBufferToFloat, nested to vectors",
       [&] {
         const StatusCode sc = model->inferBufferToFloat(ins, vectors, {}, 0);
         return sc == StatusCode::OK && (vectors.size() != 1 || vectors[0] != floats) ? StatusCode::InternalError : sc;
       },
       "OK"},
      {"inferSpeedrun", [&] { return model->inferSpeedrun(0); }, "OK"},
      {"inferSpeedrun of a variant the model lacks", [&] { return model->inferSpeedrun(1); },
       "Model_InvalidVariantIdx"},
      {"scales and cache infos",
       [&] {
         const std::vector<Scale> inScales = model->getInputScale(), outScales = model->getOutputScale();
         // A scale of 1 on both sides is what lets the 8-bit and the float forms of this model
         // return the same numbers.
         return inScales.size() == 1 && outScales.size() == 1 && inScales[0].scale == 1.0f &&
                        outScales[0].scale == 1.0f && model->getCacheInfos().empty()
                    ? StatusCode::OK
                    : StatusCode::InternalError;
       },
       "OK"},
      {"inferBuffer, foreign buffer",
       [&] {
         // The size is taken from a real buffer, so it is the address that makes the model refuse
         // this one.
         std::vector<Buffer> foreign{Buffer{heap.data(), in[0].size}};
         return model->inferBuffer(in, foreign, {}, 0);
       },
       "Model_BufferSizeMismatched"},
      {"releaseBuffer", [&] {
         // A successful release empties the caller's list, so the buffer is remembered in flat
         // first. The step after this one offers it again and must be refused.
         flat = in;
         const StatusCode sc = model->releaseBuffer(in);
         return in.empty() ? sc : StatusCode::InternalError;
       }, "OK"},
      {"inferBuffer, released buffer", [&] { return model->inferBuffer(flat, out, {}, 0); },
       "Model_BufferSizeMismatched"},
      {"releaseBuffers", [&] { return model->releaseBuffers(ins); }, "OK"},
      {"releaseBuffer after dispose",
       [&] {
         // Given back first (dispose would wait for them), then offered again.
         const std::vector<Buffer> keptOut = out;
         // The releases below empty both lists. The copies put the old entries back, so that this
         // step and the next can offer buffers to a disposed model; the entries are handed to the
         // model but not read here.
         const std::vector<std::vector<Buffer>> keptOuts = outs;
         EXPECT_EQ(model->releaseBuffer(out), StatusCode::OK);
         EXPECT_EQ(model->releaseBuffers(outs), StatusCode::OK);
         out = keptOut;
         outs = keptOuts;
         EXPECT_EQ(model->dispose(), StatusCode::OK);
         return model->releaseBuffer(out);
       },
       "Model_NotLaunched"},
      {"releaseBuffers after dispose", [&] { return model->releaseBuffers(outs); }, "Model_NotLaunched"},
      {"acquire after dispose",
       [&] {
         // The acquire calls used here return no status. Empty lists from both are translated into
         // the name this step expects.
         return model->acquireInputBuffer({}).empty() && model->acquireOutputBuffers(2, {}).empty()
                    ? StatusCode::Model_NotLaunched
                    : StatusCode::InternalError;
       },
       "Model_NotLaunched"},
      {"inferBuffer after dispose", [&] { return model->inferBuffer(ins, outs, {}, 0); }, "Model_NotLaunched"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // EXPECT lets the run go on after a failed step. Because the steps build on each other, the
    // first failure is the one to look at.
    EXPECT_EQ(getStatusCodeName(step.call()), step.expected);
  }
  EXPECT_EQ(out.size(), 1u);  // refused releases leave the lists as they were
  EXPECT_EQ(outs.size(), 1u);
}

// The asynchronous entries of a model whose configuration enables the
// pipeline: every entry runs the identity in its layout and element types, a
// future outlives its model, and a model without the pipeline refuses.
TEST_F(PublicApiInference, AsynchronousEntries) {
  StatusCode sc = StatusCode::InternalError;
  const std::vector<NDArray<float>> fa{NDArray<float>(floats.data(), {4, 4, 3})};
  // The model launched by the fixture has no pipeline, so the call must be refused through its
  // status.
  Future<float> refused = model->inferAsync(fa, sc);
  EXPECT_EQ(getStatusCodeName(sc), "Model_AsyncPipelineNotAlive");
  // The area on the card has to be free before the model created below from the same file can be
  // launched.
  ASSERT_EQ(model->dispose(), StatusCode::OK);
  ModelConfig config;
  config.setAsyncPipelineEnabled(true);
  model = Model::create(path, config, sc);
  ASSERT_EQ(sc, StatusCode::OK);
  ASSERT_EQ(model->launch(*accelerator), StatusCode::OK);

  // One item, HWC as given and the same values channels first.
  std::vector<float> chwFloats(kItem);
  std::vector<int8_t> chwBytes(kItem);
  std::vector<uint8_t> chwUnsigned(kItem);
  for (size_t c = 0; c < 3; ++c) {
    for (size_t hw = 0; hw < 16; ++hw) {
      // The index mapping of the ChannelsFirst test, applied to the three element types in one
      // pass.
      chwFloats[c * 16 + hw] = floats[hw * 3 + c];
      chwBytes[c * 16 + hw] = bytes[hw * 3 + c];
      chwUnsigned[c * 16 + hw] = unsignedBytes[hw * 3 + c];
    }
  }
  const std::vector<float> hwc(floats.begin(), floats.begin() + kItem);
  // One shape has no batch dimension and the other a batch of 1. The results must come back in the
  // shape of their input, so both forms are covered.
  const std::vector<int64_t> hwcShape{4, 4, 3}, chwShape{1, 3, 4, 4};
  const std::vector<NDArray<int8_t>> ia{NDArray<int8_t>(bytes.data(), hwcShape)};
  const std::vector<NDArray<uint8_t>> ua{NDArray<uint8_t>(unsignedBytes.data(), hwcShape)};
  const std::vector<NDArray<float>> fc{NDArray<float>(chwFloats.data(), chwShape)};
  const std::vector<NDArray<int8_t>> ic{NDArray<int8_t>(chwBytes.data(), chwShape)};
  const std::vector<NDArray<uint8_t>> uc{NDArray<uint8_t>(chwUnsigned.data(), chwShape)};
  struct Case {
    const char* name;
    std::function<std::vector<float>(StatusCode&, std::vector<int64_t>&)> call;
    const std::vector<float>& expected;
    // Like expected, a reference to a vector that must outlive the cases.
    const std::vector<int64_t>& shape;
  };
  // Submits, then reads the only output of the future.
  const auto read = [](auto future, StatusCode& status, std::vector<int64_t>& shape) {
    // The status of the submission is replaced by that of get, which is the one the loop checks.
    // Unless there is exactly one output, shape stays empty and the comparison with the expected
    // shape fails.
    const auto outputs = future.get(status);
    if (outputs.size() != 1) return std::vector<float>{};
    shape = outputs[0].shape();
    return asFloats(outputs[0]);
  };
  const std::vector<Case> cases = {
      {"int8", [&](StatusCode& s, auto& shape) { return read(model->inferAsync(ia, s), s, shape); }, hwc, hwcShape},
      {"uint8", [&](StatusCode& s, auto& shape) { return read(model->inferAsync(ua, s), s, shape); }, hwc, hwcShape},
      {"float", [&](StatusCode& s, auto& shape) { return read(model->inferAsync(fa, s), s, shape); }, hwc, hwcShape},
      {"int8 to float",
       [&](StatusCode& s, auto& shape) { return read(model->inferAsyncToFloat(ia, s), s, shape); }, hwc, hwcShape},
      {"int8 CHW", [&](StatusCode& s, auto& shape) { return read(model->inferAsyncCHW(ic, s), s, shape); },
       chwFloats, chwShape},
      {"uint8 CHW", [&](StatusCode& s, auto& shape) { return read(model->inferAsyncCHW(uc, s), s, shape); },
       chwFloats, chwShape},
      {"float CHW", [&](StatusCode& s, auto& shape) { return read(model->inferAsyncCHW(fc, s), s, shape); },
       chwFloats, chwShape},
      {"int8 CHW to float",
       [&](StatusCode& s, auto& shape) { return read(model->inferAsyncCHWToFloat(ic, s), s, shape); }, chwFloats,
       chwShape},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusCode status = StatusCode::InternalError;
    std::vector<int64_t> shape;
    // This call fills status and shape, so it has to stand before the two checks that read them.
    EXPECT_EQ(c.call(status, shape), c.expected);
    EXPECT_EQ(status, StatusCode::OK);
    EXPECT_EQ(shape, c.shape);
  }

  // A completed job stays readable after its model is gone.
  Future<int8_t> kept = model->inferAsync(ia, sc);
  ASSERT_EQ(sc, StatusCode::OK);
  // Waits until the job is done before the model goes away: what is tested is reading a finished
  // result, not destroying a model with work pending.
  EXPECT_TRUE(kept.waitFor(10000));
  model.reset();
  // The results are fetched for the first time here, after the model is destroyed, so the future
  // itself must keep them alive.
  const std::vector<NDArray<int8_t>> outputs = kept.get(sc);
  EXPECT_EQ(sc, StatusCode::OK);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(std::vector<int8_t>(outputs[0].data(), outputs[0].data() + outputs[0].size()),
            std::vector<int8_t>(bytes.begin(), bytes.begin() + kItem));
}

// Both exported futures; a default one holds no job.
TEST(PublicApiFacades, DefaultFuturesAreInvalid) {
  StatusCode sc = StatusCode::OK;
  Future<float> floats;
  Future<int8_t> int8s;
  std::string log = loggedBy([&] { EXPECT_TRUE(floats.get(sc).empty()); });
  EXPECT_EQ(sc, StatusCode::Future_NotValid);
  EXPECT_EQ(occurrences(log, "`Future::get` was called with an invalid future."), 1u) << log;
  sc = StatusCode::OK;
  log = loggedBy([&] {
    // The get in this capture logs a line of its own. The count below looks for the waitFor
    // message only, which must appear once.
    EXPECT_TRUE(int8s.get(sc).empty());
    // waitFor has no status to write: an invalid future shows as false and a logged line.
    EXPECT_FALSE(int8s.waitFor(1));
  });
  EXPECT_EQ(sc, StatusCode::Future_NotValid);
  EXPECT_EQ(occurrences(log, "`Future::waitFor` was called with an invalid future."), 1u) << log;
  // Moving from a future without a job is allowed and gives another one without a job.
  Future<float> moved = std::move(floats);
  EXPECT_FALSE(moved.waitFor(1));
}

}  // namespace facades
