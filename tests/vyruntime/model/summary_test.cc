// The model summary: its core-mode box (shared with model creation's
// messages) and whole summaries of model files written at test time.
#include "vyruntime/model/summary.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <vyruntime/functions.h>

#include "os/device_io.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/model_desc_writer.h"
#include "support/model_fixtures.h"
#include "support/summary_models.h"
#include "support/temp_dir.h"
#include "support/zrb_writer.h"

namespace ketrovan {
namespace {

using namespace testing::fixtures;

// Collects the box in a string stream, so that a test can compare or search it as one string with
// every space and line break in it.
std::string table(const std::vector<zrb::CoreConfig>& records) {
  std::ostringstream out;
  writeSupportedCoreModesTable(records, out);
  return out.str();
}

// Rows follow the cluster number and not the order of the records, while cores within a row keep
// their order. The expected text is compared whole, so a change to a column width or a border
// shows up here first.
TEST(SupportedCoreModesTableTest, OneRowPerModeAndClusterWithABorderAfterEachMode) {
  // Cluster 1 goes in ahead of cluster 0, and the expected box still lists Cluster0 first. The
  // mode name stands in the first row of its group alone; the second row leaves that column blank.
  std::vector<zrb::CoreConfig> records = coreRecords(CoreMode::Single, coresOf(Cluster::Cluster1));
  for (const auto& record : coreRecords(CoreMode::Single, coresOf(Cluster::Cluster0))) records.push_back(record);
  records.push_back(coreRecord(CoreMode::Multi, kC0Global));
  records.push_back(coreRecord(CoreMode::Multi, kC0Core1));
  records.push_back(coreRecord(CoreMode::Multi, kC0Core1));  // repeats are kept

  EXPECT_EQ(table(records),
            "+---------------------------------------------------------------------------------------+\n"
            "|                            Supported Core Modes and Cores                             |\n"
            "+------------+-----------+--------------------------------------------------------------+\n"
            "| Core Mode  | Cluster   | Cores                                                        |\n"
            "+------------+-----------+--------------------------------------------------------------+\n"
            "| Single     | Cluster0  | [Core0, Core1, Core2, Core3]                                 |\n"
            "|            | Cluster1  | [Core0, Core1, Core2, Core3]                                 |\n"
            "+------------+-----------+--------------------------------------------------------------+\n"
            "| Multi      | Cluster0  | [GlobalCore, Core1, Core1]                                   |\n"
            "+------------+-----------+--------------------------------------------------------------+\n");
}

// The head ends with its own border, so an empty list is still a closed box. The border after a
// mode belongs to that mode's rows, which is why no second one follows here.
TEST(SupportedCoreModesTableTest, NoRecordsGiveTheHeadOnly) {
  EXPECT_EQ(table({}),
            "+---------------------------------------------------------------------------------------+\n"
            "|                            Supported Core Modes and Cores                             |\n"
            "+------------+-----------+--------------------------------------------------------------+\n"
            "| Core Mode  | Cluster   | Cores                                                        |\n"
            "+------------+-----------+--------------------------------------------------------------+\n");
}

TEST(SupportedCoreModesTableTest, CodesWithoutANameAreUnreachableAndLogged) {
  testing::LogCapture log;
  // The casts make codes that none of the enumerators checked below stands for. The mode is
  // overwritten on the next line as a raw number, because the helper takes a CoreMode.
  zrb::CoreConfig record = coreRecord(CoreMode::Single, {static_cast<Cluster>(0x30000), static_cast<Core>(7)});
  record.coreMode = 9;
  const std::string text = table({record});
  // "Unreachable" has 11 characters, more than the 10 of the mode field and the 9 of the cluster
  // field, so these cells push their borders to the right. The text is therefore searched for by
  // its cells and not compared with a box of the usual width.
  EXPECT_NE(text.find("| Unreachable | Unreachable | [Unreachable]"), std::string::npos) << text;
  // The raw values are printed in hexadecimal without a prefix: 0x30000 appears as 30000. A
  // decimal print would give 196608 and fail here.
  const std::vector<std::string> expected = {
      "Unhandled Core value (raw = 7): reached unreachable code path. Core enum may be incomplete or corrupted.",
      "Unhandled CoreMode value (raw = 9): reached unreachable code path. CoreMode enum may be incomplete or "
      "corrupted.",
      "Unhandled Cluster value (raw = 30000): reached unreachable code path. Cluster enum may be incomplete or "
      "corrupted."};
  for (const std::string& message : expected) EXPECT_TRUE(log.contains(message)) << message;
  // The first character of a captured line is its level, so this rejects any line that is not an
  // error.
  for (const std::string& line : log.lines()) EXPECT_EQ(line[0], 'E') << line;
  EXPECT_EQ(toString(Core::GlobalCore), "GlobalCore");
  EXPECT_EQ(toString(CoreMode::Global8), "Global8");
  EXPECT_EQ(toString(Cluster::Cluster1), "Cluster1");
}

// ---- The whole summary of a model file ----

using testing::EnvGuard;
using testing::LogCapture;
using testing::TempDir;
using testing::modeldesc::Description;
using testing::modeldesc::hostLayer;
using testing::modeldesc::npuLayer;
using namespace testing::summarymodels;
using nlohmann::json;
using Names = std::vector<std::string>;

// The members depend on their order of declaration: scratch is made inside dir, and tmpdir takes
// its value from scratch. Moving one above the member it reads would use an object that is not yet
// constructed. Destruction runs the other way, so both environment guards go before the directory
// does.
class ModelSummaryTest : public ::testing::Test {
 protected:
  // Files land in dir itself, beside scratch and not in it, so that they don't count as leftovers.
  // Saving twice under one name replaces the first file; a test that needs several files at once
  // has to name them apart. The check is an EXPECT because gtest's fatal assertions can't be used
  // in a function that returns a value.
  std::string save(const testing::zrbfile::ModelFile& file, const std::string& name = "model.zrb") {
    const std::string path = dir.file(name);
    EXPECT_TRUE(testing::zrbfile::writeZrb(file).save(path));
    return path;
  }
  // Temporary directories of model-file objects are made here, so a test can
  // see that none is left behind.
  bool noTemporaryLeft() const { return std::filesystem::is_empty(scratch); }

