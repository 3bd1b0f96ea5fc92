// Model-file checks: the records a file needs, core placement per core mode,
// Auto core-mode detection, relocatability, the file against the configuration,
// and the reduction of bundles to one core mode.
#include "vyruntime/model/model_checks.h"

#include <functional>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/model_fixtures.h"
#include "vyruntime/model/summary.h"

namespace ketrovan::model_checks {
namespace {

using namespace testing::fixtures;
using testing::expectError;
using testing::expectErrors;
using testing::LogCapture;

// Every refused checkZRB case in these tests ends with this text, after the lines that name the
// absent parts, so it stands last in each expected list.
constexpr const char* kInvalidFile = "The ZRB file is invalid. Please check if it was compiled properly.";

// Appends to a copy, since cores is taken by value: the caller's list stays as it was and calls
// can be nested. The order is kept and duplicates are not removed. That matters where the result
// is compared with getCoreIds(), which is an ordered comparison.
std::vector<CoreId> with(std::vector<CoreId> cores, std::initializer_list<CoreId> more) {
  cores.insert(cores.end(), more);
  return cores;
}

// A refusal lists each absent part of the first bundle before the closing line, so a wholly empty
// bundle gives four messages rather than stopping at the absent inputs. A file without bundles has
// nothing to list and gives two.
TEST(CheckZRBTest, ReportsEveryMissingPartOfTheFirstBundleThenClosesOnce) {
  zrb::Bundle complete = placedBundle(CoreMode::Single, {kC0Core0});
  // Starts from a copy of the complete bundle and clears one list, so the absent outputs are the
  // sole reason for the refusal.
  zrb::Bundle noOutputs = complete;
  noOutputs.setOutputs({});
  zrb::Bundle empty;

  struct Case {
    const char* name;
    std::vector<zrb::Bundle> bundles;
    std::vector<std::string> messages;
  };
  // The second and the last case mirror each other. A broken bundle before a complete one is
  // refused, and a complete one before an empty one is accepted without a message, which shows
  // that the first bundle alone decides.
  const std::vector<Case> cases = {
      {"no bundle", {}, {"No bundle in the ZRB.", kInvalidFile}},
      {"no outputs", {noOutputs, complete}, {"No output data in the ZRB.", kInvalidFile}},
      {"nothing", {empty},
       {"No input data in the ZRB.", "No output data in the ZRB.", "No section binaries data in the ZRB.",
        kInvalidFile}},
      {"later bundles unread", {complete, empty}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // The expected result follows from the message list: a file passes exactly when nothing is to
    // be logged. A new case therefore needs no separate flag.
    EXPECT_EQ(checkZRB(*fileOf(c.bundles)), c.messages.empty());
    expectErrors(log, c.messages);
  }
}

// The mode is printed in hexadecimal with its prefix, so Single, number 0, appears as 0x0. The
// caller gives the place as the word the message uses, INPUT or OUTPUT.
std::string mismatch(const char* where, uint32_t mode) {
  return fmt::format(
      "The ZRB file is invalid. A core mismatch was detected in {} designations (core mode 0x{:x}). Please check "
      "if it was compiled properly.",
      where, mode);
}

// Sections are named by their type number instead of a word: section type 5 checked in Single
// gives "binary section 0x5 (core mode 0x0)".
std::string sectionMismatch(uint32_t type, uint32_t mode) {
  return fmt::format(
      "The ZRB file is invalid. A core mismatch was detected in binary section 0x{:x} (core mode 0x{:x}). Please "
      "check if it was compiled properly.",
      type, mode);
}

// The target cores (T, inputs and outputs) and binary cores (B, sections) each
// mode derives from its core records.
TEST(CheckZRBCoresAtEachModeTest, TargetAndBinaryCoresPerMode) {
  const auto cluster0 = coresOf(Cluster::Cluster0);
  const auto bothGlobals = std::vector<CoreId>{kC0Global, kC1Global};
  // Inputs and outputs share one core list here, and each refusal of data expects a single message
  // that names INPUT. So the inputs are checked before the outputs and the check ends at the first
  // mismatch. A mismatch of outputs alone is covered by the next test.
  struct Case {
    const char* name;
    CoreMode mode;
    std::vector<CoreId> records;
    std::vector<CoreId> data;      // where inputs and outputs lie
    std::vector<CoreId> programs;  // where the section lies
    std::string message;           // empty: accepted
  };
  // The placement must equal the derived cores; both a core too few and a core too many are
  // refused. For Multi with Cluster0's compute cores and its global core on record, data belongs
  // on the compute cores and the section on the global core. Global4 takes both recorded global
  // cores for data and section and leaves a recorded compute core out. Global8 with the same two
  // global cores takes Cluster0's alone. The mode numbers in the messages run from 0 for Single to
  // 4 for Global8.
  const std::vector<Case> cases = {
      {"Single", CoreMode::Single, {kC0Core0, kC0Core1}, {kC0Core0, kC0Core1}, {kC0Core0, kC0Core1}, ""},
      {"Single, input on one core", CoreMode::Single, {kC0Core0, kC0Core1}, {kC0Core0}, {kC0Core0, kC0Core1},
       mismatch("INPUT", 0)},
      {"Multi", CoreMode::Multi, with(cluster0, {kC0Global}), cluster0, {kC0Global}, ""},
      {"Multi, section also on a core", CoreMode::Multi, with(cluster0, {kC0Global}), cluster0,
       {kC0Global, kC0Core0}, sectionMismatch(0, 1)},
      {"Multi, data on the global core", CoreMode::Multi, with(cluster0, {kC0Global}), with(cluster0, {kC0Global}),
       {kC0Global}, mismatch("INPUT", 1)},
      {"Global, two global cores: only Cluster0's", CoreMode::Global, bothGlobals, {kC0Global}, {kC0Global}, ""},
      {"Global, data on both global cores", CoreMode::Global, bothGlobals, bothGlobals, {kC0Global},
       mismatch("INPUT", 2)},
      {"Global, one global core of Cluster1", CoreMode::Global, {kC1Global}, {kC1Global}, {kC1Global}, ""},
      {"Global4", CoreMode::Global4, with(bothGlobals, {kC0Core0}), bothGlobals, bothGlobals, ""},
      {"Global4, data on a compute core", CoreMode::Global4, with(bothGlobals, {kC0Core0}),
       with(bothGlobals, {kC0Core0}), bothGlobals, mismatch("INPUT", 3)},
      {"Global8", CoreMode::Global8, bothGlobals, {kC0Global}, {kC0Global}, ""},
      {"Global8, section on both", CoreMode::Global8, bothGlobals, {kC0Global}, bothGlobals, sectionMismatch(0, 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zrb::Bundle bundle;
    bundle.setCores(coreRecords(c.mode, c.records));
    // Input, output and section are designated for the mode under test, the same one the core
    // records carry. A different mode in one of them would test the absence of designations
    // instead of their placement.
    zrb::Input in = input(1, 1, 1);
    designate(in, c.mode, c.data);
    zrb::Output out = output(1, 1, 1);
    designate(out, c.mode, c.data);
    bundle.setInputs({in});
    bundle.setOutputs({out});
    bundle.setSectionBinaries({section(0, c.mode, c.programs)});
    LogCapture log;
    // The mode is passed as a plain number, which lets the next test ask for one that CoreMode
    // does not have.
    EXPECT_EQ(checkZRBCoresAtEachMode(*fileOf({bundle}), static_cast<uint32_t>(c.mode)), c.message.empty());
    expectError(log, c.message);
  }
}

// Each case starts from a bundle the check accepts in Single and changes one thing, so the
// expected message can come from that change alone. The last case changes nothing and asks for
// Multi, of which the bundle has neither records nor designations; both sets are empty and
// therefore agree.
TEST(CheckZRBCoresAtEachModeTest, RefusalsOfCoresAndModes) {
  using Edit = std::function<void(zrb::Bundle&)>;
  // The mode is a number, not a CoreMode, because one case needs the value 7.
  struct Case {
    const char* name;
    uint32_t mode;
    Edit edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"output off its cores", 0,
       [](zrb::Bundle& b) {
         // The list is copied, edited and set back as a whole, as the other edits of this table do
         // too.
         auto outputs = b.getOutputs();
         // The records name two cores. Without its last designation the output lies on one of
         // them, while the input still lies on both, so the check gets past the inputs and refuses
         // OUTPUT.
         outputs[0].designations.pop_back();
         b.setOutputs(std::move(outputs));
       },
       mismatch("OUTPUT", 0)},
      {"error core", 0,
       [](zrb::Bundle& b) { b.setCores({coreRecord(CoreMode::Single, {Cluster::Cluster0, Core::Error})}); },
       "Invalid target core (Core id 0x1ffff) detected."},
      {"unknown mode", 7,
       [](zrb::Bundle& b) {
         auto cores = b.getCores();
         // The record has to carry the same 7 the case asks for. Without a record of the requested
         // mode the case would resemble the last one, where there is nothing to derive cores from.
         cores[0].coreMode = 7;
         b.setCores(std::move(cores));
       },
       "Unexpected core mode, 0x7"},
      {"a section's own core id counts before its record's", 0,
       [](zrb::Bundle& b) {
         auto sections = b.getSectionBinaries();
         // The designations' config records still name core 0 and core 1. With this id set on
         // both, the section counts as lying on core 0 alone, and that no longer matches the two
         // recorded cores. If the config record were read first, the bundle would pass.
         for (auto& d : sections[0].designations) d.legacyCore = kC0Core0;
         b.setSectionBinaries(std::move(sections));
       },
       sectionMismatch(0, 0)},
      {"second section type elsewhere", 0,
       [](zrb::Bundle& b) {
         auto sections = b.getSectionBinaries();
         // The first section still matches. The added one lies on one of the two recorded cores,
         // so the message must carry its type, 5, which shows that sections are compared one by
         // one and not as a union.
         sections.push_back(section(5, CoreMode::Single, {kC0Core0}));
         b.setSectionBinaries(std::move(sections));
       },
       sectionMismatch(5, 0)},
      {"no records of the mode: no designations allowed", 1, [](zrb::Bundle&) {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, since the edit changes the bundle in place.
    zrb::Bundle bundle = placedBundle(CoreMode::Single, {kC0Core0, kC0Core1});
    c.edit(bundle);
    LogCapture log;
    EXPECT_EQ(checkZRBCoresAtEachMode(*fileOf({bundle}), c.mode), c.message.empty());
    expectError(log, c.message);
  }
}

// Unlike checkZRBCoresAtEachMode, this check takes no mode: it has to find the modes in the file
// itself. The two bundles use different modes, so checking one mode across the whole file, or the
// first bundle alone, would not find the error planted below.
TEST(CheckZRBCoresTest, ChecksEveryModeOfEveryBundle) {
  zrb::Bundle single = placedBundle(CoreMode::Single, coresOf(Cluster::Cluster0));
  zrb::Bundle multi = placedBundle(CoreMode::Multi, with(coresOf(Cluster::Cluster0), {kC0Global}));
  EXPECT_TRUE(checkZRBCores(*fileOf({single, multi})));

  // A second bundle whose Multi section is also on a compute core.
  auto sections = multi.getSectionBinaries();
  // Multi expects its section on the global core alone, so one more designation on compute core 2
  // is a core too many.
  sections[0].designations.push_back(designation(CoreMode::Multi, kC0Core2));
  multi.setSectionBinaries(std::move(sections));
  LogCapture log;
  EXPECT_FALSE(checkZRBCores(*fileOf({single, multi})));
  // One message is expected, for mode 1: the Single bundle in front of it passes silently.
  expectErrors(log, {sectionMismatch(0, 1)});
}

// A bundle with core records and nothing else. That is enough for the mode detection and for the
// comparison with a configuration, which work from the records. checkZRB would refuse it, having
// neither inputs, outputs nor sections.
zrb::Bundle recordsOnly(std::vector<zrb::CoreConfig> records) {
  zrb::Bundle bundle;
  bundle.setCores(std::move(records));
  return bundle;
}

TEST(DetectSupportedCoreModeTest, TakesTheFirstBundlesOneModeAndCores) {
  const auto cluster0 = coresOf(Cluster::Cluster0);
  ModelConfig config;
  // Starts as an error so that the OK below must have been written by the call. The refusal test
  // does the reverse and starts with OK.
  StatusCode status = StatusCode::InternalError;
  ModelConfig result = detectSupportedCoreMode(*fileOf({recordsOnly(coreRecords(CoreMode::Single, cluster0))}),
                                               config, status);
  EXPECT_EQ(status, StatusCode::OK);
  EXPECT_EQ(result.getCoreMode(), CoreMode::Single);
  EXPECT_EQ(result.getCoreIds(), cluster0);
  EXPECT_EQ(result.getActivationSlots(), 8);  // the setter's own count

  // A relocatable file runs on every compute core of the chip.
  zrb::Bundle relocatable = recordsOnly(coreRecords(CoreMode::Single, {kC0Core0}));
  // A default entry counts as one program record of Single, and one is what that mode needs to be
  // relocatable. The record names core 0 of Cluster0 alone, yet the result holds the compute cores
  // of both clusters, Cluster0's first.
  relocatable.setRelocAddrs({zrb::RelocEntry{}});
  config.setActivationSlots(3);
  result = detectSupportedCoreMode(*fileOf({relocatable}), config, status);
  EXPECT_EQ(status, StatusCode::OK);
  EXPECT_EQ(result.getCoreIds(), with(cluster0, {kC1Core0, kC1Core1, {Cluster::Cluster1, Core::Core2},
                                                 {Cluster::Cluster1, Core::Core3}}));
  EXPECT_EQ(result.getActivationSlots(), 3);  // more than one slot is kept

  // Multi takes the clusters of the global-core records.
  result = detectSupportedCoreMode(
      *fileOf({recordsOnly(coreRecords(CoreMode::Multi, with(coresOf(Cluster::Cluster1), {kC1Global})))}), config,
      status);
  EXPECT_EQ(status, StatusCode::OK);
  EXPECT_EQ(result.getCoreMode(), CoreMode::Multi);
  EXPECT_EQ(result.getClusters(), std::vector<Cluster>{Cluster::Cluster1});
}

// No mode and two modes are refused with the same message, whether the modes are absent because
// the bundle has no records or because the file has no bundle. A record with an unknown mode gets
// a message of its own instead of being counted as a mode.
TEST(DetectSupportedCoreModeTest, RefusesAFileWithoutExactlyOneMode) {
  constexpr const char* kOneMode = "`CoreMode::Auto` can be used only when ZRB has exactly one core mode.";
  std::vector<zrb::CoreConfig> mixed = coreRecords(CoreMode::Single, {kC0Core0});
  mixed.push_back(coreRecord(CoreMode::Multi, kC0Global));
  std::vector<zrb::CoreConfig> invalid = {coreRecord(CoreMode::Single, kC0Core0)};
  // The record stores its mode as a number, so a value outside CoreMode can be set directly.
  invalid[0].coreMode = 9;
  struct Case {
    const char* name;
    std::vector<zrb::Bundle> bundles;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"two modes", {recordsOnly(mixed)}, kOneMode},
      {"no records", {recordsOnly({})}, kOneMode},
      {"no bundle", {}, kOneMode},
      {"invalid mode", {recordsOnly(invalid)}, "The ZRB contains an invalid CoreMode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    StatusCode status = StatusCode::OK;
    const ModelConfig result = detectSupportedCoreMode(*fileOf(c.bundles), ModelConfig(), status);
    EXPECT_EQ(status, StatusCode::Model_ZRBAndModelConfigNotMatch);
    // After a refusal the returned configuration is still in Auto, so a caller has to look at the
    // status and not at the mode alone.
    EXPECT_EQ(result.getCoreMode(), CoreMode::Auto);
    expectErrors(log, {c.message});
  }
}

// The status covers the detection and not the setter: the file has exactly one mode, so the call
// reports OK although no mode was set. The refusal comes one step later, when the returned
// configuration is compared with the file.
TEST(DetectSupportedCoreModeTest, ARefusedSetterLeavesAutoForTheConfigurationCheck) {
  // Single records of global cores only: the core list is empty, the setter refuses.
  LogCapture log;
  StatusCode status = StatusCode::InternalError;
  const ModelConfig result =
      detectSupportedCoreMode(*fileOf({recordsOnly(coreRecords(CoreMode::Single, {kC0Global}))}), ModelConfig(), status);
  EXPECT_EQ(status, StatusCode::OK);
  EXPECT_EQ(result.getCoreMode(), CoreMode::Auto);
  // Drops what the detection logged, so that the list below holds the messages of the comparison
  // alone.
  log.clear();
  EXPECT_FALSE(doesZRBAndModelConfigMatch(*fileOf({recordsOnly(coreRecords(CoreMode::Single, {kC0Global}))}), result));
  // 0xe is Auto as a number. The configuration ends in the refusal of an unexpected mode here, not
  // in one of the `Auto` allocation messages of the policies test.
  expectErrors(log, {"Unexpected core mode, 0xe"});
}

// The counts the cases fix are 1 for Single, 5 for Multi and Global4 and 10 for Global8. Global is
// refused even with five program records.
TEST(IsRelocatableForCoreModeTest, NeedsTheModesCountOfProgramRecordsInEveryBundle) {
  // Builds programs entries with code 0, followed by others entries with code 1, all of the one
  // mode. Only the code 0 entries count as program records, so bundleWith(mode, 4, 1) has five
  // entries but a count of four.
  auto bundleWith = [](CoreMode mode, int programs, int others) {
    zrb::Bundle bundle;
    std::vector<zrb::RelocEntry> relocs;
    for (int i = 0; i < programs + others; ++i) {
      zrb::RelocEntry entry;
      entry.coreMode = static_cast<uint32_t>(mode);
      entry.code = i < programs ? 0 : 1;
      relocs.push_back(entry);
    }
    bundle.setRelocAddrs(std::move(relocs));
    return bundle;
  };
  struct Case {
    const char* name;
    std::vector<zrb::Bundle> bundles;
    CoreMode mode;
    bool relocatable;
  };
  // In the case with four, the first bundle has its five program records and the second has four
  // plus one other. The total is ten entries and both bundles have five, so a check that ignored
  // the code or stopped at the first bundle would wrongly accept it.
  const std::vector<Case> cases = {
      {"Single", {bundleWith(CoreMode::Single, 1, 2)}, CoreMode::Single, true},
      {"Multi, five each", {bundleWith(CoreMode::Multi, 5, 0), bundleWith(CoreMode::Multi, 5, 1)}, CoreMode::Multi,
       true},
      {"Multi, one bundle with four", {bundleWith(CoreMode::Multi, 5, 0), bundleWith(CoreMode::Multi, 4, 1)},
       CoreMode::Multi, false},
      {"Global4", {bundleWith(CoreMode::Global4, 5, 0)}, CoreMode::Global4, true},
      {"Global8", {bundleWith(CoreMode::Global8, 10, 0)}, CoreMode::Global8, true},
      {"records of another mode", {bundleWith(CoreMode::Multi, 5, 0)}, CoreMode::Global4, false},
      {"Global never", {bundleWith(CoreMode::Global, 5, 0)}, CoreMode::Global, false},
      {"no records", {zrb::Bundle{}}, CoreMode::Single, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isRelocatableForCoreMode(*fileOf(c.bundles), c.mode), c.relocatable);
  }
}

// The table as a logged message shows it: the capture drops a line's final line feed.
std::string tableOf(const std::vector<zrb::CoreConfig>& records) {
  std::string text = supportedCoresToString(records);
  // pop_back on an empty string is undefined, so the table must have text; the callers here pass
  // lists that hold records.
  text.pop_back();
  return text;
}

TEST(DoesZRBAndModelConfigMatchTest, PoliciesCoresAndCaches) {
  const auto singles = coreRecords(CoreMode::Single, {kC0Core0, kC0Core1});
  // Global4 configurations name every core of their clusters.
  std::vector<zrb::CoreConfig> globals4 = coreRecords(
      CoreMode::Global4, with(with(coresOf(Cluster::Cluster0), {kC0Global}), {kC1Core0, kC1Core1,
                                                                             {Cluster::Cluster1, Core::Core2},
                                                                             {Cluster::Cluster1, Core::Core3},
                                                                             kC1Global}));
  std::vector<zrb::CoreConfig> multi = coreRecords(CoreMode::Multi, with(coresOf(Cluster::Cluster0), {kC0Global}));
  // Lets a configuration be built by its setter and still be declared const.
  auto config = [](std::function<void(ModelConfig&)> set) {
    ModelConfig result;
    set(result);
    return result;
  };
  const ModelConfig autoTwo(2), autoThree(3);
  const ModelConfig manualCore0And2 = config([](ModelConfig& c) { c.setSingleCoreMode({kC0Core0, kC0Core2}); });
  const ModelConfig manualCore0And1 = config([](ModelConfig& c) { c.setSingleCoreMode({kC0Core0, kC0Core1}); });
  const ModelConfig manualCore0 = config([](ModelConfig& c) { c.setSingleCoreMode({kC0Core0}); });
  const ModelConfig global4One = config([](ModelConfig& c) { c.setGlobal4CoreMode({Cluster::Cluster0}); });
  const ModelConfig global4Two =
      config([](ModelConfig& c) { c.setGlobal4CoreMode({Cluster::Cluster0, Cluster::Cluster1}); });
  const ModelConfig multiOne = config([](ModelConfig& c) { c.setMultiCoreMode({Cluster::Cluster0}); });
  const ModelConfig global = config([](ModelConfig& c) { c.setGlobalCoreMode({Cluster::Cluster0}); });
  constexpr const char* kCache = "Model using cache is allowed to use only one NPU core.";

  struct Case {
    const char* name;
    std::vector<zrb::CoreConfig> records;
    bool cache;
    // A reference, so the configuration must outlive the table. That is why each one is a named
    // local above; a temporary written into a case would be gone before the loop reads it.
    const ModelConfig& config;
    std::string message;
  };
  // The cache rule does not count cores plainly. Two single cores are refused, while the five
  // cores of one Global4 cluster, or one Multi cluster, are accepted as one unit. Two Global4
  // clusters, ten cores, are refused again. For Auto the requested number is compared with the
  // recorded single cores: two of two pass, three of two do not.
  const std::vector<Case> cases = {
      {"Auto, enough single cores", singles, false, autoTwo, ""},
      {"Auto, too few single cores", singles, false, autoThree,
       "Core allocation policy is set to `Auto`, but the number of supported single-core mode cores (2) in the ZRB "
       "file is less than the requested number of cores (3) for automatic allocation. Adjust the configuration "
       "accordingly."},
      {"Auto, no single cores", multi, false, autoTwo,
       "Core allocation policy is set to `Auto`, but no supported single-core mode cores are detected in the ZRB "
       "file. The ZRB file supports the following core mode and cores.\n" +
           tableOf(multi)},
      {"Auto, cache on two cores", singles, true, autoTwo, kCache},
      {"Manual, covered", singles, false, manualCore0And1, ""},
      {"Manual, uncovered core", singles, false, manualCore0And2,
       "The cores specified in the ModelConfig object include cores that are not covered by the ZRB file. Please "
       "ensure all specified cores are included in the ZRB file. The ZRB file supports the following core mode and "
       "cores.\n" +
           tableOf(singles)},
      {"Manual, cache on two single cores", singles, true, manualCore0And1, kCache},
      {"Manual, cache on one core", singles, true, manualCore0, ""},
      {"Manual, cache in Global4 with five cores", globals4, true, global4One, ""},
      {"Manual, cache in Global4 with ten cores", globals4, true, global4Two, kCache},
      {"Manual, cache in Multi", multi, true, multiOne, ""},
      {"Global without global records", singles, false, global,
       "The ModelConfig object specifies global core mode, but no global cores are included in the ZRB file. The ZRB "
       "file supports the following core mode and cores.\n" +
           tableOf(singles)},
      {"Global", coreRecords(CoreMode::Global, {kC0Global}), false, global, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zrb::Bundle first = recordsOnly(c.records);
    // Has no core records in any case. The accepted cases show that such a bundle does not reduce
    // the cores the file supports.
    zrb::Bundle second;
    if (c.cache) second.setRmemIds({rmem(2, 0)});  // the cache register may be in any bundle
    const auto file = fileOf({first, second});
    // Checked apart from the comparison, so a failure shows whether the cache was not found or the
    // rule was applied wrongly.
    EXPECT_EQ(hasCacheRmemId(*file), c.cache);
    LogCapture log;
    EXPECT_EQ(doesZRBAndModelConfigMatch(*file, c.config), c.message.empty());
    expectError(log, c.message);
  }
}

// The reduction works on each kind of list by its own rule. Records of another mode go, an input,
// section or cache entry left without designations goes with them, and what carries no mode of its
// own stays. The bundle count never changes, so positions in the list remain valid.
TEST(FilterBundlesByCoreModeTest, KeepsEveryBundleReducedToTheMode) {
  zrb::Bundle bundle = placedBundle(CoreMode::Single, {kC0Core0});
  zrb::Bundle multi = placedBundle(CoreMode::Multi, with(coresOf(Cluster::Cluster0), {kC0Global}));
  // One bundle compiled for both modes: its lists hold records of each.
  auto cores = bundle.getCores();
  for (const auto& record : multi.getCores()) cores.push_back(record);
  bundle.setCores(std::move(cores));
  auto inputs = bundle.getInputs();
  // Input 0 now has designations of both modes and must survive with its Single one. The input
  // pushed after the loop has Multi designations alone and must vanish entirely.
  for (const auto& d : multi.getInputs()[0].designations) inputs[0].designations.push_back(d);
  inputs.push_back(multi.getInputs()[0]);  // an input of Multi only
  bundle.setInputs(std::move(inputs));
  auto sections = bundle.getSectionBinaries();
  sections.push_back(multi.getSectionBinaries()[0]);
  bundle.setSectionBinaries(std::move(sections));
  zrb::CacheDesignation cache;
  cache.name = "kv";
  cache.legacyDesignations = {designation(CoreMode::Multi, kC0Core1)};
  // Entry 0 has a designation of each mode and keeps one. Entry 1 has Multi alone and is removed
  // whole, which leaves one entry with value 0.
  cache.entries = {{0, {designation(CoreMode::Single, kC0Core0), designation(CoreMode::Multi, kC0Core0)}},
                   {1, {designation(CoreMode::Multi, kC0Core0)}}};
  bundle.setCacheDesignations({cache});
  zrb::RelocEntry singleReloc, multiReloc;
  multiReloc.coreMode = 1;
  // Two Single entries around a Multi one: the filter has to go on past the one it removes, and
  // two must remain.
  bundle.setRelocAddrs({singleReloc, multiReloc, singleReloc});
  bundle.setRmemIds({rmem(1, 3)});
  // Read back below through batchKind(), to show that the reduction carries this number over.
  bundle.setIndex(4);

  const std::vector<zrb::Bundle> reduced = filterBundlesByCoreMode({bundle, multi}, CoreMode::Single);
  // Must hold before the elements are read below; the size also shows that the Multi bundle was
  // not dropped.
  ASSERT_EQ(reduced.size(), 2u);
  const zrb::Bundle& first = reduced[0];
  EXPECT_EQ(first.getCores().size(), 1u);
  ASSERT_EQ(first.getInputs().size(), 1u);
  ASSERT_EQ(first.getInputs()[0].designations.size(), 1u);
  EXPECT_EQ(first.getInputs()[0].designations[0].config.core, kC0Core0);
  EXPECT_EQ(first.getOutputs().size(), 1u);
  EXPECT_EQ(first.getSectionBinaries().size(), 1u);
  ASSERT_EQ(first.getCacheDesignations().size(), 1u);
  const zrb::CacheDesignation& kept = first.getCacheDesignations()[0];
  EXPECT_EQ(kept.legacyDesignations.size(), 1u);  // not filtered
  ASSERT_EQ(kept.entries.size(), 1u);
  EXPECT_EQ(kept.entries[0].value, 0);
  EXPECT_EQ(kept.entries[0].designations.size(), 1u);
  EXPECT_EQ(first.getRelocAddrs().size(), 2u);
  EXPECT_EQ(first.getRmemIds().size(), 1u);
  EXPECT_EQ(first.batchKind(), 4);

  // A bundle of another mode only stays, empty; as the first bundle the file then fails its check.
  const zrb::Bundle& second = reduced[1];
  EXPECT_TRUE(second.getCores().empty());
  EXPECT_TRUE(second.getInputs().empty());
  EXPECT_TRUE(second.getSectionBinaries().empty());
  LogCapture log;
  EXPECT_FALSE(checkZRB(*fileOf({second})));
  expectErrors(log, {"No input data in the ZRB.", "No output data in the ZRB.",
                     "No section binaries data in the ZRB.", kInvalidFile});
}

}  // namespace
}  // namespace ketrovan::model_checks
