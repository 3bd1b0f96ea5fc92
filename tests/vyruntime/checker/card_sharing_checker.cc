// The card-sharing checker's run of one seed (see the header).
#include "card_sharing_checker.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <vyruntime/accelerator.h>
#include <vyruntime/model.h>

#include "emu/emulated_card.h"
#include "emu/emulated_platform.h"
#include "support/creation_models.h"
#include "seed_watch.h"
#include "checker_placement.h"
#include "host_walk.h"
#include "lane_call_kinds.h"
#include "side_by_side.h"
#include "steady_traffic.h"
#include "support/random_models.h"
#include "support/temp_dir.h"

namespace ketrovan::testing::checker {
namespace {

using randommodels::Generator;
using randommodels::KeptBytes;
using randommodels::ModelPlan;
using randommodels::overlaps;
using randommodels::Meeting;
using randommodels::OnChipPart;
using randommodels::Placement;
using randommodels::Range;
using randommodels::Rng;
using randommodels::Where;

constexpr size_t kKeptFailures = 8;
// How long a seed may go on past its calls' time (what it reckons and
// verifies besides, its own waits), before it counts as hung too.
constexpr auto kSeedBound = std::chrono::seconds(120);
// Times the automatic pair is launched at once in a row.
constexpr int kRoundsAtOnce = 4;

struct Entry {
  ModelPlan plan;
  // What the checker reckons of it: the refusal its file or configuration
  // is due (OK for none), a fixed model's claims in model memory and its
  // sections and caches in cores' own memory.
  StatusCode due = StatusCode::OK;
  std::vector<Range> claims;
  std::vector<OnChipPart> onChip;  // its parts in cores' own memory, restored or kept
  bool meeting = false;            // one of the meeting models, called and launched on their own stream
  bool passing = false;            // one of the passing models, called and launched on their own stream
  std::atomic<int> inFlight{0};    // calls of it under way
  std::vector<uint32_t> chosen;    // under automatic allocation, the core its launch chose
  std::vector<KeptBytes> predictable;  // the kept bytes no other model of the seed may write
  std::unique_ptr<Model> model;
  StatusCode created = StatusCode::OK;
  std::shared_mutex use;  // calls share it; launch and dispose hold it alone
  std::mutex serial;      // one call at a time of a model with a cache
  std::atomic<bool> launched{false};
  // Disposes of it begun, and whether one is under way: a call they overlap
  // may be refused.
  std::atomic<uint64_t> disposes{0};
  std::atomic<bool> disposing{false};
  std::atomic<int> companions{0};  // calls of it begun beside one of several BatchParam runs
  Blocks blocks;                 // the card memory its launch took
  std::vector<KeptBytes> kept;   // where it keeps bytes now (relocated tables as found)
  std::vector<uint8_t> cache;    // the first cache's batch 0 as the calls left it (under serial)
  bool cacheKnown = true;        // false once a call went wrong (under serial)
  // Placement: a model drawn apart from the seed's others (launched after
  // them), the starts of its blocks by the checker's reckoning, and whether
  // its last launch was refused after placement.
  bool drawnApart = false;
  bool startsKnown = false;
  std::vector<randommodels::BlockStarts> starts;
  bool refusedAfterPlacement = false;
  std::shared_ptr<const HostWalk> walk;  // a walk changing its item count, as the checker runs it
};

class Run {
 public:
  explicit Run(const RunOptions& options)
      : mOptions(options),
        mGenerator(options.seed, options.classes),
        mMeetRng(options.seed ^ 0x70616972ull),
        mPassRng(options.seed * 0xd6e8feb86659fd93ull + 9) {}

  // On a fresh card 0, which the run keeps for itself (and keeps alive when
  // it is abandoned).
  RunReport run() {
    emu::resetPlatform();
    mCard = emu::card(0);
    card().setFaults(cardFaults());
    generate();
    if (mOptions.withoutFind) addLayout("the card's driver has no request to find free model memory");
    StatusCode status = StatusCode::InternalError;
    ::testing::internal::CaptureStdout();  // the card's greeting, once per seed
    mAccelerator = doing("opening the card", [&] { return Accelerator::create(0, status); });
    ::testing::internal::GetCapturedStdout();
    if (status != StatusCode::OK) {
      fail(fmt::format("the card does not open: status {}", statusName(status)));
      return mReport;
    }
    create();
    holdOddHoles();
    launchSome();
    if (!callAndRelaunch()) {
      // A stall of the checker's own making ended when the seed was
      // abandoned, and its threads with it: nothing of the runtime is left
      // running.
      if (mOptions.stallCores) close(false);
      return mReport;
    }
    verifyKept(nullptr, true, "the calls' end");
    close(true);
    checkStrayAccesses("the run's end");
    return mReport;
  }

  // Disposes of every model launched (then, where more, launches h0), and
  // closes the card.
  void close(bool more) {
    for (const auto& entry : mEntries) {
      if (!entry->launched) continue;
      const Board::Doing now("disposing " + entry->plan.name + " at the end");
      const StatusCode disposed = entry->model->dispose();
      if (disposed != StatusCode::OK)
        fail(fmt::format("{}: dispose status {}", entry->plan.name, statusName(disposed)));
    }
    for (auto& entry : mEntries) entry->launched = false;
    if (more) idleCores();
    if (more) steadyTraffic();
    if (mAbandoned) return;
    if (more) launchAtOwnLayout();
    const Board::Doing now("destroying the models and closing the card");
    mEntries.clear();
    mAccelerator.reset();
  }

  Board& board() { return mBoard; }
  // What the run reported so far (all but its count of calls).
  RunReport snapshot() {
    std::lock_guard<std::mutex> lock(mReportMutex);
    return mReport;
  }
  // Left to itself: its threads start no more calls, and the seed's own
  // thread, once free, goes no further. A stall of the checker's own making
  // ends, so that the threads it held end too.
  void abandon() {
    mAbandoned = true;
    if (mOptions.stallCores && mCard != nullptr) card().setFaults(cardFaults());
  }

 private:
  void addLayout(const std::string& line) {
    std::lock_guard<std::mutex> lock(mReportMutex);
    mReport.layouts += line + "\n";
  }

  void fail(const std::string& what) {
    std::lock_guard<std::mutex> lock(mReportMutex);
    ++mReport.wrong;
    // Each failure's line begins with the model's name, or with a count of stray accesses.
    const std::string name = what.substr(0, what.find_first_of(": "));
    ++mReport.wrongByModel[name.empty() || (name[0] >= '0' && name[0] <= '9') ? "(stray accesses)" : name];
    if (mReport.failures.size() < kKeptFailures) mReport.failures.push_back(what);
  }

  // Writes where no model may write and host reads of cores' own memory no
  // one holds, as the card saw them since the last look.
  void checkStrayAccesses(const std::string& when) {
    emu::EmulatedCard& seen = card();
    auto check = [&](const char* kind, uint64_t count, const std::vector<std::string>& lines) {
      if (count == 0) return;
      std::string first;
      for (const std::string& line : lines) {
        if (first.size() > 600) break;
        first += "\n    " + line;
      }
      fail(fmt::format("{} stray {} (seen at {}), the first:{}", count, kind, when, first));
    };
    check("writes", seen.strayWriteCount(), seen.strayWrites());
    check("reads", seen.strayReadCount(), seen.strayReads());
    seen.clearStrayWrites();
    seen.clearStrayReads();
  }

  void generate() {
    Rng& rng = mGenerator.rng();
    const size_t count = rng.between(3, 7);
    if (mGenerator.allows(randommodels::kHighPlacement) && rng.chance(1, 4))
      add(mGenerator.crowdingModel("crowd"));
    if (mGenerator.allows(randommodels::kWindowPlacement) && rng.chance(1, 3))
      add(mGenerator.fragmentingModel("pieces"));
    for (size_t i = 0; i < count; ++i) {
      const std::string name = fmt::format("m{}", i);
      add(rng.chance(1, 2) ? mGenerator.fixedModel(name) : mGenerator.relocatableModel(name));
    }
    if (mOptions.damaged) {
      const size_t damaged = rng.between(1, 2);
      for (size_t i = 0; i < damaged; ++i) add(mGenerator.damagedModel(fmt::format("d{}", i)));
    }
    // The meeting models come from a stream of their own: the others' draws stay as they were.
    for (ModelPlan& plan : mGenerator.meetingModels()) {
      add(std::move(plan));
      mEntries.back()->meeting = true;
    }
    // So do the models passing data between their bundles on the card.
    for (ModelPlan& plan : mGenerator.passingModels()) {
      add(std::move(plan));
      mEntries.back()->passing = true;
    }
    addPlacementModels();
    layOutSome();
    addHoleModel();
    varyGraphs();
    {
      std::lock_guard<std::mutex> lock(mReportMutex);
      for (const auto& entry : mEntries) mReport.names.push_back(entry->plan.name);
    }
    if (!mOptions.only.empty()) {
      std::erase_if(mEntries, [&](const std::unique_ptr<Entry>& entry) {
        return std::find(mOptions.only.begin(), mOptions.only.end(), entry->plan.name) == mOptions.only.end();
      });
    }
    for (auto& entry : mEntries) reckon(*entry);
    for (const auto& entry : mEntries) addLayout(entry->plan.name + ": " + entry->plan.layout);
    if (mOptions.verbose) {
      std::printf("seed %llu:\n%s", static_cast<unsigned long long>(mOptions.seed), snapshot().layouts.c_str());
      std::fflush(stdout);
    }
  }

