// The card-sharing checker: random sound models (and, in the damaged mode,
// one or two damaged ones beside them) on one emulated card, seed by seed.
// What runs comes from the environment:
//   VY_CHECKER_SEED=s          this seed alone (reproduces a reported run)
//   VY_CHECKER_SEED_LIST=l     these seeds, in order: "1-80,117,204"
//   VY_CHECKER_SEEDS=n         n seeds from VY_CHECKER_FIRST_SEED (default 1); 10 by default
//   VY_CHECKER_SECONDS=s       seeds one after another from the first until s seconds have passed
//   VY_CHECKER_CLASSES=list    the known fault classes generated: "all" (default), "none" or names
//   VY_CHECKER_CALL_MS=ms      how long the threads of a seed call (300 by default)
//   VY_CHECKER_MODELS=m0,m3    only these models of each seed (to narrow a failure down)
//   VY_CHECKER_FAILING=n       stop after n failing seeds (5; 0: never)
//   VY_CHECKER_WITHOUT_FIND=w  which seeds run on a card whose driver has no request to find free
//                              model memory: "share" (default: every third), "all" or "none"
//   VY_CHECKER_VERBOSE=1       a line per seed, and the runtime's warnings and errors
// A value the checker does not understand (any other VY_CHECKER_* name too) fails the run
// with a line naming it, and so does a VY_CHECKER_MODELS name no seed of the run has.
// A failing seed prints its first failures, its failures per model, its models and the line
// that runs it again. A seed whose call, launch or dispose does not end within its bound
// (card_sharing_checker.cc) is hung: it fails naming what each of its threads waits for, its
// card, models and threads are left as they are, and the run goes on to the next seed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <vyruntime/functions.h>

#include "card_sharing_checker.h"
#include "checker_settings.h"
#include "os/os_clock.h"
#include "support/emulated_card.h"
#include "support/env_guard.h"
#include "support/random_models.h"

namespace ketrovan::testing::checker {
namespace {

// Hung seeds each leave their card, models and threads behind: past this
// many the run stops.
constexpr size_t kMostHungSeeds = 16;

// The kinds of meeting the checker counts (card_sharing_checker.cc), listed
// so that one no seed reached shows at 0.
const char* const kCoverageKinds[] = {
    "part over another model's kept on-chip data (refused as due)",
    "run-written parts of two models on one core's memory",
    "section for several cores at one address",
    "cleared section read from another core",
    "part where another model's on-chip part lies, launched",
    "automatic allocation passed over a clashing core",
    "two launches at once under automatic allocation",
    "launch refused for model memory another model holds",
    "relocatable model refused where the card has no room",
    "damaged model refused as due (damaged mode)",
    "relocatable placed in one piece",
    "relocatable placed block by block",
    "placed where the checker finds no room for one piece",
    "block-placement layout launched",
    "Y and S placed (not fewest starts first)",
    "relocatable refused with BadAlloc",
    "refused after placement",
    "refused after placement, then relaunched",
    "model memory held by another user but for holes off every page",
    "a hole the card never offers, of just a model's bytes",
    "relocatable placed at a start off every page",
    "laid out in model memory, placed where the file lays it out",
    "laid out in model memory, placed elsewhere",
    "laid out in model memory, its layout held, placed elsewhere",
    "more than 16 blocks, launched",
    "more than 16 blocks, refused with BadAlloc",
    "more than 16 blocks placed where the file lays them out, no other place free",
    "several runs per call each reading its own register values, launched",
    "model passing data in model memory, fixed, launched",
    "model passing data in a core's own memory, launched",
    "model passing data on the card with activation slots, launched",
    "model passing data on the card on two Single-mode cores, launched",
    "model passing data on the card, Multi mode, launched",
    "model passing data on the card, relocatable, launched",
    "model passing data on the card called from two threads at once",
    "model passing data on the card called while another model ran on its cores",
    "model passing data with a variant of one bundle of its own, launched",
    "one-bundle request of several items on a model passing data",
    "output where another model passes data in a core's own memory, launched",
    "part over data a model passes in a core's own memory, or the other way (refused as due)",
    "IOType-1/2 iterations at activation slots, launched",
    "iteration model called from two threads at once",
    "more than 16 blocks no card holds, refused as due",
    "relocatable placed on a card without the find request",
    "BatchParam list of several runs to a model passing data on the card",
    "BatchParam list of several runs to a relocatable model keeping a slot per request",
    "BatchParam list of several runs beside another call of its model, one lane",
    "BatchParam list of several runs beside another call of its model, several lanes",
    "layer graph running its first bundle again, called from two threads at once, one lane",
    "layer graph running its first bundle again, called from two threads at once, several lanes",
    "host layer between bundles keeping a lane per request, called from two threads at once",
    "model keeping a lane per request disposed while a call of it was under way",
    "call refused as its model was disposed",
    "walk of several chunks within its model's lanes",
    "walk of more chunks than its model's lanes, refused",
    "walk right through a Tile of repeats shorter than its operand's rank, all 1",
    "walk right through a Tile of repeats shorter than its operand's rank, not all 1",
    "walk right through a Tile of repeats as long as its operand's rank, all 1",
    "walk right through a Tile of repeats as long as its operand's rank, not all 1",
    "walk right through a Tile of repeats longer than its operand's rank, all 1",
    "walk right through a Tile of repeats longer than its operand's rank, not all 1",
    "walk right through a Concatenate on axis 0, adding items",
    "walk right through a Concatenate on axis -4, adding items",
    "walk right through a Concatenate on a negative axis",
    "walk right through a broadcast of an operand of lower rank",
    "walk right through a broadcast of one item to several",
    "walk right through a Cast",
    "walk right through a comparison",
    "walk right through a Where",
    "walk right through a Mod",
    "walk right through an InputConstant",
    "walk right through a bundle passing nothing, of more chunks than the lanes, on a model passing data",
};

class CardSharingChecker : public EmulatedCardTest {
 protected:
  void SetUp() override {
    EmulatedCardTest::SetUp();
    os::useSteppedClock(false);
    const char* verbose = std::getenv("VY_CHECKER_VERBOSE");
    setLogLevel(verbose != nullptr && std::string(verbose) == "1" ? LogLevel::Warn : LogLevel::Off);
  }
  void TearDown() override {
    setLogLevel(LogLevel::Info);
    EmulatedCardTest::TearDown();
  }

