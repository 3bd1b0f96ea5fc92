// ModelConfig against the built-in hardware description (clusters Cluster0 and
// Cluster1, each with Core0 to Core3 and GlobalCore).
#include <vyruntime/model_config.h>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace ketrovan {
namespace {

using testing::LogCapture;

// Printed in hexadecimal without a prefix, C0 appears as 10000 and C1 as 20000 in the refusal
// messages below.
constexpr auto C0 = Cluster::Cluster0;
constexpr auto C1 = Cluster::Cluster1;

// The order matters: getCoreIds() is compared as a vector, so the IDs must stand with the four
// local cores first and GlobalCore last.
std::vector<CoreId> allCoresOf(Cluster cluster) {
  return {{cluster, Core::Core0}, {cluster, Core::Core1}, {cluster, Core::Core2},
          {cluster, Core::Core3}, {cluster, Core::GlobalCore}};
}

// Compares field by field through the getters, with EXPECT so that one run reports each
// difference. A new ModelConfig field has to be added here too, otherwise expectRefused cannot
// notice a refused call that changes it.
void expectSame(const ModelConfig& a, const ModelConfig& b) {
  EXPECT_EQ(a.getCoreMode(), b.getCoreMode());
  EXPECT_EQ(a.getCoreAllocationPolicy(), b.getCoreAllocationPolicy());
  EXPECT_EQ(a.getClusters(), b.getClusters());
  EXPECT_EQ(a.getCoreIds(), b.getCoreIds());
  EXPECT_EQ(a.getNumCores(), b.getNumCores());
  EXPECT_EQ(a.getForcedNPUBundleIndex(), b.getForcedNPUBundleIndex());
  EXPECT_EQ(a.getAsyncPipelineEnabled(), b.getAsyncPipelineEnabled());
  EXPECT_EQ(a.getActivationSlots(), b.getActivationSlots());
  EXPECT_EQ(a.early_latencies, b.early_latencies);
  EXPECT_EQ(a.finish_latencies, b.finish_latencies);
}

// A refused call: false, exactly the expected lines (a deprecation warning
// first where the setter has one, the refusal last at error level), nothing changed.
template <typename Call>
void expectRefused(ModelConfig& config, Call call, const std::vector<std::string>& messages) {
  // The copy is taken before the call, since the call gets the config by reference and could
  // change it.
  const ModelConfig before = config;
  LogCapture log;
  EXPECT_FALSE(call(config));
  EXPECT_EQ(log.messages(), messages);
  const auto lines = log.lines();
  // The level depends on the position: a single line must be 'E', while of two lines the first
  // must be 'W' and the second 'E'. With no lines the loop checks nothing, and the comparison of
  // messages above catches that case.
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].front(), i + 1 == lines.size() ? 'E' : 'W') << lines[i];
  }
  expectSame(config, before);
}

// A fresh config names no clusters or cores and counts 0 cores. The bundle index -1 stands for no
// forced bundle, because 0 is a valid index, and the activation slots start at 1, the lowest count
// the setter accepts.
TEST(ModelConfigTest, Defaults) {
  const ModelConfig config;
  EXPECT_EQ(config.getCoreMode(), CoreMode::Auto);
  EXPECT_EQ(config.getCoreAllocationPolicy(), CoreAllocationPolicy::Manual);
  EXPECT_TRUE(config.getClusters().empty());
  EXPECT_TRUE(config.getCoreIds().empty());
  EXPECT_EQ(config.getNumCores(), 0);
  EXPECT_EQ(config.getForcedNPUBundleIndex(), -1);
  EXPECT_FALSE(config.getAsyncPipelineEnabled());
  EXPECT_EQ(config.getActivationSlots(), 1);
  EXPECT_TRUE(config.early_latencies.empty());
  EXPECT_TRUE(config.finish_latencies.empty());
}