  void add(ModelPlan plan) {
    auto entry = std::make_unique<Entry>();
    entry->plan = std::move(plan);
    mEntries.push_back(std::move(entry));
  }

  // The layer graphs of models whose requests keep a lane or a slot from
  // their first bundle to their last, about half of them described again
  // (randommodels::varyGraph), from a stream of draws of their own: called
  // with BatchParam lists, running their first bundle again, a host layer
  // between their bundles.
  void varyGraphs() {
    Rng rng(mOptions.seed * 0xf1357aea2e62a9c5ull + 11);
    for (auto& entry : mEntries)
      if (mGenerator.allows(randommodels::kLaneRequests) && rng.chance(2, 3)) randommodels::varyGraph(entry->plan, rng);
    // Walks changing their item count (two in three) or failing between
    // bundles, and BatchParam lists to models handing out slots task by
    // task, from a stream of their own (a walk's own draws seeded from it,
    // or for draw 2 from a second one).
    Rng walks(mOptions.seed * 0x8bb84b93962eacc9ull + 12), widening(mOptions.seed * 0x2545f4914f6cdd1dull + 13);
    for (auto& entry : mEntries) {
      ModelPlan& plan = entry->plan;
      const uint64_t draw = walks.below(3);
      if (draw != 1 && mGenerator.allows(randommodels::kWalkItems))
        randommodels::widenWalk(plan, draw == 0 ? walks : widening);
      if (draw == 1 && mGenerator.allows(randommodels::kEarlyEnds)) randommodels::failBetween(plan);
      if (draw != 2 && mGenerator.allows(randommodels::kTaskSlotLists)) randommodels::flagTaskSlotLists(plan);
    }
  }

  // Relocatable models only placement block by block serves, drawn by a
  // generator of their own, so the seed's other models and their launches
  // are drawn as without them.
  void addPlacementModels() {
    if (!mGenerator.allows(randommodels::kBlockPlacement)) return;
    Generator placing(mOptions.seed * 0x9e3779b97f4a7c15ull + 1, mOptions.classes);
    const size_t count = placing.rng().between(1, 2);
    for (size_t i = 0; i < count; ++i) {
      add(placing.blockPlacementModel(fmt::format("b{}", i)));
      mEntries.back()->drawnApart = true;
    }
  }

  // About half the sound relocatable models whose programs keep one window
  // laid out in model memory there (their own layout a place, free or held),
  // and about half the placement models with more than 16 blocks; from a
  // stream of draws of their own.
  void layOutSome() {
    if (!mGenerator.allows(randommodels::kBlockPlacement)) return;
    Rng rng(mOptions.seed * 0xa0761d6478bd642full + 4);
    for (auto& entry : mEntries) {
      ModelPlan& plan = entry->plan;
      if (!plan.relocatable || !plan.damage.empty() || entry->meeting) continue;
      if (entry->drawnApart) {
        if (rng.chance(1, 2))
          randommodels::addEmptyBlocks(plan, 17 - std::min<size_t>(plan.blocks.size(), 16) + rng.below(4), rng);
      } else if (rng.chance(1, 2)) {
        randommodels::layOutInModelMemory(plan);
      }
    }
  }

  // A relocatable model whose one piece a hole with less room past its first
  // page boundary than its smallest block holds (such a hole a card choosing
  // page-aligned starts never offers): drawn by a generator of its own,
  // launched after the others.
  void addHoleModel() {
    if (!mGenerator.allows(randommodels::kWindowPlacement) || !mOptions.only.empty()) return;
    Generator drawing(mOptions.seed * 0x2d358dccaa6c78a5ull + 8, mOptions.classes);
    for (int tries = 0; tries < 32; ++tries) {
      ModelPlan plan = drawing.relocatableModel("k0");
      if (onePieceWindow(plan) == 0 || plan.placement.total >= 0x1000 + smallestBlock(plan)) continue;
      add(std::move(plan));
      mEntries.back()->drawnApart = true;
      return;
    }
  }