 public:
  void check(bool damaged) {
    Settings settings;
    std::string error;
    if (!readSettings([](const std::string& name) { return std::getenv(name.c_str()); }, checkerVariables(),
                      settings, error)) {
      ADD_FAILURE() << error << "; the checker runs nothing (tests/README.md lists its settings)";
      return;
    }
    RunOptions options = settings.options;
    options.damaged = damaged;
    const std::vector<uint64_t>& list = settings.list;
    const uint64_t first = list.empty() ? settings.first : list.front();
    const uint64_t count = list.empty() ? settings.count : list.size();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(settings.seconds);
    uint64_t seeds = 0, calls = 0, failed = 0, longestMs = 0;
    std::string longestWhat;
    std::vector<uint64_t> hung;
    std::set<std::string> names;  // of the seeds' models
    std::map<std::string, std::pair<uint64_t, uint64_t>> coverage;  // per kind: times, seeds
    for (; seeds < count; ++seeds) {
      if (settings.seconds != 0 && std::chrono::steady_clock::now() >= until) break;
      const uint64_t seed = list.empty() ? first + seeds : list[seeds];
      options.seed = seed;
      options.withoutFind = settings.findless == "all" || (settings.findless == "share" && seed % 3 == 0);
      const auto began = std::chrono::steady_clock::now();
      const RunReport report = runSeed(options);
      calls += report.calls;
      names.insert(report.names.begin(), report.names.end());
      if (report.longestMs > longestMs) {
        longestMs = report.longestMs;
        longestWhat = fmt::format("{} (seed {})", report.longestWhat, seed);
      }
      for (const auto& [kind, times] : report.coverage) {
        coverage[kind].first += times;
        coverage[kind].second += times != 0 ? 1 : 0;
      }
      if (options.verbose)
        std::printf("seed %llu: %llu calls, %llu launches, %llu refused, %llu wrong, %lld ms%s\n",
                    static_cast<unsigned long long>(seed), static_cast<unsigned long long>(report.calls),
                    static_cast<unsigned long long>(report.launches),
                    static_cast<unsigned long long>(report.refusals), static_cast<unsigned long long>(report.wrong),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - began)
                                               .count()),
                    report.hung.empty() ? "" : ", hung");
      if (options.verbose)
        for (const auto& [kind, times] : report.coverage)
          std::printf("  %s: %llu\n", kind.c_str(), (unsigned long long)times);
      if (report.wrong == 0) continue;
      ++failed;
      if (!report.hung.empty()) hung.push_back(seed);
      std::string text;
      for (const std::string& failure : report.failures) text += "  " + failure + "\n";
      text += "  failures per model:";
      for (const auto& [name, times] : report.wrongByModel) text += fmt::format(" {} {},", name, times);
      text.back() = '\n';
      ADD_FAILURE() << fmt::format(
          "seed {} ({} mode, fault classes {}{}): {}{} wrong; the first:\n{}models:\n{}again: VY_CHECKER_SEED={} "
          "VY_CHECKER_CLASSES={} VY_CHECKER_WITHOUT_FIND={} {} --gtest_filter=CardSharingChecker.{}",
          seed, damaged ? "damaged" : "sound", randommodels::faultClassNames(options.classes),
          options.withoutFind ? ", no find request" : "", report.hung.empty() ? "" : "hangs, ", report.wrong, text,
          report.layouts, seed, randommodels::faultClassNames(options.classes), options.withoutFind ? "all" : "none",
          ::testing::internal::GetArgvs().empty() ? "vyruntime_checker" : ::testing::internal::GetArgvs()[0],
          damaged ? "DamagedModels" : "SoundModels");
      if (settings.enough != 0 && failed >= settings.enough) break;
      if (hung.size() >= kMostHungSeeds) {
        ADD_FAILURE() << hung.size() << " seeds hang, each leaving its card, models and threads behind: the run stops";
        break;
      }
    }
    std::string hungText;
    for (const uint64_t seed : hung) hungText += fmt::format("{}{}", hungText.empty() ? "" : ", ", seed);
    std::printf("%llu seeds %s %llu, %llu calls, %llu failing%s (fault classes %s)\n",
                static_cast<unsigned long long>(seeds), list.empty() ? "from" : "listed, the first",
                static_cast<unsigned long long>(first), static_cast<unsigned long long>(calls),
                static_cast<unsigned long long>(failed), hung.empty() ? "" : (", hung: " + hungText).c_str(),
                randommodels::faultClassNames(options.classes).c_str());
    std::printf("  the longest call, launch or dispose: %llu ms, %s\n", static_cast<unsigned long long>(longestMs),
                longestWhat.empty() ? "none" : longestWhat.c_str());
    if (!hung.empty()) ADD_FAILURE() << "seeds that hang: " << hungText;
    for (const std::string& name : options.only)
      if (names.count(name) == 0)
        ADD_FAILURE() << "VY_CHECKER_MODELS names " << name << ", a model no seed of the run has";
    // What the seeds made happen: a kind at 0 is one no seed of the run reached.
    for (const char* kind : kCoverageKinds) coverage.try_emplace(kind);
    for (const auto& [kind, counts] : coverage)
      std::printf("  %-70s %8llu times, in %llu seeds\n", kind.c_str(), static_cast<unsigned long long>(counts.first),
                  static_cast<unsigned long long>(counts.second));
  }
};