// One cluster counts as 5 cores, its four local ones plus GlobalCore. An accepted call logs
// nothing.
TEST(ModelConfigTest, MultiCoreModeOnOneCluster) {
  ModelConfig config;
  LogCapture log;
  EXPECT_TRUE(config.setMultiCoreMode({C1}));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(config.getCoreMode(), CoreMode::Multi);
  EXPECT_EQ(config.getCoreAllocationPolicy(), CoreAllocationPolicy::Manual);
  EXPECT_EQ(config.getClusters(), std::vector<Cluster>{C1});
  EXPECT_EQ(config.getCoreIds(), allCoresOf(C1));
  EXPECT_EQ(config.getNumCores(), 5);
  EXPECT_EQ(config.getActivationSlots(), 2);
}

TEST(ModelConfigTest, Global4CoreModeKeepsClusterOrderAndRepeats) {
  ModelConfig config;
  EXPECT_TRUE(config.setGlobal4CoreMode({C1, C0}));
  EXPECT_EQ(config.getCoreMode(), CoreMode::Global4);
  EXPECT_EQ(config.getClusters(), (std::vector<Cluster>{C1, C0}));
  // The clusters were given as C1, C0 and getClusters() keeps that order, but the core IDs come
  // out sorted, so the expected list starts with the cores of C0.
  std::vector<CoreId> both = allCoresOf(C0);
  for (const CoreId& id : allCoresOf(C1)) both.push_back(id);
  EXPECT_EQ(config.getCoreIds(), both);
  EXPECT_EQ(config.getNumCores(), 10);
  EXPECT_EQ(config.getActivationSlots(), 4);

  // A repeated cluster stays in getClusters() but adds its cores only once: two entries, yet 5
  // core IDs and not 10. The slot count is 4 here as well, so it does not follow the number of
  // distinct cores. The second call also replaces all that the first one had set.
  EXPECT_TRUE(config.setGlobal4CoreMode({C0, C0}));
  EXPECT_EQ(config.getClusters(), (std::vector<Cluster>{C0, C0}));
  EXPECT_EQ(config.getCoreIds(), allCoresOf(C0));
  EXPECT_EQ(config.getNumCores(), 5);
  EXPECT_EQ(config.getActivationSlots(), 4);
}

// The old setter still works, and warns even when it succeeds.
TEST(ModelConfigTest, DeprecatedGlobalCoreMode) {
  ModelConfig config;
  LogCapture log;
  EXPECT_TRUE(config.setGlobalCoreMode({C0}));
  EXPECT_EQ(log.messages(), std::vector<std::string>{
                                "`setGlobalCoreMode` is deprecated. Please consider using "
                                "`setGlobal8CoreMode` or `setGlobal4CoreMode` instead."});
  EXPECT_EQ(log.lines().at(0).front(), 'W');
  EXPECT_EQ(config.getCoreMode(), CoreMode::Global);
  EXPECT_EQ(config.getNumCores(), 5);
  log.clear();
  // The warning comes before the check of the clusters, so a refused call logs both lines, and the
  // config keeps the Global mode set above.
  expectRefused(config, [](ModelConfig& c) { return c.setGlobalCoreMode({}); },
                {"`setGlobalCoreMode` is deprecated. Please consider using `setGlobal8CoreMode` or "
                 "`setGlobal4CoreMode` instead.",
                 "Invalid clusters: `clusters` must not be empty."});
}

TEST(ModelConfigTest, Global8CoreMode) {
  ModelConfig config;
  // Starting from a one-core config shows that the next setter replaces the core IDs instead of
  // adding to them: 10 remain, not 11.
  config.setSingleCoreMode(std::vector<CoreId>{{C0, Core::Core1}});
  // Takes no cluster list: it selects both clusters itself, which gives 2 x 5 = 10 cores.
  EXPECT_TRUE(config.setGlobal8CoreMode());
  EXPECT_EQ(config.getCoreMode(), CoreMode::Global8);
  EXPECT_EQ(config.getClusters(), (std::vector<Cluster>{C0, C1}));
  EXPECT_EQ(config.getNumCores(), 10);
  EXPECT_EQ(config.getCoreIds().size(), 10u);
  EXPECT_EQ(config.getActivationSlots(), 2);
}