  // Now and then another user of the card holds a window that relocatable
  // models of the seed are kept in (k0's where there is one), all but what
  // the seed's fixed models claim there and holes at addresses off every
  // page: for one or two of those models a hole of just the bytes of their
  // one piece (for a piece less than a page larger than its smallest block,
  // one with less room past its first page boundary than that block, which a
  // card choosing page-aligned starts never offers), and a few of any size
  // too small for any of their blocks. From a stream of draws of their own.
  void holdOddHoles() {
    if (!mGenerator.allows(randommodels::kWindowPlacement)) return;
    Rng rng(mOptions.seed * 0xe7037ed1a0b428dbull + 5);
    if (!rng.chance(2, 3)) return;
    std::map<uint64_t, std::vector<const Entry*>> kept;  // per window, the models kept in it
    uint64_t preferred = 0;
    for (const auto& entry : mEntries) {
      const uint64_t window = entry->model ? onePieceWindow(entry->plan) : 0;
      if (window == 0) continue;
      auto& models = kept[window];
      if (entry->plan.name == "k0") {
        preferred = window;
        models.insert(models.begin(), entry.get());
      } else {
        models.push_back(entry.get());
      }
    }
    if (kept.empty()) return;
    auto chosen = kept.begin();
    std::advance(chosen, static_cast<std::ptrdiff_t>(rng.below(kept.size())));
    if (preferred != 0) chosen = kept.find(preferred);
    const uint64_t window = chosen->first;
    std::vector<const ModelPlan*> plans;
    for (const Entry* entry : chosen->second) plans.push_back(&entry->plan);
    const OddHoles drawn = drawOddHoles(window, plans, rng);
    std::vector<Range> free = drawn.free;  // holes and what fixed models claim
    const size_t holes = drawn.free.size(), neverOffered = drawn.neverOffered;
    for (const auto& entry : mEntries)
      for (const Range& claim : entry->claims)
        if (overlaps(claim, {window, window + kWindowBytes})) free.push_back(claim);
    std::sort(free.begin(), free.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
    uint64_t from = window;
    for (const Range& range : free) {
      if (range.begin > from && !card().holdModelMemory(from, std::min(range.begin, window + kWindowBytes) - from))
        return;
      from = std::max(from, range.end);
    }
    if (from < window + kWindowBytes && !card().holdModelMemory(from, window + kWindowBytes - from)) return;
    count("model memory held by another user but for holes off every page", holes);
    count("a hole the card never offers, of just a model's bytes", neverOffered);
    addLayout(fmt::format("another user holds 0x{:x}-0x{:x} but for {} holes", window, window + kWindowBytes, holes));
  }

  // After every model is disposed, the end on idle cores (side_by_side.h).
  void idleCores() {
    if (!mGenerator.allows(randommodels::kIdleCores) || !mOptions.only.empty() || mAbandoned) return;
    IdleCores run;
    run.abandoned = [this] { return mAbandoned.load(); };
    run.fail = [this](const std::string& what) { fail(what); };
    run.count = [this](const std::string& kind) { count(kind); };
    sideBySide(*mAccelerator, card(), mDir, mBoard, run);
  }

  // After every model is disposed, now and then steady traffic on a model
  // of its own (steady_traffic.h): fixed on one core (no lanes), the first
  // whose DDR window another user holds nothing of, or relocatable keeping a
  // slot per request (three lanes). Drawn by a generator of its own.
  void steadyTraffic() {
    if (!mGenerator.allows(randommodels::kSteadyTraffic) || !mOptions.only.empty()) return;
    Rng rng(mOptions.seed * 0x94d049bb133111ebull + 13);
    if (!rng.chance(1, 5)) return;
    const bool lanes = rng.chance(1, 2);
    const size_t first = rng.below(8);
    // Kept by the run: its callers may outlive this should the seed be abandoned.
    mTraffic = std::make_unique<Entry>();
    Entry& entry = *mTraffic;
    for (size_t k = 0; k < 8 && !entry.model; ++k) {
      Rng drawing(rng.next());
      entry.plan = randommodels::trafficModel("t0", drawing, lanes, first + k);
      reckon(entry);
      Blocks held = card().modelBlocks();
      if (!holderOf(entry.claims, entry).empty() ||
          std::any_of(held.begin(), held.end(), [&](const auto& block) {
            return std::any_of(entry.claims.begin(), entry.claims.end(), [&](const Range& claim) {
              return overlaps(claim, {block.first, block.first + block.second});
            });
          }))
        continue;
      const std::string path = models::writeModel(entry.plan.file, mDir, "t0.zrb");
      entry.model = doing("creating t0", [&] { return Model::create(path, entry.plan.config, entry.created); });
    }
    if (!entry.model) return;
    addLayout("t0: " + entry.plan.layout);
    if (entry.created != StatusCode::OK) {
      fail(fmt::format("t0: a sound model is refused at creation with {} ({})", statusName(entry.created),
                       entry.plan.layout));
      return;
    }
    {
      std::unique_lock<std::shared_mutex> use(entry.use);
      launch(entry);
    }
    if (!entry.launched) return;
    Traffic traffic;
    traffic.callers = lanes ? rng.between(2, 3) : rng.between(2, 4);
    traffic.seed = rng.next();
    traffic.fail = [this](const std::string& what) { fail(what); };
    traffic.count = [this](const std::string& kind) { count(kind); };
    traffic.abandoned = [this] { return mAbandoned.load(); };
    if (!runTraffic(*entry.model, entry.plan, traffic, mBoard, mCalls)) return;
    const Board::Doing now("disposing t0");
    if (const StatusCode disposed = entry.model->dispose(); disposed != StatusCode::OK)
      fail(fmt::format("t0: dispose status {}", statusName(disposed)));
  }

  // After every model is disposed, a model laid out in model memory with
  // more than 16 blocks whose own layout alone holds them
  // (randommodels::ownLayoutOnly), all of the card's model memory else held
  // by another user: it must launch there and compute right. Drawn by a
  // generator of its own.
  void launchAtOwnLayout() {
    if (!mGenerator.allows(randommodels::kBlockPlacement) || !mOptions.only.empty()) return;
    Generator drawing(mOptions.seed * 0x8ebc6af09c88c6e3ull + 6, mOptions.classes);
    Entry entry;
    bool drawn = false;
    for (int tries = 0; tries < 8 && !drawn; ++tries) {
      entry.plan = drawing.relocatableModel("h0");
      drawn = randommodels::ownLayoutOnly(entry.plan, drawing.rng());
    }
    if (!drawn) return;
    reckon(entry);
    const std::string path = models::writeModel(entry.plan.file, mDir, "h0.zrb");
    entry.model = doing("creating h0", [&] { return Model::create(path, entry.plan.config, entry.created); });
    if (entry.created != StatusCode::OK) {
      fail(fmt::format("h0: a sound model is refused at creation with {} ({})", statusName(entry.created),
                       entry.plan.layout));
      return;
    }
    uint64_t from = kModelMemory;
    std::vector<Range> free;
    for (const auto& [address, size] : card().modelBlocks()) {
      if (address > from) free.push_back({from, address});
      from = std::max(from, address + size);
    }
    if (from < kModelMemoryEnd) free.push_back({from, kModelMemoryEnd});
    std::vector<Range> layout;
    for (const auto& block : entry.plan.blocks) layout.push_back({block.start, block.start + block.size});
    std::sort(layout.begin(), layout.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
    for (const Range& stretch : free) {
      uint64_t at = stretch.begin;
      for (const Range& block : layout) {
        if (block.end <= at || block.begin >= stretch.end) continue;
        if (block.begin > at) card().holdModelMemory(at, block.begin - at);
        at = std::max(at, block.end);
      }
      if (stretch.end > at) card().holdModelMemory(at, stretch.end - at);
    }
    addLayout("h0: " + entry.plan.layout);
    {
      std::unique_lock<std::shared_mutex> use(entry.use);
      launch(entry);
    }
    if (!entry.launched) return;
    count("more than 16 blocks placed where the file lays them out, no other place free");
    Rng rng(mOptions.seed + 7);
    for (int call = 0; call < 3; ++call) callOnce(entry, rng);
    const Board::Doing now("disposing h0");
    if (const StatusCode disposed = entry.model->dispose(); disposed != StatusCode::OK)
      fail(fmt::format("h0: dispose status {}", statusName(disposed)));
  }

  // What the entry is due and holds by the checker's reckoning, and which of
  // its kept bytes no other model of the seed may write.
  void reckon(Entry& entry) {
    const ModelPlan& plan = entry.plan;
    entry.due = plan.due;
    if (!plan.relocatable) {
      if (entry.due == StatusCode::OK && (randommodels::partsOutside(plan) || randommodels::coresOverlap(plan) ||
                                          randommodels::batchesOverlap(plan)))
        entry.due = StatusCode::Model_BrokenZRB;
      entry.claims = randommodels::claimsOf(plan);
    }
    entry.onChip = randommodels::onChipPartsOf(plan, plan.cores);
    if (plan.relocatable) entry.startsKnown = randommodels::blockStarts(plan, entry.starts);
    const bool refusedSound = plan.relocatable && randommodels::relocatableRefusal(plan).status != StatusCode::OK;
    if (plan.damage.empty() && (entry.due != StatusCode::OK || refusedSound))
      fail(fmt::format("{}: the generator's sound model is reckoned broken ({})", plan.name, plan.layout));
    std::string error;
    if ((plan.shows & randommodels::kWidened) != 0 && !(entry.walk = HostWalk::of(plan, error)))
      fail(fmt::format("{}: the checker cannot run its walk: {} ({})", plan.name, error, plan.layout));
    for (const KeptBytes& kept : plan.kept) {
      if (kept.address == 0) continue;  // relocated: found at launch
      const Range range{kept.address, kept.address + kept.bytes.size()};
      const bool written = kept.onChip && std::any_of(mEntries.begin(), mEntries.end(), [&](const auto& other) {
                             return other.get() != &entry &&
                                    std::any_of(other->plan.onChipWrites.begin(), other->plan.onChipWrites.end(),
                                                [&](const Range& w) { return overlaps(w, range); });
                           });
      if (!written) entry.predictable.push_back(kept);
    }
  }

  void create() {
    for (auto& entry : mEntries) {
      const std::string path = models::writeModel(entry->plan.file, mDir, entry->plan.name + ".zrb");
      entry->model = doing("creating " + entry->plan.name,
                           [&] { return Model::create(path, entry->plan.config, entry->created); });
      if (entry->created == StatusCode::OK) continue;
      const ModelPlan& plan = entry->plan;
      if (mOptions.verbose)
        std::printf("%s refused at creation: status %d\n", plan.name.c_str(), static_cast<int>(entry->created));
      if (entry->due != StatusCode::OK && entry->created == entry->due) continue;
      if (accepted(plan, entry->created)) continue;
      fail(fmt::format("{}: {} model is refused at creation with {}, {} ({})", plan.name,
                       plan.damage.empty() ? "a sound" : "a damaged", statusName(entry->created),
                       entry->due == StatusCode::OK ? "not due any refusal"
                                                    : fmt::format("not {} as due", statusName(entry->due)),
                       plan.layout));
    }
  }

  static bool accepted(const ModelPlan& plan, StatusCode status) {
    return std::find(plan.alsoAccepted.begin(), plan.alsoAccepted.end(), status) != plan.alsoAccepted.end();
  }

  // The models that must find the card's memory as they hold it first (the
  // crowding and fragmenting ones), then a random subset in a random order.
  void launchSome() {
    refuseSomeAfterPlacement();
    std::vector<Entry*> order;
    for (auto& entry : mEntries) (entry->passing ? mPassing : entry->meeting ? mMeeting : mMain).push_back(entry.get());
    for (Entry* entry : mMeeting)
      if (entry->plan.automatic) mPair.push_back(entry);
    if (mPair.size() != 2) mPair.clear();
    for (Entry* entry : mMain)
      if (!entry->drawnApart) order.push_back(entry);
    Rng& rng = mGenerator.rng();
    for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[rng.below(i)]);
    const auto first = [](const Entry* e) { return e->plan.name == "crowd" || e->plan.name == "pieces"; };
    std::stable_partition(order.begin(), order.end(), first);
    for (auto& entry : mEntries)
      if (entry->drawnApart) order.push_back(entry.get());
    for (Entry* entry : order) {
      if (first(entry) || entry->drawnApart || rng.chance(4, 5)) {
        std::unique_lock<std::shared_mutex> use(entry->use);
        launch(*entry);
      }
    }
    // Then the meeting models, on their own stream, the automatic pair now
    // and then at once.
    order = mMeeting;
    for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[mMeetRng.below(i)]);
    refuseAutomaticAfterChoice();
    const bool atOnce = !mPair.empty() && mMeetRng.chance(1, 2);
    if (atOnce) relaunchAtOnce();
    for (Entry* entry : order) {
      if ((atOnce && entry->plan.automatic) || !mMeetRng.chance(4, 5)) continue;
      std::unique_lock<std::shared_mutex> use(entry->use);
      launch(*entry);
    }
    // Then the passing models, on theirs.
    order = mPassing;
    for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[mPassRng.below(i)]);
    for (Entry* entry : order) {
      if (!mPassRng.chance(5, 6)) continue;
      std::unique_lock<std::shared_mutex> use(entry->use);
      launch(*entry);
    }
  }

  // The automatic pair disposed and launched again at once, a few times
  // in a row: two launches choosing at the same moment are what it takes.
  void relaunchAtOnce() {
    std::unique_lock<std::shared_mutex> first(mPair[0]->use), second(mPair[1]->use);
    for (int round = 0; round < kRoundsAtOnce && !mAbandoned; ++round) {
      for (Entry* entry : mPair)
        if (entry->launched) dispose(*entry);
      launchAtOnce(*mPair[0], *mPair[1]);
    }
  }