  TempDir dir;
  // The directory has to exist before a test asks whether it is empty, since
  // std::filesystem::is_empty throws for a missing path. The initialiser creates it once and
  // yields its path.
  std::filesystem::path scratch = [this] {
    std::filesystem::create_directory(dir.path() / "tmp");
    return dir.path() / "tmp";
  }();
  // Points TMPDIR at the directory that noTemporaryLeft() looks into. With another value a
  // leftover would land elsewhere and the check would pass without having seen anything.
  EnvGuard tmpdir{"TMPDIR", scratch.string()};
  EnvGuard noDump{"VYRUNTIME_DEV_DUMP_GRAPH", std::nullopt};
};

TEST_F(ModelSummaryTest, ClassifierWithAHostLayer) {
  const std::string path = save(classifierFile());
  // Capture starts after the file is saved, so the empty log asserted below speaks of the two
  // summary calls alone.
  LogCapture log;
  EXPECT_EQ(getModelSummary(path), classifierSummary(path));
  std::ostringstream out;
  // The stream form and the string form must give the same text, character for character.
  writeModelSummary(path, out);
  EXPECT_EQ(out.str(), classifierSummary(path));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(noTemporaryLeft());

  // A value longer than its field is written whole.
  const std::string longName = std::string(80, 'm') + ".zrb";
  // The file name alone has 84 characters, whatever directory stands before it. The search
  // includes the line break in front and the closing bar one space after the path, so a path that
  // is cut or wrapped would not match.
  const std::string longPath = save(classifierFile(), longName);
  const std::string text = getModelSummary(longPath);
  EXPECT_NE(text.find("\n| ZRB File Path   | " + longPath + " |\n"), std::string::npos) << text;
}

// Five inputs over two lines, host layers before, between and after NPU layers,
// an NPU layer of three outputs, inputs found by host-layer name and by NPU
// output name, two core modes over two clusters, and a second variant of one
// NPU layer showing the first bundle's host-facing types.
TEST_F(ModelSummaryTest, HostLayersAndASecondVariant) {
  // The input order decides the index column "1, 0, 1" of this layer: f3 comes from layer 1, pre
  // from layer 0, f1 from layer 1 again, and in2 is a model input, which adds no index. Repeated
  // indexes stay, and the order is that of the inputs, not of the layers.
  json merge = hostLayer("merge", "Concatenate", {"f3", "pre", "f1", "in2"}, {"merge"}, {1, 20});
  merge["axis"] = 1;
  // The shapes are chosen for the two ways they are printed. The input and output lines drop one
  // leading 1, so {1, 8, 8, 3} reads (8, 8, 3) and {1, 1, 1, 1} reads (1, 1, 1), while {8, 3} and
  // {2, 5} stay as they are. The layer table keeps the full shape, and the empty shape of f3 reads
  // ().
  const Description first{
      {"in0", "in1", "in2", "in3", "in4"},
      {"out", "side"},
      {{"in0", {1, 8, 8, 3}}, {"in1", {1, 4, 4, 3}}, {"in2", {8, 3}}, {"in3", {1, 2, 2, 3}}, {"in4", {1, 1, 1, 1}},
       {"f1", {1, 10}}, {"f2", {1, 4, 4, 8}}, {"f3", {}}, {"out", {1, 10}}, {"side", {2, 5}}},
      {hostLayer("pre", "Relu", {"in0"}, {"pre"}, {1, 8, 8, 3}),
       npuLayer("backbone", "DeepLearning", {"pre", "in1"}, {"f1", "f2", "f3"}, 0), merge,
       npuLayer("head", "DeepLearning", {"merge"}, {"out"}, 1), hostLayer("side", "Relu", {"f2"}, {"side"}, {2, 5})}};
  // The single layer runs bundle 2, the last of the three, yet the types expected for this
  // variant, Uint8 in and Int8 out, are those of bundle 0. Reading the types from the layer's own
  // bundle would be a change of behaviour.
  const Description second{{"x"}, {"y"}, {{"x", {1, 3, 3, 4}}, {"y", {1, 6}}},
                           {npuLayer("model", "DeepLearning", {"x"}, {"y"}, 2)}};

  // Core records: Single on cluster 1 before cluster 0, Multi on both.
  const std::vector<uint32_t> singleCores = {kCluster1 | 3, kCluster0 | 1, kCluster0 | 2};
  // In a core word the number is one above the printed core: kCluster1 | 3 reads Core2 on
  // Cluster1, and kCluster0 | 1 reads Core0. The three output buffers match f1, f2 and f3 in
  // order, the shape without dimensions being held by a buffer of 1 x 1 x 1.
  testing::zrbfile::Bundle backbone = bundle(kSingle, singleCores, {buffer(8, 8, 3, 2, {2, 3})},
                                             {buffer(1, 1, 10, 2, {2}), buffer(4, 4, 8), buffer(1, 1, 1)});
  // The multi-mode records go to the first bundle alone. All three bundles share the same
  // single-mode cores, and the summary is expected to name each of them once, although the table
  // writer itself keeps repeats.
  for (const uint32_t core : {kCluster0 | kGlobalCore, kCluster0 | 1, kCluster1 | kGlobalCore}) {
    backbone.cores.push_back({core, testing::zrbfile::coreConfigWord(kMulti, 0, 0)});
  }
  const std::string path =
      save(modelFile({backbone, bundle(kSingle, singleCores, {buffer(1, 1, 20)}, {buffer(1, 1, 10)}),
                      bundle(kSingle, singleCores, {buffer(3, 3, 4)}, {buffer(1, 1, 6)})},
                     {first.toJson(), second.toJson()}));

  // An NPU layer shows its outputs as a bracketed list even when there is one, as in "[(1, 10)]",
  // and a host layer shows a bare shape, as in "(1, 20)". A dash stands where no input comes from
  // another layer. The fifth input shape moves to a second line, indented to stand under the
  // first.
  EXPECT_EQ(getModelSummary(path),
            summaryHead(path) +
            "| Single     | Cluster0  | [Core0, Core1]                                               |\n"
            "|            | Cluster1  | [Core2]                                                      |\n"
            "+------------+-----------+--------------------------------------------------------------+\n"
            "| Multi      | Cluster0  | [GlobalCore, Core0]                                          |\n"
            "|            | Cluster1  | [GlobalCore]                                                 |\n"
            "+------------+-----------+--------------------------------------------------------------+\n"
            "\n"
            "                    +-----------------------------------------------+\n"
            "                    |       Total Number of Model Variants: 2       |\n"
            "                    +-----------------------------------------------+\n"
            "+---------------------------------------------------------------------------------------+\n"
            "|                                   Model Variant #0                                    |\n"
            "+---------------------------------------------------------------------------------------+\n"
            "| Input  - Shapes   : [(8, 8, 3), (4, 4, 3), (8, 3), (2, 2, 3),                         |\n"
            "|                      (1, 1, 1)]                                                       |\n"
            "|          DataType : (Float32)                                                         |\n"
            "| Output - Shapes   : [(10), (2, 5)]                                                    |\n"
            "|          DataType : (Float32)                                                         |\n"
            "+---------------------------------------------------------------------------------------+\n"
            "| Idx  Layer                                          Output shape          Input Layer |\n"
            "|      (type)                                                               Idxes       |\n"
            "+---------------------------------------------------------------------------------------+\n"
            "|   0  pre                                            (1, 8, 8, 3)          -           |\n"
            "|      (Relu)                                                                           |\n"
            "|   1  backbone                                       [(1, 10),             0           |\n"
            "|      (DeepLearning)                                  (1, 4, 4, 8),                    |\n"
            "|                                                      ()]                              |\n"
            "|   2  merge                                          (1, 20)               1, 0, 1     |\n"
            "|      (Concatenate)                                                                    |\n"
            "|   3  head                                           [(1, 10)]             2           |\n"
            "|      (DeepLearning)                                                                   |\n"
            "|   4  side                                           (2, 5)                1           |\n"
            "|      (Relu)                                                                           |\n"
            "+---------------------------------------------------------------------------------------+\n"
            "\n"
            "+---------------------------------------------------------------------------------------+\n"
            "|                                   Model Variant #1                                    |\n"
            "+---------------------------------------------------------------------------------------+\n"
            "| Input  - Shapes   : [(3, 3, 4)]                                                       |\n"
            "|          DataType : (Uint8)                                                           |\n"
            "| Output - Shapes   : [(6)]                                                             |\n"
            "|          DataType : (Int8)                                                            |\n"
            "+---------------------------------------------------------------------------------------+\n"
            "| Idx  Layer                                          Output shape          Input Layer |\n"
            "|      (type)                                                               Idxes       |\n"
            "+---------------------------------------------------------------------------------------+\n"
            "|   0  model                                          [(1, 6)]              -           |\n"
            "|      (DeepLearning)                                                                   |\n"
            "+---------------------------------------------------------------------------------------+\n");
  EXPECT_TRUE(noTemporaryLeft());
}

// Without description records the only bundle gets a synthesised one-layer
// description; a variant of one NPU layer shows the host-facing types of the
// first bundle's first input and output.
TEST_F(ModelSummaryTest, SynthesisedDescriptionOfTheOnlyBundle) {
  struct Case {
    // The lists hold the codes of the types the host may hand over or ask for. They are given to
    // the first input and the first output, and the strings below are what the summary shows for
    // them.
    std::vector<uint32_t> inputTypes, outputTypes;
    const char* input;
    const char* output;
  };
  // The card's own type, code 2, gives way to any other accepted type and shows when no other is
  // there: {2, 3} gives Uint8, while {2} and the empty list give Int8. Among the others the lowest
  // code wins whatever its place in the list, so {2, 3, 0} gives Float32.
  const Case cases[] = {
      {{0}, {2}, "(Float32)", "(Int8)"},     // output: only the card's own type
      {{}, {2, 3}, "(Int8)", "(Uint8)"},     // input: no accepted types at all
      {{2, 3, 0}, {0, 3}, "(Float32)", "(Float32)"},  // lowest accepted code first
  };
  for (const Case& c : cases) {
    const std::string path = save(modelFile(
        {bundle(kSingle, {kCluster0 | 1}, {buffer(2, 3, 4, 2, c.inputTypes)}, {buffer(1, 1, 5, 2, c.outputTypes)})}, {}));
    const std::string text = getModelSummary(path);
    EXPECT_NE(text.find("|       Total Number of Model Variants: 1       |\n"), std::string::npos) << text;
    // The type field is 66 characters wide, so "(Float32)" with its 9 is followed by 57 spaces and
    // "(Int8)" with its 6 by 60. The four lines are searched for as one block, which also fixes
    // their order.
    const std::string expected =
        "| Input  - Shapes   : [(2, 3, 4)]                                                       |\n"
        "|          DataType : " + std::string(c.input) + std::string(66 - std::string(c.input).size(), ' ') + "|\n"
        "| Output - Shapes   : [(1, 1, 5)]                                                       |\n"
        "|          DataType : " + std::string(c.output) + std::string(66 - std::string(c.output).size(), ' ') + "|\n";
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    // The output buffer of 1 x 1 x 5 becomes (1, 1, 1, 5) in the synthesised layer. The output
    // line above shows (1, 1, 5) for the same shape: one leading 1 is dropped, not every one.
    EXPECT_NE(text.find("|   0  model                                          [(1, 1, 1, 5)]        -           |\n"
                        "|      (DeepLearning)                                                                   |\n"
                        "+---------------------------------------------------------------------------------------+\n"),
              std::string::npos)
        << text;
  }
}

// Two variants that run the same bundle with outputs of their own shapes: each
// table shows its own variant's shapes, not those the last variant wrote.
TEST_F(ModelSummaryTest, VariantsSharingABundleShowTheirOwnShapes) {
  // The two output shapes, {1, 8} and {1, -8}, differ in their text, so each can be searched for
  // on its own. If both tables showed what the last variant wrote, "[(1, 8)]" would be absent and
  // the first ASSERT below would stop the test.
  const Description small{{"x"}, {"y"}, {{"x", {1, 4, 4, 3}}, {"y", {1, 8}}}, {npuLayer("n", "DeepLearning", {"x"}, {"y"})}};
  const Description large{{"x"}, {"y"}, {{"x", {1, 8, 8, 3}}, {"y", {1, -8}}}, {npuLayer("n", "DeepLearning", {"x"}, {"y"})}};
  const std::string path =
      save(modelFile({bundle(kSingle, {kCluster0 | 1}, {buffer(4, 4, 3)}, {buffer(1, 1, 8)})}, {small.toJson(), large.toJson()}));
  const std::string text = getModelSummary(path);
  // With the leading 1 in place these strings belong to the layer tables; the output lines drop it
  // and read "[(8)]" for the small variant.
  const size_t first = text.find("[(1, 8)]"), second = text.find("[(1, -8)]");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  // A missing heading would make find() return npos, the largest size_t. This comparison would
  // then still hold, but the next one could not, so the pair also proves that the heading is
  // there.
  EXPECT_LT(first, text.find("Model Variant #1"));
  EXPECT_GT(second, text.find("Model Variant #1"));
  // The second variant follows one empty line.
  EXPECT_NE(text.find("+\n\n+------------------------------------------------------------"
                      "---------------------------+\n|                                   Model Variant #1 "),
            std::string::npos)
      << text;
}

// Every refusal logs its cause, returns the empty string, writes nothing and
// leaves no temporary directory behind.
TEST_F(ModelSummaryTest, RefusedFiles) {
  const Description good{{"x"}, {"y"}, {{"x", {1, 4, 4, 3}}, {"y", {1, 8}}}, {npuLayer("n", "DeepLearning", {"x"}, {"y"})}};
  // The last argument is the bundle index. Index 3 is past the end of a file that holds a single
  // bundle.
  const Description pastTheBundles{
      {"x"}, {"y"}, {{"x", {1, 4, 4, 3}}, {"y", {1, 8}}}, {npuLayer("n", "DeepLearning", {"x"}, {"y"}, 3)}};
  const testing::zrbfile::Bundle one = bundle(kSingle, {kCluster0 | 1}, {buffer(4, 4, 3)}, {buffer(1, 1, 8)});
  testing::zrbfile::Bundle broken = one;
  // A height of zero leaves the file loadable but makes this bundle impossible to describe. Each
  // damaged bundle starts from a copy of a good one, or is built like it, so that a refusal has
  // one cause.
  broken.inputs[0].originalHeight = 0;
  // A relocatable bundle whose input of 1 KiB lies in a block of 64 bytes.
  testing::zrbfile::Bundle pastItsBlock = bundle(kSingle, {kCluster0 | 1}, {buffer(4, 4, 64)}, {buffer(1, 1, 8)});
  // The input takes 4 x 4 x 64 = 1024 bytes and the block holds 0x40 = 64. The same bundle with a
  // block of 0x400 = 1024 bytes is accepted at the end of this test, which shows that the size
  // alone decides.
  pastItsBlock.relocs.emplace_back().blocks = {{0x1000, 0x40, 1}};
  // An input of 48 bytes 16 bytes before the end of the card's model memory.
  testing::zrbfile::Bundle pastTheCard = one;
  // The input takes 4 x 4 x 3 = 48 bytes from 0xbfffffff0. The first 16 reach 0xc00000000, the end
  // of the memory, and the other 32 lie past it.
  pastTheCard.inputs[0].designations[0].address = 0xbfffffff0;
  // A row longer than a signed 32-bit width.
  testing::zrbfile::Bundle longRows = one;
  // Read as an unsigned 32-bit number, -1 is 4294967295, the capacity that the expected message
  // names.
  longRows.inputs[0].maxSequenceLength = -1;
  testing::zrbfile::Bundle uncounted = one;
  testing::fixtures::makeUncountable(uncounted.inputs[0]);

  struct Case {
    const char* what;
    std::string path;
    std::string message;  // the last error line, before the path
    // The default lets most rows leave the cause out; the loop checks it just where it is not
    // empty.
    std::string cause = {};  // a line before it, where the case names one
  };
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is read.
  std::ofstream(dir.file("text.zrb")) << "not a model file";
  // All files are written while this list is built, before the first one is summarised, so each
  // needs a name of its own. Two rows with one name would both read the file saved last. The
  // message tells the stage that refused: loading, parsing the bundles, or setting up the
  // description, with separate texts for files with and without description records.
  const std::vector<Case> cases = {
      {"no such file", dir.file("absent.zrb"), "Failed to load zrb file: "},
      {"not a model file", dir.file("text.zrb"), "Failed to load zrb file: "},
      {"a bundle that cannot be described", save(modelFile({one, broken}, {good.toJson()}), "broken.zrb"),
       "Failed to parse bundles in zrb file: "},
      {"a buffer larger than its relocation block", save(modelFile({pastItsBlock}, {}), "block.zrb"),
       "Failed to parse bundles in zrb file: "},
      {"a buffer past the end of the card memory it lies in", save(modelFile({pastTheCard}, {}), "card.zrb"),
       "Failed to parse bundles in zrb file: "},
      {"a sequence capacity of 2^32 - 1", save(modelFile({longRows}, {}), "rows.zrb"),
       "Failed to parse bundles in zrb file: ",
       "Input 0: its sequence capacity 4294967295 does not fit a signed 32-bit width: the model file is broken."},
      {"a size that cannot be counted", save(modelFile({uncounted}, {}), "uncounted.zrb"),
       "Failed to parse bundles in zrb file: ",
       "Input 0 of bundle 0 takes more bytes at its largest request than 63 bits count: the model file is broken."},
      {"no description and two bundles", save(modelFile({one, one}, {}), "two.zrb"),
       "Failed to init ModelDesc from zrb file: "},
      {"no description and no bundle", save(modelFile({}, {}), "empty.zrb"), "Failed to init ModelDesc from zrb file: "},
      {"a description but no bundle", save(modelFile({}, {good.toJson()}), "nobundle.zrb"),
       "Failed to init ModelDesc from metadatas in zrb file: "},
      {"the second description names a bundle the file lacks",
       save(modelFile({one}, {good.toJson(), pastTheBundles.toJson()}), "past.zrb"),
       "Failed to init ModelDesc from metadatas in zrb file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new capture for each row keeps the errors of one file from satisfying the checks of the
    // next.
    LogCapture log;
    std::ostringstream out;
    writeModelSummary(c.path, out);
    EXPECT_EQ(out.str(), "");
    // Both entry points run under one capture, so the last message checked below comes from this
    // second call. The stream is checked first to show that a refusal wrote nothing into it.
    EXPECT_EQ(getModelSummary(c.path), "");
    // Fatal, because back() on an empty list is undefined.
    ASSERT_FALSE(log.messages().empty());
    EXPECT_EQ(log.messages().back(), c.message + c.path);
    if (!c.cause.empty()) {
      EXPECT_TRUE(log.contains(c.cause)) << ::testing::PrintToString(log.lines());
    }
    EXPECT_TRUE(log.allAtLevel('E'));
    EXPECT_TRUE(noTemporaryLeft());
  }
  // The relocatable bundle with a block that holds its input is described.
  testing::zrbfile::Bundle fits = pastItsBlock;
  fits.relocs[0].blocks = {{0x1000, 0x400, 1}};
  // The control for the refused block: 1024 bytes of input in 1024 bytes of block fit exactly, so
  // the bound includes equality.
  EXPECT_NE(getModelSummary(save(modelFile({fits}, {}), "fits.zrb")), "");
}

// The summary shows shapes: it builds no reposition maps, so that a buffer of
// gigabytes of maps is described with little host memory, as whole as with
// plenty. What creation refuses from the dimensions alone it refuses too, with
// the same line, before any memory is asked: positions that cannot fit 32
// bits.
TEST_F(ModelSummaryTest, TheSummaryBuildsNoMapsAndRefusesWhatTheDimensionsRule) {
  // The text is taken before the memory answer is replaced, and serves as the reference for the
  // run with little memory.
  const std::string path =
      save(modelFile({bundle(kSingle, {kCluster0 | 1}, {buffer(4, 4, 3)}, {buffer(1, 1, 8)})}, {}));
  const std::string whole = getModelSummary(path);
  ASSERT_NE(whole, "");
  // 2048 x 2048 x 64 inside model memory: 2 GiB of maps at creation.
  const std::string large =
      save(modelFile({bundle(kSingle, {kCluster0 | 1}, {buffer(2048, 2048, 64)}, {buffer(1, 1, 8)})}, {}),
           "large.zrb");
  // 1650 x 1650 x 1024: more elements than the maps' 32-bit positions count.
  const std::string past =
      save(modelFile({bundle(kSingle, {kCluster0 | 1}, {buffer(1650, 1650, 1024)}, {buffer(1, 1, 8)})}, {}),
           "past.zrb");
  LogCapture log;
  // From here to the reset the program is told that little memory is available. The three
  // summaries run in between and are checked afterwards, so the replaced answer is gone before any
  // assertion is made and can't reach a later test.
  os::setAvailableMemoryAnswer(100);
  const std::string text = getModelSummary(path);
  const std::string largeText = getModelSummary(large);
  const std::string pastText = getModelSummary(past);
  os::setAvailableMemoryAnswer(std::nullopt);
  EXPECT_EQ(text, whole);
  EXPECT_NE(largeText, "");
  EXPECT_NE(largeText.find("| Input  - Shapes   : [(2048, 2048, 64)]"), std::string::npos) << largeText;
  // 1650 x 1650 x 1024 is 2,787,840,000 elements. That is below 2^32 but above 2,147,483,647, so
  // the bound is that of a signed 32-bit position. The large file, with 2048 x 2048 x 64 =
  // 268,435,456 elements, stays under it and is described.
  EXPECT_EQ(pastText, "");
  EXPECT_TRUE(log.contains("Input 0: its buffer positions do not fit 32 bits."))
      << ::testing::PrintToString(log.lines());
  // A line about host memory would mean that memory had been asked for before the dimensions were
  // judged.
  EXPECT_FALSE(log.contains("host memory"));
  EXPECT_TRUE(noTemporaryLeft());
}

// A malformed description is refused like any other damage, with the
// decoder's text, and the model-file object's directory is removed.
TEST_F(ModelSummaryTest, MalformedDescriptionIsRefusedAndCleansUp) {
  testing::zrbfile::ModelFile file =
      modelFile({bundle(kSingle, {kCluster0 | 1}, {buffer(4, 4, 3)}, {buffer(1, 1, 8)})}, {});
  testing::zrbfile::Metadatum record;
  // The payload is a map marker, a marker for a string of four characters and the four letters of
  // "info", 6 bytes in all. The decoder needs a value next and reports the place where it should
  // start, byte 7. The length is passed explicitly and must change along with the bytes.
  record.payload = std::string("\x81\xa4info", 6);  // a map whose one value is missing
  file.metadata.push_back(record);
  const std::string path = save(file);
  LogCapture log;
  std::ostringstream out;
  // The JSON library reports the damage by an exception. It must be turned into log lines inside
  // the call, because a caller of the summary expects empty output and no throw.
  EXPECT_NO_THROW(writeModelSummary(path, out));
  EXPECT_EQ(out.str(), "");
  // The first line carries the JSON library's own wording, so another version of that library may
  // change the text expected here.
  testing::expectErrors(log, {"The description of variant 0 in the model file \"" + path +
                                  "\" is malformed: [json.exception.parse_error.110] parse error at byte 7: syntax "
                                  "error while parsing MessagePack value: unexpected end of input",
                              "Failed to init ModelDesc from metadatas in zrb file: " + path});
  EXPECT_TRUE(noTemporaryLeft());
}

// Descriptions that would crash the reader or make it build more than the file
// holds (nested 200,000 deep, a layer named again and again in the layer
// order, an input named twice, an integer past its field, a list of 100,000
// axes, values that do not fill their shape) are refused like any damage: no text, the
// cause naming the variant or the layer, then the summary's own line.
TEST_F(ModelSummaryTest, DescriptionsBeyondTheReadersBoundsAreRefused) {
  const Description good{{"x"}, {"y"}, {{"x", {1, 4, 4, 3}}, {"y", {1, 8}}}, {npuLayer("n", "DeepLearning", {"x"}, {"y"})}};
  // Wraps raw bytes as a description record without checking them, so damaged payloads can be
  // stored as they are.
  const auto record = [](const std::string& payload) {
    testing::zrbfile::Metadatum r;
    r.payload = payload;
    return r;
  };
  // Opens the given level the given number of times and closes with one nil value. The result is
  // complete MessagePack, so a refusal comes from the depth and not from a missing end.
  const auto repeated = [](const std::string& level, size_t times) {
    std::string bytes;
    for (size_t i = 0; i < times; ++i) bytes += level;
    return bytes + '\xc0';
  };
  // Each damaged document starts from a fresh copy of the good one and changes one thing, so that
  // the expected cause can't be hidden by another fault.
  json twice = good.toJson();
  twice["info"]["layerOrder"] = {"n", "n"};
  json wide = good.toJson();
  // 2^40 is 1099511627776, the number in the expected message. The shift is made on a 64-bit value
  // because a 32-bit one can't hold the result.
  wide["n"]["bundleIndex"] = uint64_t{1} << 40;
  json inputTwice = good.toJson();
  inputTwice["info"]["modelInputList"] = {"x", "x"};
  json manyAxes = good.toJson();
  manyAxes["u"] = testing::modeldesc::hostLayer("u", "Unsqueeze", {"y"}, {"u"}, {1, 8});
  manyAxes["u"]["axes"] = std::vector<int32_t>(100000, 0);
  // The layer has to be named in the order as well as defined, as the added host layer of the next
  // helper is too.
  manyAxes["info"]["layerOrder"] = {"n", "u"};
  // Adds a host layer "h" that reads the NPU layer's output "y". The keys are merged over those
  // that hostLayer() made, so a key given here replaces one of the same name.
  const auto hostAfter = [&](const std::string& type, const json& keys) {
    json document = good.toJson();
    document["h"] = testing::modeldesc::hostLayer("h", type, {"y"}, {"h"}, {1, 8});
    document["h"].update(keys);
    document["info"]["layerOrder"] = {"n", "h"};
    return document;
  };
  // The scale has 3 values for a shape of 4. The bias beside it has 4 values for 4, so the message
  // can concern nothing but the scale.
  const json unfilledScale =
      hostAfter("LayerNormalization", {{"scale_shape", {4}}, {"scale", {2, 2, 2}}, {"bias_shape", {4}},
                                       {"bias", {0, 0, 0, 0}}, {"epsilon", 1e-5}, {"normalized_shape", {4}}});
  const json unfilledConstant = hostAfter("AddingConstant", {{"constant", {1, 2, 3}}, {"constant_shape", {4}}});
  struct Case {
    const char* what;
    testing::zrbfile::Metadatum second;  // the second variant's record
    std::string cause;                   // MODEL stands for the model file's path
  };
  const std::string deep =
      "The description of variant 1 in the model file \"MODEL\" nests lists or maps deeper than 64 levels: the "
      "model file is broken.";
  // 65 levels are one more than the 64 allowed and pin the bound itself. The rows of 200,000 show
  // that the depth is refused before a recursive reader could use up the stack, for lists and for
  // maps alike.
  const Case cases[] = {
      {"65 nested arrays", record(repeated("\x91", 65)), deep},
      {"200,000 nested arrays", record(repeated("\x91", 200000)), deep},
      {"200,000 nested maps", record(repeated("\x81\xa1k", 200000)), deep},
      {"a layer named twice", record(testing::modeldesc::toMsgpack(twice)),
       "The layer order names \"n\" more than once: the model file is broken."},
      {"a bundle index past 32 bits", record(testing::modeldesc::toMsgpack(wide)),
       "Layer \"n\": \"bundleIndex\" holds 1099511627776, which does not fit a 32-bit integer: the model file is "
       "broken."},
      {"an input named twice", record(testing::modeldesc::toMsgpack(inputTwice)),
       "The model input list names \"x\" more than once: the model file is broken."},
      {"an Unsqueeze of 100,000 axes", record(testing::modeldesc::toMsgpack(manyAxes)),
       "Layer \"u\": \"axes\" holds 100000 entries, more than the 32 of a list of dimensions or axes: the model file "
       "is broken."},
      {"a scale of 3 values for a shape of 4", record(testing::modeldesc::toMsgpack(unfilledScale)),
       "Layer \"h\": \"scale\" holds 3 values, which do not fit \"scale_shape\" [4]: the model file is broken."},
      {"a constant of 3 values for a shape of 4", record(testing::modeldesc::toMsgpack(unfilledConstant)),
       "Layer \"h\": \"constant\" holds 3 values, which do not fit \"constant_shape\" [4]: the model file is "
       "broken."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::zrbfile::ModelFile file =
        modelFile({bundle(kSingle, {kCluster0 | 1}, {buffer(4, 4, 3)}, {buffer(1, 1, 8)})}, {good.toJson()});
    // The damaged record follows a good one, so it is variant 1, the number in the messages about
    // depth. A good first variant doesn't save the file: the summary as a whole is refused.
    file.metadata.push_back(c.second);
    const std::string path = save(file);
    std::string cause = c.cause;
    // The path isn't known until the file has been saved, so the marker is replaced here. Causes
    // that name a layer or a list have no marker and stay as they are.
    if (const size_t at = cause.find("MODEL"); at != std::string::npos) cause.replace(at, 5, path);
    LogCapture log;
    EXPECT_EQ(getModelSummary(path), "");
    testing::expectErrors(log, {cause, "Failed to init ModelDesc from metadatas in zrb file: " + path});
    EXPECT_TRUE(noTemporaryLeft());
  }
}

// A string buffer refusing room past a size, by the heap's exception or by
// the end-of-file answer of a buffer that cannot grow.
class RefusingBuffer : public std::stringbuf {
 public:
  // With throws set a refusal raises std::bad_alloc; without it the refusal is the end-of-file
  // value, which an output stream takes as a failed write.
  RefusingBuffer(size_t limit, bool throws) : mLimit(limit), mThrows(throws) {}

 protected:
  // The stream buffer calls this when its put area has no room for the next character, so the
  // limit is tested at those moments and not at each write. Characters that still fit the present
  // area are taken even past the limit, which makes mLimit a threshold for growing and not an
  // exact length.
  int_type overflow(int_type c) override {
    if (static_cast<size_t>(pptr() - pbase()) >= mLimit) {
      if (mThrows) throw std::bad_alloc();
      return traits_type::eof();
    }
    return std::stringbuf::overflow(c);
  }

 private:
  size_t mLimit;
  bool mThrows;
};

// The text is whole or not there: a buffer that cannot take all of it gives
// the empty string and one line, never the part written so far, and no
// exception leaves.
TEST_F(ModelSummaryTest, TextThatCannotBeHeldWholeIsNotReturned) {
  const std::string path = save(classifierFile());
  const std::string whole = classifierSummary(path);
  {
    // Four times the length of the text leaves the limit out of reach, so this run shows that the
    // buffer itself changes nothing about a summary that fits.
    RefusingBuffer roomy(whole.size() * 4, true);
    LogCapture log;
    EXPECT_EQ(modelSummaryText(path, roomy), whole);
    EXPECT_TRUE(log.lines().empty());
  }
  // The first line answers std::bad_alloc. The second holds the text of the exception that a
  // standard stream throws once it has been told to throw on failure; its wording comes from the
  // C++ library in use and may differ with another one.
  const std::pair<bool, std::string> cases[] = {
      {true, "Failed to summarise " + path + ": out of memory."},
      {false, "Failed to summarise " + path + ": basic_ios::clear: iostream error"},
  };
  for (const auto& [throws, line] : cases) {
    SCOPED_TRACE(line);
    // Half the length lets part of the text in before the refusal, so an empty result shows that
    // the accepted part was thrown away.
    RefusingBuffer small(whole.size() / 2, throws);
    LogCapture log;
    // The starting value tells a returned empty string from a call that left by an exception,
    // which would leave "unset" in place.
    std::string text = "unset";
    EXPECT_NO_THROW(text = modelSummaryText(path, small));
    EXPECT_EQ(text, "");
    testing::expectErrors(log, {line});
    EXPECT_TRUE(noTemporaryLeft());
  }
}

// Codes without a name print "Unreachable" and log their raw value in hexadecimal.
TEST_F(ModelSummaryTest, CodesWithoutANameAreUnreachable) {
  // Code 9 is the only type this input accepts, so it is the one shown. The bundle is otherwise
  // sound: an unknown code gives a strange word in the summary and an error line, not a refusal.
  testing::zrbfile::ModelFile file =
      modelFile({bundle(kSingle, {kCluster0 | 1}, {buffer(4, 4, 3, 2, {9})}, {buffer(1, 1, 8)})}, {});
  file.target = 7;
  const std::string path = save(file);
  LogCapture log;
  const std::string text = getModelSummary(path);
  // Compares the start of the text with a whole head, so the unknown target must change its own
  // cell and nothing else there.
  EXPECT_EQ(text.substr(0, summaryHead(path, "Unreachable").size()), summaryHead(path, "Unreachable"));
  EXPECT_NE(text.find("|          DataType : (Unreachable)"), std::string::npos) << text;
  testing::expectErrors(
      log, {"Unhandled zrb::HardwareVersion value (raw = 7): reached unreachable code path. zrb::HardwareVersion enum "
            "may be incomplete or corrupted.",
            "Unhandled zrb::DataType value (raw = 9): reached unreachable code path. zrb::DataType enum may be "
            "incomplete or corrupted."});

  struct Name {
    std::string text, expected;
  };
  // This capture has to open before the table below, because toString() logs while the table's
  // entries are being built and not when they are compared.
  LogCapture names;
  const Name table[] = {
      {toString(DataType::Float32), "Float32"}, {toString(DataType::Float16), "Float16"},
      {toString(DataType::Int8), "Int8"},       {toString(DataType::Uint8), "Uint8"},
      {toString(DataType::Error), "Error"},     {toString(static_cast<DataType>(4)), "Unreachable"},
      {toString(zrb::HardwareVersion::K903B), "K903B"},
      {toString(zrb::HardwareVersion::Velan), "Velan"},
      {toString(zrb::HardwareVersion::Kestrin), "Kestrin"},
      {toString(zrb::HardwareVersion::Velan2), "Velan2"},
      {toString(zrb::HardwareVersion::Kestrin2), "Kestrin2"},
      {toString(zrb::HardwareVersion::Dummy), "Dummy"},
      {toString(zrb::HardwareVersion::Error), "Error"},
      {toString(static_cast<zrb::HardwareVersion>(0x7ffffffd)), "Unreachable"},
  };
  for (const Name& name : table) EXPECT_EQ(name.text, name.expected);
  // Two entries have no name, hence two lines. The entries called Error are named codes and print
  // that name without logging.
  testing::expectErrors(
      names, {"Unhandled zrb::DataType value (raw = 4): reached unreachable code path. zrb::DataType enum may be "
              "incomplete or corrupted.",
              "Unhandled zrb::HardwareVersion value (raw = 7ffffffd): reached unreachable code path. "
              "zrb::HardwareVersion enum may be incomplete or corrupted."});
}

// The separator stays at the end of a broken line, with its space, and the next line starts
// without indentation. Aligning the lines is left to the code that places them in the box.
TEST(FormatShapeLinesTest, FourShapesALine) {
  struct Case {
    std::vector<std::vector<int64_t>> shapes;
    Names lines;
  };
  const std::vector<int64_t> s = {2, 3};
  // No shapes give "[]" and one shape without dimensions gives "[()]". Exactly four shapes stay on
  // one line with no empty line after it, and nine split into 4, 4 and 1. A negative dimension is
  // printed with its sign.
  const Case cases[] = {
      {{}, {"[]"}},
      {{{}}, {"[()]"}},
      {{{5}}, {"[(5)]"}},
      {{s, s, s, s}, {"[(2, 3), (2, 3), (2, 3), (2, 3)]"}},
      {{s, s, s, s, {1}}, {"[(2, 3), (2, 3), (2, 3), (2, 3), ", "(1)]"}},
      {{s, s, s, s, s, s, s, s, {-1, 7}},
       {"[(2, 3), (2, 3), (2, 3), (2, 3), ", "(2, 3), (2, 3), (2, 3), (2, 3), ", "(-1, 7)]"}},
  };
  for (const Case& c : cases) EXPECT_EQ(formatShapeLines(c.shapes), c.lines);
  // The second argument replaces the default of four shapes a line: with 2, three shapes split
  // into 2 and 1.
  EXPECT_EQ(formatShapeLines({s, s, {1}}, 2), (Names{"[(2, 3), (2, 3), ", "(1)]"}));
}

// Summaries made on several threads at once, of one file, are all whole.
TEST_F(ModelSummaryTest, SummariesOnSeveralThreads) {
  const std::string path = save(classifierFile());
  constexpr int kThreads = 4;
  // Sized before the threads start, so each thread writes its own element and the vector itself
  // isn't changed while they run.
  std::vector<std::string> texts(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes it while threads are running. By
    // reference, two threads could write the same element, or one past the end.
    threads.emplace_back([&, t] {
      // Four threads make three summaries each, 12 in all, so that calls overlap. Each round
      // overwrites the one before, and the text of the last is compared.
      for (int round = 0; round < 3; ++round) texts[t] = getModelSummary(path);
    });
  }
  // Reading the texts before the join would race with the writers, and destroying a thread that
  // has not been joined ends the program.
  for (auto& thread : threads) thread.join();
  for (const std::string& text : texts) EXPECT_EQ(text, classifierSummary(path));
  EXPECT_TRUE(noTemporaryLeft());
}

// Files of every format version: without description records their only
// bundle gets the synthesised description; from version 3 on, files carry
// description records and the classifier reads as in the newest layout.
// Versions before 4 carry no data types (both read as Float32), and version
// 1.0 reads every core into cluster 0.
TEST_F(ModelSummaryTest, EveryFormatVersion) {
  struct Case {
    // The upper 16 bits of the version are the major number and the lower 16 the minor: 0x20001 is
    // 2.1. The layout follows the major number in each row below and selects how the file is
    // written.
    uint32_t version, layout;
    const char* cores;
    // Padded to the 9 characters of "(Float32)", so that the fixed run of spaces in the expected
    // line closes the box at the same column for either type.
    const char* outputType;
  };
  constexpr const char* kBothClusters =
      "| Single     | Cluster0  | [Core0]                                                      |\n"
      "|            | Cluster1  | [Core1]                                                      |\n";
  // The first row stands apart: the same two core words, one for each cluster, appear as [Core0,
  // Core1] on Cluster0 in version 1.0 and as one core on each cluster from 1.1 on.
  const Case cases[] = {
      {0x10000, 1,
       "| Single     | Cluster0  | [Core0, Core1]                                               |\n", "(Float32)"},
      {0x10001, 1, kBothClusters, "(Float32)"}, {0x10002, 1, kBothClusters, "(Float32)"},
      {0x20000, 2, kBothClusters, "(Float32)"}, {0x20001, 2, kBothClusters, "(Float32)"},
      {0x20002, 2, kBothClusters, "(Float32)"}, {0x30000, 3, kBothClusters, "(Float32)"},
      {0x40000, 4, kBothClusters, "(Int8)   "}, {0x50000, 5, kBothClusters, "(Int8)   "},
      {0x60000, 6, kBothClusters, "(Int8)   "}, {0x70000, 7, kBothClusters, "(Int8)   "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // The input accepts code 0, which reads Float32 in every version, so the output with code 2 is
    // what tells them apart: Float32 below version 4, where the file has no types, and Int8 from
    // there on.
    testing::zrbfile::ModelFile file = modelFile(
        {bundle(kSingle, {kCluster0 | 1, kCluster1 | 2}, {buffer(2, 3, 4, 2, {0})}, {buffer(1, 1, 5, 2, {2})})}, {});
    file.layout = c.layout;
    file.version = c.version;
    const std::string path = save(file);
    EXPECT_EQ(getModelSummary(path),
              summaryHead(path) +
              c.cores + oneVariantHead() +
              "| Input  - Shapes   : [(2, 3, 4)]                                                       |\n"
              "|          DataType : (Float32)                                                         |\n"
              "| Output - Shapes   : [(1, 1, 5)]                                                       |\n"
              "|          DataType : " + c.outputType + "                                                         |\n"
              "+---------------------------------------------------------------------------------------+\n"
              "| Idx  Layer                                          Output shape          Input Layer |\n"
              "|      (type)                                                               Idxes       |\n"
              "+---------------------------------------------------------------------------------------+\n"
              "|   0  model                                          [(1, 1, 1, 5)]        -           |\n"
              "|      (DeepLearning)                                                                   |\n"
              "+---------------------------------------------------------------------------------------+\n");
    // Layouts 1 and 2 have no description records, so the classifier, which needs its own, is
    // written from layout 3 on. It gets another file name but goes into the same directory.
    if (c.layout >= 3) {
      testing::zrbfile::ModelFile classifier = classifierFile();
      classifier.layout = c.layout;
      classifier.version = c.version;
      const std::string described = save(classifier, "classifier.zrb");
      EXPECT_EQ(getModelSummary(described), classifierSummary(described));
    }
  }
  EXPECT_TRUE(noTemporaryLeft());
}

// A model file with one byte inverted and its checksum sealed again, at every
// offset: the summary either describes it or refuses it with an empty text and
// an error line, a damaged description too; nothing throws.
TEST_F(ModelSummaryTest, DamagedAndResealedFilesAreDescribedOrRefused) {
  // The good image is built once; the loop copies it for each offset, so exactly one byte differs
  // before sealing and damage doesn't add up.
  const testing::zrbfile::Image seed = testing::zrbfile::writeZrb(classifierFile());
  const std::string path = dir.file("damaged.zrb");
  std::vector<size_t> thrown;
  std::string firstError;
  for (size_t offset = 0; offset < seed.bytes.size(); ++offset) {
    testing::zrbfile::Image damaged = seed;
    // The complement is computed as an int and cut back to 8 bits: 0x12 becomes 0xed. Every bit of
    // the byte changes, so no offset is left as it was.
    damaged.bytes[offset] = static_cast<uint8_t>(~damaged.bytes[offset]);
    // Without a new seal the checksum would no longer match, the loader could stop there, and the
    // code that reads the damaged fields would go unexercised.
    damaged.seal();
    ASSERT_TRUE(damaged.save(path));
    LogCapture log;
    try {
      const std::string text = getModelSummary(path);
      // A summary that comes back with text isn't compared with anything, since many single-byte
      // changes leave a file that can be described. An empty one must name this path in one of the
      // four closing lines.
      if (text.empty()) {
        ASSERT_FALSE(log.lines().empty()) << offset;
        EXPECT_TRUE(log.contains("Failed to load zrb file: " + path) ||
                    log.contains("Failed to parse bundles in zrb file: " + path) ||
                    log.contains("Failed to init ModelDesc from zrb file: " + path) ||
                    log.contains("Failed to init ModelDesc from metadatas in zrb file: " + path))
            << offset;
      }
    } catch (const std::exception& error) {
      // Offsets are collected and the loop goes on, so one run reports how many files threw. Only
      // the first exception's text is kept.
      if (thrown.empty()) firstError = error.what();
      thrown.push_back(offset);
    }
  }
  // front() would be undefined on an empty list, but gtest evaluates the streamed message only
  // when the assertion fails, and then there is at least one entry.
  EXPECT_TRUE(thrown.empty()) << thrown.size() << " files threw, the first at offset " << thrown.front() << ": "
                              << firstError;
  EXPECT_TRUE(noTemporaryLeft());
}

}  // namespace
}  // namespace ketrovan