TEST(ModelConfigTest, ClusterModesRefuseBadClusters) {
  ModelConfig config;
  // Begins with a mode other than the default, so that a refused call which reset the config would
  // be noticed by expectRefused.
  config.setMultiCoreMode({C0});
  expectRefused(config, [](ModelConfig& c) { return c.setMultiCoreMode({}); },
                {"Invalid clusters: `clusters` must not be empty."});
  // The valid C0 ahead of the bad cluster must not be applied: the list is accepted or refused as
  // a whole.
  expectRefused(config, [](ModelConfig& c) { return c.setMultiCoreMode({C0, Cluster::Error}); },
                {"Invalid cluster: `Cluster::Error` is not a valid cluster."});
  // A value outside the enumerators gets the "not available" text with its number in hexadecimal,
  // while Cluster::Error has a message of its own.
  expectRefused(config, [](ModelConfig& c) { return c.setGlobal4CoreMode({static_cast<Cluster>(0x30000), C0}); },
                {"Invalid cluster: Cluster 30000 is not available."});
  // The first failing cluster is the only one reported.
  expectRefused(config,
                [](ModelConfig& c) { return c.setMultiCoreMode({Cluster::Error, static_cast<Cluster>(0x30000)}); },
                {"Invalid cluster: `Cluster::Error` is not a valid cluster."});
}

TEST(ModelConfigTest, SingleCoreModeSortsAndDeduplicates) {
  ModelConfig config;
  // Gives the config a cluster list first, so that the last check can show that setSingleCoreMode
  // does not touch it.
  config.setMultiCoreMode({C1});
  // Three IDs go in, out of order and with {C1, Core2} twice. Two come out, sorted by cluster and
  // then core, and both the core count of 2 and the 4 slots, two per core, follow from the
  // shortened list.
  EXPECT_TRUE(config.setSingleCoreMode(std::vector<CoreId>{{C1, Core::Core2}, {C0, Core::Core1}, {C1, Core::Core2}}));
  EXPECT_EQ(config.getCoreMode(), CoreMode::Single);
  EXPECT_EQ(config.getCoreAllocationPolicy(), CoreAllocationPolicy::Manual);
  EXPECT_EQ(config.getCoreIds(), (std::vector<CoreId>{{C0, Core::Core1}, {C1, Core::Core2}}));
  EXPECT_EQ(config.getNumCores(), 2);
  EXPECT_EQ(config.getActivationSlots(), 4);
  EXPECT_EQ(config.getClusters(), std::vector<Cluster>{C1});  // left as it was
}

TEST(ModelConfigTest, SingleCoreModeRefusesBadCoreIds) {
  ModelConfig config;
  // Each case pairs a list of IDs with the one error line it must give. The numbers in the
  // messages are hexadecimal enum values, which is why Core::Core0 appears as "Core 1".
  const std::pair<std::vector<CoreId>, std::string> cases[] = {
      {{}, "Invalid core IDs: `core_ids` must not be empty."},
      {{{Cluster::Error, Core::Core0}}, "Invalid core ID: `Cluster::Error` is not a valid cluster."},
      {{{C0, Core::Error}}, "Invalid core ID: `Core::Error` is not a valid core."},
      {{{C0, Core::Core0}, {C0, Core::All}}, "Invalid core ID: `Core::All` is not a valid core."},
      {{{C0, Core::GlobalCore}}, "Invalid core ID: `Core::GlobalCore` cannot be used in single-core mode."},
      {{{static_cast<Cluster>(0x30000), Core::Core0}}, "Invalid core ID: {Cluster 30000, Core 1} is not available."},
      {{{C1, static_cast<Core>(5)}}, "Invalid core ID: {Cluster 20000, Core 5} is not available."},
      {{{C0, static_cast<Core>(0xfffd)}}, "Invalid core ID: {Cluster 10000, Core fffd} is not available."},
      // Checked in list order: the first failure is the only line.
      {{{C0, Core::All}, {C0, Core::Error}}, "Invalid core ID: `Core::All` is not a valid core."},
  };
  for (const auto& [ids, message] : cases) {
    // The init-capture copies the list under the same name, because a structured binding cannot be
    // captured directly in C++17.
    expectRefused(config, [ids = ids](ModelConfig& c) { return c.setSingleCoreMode(ids); }, {message});
  }
}