TEST_F(CardSharingChecker, SoundModels) { check(false); }

TEST_F(CardSharingChecker, DamagedModels) { check(true); }

// The checker of the test below, for a statement of the failure it expects.
CardSharingChecker* gChecker = nullptr;

// A model name no seed of the run has fails the run, once its seeds ran.
TEST_F(CardSharingChecker, AModelNameNoSeedHasFailsTheRun) {
  std::vector<std::unique_ptr<EnvGuard>> cleared;
  for (const std::string& name : checkerVariables()) cleared.push_back(std::make_unique<EnvGuard>(name, std::nullopt));
  const EnvGuard seed("VY_CHECKER_SEED", "1"), models("VY_CHECKER_MODELS", "m0,m99"), ms("VY_CHECKER_CALL_MS", "20");
  gChecker = this;
  EXPECT_NONFATAL_FAILURE(gChecker->check(false), "VY_CHECKER_MODELS names m99, a model no seed of the run has");
}

// A seed whose calls do not end (the card's lock requests wait for ever once
// they begin) fails by its bound, naming what each thread waits for, and the
// next seed runs on a fresh card and passes.
TEST_F(CardSharingChecker, AHungSeedFailsByItsBoundAndTheNextSeedRuns) {
  RunOptions options;
  options.classes = randommodels::kAllFaultClasses;
  options.callMs = 50;
  // Past the longest healthy launch under ThreadSanitizer (under a second).
  options.boundMs = 5000;
  options.stallCores = true;
  const auto began = std::chrono::steady_clock::now();
  const RunReport hung = runSeed(options);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
  EXPECT_NE(hung.hung.find("not ended after"), std::string::npos) << hung.hung;
  EXPECT_NE(hung.hung.find("the seed's own thread: waiting for the callers and relaunchers to end"), std::string::npos)
      << hung.hung;
  EXPECT_NE(hung.hung.find("caller 1 of the seed's models: "), std::string::npos) << hung.hung;
  EXPECT_EQ(hung.hung.rfind("calling ", 0), 0u) << hung.hung;
  EXPECT_GE(hung.wrong, 1u);
  ASSERT_FALSE(hung.failures.empty());
  EXPECT_NE(hung.failures.front().find("hangs: "), std::string::npos);

  options.stallCores = false;
  options.boundMs = RunOptions().boundMs;
  const RunReport next = runSeed(options);
  EXPECT_EQ(next.hung, "");
  EXPECT_EQ(next.wrong, 0u) << (next.failures.empty() ? "" : next.failures.front());
  EXPECT_GT(next.calls, 0u);
}

