// The checker's end on idle cores (see the header).
#include "side_by_side.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <vyruntime/model.h>

#include "protocol/wire_records.h"
#include "seed_watch.h"
#include "support/adding_models.h"
#include "support/creation_models.h"

namespace ketrovan::testing::checker {
namespace {

constexpr uint32_t kCore0Word = 0x10001, kCore1Word = 0x10002;
// The cores' bits in a start command's mask of Cluster0.
constexpr uint8_t kCore0Bit = 0x1, kCore1Bit = 0x2;
const char* const kName = "s0";
const CoreId kCore0{Cluster::Cluster0, Core::Core0}, kCore1{Cluster::Cluster0, Core::Core1};
// The flag byte the busy model's run holds Core0 while set, in Core0's area.
const uint64_t kFlag = areaOf(kCore0Word) + 0x30000;
// How long a wait of ours may take: well past what a healthy one takes.
constexpr auto kWaitBound = std::chrono::seconds(10);

struct Starts {
  size_t core0 = 0, core1 = 0;
};

// The starts the card logged on Core0 and Core1 since its log was cleared.
Starts startsOf(const emu::EmulatedCard& card) {
  Starts starts;
  for (const emu::LoggedRequest& request : card.requests()) {
    if (request.code != kIoctlCoreCommand || request.input.size() != sizeof(CoreCommandRecord)) continue;
    CoreCommandRecord record{};
    std::memcpy(&record, request.input.data(), sizeof(record));
    if ((record.command & 0x3) != kCoreStart) continue;
    starts.core0 += (record.masks[0] & kCore0Bit) != 0 ? 1 : 0;
    starts.core1 += (record.masks[0] & kCore1Bit) != 0 ? 1 : 0;
  }
  return starts;
}

// One call of model on input, shaped so; its output, or what went wrong.
bool callOnce(Model& model, std::vector<float> input, const std::vector<int64_t>& shape, const std::string& what,
              std::vector<float>& output, const IdleCores& run) {
  std::vector<std::vector<float>> outputs;
  const StatusCode status =
      doing(fmt::format("calling {} ({})", kName, what),
            [&] { return model.infer(std::vector<float*>{input.data()}, outputs, {shape}); });
  if (status != StatusCode::OK || outputs.size() != 1) {
    run.fail(fmt::format("{}: {} on idle cores failed with status {}", kName, what, statusName(status)));
    return false;
  }
  output = outputs[0];
  return true;
}

// A model of ours launched on Core0 and Core1, its file written in dir (four
// activation slots where slots): null where it is refused (the seed failed).
std::unique_ptr<Model> launched(Accelerator& accelerator, const TempDir& dir, const std::string& name,
                                const zrbfile::ModelFile& file, std::vector<CoreId> cores, int32_t slots,
                                const IdleCores& run) {
  const std::string path = models::writeModel(file, dir, name + ".zrb");
  ModelConfig config;
  if (!config.setSingleCoreMode(std::move(cores))) {
    run.fail(fmt::format("{}: Single mode on its cores is refused", name));
    return nullptr;
  }
  if (slots != 0) config.setActivationSlots(slots);
  StatusCode status = StatusCode::InternalError;
  std::unique_ptr<Model> model =
      doing(fmt::format("creating {}", name), [&] { return Model::create(path, config, status); });
  if (status == StatusCode::OK) status = doing(fmt::format("launching {}", name), [&] { return model->launch(accelerator); });
  if (status == StatusCode::OK) return model;
  run.fail(fmt::format("{}: a sound model on idle cores is refused with {}", name, statusName(status)));
  return nullptr;
}

void dispose(Model& model, const std::string& name, const IdleCores& run) {
  if (const StatusCode disposed = doing(fmt::format("disposing {}", name), [&] { return model.dispose(); });
      disposed != StatusCode::OK)
    run.fail(fmt::format("{}: dispose status {}", name, statusName(disposed)));
}

// Waits until done holds, polling, for the bound at most; false after it.
bool waitFor(const std::string& what, const std::function<bool()>& done) {
  const Board::Doing now(what, false);
  const Clock::time_point until = Clock::now() + kWaitBound;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// A relocatable model on Core0 and Core1 with four activation slots (two
// lanes on each core) whose walk of two items passes data between its
// bundles, called while another model's run holds Core0 (its program holds
// the core while a flag we set is set): each lane the claim takes counts
// towards its core, so it takes one on each core rather than both on Core1,
// and a chunk of each bundle runs on each. The held run is let go once the
// walk waits for Core0 or has ended.
void twoLanesBesideABusyCore(Accelerator& accelerator, emu::EmulatedCard& card, const TempDir& dir, Board& board,
                             const IdleCores& run) {
  zrbfile::ModelFile busyFile = addingOnCore0(9, areaOf(kCore0Word) + 0x20000, areaOf(kCore0Word) + 0x28000);
  heldAdders(busyFile.bundles[0], 9, kFlag);
  zrbfile::ModelFile file = relocatableKeepingMid(0);
  file.metadata = {modeldesc::descriptionRecord(concatenatedGraph().toJson())};
  // Kept by the seed should it be abandoned: the callers may outlive this.
  std::shared_ptr<Model> busy = launched(accelerator, dir, "s2", busyFile, {kCore0}, 0, run);
  if (!busy) return;
  std::shared_ptr<Model> model = launched(accelerator, dir, "s1", file, {kCore0, kCore1}, 4, run);
  if (!model) {
    dispose(*busy, "s2", run);
    return;
  }
  struct Outcome {
    std::atomic<bool> ended{false};
    StatusCode status = StatusCode::InternalError;
    std::vector<std::vector<float>> outputs;
  };
  const uint8_t set = 1, clear = 0;
  card.writeMemory(kFlag, &set, 1);
  Crew crew(board);
  const auto held = std::make_shared<Outcome>();
  crew.start("caller of s2, held on Core0", [busy, held] {
    std::vector<float> input(48, 1.0f);
    held->status = doing("calling s2 (held on Core0)", [&] {
      return busy->infer(std::vector<float*>{input.data()}, held->outputs, {{1, 4, 4, 3}});
    });
    held->ended = true;
  });
  const auto walk = std::make_shared<Outcome>();
  const float value = -5;
  if (waitFor("waiting for s2's run to hold Core0", [&] { return held->ended || card.held(0, 0); })) {
    card.clearRequests();
    crew.start("caller of s1 beside a busy Core0", [model, walk, value] {
      std::vector<float> input(48, value);
      walk->status = doing("calling s1 (a walk of two items passing data) beside a busy Core0", [&] {
        return model->infer(std::vector<float*>{input.data()}, walk->outputs, {{1, 4, 4, 3}});
      });
      walk->ended = true;
    });
    if (!waitFor("waiting for s1's walk to wait for Core0", [&] { return walk->ended || card.waitingLocks() != 0; }))
      run.fail(fmt::format("s1: a walk beside a busy Core0 neither ended nor waited for Core0 within {} s",
                           kWaitBound.count()));
  } else {
    run.fail(fmt::format("s2: its run did not hold Core0 within {} s", kWaitBound.count()));
  }
  card.writeMemory(kFlag, &clear, 1);
  if (!crew.wait(run.abandoned)) {
    // Left as they are, with the seed.
    new std::shared_ptr<Model>(busy);
    new std::shared_ptr<Model>(model);
    return;
  }
  if (held->status != StatusCode::OK) run.fail(fmt::format("s2: a held call failed with {}", statusName(held->status)));
  if (walk->ended) {
    std::vector<float> expected;
    for (const float v : {value + 3, std::max(value, 0.0f) + 3}) expected.insert(expected.end(), 48, v);
    const Starts starts = startsOf(card);
    if (walk->status != StatusCode::OK || walk->outputs.size() != 1) {
      run.fail(fmt::format("s1: a walk of two items passing data beside a busy Core0 failed with status {}",
                           statusName(walk->status)));
    } else if (walk->outputs[0] != expected) {
      run.fail("s1: a walk of two items passing data beside a busy Core0 returned a wrong result");
    } else if (starts.core0 != 2 || starts.core1 != 2) {
      run.fail(fmt::format("s1: a walk of two items passing data, two lanes on each of Core0 and Core1, ran {} starts "
                           "on Core0 and {} on Core1 beside a busy Core0, where its claim takes a lane on each",
                           starts.core0, starts.core1));
    } else {
      run.count("a claim of two lanes of four beside a busy core, one on each core");
    }
  }
  dispose(*model, "s1", run);
  dispose(*busy, "s2", run);
}

// A model on Core0 and Core1 (passingWithThird, a lane on each core): its
// lone call runs on Core0's lane, and its walk passing nothing of two chunks
// takes a lane per chunk, one on each core. False where it is refused.
bool aLaneEach(Accelerator& accelerator, emu::EmulatedCard& card, const TempDir& dir, const IdleCores& run) {
  zrbfile::ModelFile file = passingWithThird(1);
  file.metadata = {modeldesc::descriptionRecord(passingGraph().toJson()),
                   modeldesc::descriptionRecord(thirdTwiceOnTwoItems().toJson())};
  const std::unique_ptr<Model> model = launched(accelerator, dir, kName, file, {kCore0, kCore1}, 0, run);
  if (!model) return false;
  card.clearRequests();
  // A lone call of the two bundles passing data takes one lane: the lowest,
  // Core0's, where no task of the process counts towards either core.
  std::vector<float> item(48), output;
  for (size_t i = 0; i < item.size(); ++i) item[i] = static_cast<float>(i % 50);
  if (callOnce(*model, item, {1, 4, 4, 3}, "a lone call", output, run)) {
    std::vector<float> expected = item;
    for (float& v : expected) v += 5;
    const Starts starts = startsOf(card);
    if (output != expected) run.fail(fmt::format("{}: a lone call on idle cores returned a wrong result", kName));
    if (starts.core0 != 2 || starts.core1 != 0)
      run.fail(fmt::format("{}: a lone call of two bundles on idle Core0 and Core1 ran {} starts on Core0 and {} on "
                           "Core1, where its lowest lane is Core0's",
                           kName, starts.core0, starts.core1));
  }
  // The third bundle alone, twice on two items: no bundle of the walk passes
  // data, so each chunk takes a lane of its own, one on each idle core.
  for (int round = 0; round < 2; ++round) {
    card.clearRequests();
    std::vector<float> input(12), expected;
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i) - 6 + static_cast<float>(round);
    for (const bool relu : {false, true})
      for (const float v : input) expected.push_back((relu ? std::max(v, 0.0f) : v) + 14);
    if (!callOnce(*model, input, {1, 2, 2, 3}, "a walk passing nothing of two chunks", output, run)) break;
    const Starts starts = startsOf(card);
    if (output != expected)
      run.fail(fmt::format("{}: a walk passing nothing of two chunks on idle cores returned a wrong result", kName));
    if (starts.core0 != 2 || starts.core1 != 2) {
      run.fail(fmt::format("{}: a walk passing nothing of two chunks on idle Core0 and Core1 ran {} starts on Core0 "
                           "and {} on Core1, where one chunk of each pass runs on each",
                           kName, starts.core0, starts.core1));
      break;
    }
    run.count("a walk passing nothing of two chunks on idle cores, a chunk on each");
  }
  dispose(*model, kName, run);
  return true;
}

}  // namespace

void sideBySide(Accelerator& accelerator, emu::EmulatedCard& card, const TempDir& dir, Board& board,
                const IdleCores& run) {
  // Each core's area of card memory for models, which the models' buffers lie in.
  const uint64_t begin = areaOf(kCore0Word), end = areaOf(kCore1Word) + (areaOf(kCore1Word) - areaOf(kCore0Word));
  const auto blocks = card.modelBlocks();
  if (std::any_of(blocks.begin(), blocks.end(),
                  [&](const auto& block) { return block.first < end && block.first + block.second > begin; })) {
    run.count("no end on idle cores: another user holds its memory");
    return;
  }
  if (!aLaneEach(accelerator, card, dir, run)) return;
  twoLanesBesideABusyCore(accelerator, card, dir, board, run);
}

}  // namespace ketrovan::testing::checker