  // Launches the entry while the card refuses the mapping its upload needs:
  // true when the launch is refused, as it must be.
  bool refusedMapping(Entry& entry) {
    emu::CardFaults refusing = cardFaults();
    refusing.refuseMapping = true;
    card().setFaults(refusing);
    ::testing::internal::CaptureStdout();  // the driver layer's lines on the refused mapping
    const StatusCode status = doing("launching " + entry.plan.name + ", the card refusing its mapping",
                                    [&] { return entry.model->launch(*mAccelerator); });
    ::testing::internal::GetCapturedStdout();
    card().setFaults(cardFaults());
    if (status != StatusCode::OK) return true;
    fail(fmt::format("{}: launched though the card refused the mapping its upload needs", entry.plan.name));
    const Board::Doing now("disposing " + entry.plan.name);
    entry.model->dispose();
    return false;
  }

  // Now and then a model of the automatic pair is refused after its launch
  // chose its core (the card refuses the mapping its upload needs): the model
  // must have every candidate again, so that a later launch may choose the
  // other when this one is taken.
  void refuseAutomaticAfterChoice() {
    Rng refusing(mOptions.seed * 0x9e3779b97f4a7c15ull + 3);
    for (Entry* entry : mPair) {
      if (!entry->model || entry->launched || !refusing.chance(1, 2)) continue;
      const ModelPlan& plan = entry->plan;
      std::unique_lock<std::shared_mutex> use(entry->use);
      if (!refusedMapping(*entry)) continue;
      std::vector<uint32_t> candidates = plan.cores, targets;
      for (const CoreId& id : entry->model->getTargetCores())
        targets.push_back(static_cast<uint32_t>(id.cluster) | static_cast<uint32_t>(id.core));
      std::sort(candidates.begin(), candidates.end());
      std::sort(targets.begin(), targets.end());
      if (targets != candidates)
        fail(fmt::format("{}: after a launch refused past its choice of core, {} of its {} candidates are left ({})",
                         plan.name, targets.size(), candidates.size(), plan.layout));
      count("automatic launch refused after its choice of core");
    }
  }

  // Before anything is launched, about half the sound relocatable models with
  // a cache are refused once after placement (the card refuses the mapping
  // their upload needs): the card's memory must be as before, and their
  // launch later, elsewhere once others hold this place, must be right.
  void refuseSomeAfterPlacement() {
    if (!mGenerator.allows(randommodels::kBlockPlacement)) return;
    Rng placing(mOptions.seed * 0xc2b2ae3d27d4eb4full + 2);
    for (auto& entry : mEntries) {
      const ModelPlan& plan = entry->plan;
      if (!entry->model || !plan.relocatable || !plan.cache || !plan.damage.empty() || !placing.chance(1, 2))
        continue;
      std::unique_lock<std::shared_mutex> use(entry->use);
      const Blocks before = card().modelBlocks();
      if (!refusedMapping(*entry)) continue;
      if (card().modelBlocks() != before)
        fail(fmt::format("{}: a launch refused after placement changed the card's model memory", plan.name));
      entry->refusedAfterPlacement = true;
      count("refused after placement");
    }
  }

  // Whether the card outside held has room for the relocatable entry's
  // blocks, one piece or block by block, by the checker's reckoning.
  bool roomFor(const Entry& entry, const Blocks& held) const {
    if (room(held, entry.plan.placement, grain()) || ownLayoutFree(entry.plan, held)) return true;
    if (!entry.startsKnown) return false;
    std::vector<Range> ranges;
    for (const auto& [address, size] : held) ranges.push_back({address, address + size});
    return randommodels::roomBlockByBlock(entry.starts, ranges, grain());
  }

  // The placement meetings of a file laid out in model memory, of more than
  // 16 blocks, and of a place off every page.
  void countLayoutMeetings(const Entry& entry, const Blocks& before, StatusCode status) {
    const ModelPlan& plan = entry.plan;
    if (plan.blocks.size() > 16 && status == StatusCode::OK) count("more than 16 blocks, launched");
    if (plan.blocks.size() > 16 && status == StatusCode::BadAlloc) count("more than 16 blocks, refused with BadAlloc");
    if (status != StatusCode::OK) return;
    if (plan.ownLayoutIsPlace) {
      const bool home = std::all_of(plan.blocks.begin(), plan.blocks.end(), [&](const auto& block) {
        return std::any_of(entry.blocks.begin(), entry.blocks.end(),
                           [&](const auto& taken) { return taken.first == block.start; });
      });
      count(home                            ? "laid out in model memory, placed where the file lays it out"
            : ownLayoutFree(plan, before) ? "laid out in model memory, placed elsewhere"
                                            : "laid out in model memory, its layout held, placed elsewhere");
    }
    if (std::any_of(entry.blocks.begin(), entry.blocks.end(), [](const auto& b) { return b.first % 0x1000 != 0; }))
      count("relocatable placed at a start off every page");
  }

  void countPlacement(Entry& entry, const Blocks& before, StatusCode status) {
    const ModelPlan& plan = entry.plan;
    if (!plan.relocatable || !plan.damage.empty()) return;
    countLayoutMeetings(entry, before, status);
    if (status == StatusCode::BadAlloc) count("relocatable refused with BadAlloc");
    if (status != StatusCode::OK) return;
    count(entry.blocks.size() > 1 ? "relocatable placed block by block" : "relocatable placed in one piece");
    if (!room(before, plan.placement, grain())) count("placed where the checker finds no room for one piece");
    if (mOptions.withoutFind) count("relocatable placed on a card without the find request");
    if ((plan.classes & randommodels::kBlockPlacement) != 0) count("block-placement layout launched");
    if (plan.layout.find("blocks Y and S") != std::string::npos) count("Y and S placed (not fewest starts first)");
    if (entry.refusedAfterPlacement) count("refused after placement, then relaunched");
    entry.refusedAfterPlacement = false;
  }

  // The name of a launched model holding card memory in one of the ranges,
  // by the checker's reckoning: a fixed model its claims (what the runtime
  // claims beyond them is its fault), a relocatable one the blocks the card
  // gave it.
  std::string holderOf(const std::vector<Range>& ranges, const Entry& except) const {
    for (const auto& other : mEntries) {
      if (other.get() == &except || !other->launched) continue;
      std::vector<Range> held = other->claims;
      if (other->plan.relocatable)
        for (const auto& [address, size] : other->blocks) held.push_back({address, address + size});
      for (const Range& mine : ranges)
        for (const Range& theirs : held)
          if (overlaps(mine, theirs)) return other->plan.name;
    }
    return {};
  }

  // The launched model (but except) whose parts in cores' own memory meet
  // these where either keeps them from launch (a cache, data its runs do
  // not write again), the most certain meeting first: due a refusal where
  // both are reckoned exactly.
  std::string onChipMeeting(const Entry& entry, const std::vector<OnChipPart>& parts, Meeting& meeting,
                            std::string& what) const {
    meeting = Meeting::None;
    std::string name;
    for (const auto& other : mEntries) {
      if (other.get() == &entry || !other->launched) continue;
      std::string where;
      const Meeting found = randommodels::keptMeeting(parts, other->onChip, where);
      if (found <= meeting) continue;
      meeting = found;
      name = other->plan.name;
      what = where;
      if (meeting == Meeting::Due) break;
    }
    return name;
  }

  // Whether a launched model's restored sections meet the entry's.
  bool restoredMeeting(const Entry& entry) const {
    return std::any_of(mEntries.begin(), mEntries.end(), [&](const auto& other) {
      return other.get() != &entry && other->launched && randommodels::restoredMeet(entry.onChip, other->onChip);
    });
  }

  // An automatic model's candidate: its claims and on-chip parts there, and
  // whether they meet what a launched model holds or keeps.
  struct Candidate {
    uint32_t core = 0;
    std::vector<Range> claims;
    std::vector<OnChipPart> onChip;
    bool clash = false;
  };
  Candidate candidate(const Entry& entry, uint32_t core) const {
    Candidate c;
    c.core = core;
    c.claims = randommodels::claimsOf(randommodels::onCores(entry.plan, {core}));
    c.onChip = randommodels::onChipPartsOf(entry.plan, {core});
    Meeting meeting = Meeting::None;
    std::string what;
    onChipMeeting(entry, c.onChip, meeting, what);
    c.clash = !holderOf(c.claims, entry).empty() || meeting != Meeting::None;
    return c;
  }

  void tally(uint64_t& figure, uint64_t times) {
    std::lock_guard<std::mutex> lock(mReportMutex);
    figure += times;
  }

  void count(const std::string& kind, uint64_t times = 1) {
    std::lock_guard<std::mutex> lock(mReportMutex);
    mReport.coverage[kind] += times;
  }