// Each value the checker does not understand is refused with a line naming it.
TEST(CheckerSettings, RefuseAValueTheCheckerDoesNotUnderstand) {
  using Variables = std::map<std::string, std::string>;
  const struct {
    Variables variables;
    const char* named;
  } cases[] = {
      {{{"VY_CHECKER_SEEDS", "abc"}}, "VY_CHECKER_SEEDS=abc: not a decimal number"},
      {{{"VY_CHECKER_SEEDS", "0"}}, "VY_CHECKER_SEEDS=0"},
      {{{"VY_CHECKER_SEEDS", "-5"}}, "VY_CHECKER_SEEDS=-5"},
      {{{"VY_CHECKER_SEEDS", ""}}, "VY_CHECKER_SEEDS="},
      {{{"VY_CHECKER_SEED", " 7"}}, "VY_CHECKER_SEED= 7"},
      {{{"VY_CHECKER_SEED", "18446744073709551616"}}, "VY_CHECKER_SEED=18446744073709551616"},
      {{{"VY_CHECKER_FIRST_SEED", "0x10"}}, "VY_CHECKER_FIRST_SEED=0x10"},
      {{{"VY_CHECKER_SECONDS", "1h"}}, "VY_CHECKER_SECONDS=1h"},
      {{{"VY_CHECKER_CALL_MS", "0"}}, "VY_CHECKER_CALL_MS=0"},
      {{{"VY_CHECKER_FAILING", "-1"}}, "VY_CHECKER_FAILING=-1"},
      {{{"VY_CHECKER_SEED_LIST", "1-"}}, "VY_CHECKER_SEED_LIST=1-: not a list of seeds"},
      {{{"VY_CHECKER_SEED_LIST", "3-1"}}, "VY_CHECKER_SEED_LIST=3-1"},
      {{{"VY_CHECKER_SEED_LIST", "1,,2"}}, "VY_CHECKER_SEED_LIST=1,,2"},
      {{{"VY_CHECKER_SEED_LIST", "1,2,"}}, "VY_CHECKER_SEED_LIST=1,2,"},
      {{{"VY_CHECKER_SEED_LIST", "-5"}}, "VY_CHECKER_SEED_LIST=-5"},
      {{{"VY_CHECKER_SEED_LIST", "1-2000000"}}, "VY_CHECKER_SEED_LIST=1-2000000"},
      {{{"VY_CHECKER_SEED", "4"}, {"VY_CHECKER_SEED_LIST", "1-3"}},
       "VY_CHECKER_SEED=4: names the seeds, as VY_CHECKER_SEED_LIST does"},
      {{{"VY_CHECKER_SEED_LIST", "1-3"}, {"VY_CHECKER_SEEDS", "5"}},
       "VY_CHECKER_SEED_LIST=1-3: names the seeds, as VY_CHECKER_SEEDS does"},
      {{{"VY_CHECKER_CLASSES", "passing-dat"}}, "VY_CHECKER_CLASSES=passing-dat"},
      {{{"VY_CHECKER_CLASSES", "all,"}}, "VY_CHECKER_CLASSES=all,"},
      {{{"VY_CHECKER_CLASSES", ""}}, "VY_CHECKER_CLASSES="},
      {{{"VY_CHECKER_MODELS", ""}}, "VY_CHECKER_MODELS=: not a list of model names"},
      {{{"VY_CHECKER_MODELS", "m1,,m2"}}, "VY_CHECKER_MODELS=m1,,m2"},
      {{{"VY_CHECKER_MODELS", "m1, m2"}}, "VY_CHECKER_MODELS=m1, m2"},
      {{{"VY_CHECKER_WITHOUT_FIND", "some"}}, "VY_CHECKER_WITHOUT_FIND=some"},
      {{{"VY_CHECKER_VERBOSE", "yes"}}, "VY_CHECKER_VERBOSE=yes"},
      {{{"VY_CHECKER_SEEDLIST", "1-3"}}, "VY_CHECKER_SEEDLIST is no setting of the checker"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> names;
    for (const auto& [name, value] : c.variables) names.push_back(name);
    const Lookup lookup = [&](const std::string& name) {
      const auto found = c.variables.find(name);
      return found == c.variables.end() ? nullptr : found->second.c_str();
    };
    Settings settings;
    std::string error;
    EXPECT_FALSE(readSettings(lookup, names, settings, error)) << c.named;
    EXPECT_NE(error.find(c.named), std::string::npos) << error;
  }
}

// The settings tests/README.md shows are read as it says.
TEST(CheckerSettings, ReadTheSettingsTheReadmeShows) {
  const auto read = [](const std::map<std::string, std::string>& variables) {
    std::vector<std::string> names;
    for (const auto& [name, value] : variables) names.push_back(name);
    Settings settings;
    std::string error;
    EXPECT_TRUE(readSettings(
        [&](const std::string& name) {
          const auto found = variables.find(name);
          return found == variables.end() ? nullptr : found->second.c_str();
        },
        names, settings, error))
        << error;
    return settings;
  };
  const Settings none = read({});
  EXPECT_TRUE(none.list.empty());
  EXPECT_EQ(none.first, 1u);
  EXPECT_EQ(none.count, 10u);
  EXPECT_EQ(none.options.classes, randommodels::kAllFaultClasses);
  EXPECT_EQ(none.options.callMs, 300u);
  EXPECT_EQ(read({{"VY_CHECKER_SEEDS", "500"}}).count, 500u);
  const Settings hour = read({{"VY_CHECKER_SECONDS", "3600"}, {"VY_CHECKER_FIRST_SEED", "1000"}});
  EXPECT_EQ(hour.seconds, 3600u);
  EXPECT_EQ(hour.first, 1000u);
  EXPECT_EQ(hour.count, UINT64_MAX);
  const Settings listed = read({{"VY_CHECKER_SEED_LIST", "1-33,44,46,98,156,186"}, {"VY_CHECKER_CLASSES", "all"}});
  ASSERT_EQ(listed.list.size(), 38u);
  EXPECT_EQ(listed.list[35], 98u);
  EXPECT_EQ(listed.list.back(), 186u);
  const Settings one = read({{"VY_CHECKER_SEED", "150"},
                             {"VY_CHECKER_MODELS", "m2,m4"},
                             {"VY_CHECKER_VERBOSE", "1"},
                             {"VY_CHECKER_WITHOUT_FIND", "none"},
                             {"VY_CHECKER_CLASSES", "passing-data,lane-requests"}});
  EXPECT_EQ(one.list, std::vector<uint64_t>{150});
  EXPECT_EQ(one.options.only, (std::vector<std::string>{"m2", "m4"}));
  EXPECT_TRUE(one.options.verbose);
  EXPECT_EQ(one.findless, "none");
  EXPECT_EQ(one.options.classes, randommodels::kPassingData | randommodels::kLaneRequests);
}

}  // namespace
}  // namespace ketrovan::testing::checker