// The count is range-checked and stored, but it does not choose the cores: with 3 the config still
// lists all 8 local cores, and the allocation policy becomes Auto.
TEST(ModelConfigTest, DeprecatedSingleCoreModeByCount) {
  const std::string warning =
      "`setSingleCoreMode(int num_cores)` is deprecated and will be removed in a future release. "
      "Please use `ModelConfig::setSingleCoreMode(std::vector<CoreId> core_ids)` instead. Note that "
      "when using ZRB v7 or later, this method configures all available cores regardless of the "
      "`num_cores` value.";
  ModelConfig config;
  {
    // The inner scope ends this capture before expectRefused opens its own below.
    LogCapture log;
    EXPECT_TRUE(config.setSingleCoreMode(3));
    EXPECT_EQ(log.messages(), std::vector<std::string>{warning});
  }
  EXPECT_EQ(config.getCoreMode(), CoreMode::Single);
  EXPECT_EQ(config.getCoreAllocationPolicy(), CoreAllocationPolicy::Auto);
  std::vector<CoreId> local;
  // Cluster by cluster, in the sorted order getCoreIds() returns, and without GlobalCore, which
  // single-core mode refuses.
  for (Cluster cluster : {C0, C1}) {
    for (Core core : {Core::Core0, Core::Core1, Core::Core2, Core::Core3}) local.push_back({cluster, core});
  }
  EXPECT_EQ(config.getCoreIds(), local);
  EXPECT_EQ(config.getNumCores(), 3);
  // Two slots for each of the 8 listed cores, not for the 3 requested: 2 x 8 = 16.
  EXPECT_EQ(config.getActivationSlots(), 16);

  // 0 and 9 lie just outside the accepted range of 1 to 8, and -1 covers negative counts. The
  // upper bound itself is accepted at the end of the test.
  for (int32_t count : {0, 9, -1}) {
    expectRefused(config, [count](ModelConfig& c) { return c.setSingleCoreMode(count); },
                  {warning, "Invalid `num_cores` value: " + std::to_string(count) +
                                ". The value must be between 1 and 8 (inclusive) to enable single-core "
                                "mode. Please specify a valid number within this range. Note that there "
                                "are 8 available local cores."});
  }
  EXPECT_TRUE(config.setSingleCoreMode(8));
}

TEST(ModelConfigTest, DeprecatedConstructor) {
  const std::string constructorWarning =
      "`ModelConfig(int num_cores)` is deprecated and will be removed in a future release. Please "
      "use `ModelConfig()` and `ModelConfig::setSingleCoreMode(int num_cores)` instead.";
  {
    LogCapture log;
    // A constructor cannot return false, so a bad count shows only in the log: the constructor's
    // own warning, the warning of the setter by count, then the refusal. The object is left equal
    // to a default one.
    const ModelConfig config(9);
    const auto lines = log.lines();
    // ASSERT, because the lines are indexed below and a shorter log would be read past its end.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].front(), 'W');
    EXPECT_EQ(lines[1].front(), 'W');
    EXPECT_EQ(lines[2].front(), 'E');
    EXPECT_EQ(log.messages().at(0), constructorWarning);
    expectSame(config, ModelConfig());
  }
  LogCapture log;
  // With a valid count only the two warnings remain, and the result is that of the setter by
  // count, including its 16 slots.
  const ModelConfig config(2);
  EXPECT_EQ(log.messages().size(), 2u);
  EXPECT_EQ(config.getCoreMode(), CoreMode::Single);
  EXPECT_EQ(config.getNumCores(), 2);
  EXPECT_EQ(config.getActivationSlots(), 16);
}

