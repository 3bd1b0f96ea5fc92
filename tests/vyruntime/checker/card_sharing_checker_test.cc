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
// A failing seed prints its first failures, its failures per model, its models and the line
// that runs it again.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <vyruntime/functions.h>

#include "card_sharing_checker.h"
#include "os/os_clock.h"
#include "support/emulated_card.h"
#include "support/random_models.h"

namespace ketrovan::testing::checker {
namespace {

uint64_t envNumber(const char* name, uint64_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  char* end = nullptr;
  const unsigned long long number = std::strtoull(value, &end, 0);
  if (end == value || *end != '\0') {
    ADD_FAILURE() << name << "=" << value << " is no number";
    return fallback;
  }
  return number;
}

// "1-80,117,204": the seeds listed, ranges whole; false on anything else.
bool parseSeedList(const std::string& text, std::vector<uint64_t>& seeds) {
  std::stringstream items(text);
  std::string item;
  while (std::getline(items, item, ',')) {
    const size_t dash = item.find('-');
    char* end = nullptr;
    const uint64_t low = std::strtoull(item.c_str(), &end, 10);
    if (end == item.c_str() || (*end != '\0' && *end != '-')) return false;
    uint64_t high = low;
    if (dash != std::string::npos) {
      const char* from = item.c_str() + dash + 1;
      high = std::strtoull(from, &end, 10);
      if (end == from || *end != '\0' || high < low || high - low > 1000000) return false;
    }
    for (uint64_t seed = low; seed <= high; ++seed) seeds.push_back(seed);
  }
  return !seeds.empty();
}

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
};

class CardSharingChecker : public EmulatedCardTest {
 protected:
  void SetUp() override {
    EmulatedCardTest::SetUp();
    os::useSteppedClock(false);
    setLogLevel(std::getenv("VY_CHECKER_VERBOSE") != nullptr ? LogLevel::Warn : LogLevel::Off);
  }
  void TearDown() override {
    setLogLevel(LogLevel::Info);
    EmulatedCardTest::TearDown();
  }

  void check(bool damaged) {
    RunOptions options;
    options.damaged = damaged;
    options.verbose = std::getenv("VY_CHECKER_VERBOSE") != nullptr;
    options.callMs = static_cast<uint32_t>(envNumber("VY_CHECKER_CALL_MS", 300));
    options.classes = randommodels::kAllFaultClasses;
    const char* classes = std::getenv("VY_CHECKER_CLASSES");
    if (classes != nullptr) {
      ASSERT_TRUE(randommodels::parseFaultClasses(classes, options.classes)) << "VY_CHECKER_CLASSES=" << classes;
    }
    if (const char* only = std::getenv("VY_CHECKER_MODELS")) {
      std::stringstream names(only);
      std::string name;
      while (std::getline(names, name, ',')) options.only.push_back(name);
    }
    const char* withoutFind = std::getenv("VY_CHECKER_WITHOUT_FIND");
    const std::string findless = withoutFind != nullptr ? withoutFind : "share";
    ASSERT_TRUE(findless == "share" || findless == "all" || findless == "none")
        << "VY_CHECKER_WITHOUT_FIND=" << findless;
    const bool one = std::getenv("VY_CHECKER_SEED") != nullptr;
    std::vector<uint64_t> list;
    if (const char* text = std::getenv("VY_CHECKER_SEED_LIST"); text != nullptr && !one) {
      ASSERT_TRUE(parseSeedList(text, list)) << "VY_CHECKER_SEED_LIST=" << text;
    }
    const uint64_t first =
        one ? envNumber("VY_CHECKER_SEED", 1) : !list.empty() ? list.front() : envNumber("VY_CHECKER_FIRST_SEED", 1);
    const uint64_t seconds = one || !list.empty() ? 0 : envNumber("VY_CHECKER_SECONDS", 0);
    const uint64_t count =
        one ? 1 : !list.empty() ? list.size() : envNumber("VY_CHECKER_SEEDS", seconds != 0 ? UINT64_MAX : 10);
    const uint64_t enough = envNumber("VY_CHECKER_FAILING", 5);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    uint64_t seeds = 0, calls = 0, failed = 0;
    std::map<std::string, std::pair<uint64_t, uint64_t>> coverage;  // per kind: times, seeds
    for (; seeds < count; ++seeds) {
      if (seconds != 0 && std::chrono::steady_clock::now() >= until) break;
      const uint64_t seed = list.empty() ? first + seeds : list[seeds];
      options.seed = seed;
      options.withoutFind = findless == "all" || (findless == "share" && seed % 3 == 0);
      const auto began = std::chrono::steady_clock::now();
      const RunReport report = runSeed(options);
      calls += report.calls;
      for (const auto& [kind, times] : report.coverage) {
        coverage[kind].first += times;
        coverage[kind].second += times != 0 ? 1 : 0;
      }
      if (options.verbose)
        std::printf("seed %llu: %llu calls, %llu launches, %llu refused, %llu wrong, %lld ms\n",
                    static_cast<unsigned long long>(seed), static_cast<unsigned long long>(report.calls),
                    static_cast<unsigned long long>(report.launches),
                    static_cast<unsigned long long>(report.refusals), static_cast<unsigned long long>(report.wrong),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - began)
                                               .count()));
      if (options.verbose)
        for (const auto& [kind, times] : report.coverage) std::printf("  %s: %llu\n", kind.c_str(), (unsigned long long)times);
      if (report.wrong == 0) continue;
      ++failed;
      std::string text;
      for (const std::string& failure : report.failures) text += "  " + failure + "\n";
      text += "  failures per model:";
      for (const auto& [name, times] : report.wrongByModel) text += fmt::format(" {} {},", name, times);
      text.back() = '\n';
      ADD_FAILURE() << fmt::format(
          "seed {} ({} mode, fault classes {}{}): {} wrong; the first:\n{}models:\n{}again: VY_CHECKER_SEED={} "
          "VY_CHECKER_CLASSES={} VY_CHECKER_WITHOUT_FIND={} {} --gtest_filter=CardSharingChecker.{}",
          seed, damaged ? "damaged" : "sound", randommodels::faultClassNames(options.classes),
          options.withoutFind ? ", no find request" : "", report.wrong, text, report.layouts, seed,
          randommodels::faultClassNames(options.classes), options.withoutFind ? "all" : "none",
          ::testing::internal::GetArgvs().empty() ? "vyruntime_checker" : ::testing::internal::GetArgvs()[0],
          damaged ? "DamagedModels" : "SoundModels");
      if (enough != 0 && failed >= enough) break;
    }
    std::printf("%llu seeds %s %llu, %llu calls, %llu failing (fault classes %s)\n",
                static_cast<unsigned long long>(seeds), list.empty() ? "from" : "listed, the first",
                static_cast<unsigned long long>(first),
                static_cast<unsigned long long>(calls), static_cast<unsigned long long>(failed),
                randommodels::faultClassNames(options.classes).c_str());
    // What the seeds made happen: a kind at 0 is one no seed of the run reached.
    for (const char* kind : kCoverageKinds) coverage.try_emplace(kind);
    for (const auto& [kind, counts] : coverage)
      std::printf("  %-70s %8llu times, in %llu seeds\n", kind.c_str(), static_cast<unsigned long long>(counts.first),
                  static_cast<unsigned long long>(counts.second));
  }
};

TEST_F(CardSharingChecker, SoundModels) { check(false); }

TEST_F(CardSharingChecker, DamagedModels) { check(true); }

}  // namespace
}  // namespace ketrovan::testing::checker