  // Holding the entry's use alone.
  void launch(Entry& entry) {
    if (!entry.model || mAbandoned) return;
    std::unique_lock<std::mutex> lock(mLaunchMutex, std::defer_lock);
    waiting("waiting for another launch or dispose, to launch " + entry.plan.name, [&] { lock.lock(); });
    const Blocks before = card().modelBlocks();
    const StatusCode status = doing("launching " + entry.plan.name, [&] { return entry.model->launch(*mAccelerator); });
    const Blocks after = card().modelBlocks();
    tally(mReport.launches, 1);
    if (status == StatusCode::OK) {
      entry.blocks.clear();
      std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(entry.blocks));
      countPlacement(entry, before, status);
      launched(entry);
    } else {
      countPlacement(entry, before, status);
      refused(entry, status, before, after);
    }
    verifyKept(&entry, false, entry.plan.name + "'s launch");
  }

  // Two models launched at once from two threads, holding both uses alone.
  // Whichever the runtime took first, the one launched holds its memory
  // when the other is reckoned.
  void launchAtOnce(Entry& a, Entry& b) {
    if (!a.model || !b.model || mAbandoned) return;
    std::lock_guard<std::mutex> lock(mLaunchMutex);
    const Blocks before = card().modelBlocks();
    // What the other thread touches outlives this call should the seed be abandoned.
    auto launchedFirst = std::make_shared<StatusCode>(StatusCode::InternalError);
    Crew crew(mBoard);
    crew.start("launcher of " + a.plan.name, [this, &a, &b, launchedFirst] {
      const Board::Doing now("launching " + a.plan.name + " beside " + b.plan.name);
      *launchedFirst = a.model->launch(*mAccelerator);
    });
    const StatusCode second =
        doing("launching " + b.plan.name + " beside " + a.plan.name, [&] { return b.model->launch(*mAccelerator); });
    {
      const Board::Doing now("waiting for the launch of " + a.plan.name, false);
      if (!crew.wait([this] { return mAbandoned.load(); })) return;
    }
    const StatusCode first = *launchedFirst;
    const Blocks after = card().modelBlocks();
    tally(mReport.launches, 2);
    count("two launches at once under automatic allocation");
    Blocks fresh;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(fresh));
    const std::pair<Entry*, StatusCode> both[] = {{&a, first}, {&b, second}};
    for (const auto& [entry, status] : both) {
      if (status != StatusCode::OK) continue;
      // Its blocks: those its claims on the core it chose lie in.
      holdChosen(*entry);
      entry->blocks.clear();
      for (const auto& block : fresh)
        if (std::any_of(entry->claims.begin(), entry->claims.end(), [&](const Range& claim) {
              return overlaps(claim, {block.first, block.first + block.second});
            }))
          entry->blocks.push_back(block);
      entry->launched = true;
    }
    for (const auto& [entry, status] : both) {
      if (status == StatusCode::OK) {
        launched(*entry);
        continue;
      }
      Entry& partner = entry == &a ? b : a;
      Blocks without;
      std::set_difference(after.begin(), after.end(), partner.blocks.begin(), partner.blocks.end(),
                          std::back_inserter(without));
      refused(*entry, status, before, partner.launched ? without : after);
    }
    verifyKept(&a, false, a.plan.name + " and " + b.plan.name + "'s launch at once");
  }

  // An automatic model's reckoning on the core its launch chose.
  void holdChosen(Entry& entry) {
    if (!entry.plan.automatic) return;
    entry.chosen.clear();
    for (const CoreId& id : entry.model->getTargetCores())
      entry.chosen.push_back(static_cast<uint32_t>(id.cluster) | static_cast<uint32_t>(id.core));
    const ModelPlan held = randommodels::onCores(entry.plan, entry.chosen);
    entry.claims = randommodels::claimsOf(held);
    entry.onChip = randommodels::onChipPartsOf(entry.plan, entry.chosen);
  }

  // The kinds of passing model launched.
  void countPassing(const ModelPlan& plan) {
    using namespace randommodels;  // NOLINT: the Shows flags
    if (plan.shows & kReadsRunValues) count("several runs per call each reading its own register values, launched");
    if (plan.shows & kIterates) count("IOType-1/2 iterations at activation slots, launched");
    if (plan.shows & kLoneVariant) count("model passing data with a variant of one bundle of its own, launched");
    if (plan.shows & kOverPassed) count("output where another model passes data in a core's own memory, launched");
    if ((plan.shows & kPassesData) == 0) return;
    if (plan.relocatable) count("model passing data on the card, relocatable, launched");
    else if (plan.multi) count("model passing data on the card, Multi mode, launched");
    if (!plan.relocatable && (plan.shows & kPassedOnChip) == 0)
      count("model passing data in model memory, fixed, launched");
    if (plan.shows & kPassedOnChip) count("model passing data in a core's own memory, launched");
    if (plan.shows & kPassedAtSlots) count("model passing data on the card with activation slots, launched");
    if (plan.shows & kPassedOnCores) count("model passing data on the card on two Single-mode cores, launched");
  }

  // What a launched model owes: it was due no refusal, it holds what it uses
  // and nothing another launched model holds.
  void launched(Entry& entry) {
    const ModelPlan& plan = entry.plan;
    if (mOptions.verbose) {
      std::string blocks;
      for (const auto& [address, size] : entry.blocks) blocks += fmt::format(" 0x{:x}+0x{:x}", address, size);
      std::printf("%s launched, card memory:%s\n", plan.name.c_str(), blocks.c_str());
    }
    entry.launched = true;
    entry.cache.assign(plan.cacheSizes.empty() ? 0 : plan.cacheSizes[0], 0);
    entry.cacheKnown = true;
    entry.kept = entry.predictable;
    if (entry.due != StatusCode::OK) {
      fail(fmt::format("{}: a damaged model launched though due {} ({})", plan.name, statusName(entry.due),
                       plan.layout));
      return;
    }
    if (!plan.relocatable) {
      if (plan.automatic) {
        holdChosen(entry);
        const std::vector<uint32_t>& candidates = plan.cores;
        if (entry.chosen.size() != 1 ||
            std::find(candidates.begin(), candidates.end(), entry.chosen[0]) == candidates.end())
          fail(fmt::format("{} launched under automatic allocation on {} core(s), not on one of its candidates ({})",
                           plan.name, entry.chosen.size(), plan.layout));
        else if (entry.chosen[0] != candidates[0] && candidate(entry, candidates[0]).clash)
          count("automatic allocation passed over a clashing core");
      }
      const std::string holder = holderOf(entry.claims, entry);
      if (!holder.empty())
        fail(fmt::format("{} launched over card memory {} holds ({})", plan.name, holder, plan.layout));
      Meeting meeting = Meeting::None;
      std::string what;
      const std::string clash = onChipMeeting(entry, entry.onChip, meeting, what);
      if (meeting == Meeting::Due)
        fail(fmt::format("{} launched though, in a core's own memory, {} of {} ({})", plan.name, what, clash,
                         plan.layout));
      if (restoredMeeting(entry)) count("run-written parts of two models on one core's memory");
      if (plan.shows & randommodels::kSeveralCoresAtOnePlace) count("section for several cores at one address");
      if (plan.shows & randommodels::kClearedFromOther) count("cleared section read from another core");
      if (plan.shows & randommodels::kOverOthers) count("part where another model's on-chip part lies, launched");
      if (plan.shows & randommodels::kRunDataShared)
        count("input or output where another model's lies in a core's own memory, launched");
      if (plan.shows & randommodels::kSeveralRuns)
        count("several runs per call on data in a core's own memory, launched");
      countPassing(plan);
      if (!covered(entry.claims, entry.blocks))
        fail(fmt::format("{} launched holding less card memory than its parts take ({})", plan.name, plan.layout));
      return;
    }
    if (!plan.damage.empty()) return;
    countPassing(plan);
    uint64_t held = 0;
    for (const auto& [address, size] : entry.blocks) held += size;
    if (held < plan.leastBytes)
      fail(fmt::format("{} launched holding {} bytes of card memory, less than its blocks need ({} bytes) ({})",
                       plan.name, held, plan.leastBytes, plan.layout));
    // Its tables where relocation put them, each copy once.
    for (const KeptBytes& kept : plan.kept) {
      const std::vector<uint64_t> found = foundIn(entry.blocks, kept.bytes);
      if (found.size() != kept.copies) {
        fail(fmt::format("{}: a table it launched with lies {} times in its card memory, not {} ({})", plan.name,
                         found.size(), kept.copies, plan.layout));
        continue;
      }
      for (const uint64_t address : found) entry.kept.push_back({address, kept.bytes});
    }
  }

  // Where these bytes lie in the card memory of blocks, at any alignment.
  std::vector<uint64_t> foundIn(const Blocks& blocks, const std::string& bytes) {
    std::vector<uint64_t> found;
    for (const auto& [address, size] : blocks) {
      const std::vector<uint64_t> at = card().findMemory(address, address + size, bytes, 1);
      found.insert(found.end(), at.begin(), at.end());
    }
    return found;
  }

  // A refused launch must leave the card's memory as it was and be due:
  // the file's or configuration's fault where the entry is due one; else
  // Acc_CoreAlreadyInUse where a fixed model meets what another launched
  // model holds, BadAlloc where a relocatable model finds no room.
  void refused(Entry& entry, StatusCode status, const Blocks& before, const Blocks& after) {
    const ModelPlan& plan = entry.plan;
    tally(mReport.refusals, 1);
    if (mOptions.verbose) std::printf("%s refused at launch: status %d\n", plan.name.c_str(), int(status));
    if (after != before)
      fail(fmt::format("{}: a refused launch ({}) changed the card's model memory", plan.name, statusName(status)));
    if (entry.due != StatusCode::OK) {
      if (status != entry.due)
        fail(fmt::format("{}: a damaged model is refused at launch with {}, not {} as due ({})", plan.name,
                         statusName(status), statusName(entry.due), plan.layout));
      else
        count("damaged model refused as due (damaged mode)");
      if (status == entry.due && plan.blocks.size() > 16) count("more than 16 blocks no card holds, refused as due");
      return;
    }
    if (accepted(plan, status)) return;
    Meeting meeting = Meeting::None;
    std::string what;
    if (plan.relocatable) {
      if (status == StatusCode::BadAlloc && !roomFor(entry, before)) {
        count("relocatable model refused where the card has no room");
        return;
      }
      if (status == StatusCode::Acc_CoreAlreadyInUse && !onChipMeeting(entry, entry.onChip, meeting, what).empty())
        return;
      fail(fmt::format("{}: {} relocatable model is refused at launch with {} though the card has room for it "
                       "({})",
                       plan.name, plan.damage.empty() ? "a sound" : "a damaged", statusName(status), plan.layout));
      return;
    }
    if (plan.automatic) {
      // Refused only where every candidate meets what another holds or keeps.
      for (const uint32_t core : plan.cores) {
        if (candidate(entry, core).clash) continue;
        fail(fmt::format("{}: a model under automatic allocation is refused at launch with {} though its candidate "
                         "{:x} meets nothing a launched model holds ({})",
                         plan.name, statusName(status), core, plan.layout));
        return;
      }
      if (status == StatusCode::Acc_CoreAlreadyInUse) return;
    }
    if (status == StatusCode::Acc_CoreAlreadyInUse) {
      if (!holderOf(entry.claims, entry).empty()) {
        count("launch refused for model memory another model holds");
        return;
      }
      const std::string clash = onChipMeeting(entry, entry.onChip, meeting, what);
      if (meeting == Meeting::Due) count("part over another model's kept on-chip data (refused as due)");
      const auto passes = [](const ModelPlan& p) { return (p.shows & randommodels::kPassedOnChip) != 0; };
      const bool overPassed = passes(plan) || std::any_of(mEntries.begin(), mEntries.end(), [&](const auto& other) {
                                return other->plan.name == clash && passes(other->plan);
                              });
      if (meeting == Meeting::Due && overPassed)
        count("part over data a model passes in a core's own memory, or the other way (refused as due)");
      if (meeting != Meeting::None) return;
    }
    fail(fmt::format("{}: {} model is refused at launch with {} though it meets no memory a launched model holds "
                     "({})",
                     plan.name, plan.damage.empty() ? "a sound" : "a damaged", statusName(status), plan.layout));
  }

  void dispose(Entry& entry) {
    if (mAbandoned) return;
    std::unique_lock<std::mutex> lock(mLaunchMutex, std::defer_lock);
    waiting("waiting for another launch or dispose, to dispose " + entry.plan.name, [&] { lock.lock(); });
    StatusCode status = StatusCode::InternalError;
    {
      const Board::Doing now(fmt::format("disposing {}{}", entry.plan.name,
                                           entry.inFlight.load() != 0 ? " while calls of it are under way" : ""));
      // Not launched before the count moves: a call that reads the count
      // after it moved finds the model not launched and makes none.
      entry.launched = false;
      entry.disposing = true;
      ++entry.disposes;
      status = entry.model->dispose();
      entry.disposing = false;
    }
    if (status != StatusCode::OK) fail(fmt::format("{}: dispose status {}", entry.plan.name, statusName(status)));
    entry.launched = false;
    const Blocks held = std::exchange(entry.blocks, {});
    // The memory it held is free now, and keeps what it left there. Every
    // copy of its tables there is wiped, so that its next launch's count
    // finds only the copies that launch placed: where relocation put them,
    // and where its runs left one (a bundle adding its table to an item of
    // zeros writes the table's bytes as its output, in its slot's copy of
    // the output block).
    if (entry.plan.relocatable) {
      for (const KeptBytes& table : entry.plan.kept) {
        const std::string zeros(table.bytes.size(), '\0');
        for (const uint64_t address : foundIn(held, table.bytes))
          card().writeMemory(address, zeros.data(), zeros.size());
      }
    }
    entry.kept.clear();
    verifyKept(&entry, false, entry.plan.name + "'s dispose");
  }

  // False where the seed was abandoned while its threads ran.
  bool callAndRelaunch() {
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::milliseconds(mOptions.callMs);
    const auto calling = [this, until] { return std::chrono::steady_clock::now() < until && !mAbandoned; };
    Rng& rng = mGenerator.rng();
    const size_t callers = rng.between(2, 5);
    if (mOptions.stallCores) {
      emu::CardFaults stalled = cardFaults();
      stalled.blockLock = true;
      card().setFaults(stalled);
    }
    Crew crew(mBoard);
    // Callers and a relauncher of the seed's models, and of the meeting
    // models each on their own.
    for (const std::vector<Entry*>* entries : {&mMain, &mMeeting, &mPassing}) {
      if (entries->empty()) continue;
      Rng& draws = entries == &mMain ? rng : entries == &mMeeting ? mMeetRng : mPassRng;
      const char* const which = entries == &mMain ? "seed's" : entries == &mMeeting ? "meeting" : "passing";
      // The passing models from three threads, so that two calls of one meet.
      const size_t threadsOf = entries == &mMain ? callers : entries == &mMeeting ? 2 : 3;
      for (size_t t = 0; t < threadsOf; ++t) {
        crew.start(fmt::format("caller {} of the {} models", t + 1, which),
                   [this, calling, entries, seed = draws.next()] {
                     Rng mine(seed);
                     while (calling()) callOnce(*(*entries)[mine.below(entries->size())], mine);
                   });
      }
      crew.start(fmt::format("relauncher of the {} models", which), [this, calling, entries, seed = draws.next()] {
        Rng mine(seed);
        while (calling()) {
          waiting("pausing", [&] { std::this_thread::sleep_for(std::chrono::milliseconds(mine.between(10, 60))); });
          if (entries == &mPassing && !mine.chance(1, 3)) continue;
          if (entries == &mMeeting && !mPair.empty() && mine.chance(1, 3)) {
            relaunchAtOnce();
            continue;
          }
          Entry& entry = *(*entries)[mine.below(entries->size())];
          if (!entry.model) continue;
          // A model whose requests each keep a lane is now and then disposed
          // while its calls go on: each must end, and the lane it held must
          // serve the next launch's requests.
          if (keepsLane(entry.plan) && !entry.plan.cache && mine.chance(1, 2)) disposeAmidCalls(entry);
          std::unique_lock<std::shared_mutex> use(entry.use, std::defer_lock);
          waiting("waiting for the calls of " + entry.plan.name + " to end, to relaunch it", [&] { use.lock(); });
          if (entry.launched) dispose(entry);
          if (mine.chance(3, 4)) launch(entry);
        }
      });
    }
    {
      const Board::Doing now("waiting for the callers and relaunchers to end", false);
      // The threads of a stall of the checker's own making end once it does.
      if (!crew.wait([this] { return mAbandoned && !mOptions.stallCores; })) return false;
    }
    // Every model still launched answers once more, alone.
    for (auto& entry : mEntries) callOnce(*entry, rng);
    return !mAbandoned;
  }

  // Disposes of the launched entry while its calls may be under way (they
  // share its use with this): a call it overlaps may be refused.
  void disposeAmidCalls(Entry& entry) {
    std::shared_lock<std::shared_mutex> use(entry.use, std::defer_lock);
    waiting("waiting for a relaunch of " + entry.plan.name + " to end, to dispose it", [&] { use.lock(); });
    if (!entry.launched) return;
    const bool amid = entry.inFlight.load() != 0;
    dispose(entry);
    if (amid) count("model keeping a lane per request disposed while a call of it was under way");
  }

  // Another run-data model of the entry's core that runs one bundle per
  // call, drawn; null when there is none.
  Entry* runDataNeighbour(const Entry& entry, Rng& rng) {
    std::vector<Entry*> neighbours;
    for (Entry* other : mMeeting)
      if (other != &entry && (other->plan.classes & randommodels::kOnChipRunData) != 0 &&
          other->plan.batchRuns == 0 && other->plan.cores == entry.plan.cores)
        neighbours.push_back(other);
    return neighbours.empty() ? nullptr : neighbours[rng.below(neighbours.size())];
  }

  // The cores (cluster * 5 + core) a launched model's calls run on.
  static std::vector<size_t> busyIndices(const Entry& entry) {
    std::vector<size_t> indices;
    for (const uint32_t word : entry.plan.automatic ? entry.chosen : entry.plan.cores) {
      const size_t cluster = (word >> 16) - 1, core = word & 0xffffu;
      if (cluster > 1) continue;
      for (size_t c = 1; c <= 4; ++c)
        if (core == c || (core == 0xfffe && entry.plan.multi)) indices.push_back(cluster * 5 + c - 1);
    }
    return indices;
  }

  // Marks a call under way: of a model that passes nothing between bundles
  // on its cores; of one that does, counts the meetings it makes.
  class CallUnderWay {
   public:
    CallUnderWay(Run& run, Entry& entry)
        : mRun(run), mEntry(entry), mCores(busyIndices(entry)),
          mWatched((entry.plan.shows & (randommodels::kPassesData | randommodels::kIterates)) != 0) {
      mMet = mEntry.inFlight.fetch_add(1) > 0;
      if (mMet && mWatched)
        mRun.count(entry.plan.iterations != 0 ? "iteration model called from two threads at once"
                                              : "model passing data on the card called from two threads at once");
      if (!mWatched)
        for (const size_t core : mCores) ++mRun.mBusy[core];
      else
        mOthers = othersOnCores();
    }
    ~CallUnderWay() {
      mEntry.inFlight.fetch_sub(1);
      if (!mWatched) {
        for (const size_t core : mCores) --mRun.mBusy[core];
      } else if ((mOthers || othersOnCores()) && mEntry.plan.iterations == 0) {
        mRun.count("model passing data on the card called while another model ran on its cores");
      }
    }
    CallUnderWay(const CallUnderWay&) = delete;
    CallUnderWay& operator=(const CallUnderWay&) = delete;
    // Whether another call of the model was under way at some time of this one.
    bool metAnother() { return mMet = mMet || mEntry.inFlight.load() > 1; }

   private:
    bool othersOnCores() const {
      return std::any_of(mCores.begin(), mCores.end(), [&](size_t core) { return mRun.mBusy[core].load() > 0; });
    }
    Run& mRun;
    Entry& mEntry;
    const std::vector<size_t> mCores;
    const bool mWatched;
    bool mOthers = false;
    bool mMet = false;
  };

  void callOnce(Entry& entry, Rng& rng) {
    if (mAbandoned) return;
    std::shared_lock<std::shared_mutex> use(entry.use, std::defer_lock);
    waiting("waiting for a relaunch of " + entry.plan.name + " to end, to call it", [&] { use.lock(); });
    const uint64_t disposesBefore = entry.disposes.load();
    if (!entry.launched) return;
    CallUnderWay underWay(*this, entry);
    const ModelPlan& plan = entry.plan;
    std::unique_lock<std::mutex> serial(entry.serial, std::defer_lock);
    if (plan.cache) serial.lock();
    // A model passing data with a variant of one bundle of its own: half its
    // calls that variant's, of several items, each a chunk of its own.
    const bool lone = plan.loneHeight != 0 && rng.chance(1, 2);
    const uint64_t n = lone ? plan.loneBytes() : plan.itemBytes();
    // The layer graph takes one item at a time.
    const int64_t batch = lone                      ? static_cast<int64_t>(rng.between(2, 5))
                          : plan.multi && !plan.graph ? static_cast<int64_t>(rng.between(1, 4))
                                                      : 1;
    // A bundle of several iterations takes that many items' height at once.
    const int64_t rows = lone                   ? plan.loneHeight
                         : plan.iterations != 0 ? int64_t{plan.iterations} * plan.height
                                                : plan.height;
    std::vector<int8_t> input(n * static_cast<uint64_t>(batch) * std::max<uint32_t>(plan.iterations, 1));
    for (int8_t& byte : input) byte = static_cast<int8_t>(rng.below(256));
    // A walk failing between bundles for a byte its host layer cannot take:
    // now and then such a byte, else none.
    const bool failing = !lone && (plan.shows & randommodels::kFailsBetween) != 0 && rng.chance(1, 4);
    if (!lone && (plan.shows & randommodels::kFailsBetween) != 0) {
      const int bound = randommodels::kGatherBound;
      for (int8_t& byte : input) byte = static_cast<int8_t>(static_cast<int>(rng.below(2 * bound)) - bound);
      if (failing) input[rng.below(input.size())] = static_cast<int8_t>(bound + rng.below(128 - bound));
    }
    const bool async = plan.config.getAsyncPipelineEnabled() && batch == 1 && rng.chance(1, 2);
    const std::vector<int64_t> shape{batch, rows, plan.width, 64};
    // Several runs per call: distinct cache ids, the last run's deciding.
    std::vector<int32_t> runIds(randommodels::kRunIds);
    for (size_t i = 0; i < runIds.size(); ++i) runIds[i] = static_cast<int32_t>(i);
    for (size_t i = runIds.size(); i > 1; --i) std::swap(runIds[i - 1], runIds[rng.below(i)]);
    // A model flagged for BatchParam lists: one to three runs per chunk.
    const bool severalRuns = !lone && (plan.batchRuns != 0 || plan.drawsRuns);
    const size_t runs = !severalRuns ? 0 : plan.drawsRuns ? rng.between(1, 3) : plan.batchRuns;
    StatusCode status = StatusCode::InternalError;
    std::vector<int8_t> output;
    std::vector<std::vector<float>> floats;  // of a layer graph
    const Board::Doing now(
        async ? fmt::format("calling {} asynchronously", plan.name)
        : lone ? fmt::format("calling {}'s one-bundle variant ({} items)", plan.name, batch)
        : failing ? fmt::format("calling {} (its walk failing between bundles)", plan.name)
        : severalRuns ? fmt::format("calling {} ({} BatchParam run{})", plan.name, runs, runs == 1 ? "" : "s")
                      : fmt::format("calling {}", plan.name));
    if (async) {
      NDArray<int8_t> array(input.data(), shape);
      Future<int8_t> future = entry.model->inferAsync(std::vector<NDArray<int8_t>>{array}, status);
      if (status == StatusCode::OK) {
        std::vector<NDArray<int8_t>> results = future.get(status);
        if (status == StatusCode::OK && results.size() == 1)
          output.assign(results[0].data(), results[0].data() + results[0].size());
      }
    } else if (severalRuns) {
      std::vector<float> values(input.begin(), input.end());
      std::vector<NDArray<float>> outputs;
      std::vector<BatchParam> params(runs);
      for (size_t k = 0; k < params.size(); ++k) params[k].cache_id = runIds[k];
      // Meanwhile a neighbour on the core is called from another thread, so
      // that its runs come between this call's runs unless those share one
      // lock of the core.
      // Of a model handing out slots task by task, a companion calls it too
      // (one at a time), so that a plain call's task waits for a slot while
      // this call waits for the gate.
      Crew meanwhile(mBoard);
      const bool companion = runs >= 2 && (plan.shows & randommodels::kTaskSlots) != 0 && entry.companions++ == 0;
      Entry* neighbour = companion ? &entry : runDataNeighbour(entry, rng);
      if (neighbour != nullptr)
        meanwhile.start("neighbour caller of " + plan.name, [this, neighbour, seed = rng.next()] {
          Rng draws(seed);
          for (int call = 0; call < 3; ++call) callOnce(*neighbour, draws);
        });
      status = entry.model->infer(std::vector<NDArray<float>>{NDArray<float>(values.data(), shape)}, outputs, params);
      if (neighbour != nullptr) {
        const Board::Doing waitingNow("waiting for the neighbour caller of " + plan.name, false);
        if (!meanwhile.wait([this] { return mAbandoned.load(); })) return;
        if (!companion) count("a neighbour called during several runs on data in a core's own memory");
      }
      if (runs >= 2 && (plan.shows & randommodels::kTaskSlots) != 0) --entry.companions;
      if (runs >= 2)
        for (const char* kind : severalRunsKinds(plan, underWay.metAnother())) count(kind);
      if (status == StatusCode::OK && outputs.size() == 1)
        for (int64_t i = 0; i < outputs[0].size(); ++i) output.push_back(static_cast<int8_t>(outputs[0].data()[i]));
    } else if (plan.graph) {
      // Whole numbers of the int8 range pass the unit scales unchanged.
      std::vector<float> values(input.begin(), input.end());
      status = entry.model->infer(std::vector<float*>{values.data()}, floats, {shape});
      if (status == StatusCode::OK && floats.size() == 1 && (entry.walk == nullptr || lone))
        for (const float value : floats[0]) output.push_back(static_cast<int8_t>(value));
    } else {
      std::vector<std::vector<int8_t>> outputs;
      status = entry.model->infer(std::vector<int8_t*>{input.data()}, outputs, {shape});
      if (status == StatusCode::OK && outputs.size() == 1) output = std::move(outputs[0]);
    }
    const uint64_t call = mCalls.fetch_add(1);
    if (lone) count("one-bundle request of several items on a model passing data");
    if (!lone && underWay.metAnother())
      for (const char* kind : graphMeetingKinds(plan)) count(kind);
    // A damaged model of another shape may answer anything, but harm no other.
    if (!plan.keepsFunction) return;
    const char* how = async ? "asynchronous" : "synchronous";
    // A call a dispose of its model overlapped may be refused as not launched.
    if ((status == StatusCode::Model_NotLaunched || status == StatusCode::Model_NotAlive) &&
        (entry.disposing || entry.disposes.load() != disposesBefore)) {
      count("call refused as its model was disposed");
      return;
    }
    if (entry.walk != nullptr && !lone && !async) {
      const WalkVerdict verdict = judgeWalk(plan, *entry.walk, input, status, floats, underWay.metAnother());
      if (!verdict.failure.empty())
        fail(fmt::format("{}: synchronous call {} of its walk {} ({})", plan.name, call, verdict.failure, plan.layout));
      for (const std::string& kind : verdict.kinds) count(kind);
      return;
    }
    if (const char* kind = dueEndKind(status, failing, underWay.metAnother())) {
      count(kind);
      return;
    }
    if (status != StatusCode::OK) {
      fail(fmt::format("{}: {} call {} failed with status {} ({})", plan.name, how, call, statusName(status),
                       plan.layout));
      entry.cacheKnown = false;
      return;
    }
    // An iteration bundle adds its addend once per iteration to the first item;
    // several runs add the run table from the last run's cache id on.
    std::vector<int8_t> expected(plan.iterations != 0 ? n : input.size());
    const uint8_t times = static_cast<uint8_t>(std::max<uint32_t>(plan.iterations, 1));
    if (!lone && !plan.walkItems.empty()) expected = randommodels::walkResult(plan, input);
    for (size_t i = 0; i < expected.size() && (lone || plan.walkItems.empty()); ++i) {
      const uint8_t add = lone ? plan.loneAdd : plan.addend[i % n];
      uint8_t value = static_cast<uint8_t>(static_cast<uint8_t>(input[i]) + times * add);
      if (plan.cache) value = static_cast<uint8_t>(value + entry.cache[i]);
      if (!plan.runTable.empty())
        value = static_cast<uint8_t>(value + static_cast<uint8_t>(plan.runTable[runIds[plan.batchRuns - 1] + i % n]));
      expected[i] = static_cast<int8_t>(value);
    }
    if (plan.cache) std::copy_n(reinterpret_cast<const uint8_t*>(input.data()), n, entry.cache.begin());
    if (output == expected) return;
    size_t first = 0;
    while (first < std::min(output.size(), expected.size()) && output[first] == expected[first]) ++first;
    size_t wrongBytes = 0;
    for (size_t i = 0; i < std::min(output.size(), expected.size()); ++i) wrongBytes += output[i] != expected[i];
    fail(fmt::format("{}: {} call {}{} returned OK with {} of {} bytes wrong (output of {} bytes), the first at byte "
                     "{}: {} instead of {} ({})",
                     plan.name, how, call, lone ? fmt::format(" of its one-bundle variant, {} items,", batch) : "",
                     wrongBytes, expected.size(), output.size(), first,
                     first < output.size() ? int(output[first]) : 0, int(expected[first]), plan.layout));
    if (plan.cache) {
      // Unknown now; later calls report again.
      std::fill(entry.cache.begin(), entry.cache.end(), 0);
      entry.cacheKnown = false;
    }
  }

  // What every other sound model launched keeps, read back: its tables and
  // model-end sections where they lie (relocated ones where its launch put
  // them, on-chip ones no other model writes), and its caches as its calls
  // left them. After a launch or dispose models busy with a call are passed
  // over (wait false); what was found changed is reported once.
  void verifyKept(const Entry* except, bool wait, const std::string& when) {
    for (auto& entry : mEntries) {
      if (entry.get() == except) continue;
      std::shared_lock<std::shared_mutex> use(entry->use, std::defer_lock);
      if (wait)
        use.lock();
      else if (!use.try_lock())
        continue;
      if (!entry->launched || !entry->plan.damage.empty()) continue;
      const ModelPlan& plan = entry->plan;
      std::erase_if(entry->kept, [&](const KeptBytes& kept) {
        std::string bytes(kept.bytes.size(), '\0');
        if (card().readMemory(kept.address, bytes.data(), bytes.size()) && bytes == kept.bytes) return false;
        size_t first = 0;
        while (first < bytes.size() && bytes[first] == kept.bytes[first]) ++first;
        fail(fmt::format("{}: the data it keeps at 0x{:x} ({} bytes) changed from byte {} on, seen at {} ({})",
                         plan.name, kept.address, kept.bytes.size(), first, when, plan.layout));
        return true;
      });
      if (!plan.cache) continue;
      std::unique_lock<std::mutex> serial(entry->serial, std::defer_lock);
      if (wait)
        serial.lock();
      else if (!serial.try_lock())
        continue;
      for (int batch = 0; batch < plan.cacheBatches && entry->cacheKnown; ++batch) {
        StatusCode status = StatusCode::InternalError;
        std::vector<std::vector<int8_t>> caches;
        caches = doing(fmt::format("reading {}'s cache batch {}", plan.name, batch),
                       [&] { return entry->model->dumpCacheMemory(batch, status); });
        if (status != StatusCode::OK || caches.size() != plan.cacheSizes.size()) {
          fail(fmt::format("{}: cache dump of batch {}: status {}", plan.name, batch, statusName(status)));
          entry->cacheKnown = false;
          continue;
        }
        for (size_t c = 0; c < caches.size(); ++c) {
          std::vector<int8_t> expected(plan.cacheSizes[c], 0);
          if (c == 0 && batch == 0) expected.assign(entry->cache.begin(), entry->cache.end());
          if (caches[c] == expected) continue;
          fail(fmt::format("{}: cache {} batch {} holds other bytes than its calls left, seen at {} ({})", plan.name,
                           c, batch, when, plan.layout));
          entry->cacheKnown = false;
        }
      }
    }
    checkStrayAccesses(when);
  }

  emu::EmulatedCard& card() { return *mCard; }

  // The card's faults for the whole run: none, or no find request.
  emu::CardFaults cardFaults() const { return {.findUnsupported = mOptions.withoutFind}; }
  uint64_t grain() const { return mOptions.withoutFind ? kFindlessGrain : kPlaceGrain; }

  const RunOptions mOptions;
  Board mBoard;
  std::atomic<bool> mAbandoned{false};
  std::shared_ptr<emu::EmulatedCard> mCard;
  Generator mGenerator;
  TempDir mDir;
  std::unique_ptr<Accelerator> mAccelerator;
  std::vector<std::unique_ptr<Entry>> mEntries;
  std::vector<Entry*> mMain, mMeeting, mPassing;  // the seed's models, the meeting ones, the passing ones
  std::vector<Entry*> mPair;                      // the automatic pair, if the seed has one
  std::unique_ptr<Entry> mTraffic;                // the steady traffic's model
  Rng mMeetRng;
  Rng mPassRng;
  // Per core (cluster * 5 + core), calls under way of models that pass nothing between bundles.
  std::array<std::atomic<int>, 10> mBusy{};
  std::mutex mLaunchMutex;
  std::mutex mReportMutex;
  std::atomic<uint64_t> mCalls{0};
  RunReport mReport;

 public:
  uint64_t calls() const { return mCalls.load(); }
};

}  // namespace