TEST(ModelConfigTest, ForcedBundleAndActivationSlots) {
  ModelConfig config;
  EXPECT_TRUE(config.forceSingleNPUBundle(0));
  EXPECT_EQ(config.getForcedNPUBundleIndex(), 0);
  // -1 is accepted and lifts the forced bundle again, so -2 is the first value refused.
  EXPECT_TRUE(config.forceSingleNPUBundle(-1));
  EXPECT_EQ(config.getForcedNPUBundleIndex(), -1);
  expectRefused(config, [](ModelConfig& c) { return c.forceSingleNPUBundle(-2); },
                {"Invalid `npu_bundle_index` value: -2. It must be a non-negative integer to specify an "
                 "NPU bundle or -1 to indicate that no single NPU bundle is enforced."});

  // Stays false until the caller sets a count, although getActivationSlots() already returns a
  // default.
  EXPECT_FALSE(config.hasActivationSlotsSet());
  config.setActivationSlots(3);
  EXPECT_EQ(config.getActivationSlots(), 3);
  EXPECT_TRUE(config.hasActivationSlotsSet());
  LogCapture log;
  // The refusal shows in the log and in the count, which stays at 3 from the call above.
  config.setActivationSlots(0);
  EXPECT_EQ(config.getActivationSlots(), 3);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Invalid activation slot num: 0. Must be >= 1."});
  // A mode setter gives its own count again, the count no longer the caller's.
  EXPECT_TRUE(config.setSingleCoreMode(std::vector<CoreId>{{C0, Core::Core0}}));
  // Two slots for the single core replace the caller's 3. A caller who wants a count of their own
  // must therefore set it after choosing the mode.
  EXPECT_EQ(config.getActivationSlots(), 2);
  EXPECT_FALSE(config.hasActivationSlotsSet());
}

TEST(ModelConfigTest, ModeSettersKeepTheOtherFields) {
  ModelConfig config;
  config.setAsyncPipelineEnabled(true);
  config.forceSingleNPUBundle(2);
  // The two latency lists differ in length and values, so a setter that cleared or mixed them up
  // would show.
  config.early_latencies = {1, 2};
  config.finish_latencies = {3};
  // Runs through four mode setters in a row, ending with setAutoCoreMode, before the fields that
  // belong to no mode are checked once.
  EXPECT_TRUE(config.setMultiCoreMode({C0}));
  EXPECT_TRUE(config.setSingleCoreMode(std::vector<CoreId>{{C1, Core::Core3}}));
  EXPECT_TRUE(config.setGlobal8CoreMode());
  EXPECT_TRUE(config.setAutoCoreMode());
  EXPECT_TRUE(config.getAsyncPipelineEnabled());
  EXPECT_EQ(config.getForcedNPUBundleIndex(), 2);
  EXPECT_EQ(config.early_latencies, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(config.finish_latencies, std::vector<uint64_t>{3});
  // setAutoCoreMode restores the mode fields' defaults.
  EXPECT_EQ(config.getCoreMode(), CoreMode::Auto);
  EXPECT_TRUE(config.getClusters().empty());
  EXPECT_TRUE(config.getCoreIds().empty());
  EXPECT_EQ(config.getNumCores(), 0);
  EXPECT_EQ(config.getActivationSlots(), 1);
}

TEST(ModelConfigTest, CopyAndMove) {
  ModelConfig config;
  config.setGlobal4CoreMode({C1});
  config.early_latencies = {7};
  ModelConfig copy = config;
  expectSame(copy, config);
  // Only the target is compared from here on, as a moved-from config has no state to rely on.
  ModelConfig moved = std::move(copy);
  expectSame(moved, config);
  ModelConfig assigned;
  // Assigns over a default config, so each field that config has set must be carried across.
  // expectRefused also relies on faithful copies for its snapshot.
  assigned = moved;
  expectSame(assigned, config);
}

}  // namespace
}  // namespace ketrovan