RunReport runSeed(const RunOptions& options) {
  nameTheSeedAtTheEnd(options.seed);
  // Run on a thread of its own, watched from here: a hung seed's Run, card,
  // models and threads are left as they are, for ever.
  static auto* const abandoned = new std::vector<std::unique_ptr<Run>>;
  auto run = std::make_unique<Run>(options);
  auto ended = std::make_shared<std::promise<RunReport>>();
  std::future<RunReport> report = ended->get_future();
  std::thread([seed = run.get(), ended] {
    RunReport result;
    {
      const Board::Seat seat(seed->board(), "the seed's own thread");
      result = seed->run();
    }
    result.calls = seed->calls();
    result.longestMs = static_cast<uint64_t>(seed->board().longest(result.longestWhat).count());
    ended->set_value(std::move(result));
  }).detach();
  const std::string why = awaitSeed(
      run->board(), [&](std::chrono::milliseconds wait) { return report.wait_for(wait) == std::future_status::ready; },
      std::chrono::milliseconds(options.boundMs),
      std::chrono::steady_clock::now() + std::chrono::milliseconds(options.callMs) + kSeedBound);
  if (why.empty()) return report.get();
  run->abandon();
  RunReport hung = run->snapshot();
  hung.hung = why;
  hung.calls = run->calls();
  ++hung.wrong;
  // The model the work past its bound names after its verb ("calling p1 ...").
  std::string model = why.substr(why.find(' ') + 1);
  model = model.substr(0, model.find_first_of(" ',"));
  const bool named = std::find(hung.names.begin(), hung.names.end(), model) != hung.names.end();
  ++hung.wrongByModel[named ? model : "(hung)"];
  hung.failures.insert(hung.failures.begin(), (named ? model + ": hangs: " : "hangs: ") + why);
  abandoned->push_back(std::move(run));
  return hung;
}

}  // namespace ketrovan::testing::checker
