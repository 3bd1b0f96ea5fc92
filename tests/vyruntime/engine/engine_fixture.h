// A created model on the emulated card for the execution-engine tests: the test
// places the bundle's buffers in card memory and its programs on the cores.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "emu/card_program.h"
#include "support/creation_models.h"
#include "support/emulated_card.h"
#include "support/model_desc_writer.h"
#include "vyruntime/card/accelerator_impl.h"
#include "vyruntime/engine/npu_task.h"
#include "vyruntime/model/model_impl.h"

namespace ketrovan::testing {

inline const CoreId kEngineCore0{Cluster::Cluster0, Core::Core0};
inline const CoreId kEngineCore1{Cluster::Cluster0, Core::Core1};

// How long a test waits for a call that must end before it fails.
inline constexpr auto kBound = std::chrono::seconds(60);

// The values, each raised by added: what an adding program gives back.
inline std::vector<float> plus(std::vector<float> values, float added) {
  for (float& v : values) v += added;
  return values;
}

uint64_t imemOf(const CoreId& core);

// singleBundle with these IO types, placed in card memory.
zrbfile::ModelFile placedSingleBundle(uint32_t inputType = 0, uint32_t outputType = 0);

class EngineTest : public EmulatedCardTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Creates the model (by default Single mode on Core0 and Core1) on the accelerator.
  void create(const zrbfile::ModelFile& file, const ModelConfig& config = models::singleCoreConfig());
  // A zeroed (or filled) DMA buffer of the device, freed after the test.
  Buffer dma(uint64_t size, int8_t fill = 0);
  // The bundle's program for core, written by the watchdog when it loads programs.
  void program(const CoreId& core, const emu::CardProgram& code);
  // Input and output card addresses of bundle 0 on core.
  std::pair<uint64_t, uint64_t> addresses(const CoreId& core);
  // Locks core alone; the two owner tokens.
  std::pair<uint64_t, uint64_t> lock(const CoreId& core);
  // Locks cores in a core mode; the locked core and the two owner tokens.
  std::tuple<CoreId, uint64_t, uint64_t> lock(const std::vector<CoreId>& cores, CoreMode mode);
  // The start commands the card received since the last clearRequests().
  std::vector<CoreCommandRecord> starts();
  // Locks and unlocks core: it was free.
  void expectUnlocked(const CoreId& core);

  std::unique_ptr<AcceleratorImpl> accelerator;
  TempDir dir;
  std::unique_ptr<ModelImpl> model;
  std::vector<void*> blocks;
};

// Gives the bundle programs that add value (0: copy) to `bytes` bytes of input 0
// into output 0 on every data core a program core serves: itself in Single
// mode, the compute cores of its cluster for a global core.
void addingPrograms(zrbfile::Bundle& bundle, uint64_t bytes, uint8_t value);
// Makes output 0 of every bundle shaped and laid out like its input 0.
void outputLikeInput(zrbfile::ModelFile& file);
// h x w x c elements, originally, reshaped and on the card.
void resize(zrbfile::Tensor& tensor, uint32_t height, uint32_t width, uint32_t channel);
// singleBundle's bundle on the card with input and output of h x w x c int8
// elements (channels padded to 64 on the card), whose cores add value to
// every byte.
zrbfile::Bundle addingBundle(uint8_t value, uint32_t height = 4, uint32_t width = 4, uint32_t channel = 3);
// The address of the tensor's designation on the core of this id word.
uint64_t addressOn(const zrbfile::Tensor& tensor, uint32_t coreWord);

// One 4 x 4 x 3 int8 item of addingBundle on the card (channels padded to 64).
inline constexpr uint64_t kRelocatableItemBytes = 4 * 4 * 64;

// A relocatable bundle compiled for Cluster0 Core0: after sleeping sleepMs its
// program adds value to the item at `in` (an activation block) into `out` (an
// output block), both moved by the activation offset of the run. The program
// lies in a per-target block at `program` and is started from the instruction
// memory (init start).
zrbfile::Bundle relocatableAddingBundle(uint8_t value, uint64_t in, uint64_t out, uint64_t program, uint32_t sleepMs);

// The emulated card's accelerator, opened for each test, and a slot for a model
// of it; both are dropped after the test, the model first.
class AcceleratorModelTest : public EmulatedCardTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  TempDir dir;
  std::unique_ptr<AcceleratorImpl> accelerator;
  std::unique_ptr<ModelImpl> model;
};

// A model launched on the emulated card's accelerator, disposed after the test.
class LaunchedModelTest : public AcceleratorModelTest {
 protected:
  void TearDown() override;
  void launch(const zrbfile::ModelFile& file, ModelConfig config = models::singleCoreConfig());
};

// Programs that sleep sleepMs and then add value to the `bytes` bytes of
// input 0 into output 0, one per core the bundle is designated for.
void sleepingAdders(zrbfile::Bundle& bundle, uint8_t value, uint32_t sleepMs, uint64_t bytes = kRelocatableItemBytes);
// The same, each holding its core first while the flag byte at this card
// address is set (EmulatedCardTest::setFlag).
void heldAdders(zrbfile::Bundle& bundle, uint8_t value, uint64_t flag, uint64_t bytes = kRelocatableItemBytes);

// Card addresses of a passing model's buffers on a core.
struct PassingPlaces {
  uint64_t x, mid, y;
};

// A core's 1 MiB area of card memory for models, where addingBundle's buffers
// lie: its input at 0x1000, its output at 0x8000.
uint64_t areaOf(uint32_t coreWord);
// Each core's buffers in card memory for models, mid between x and y.
PassingPlaces passingInModelMemory(uint32_t coreWord);

// The layer graph of a passing model: x -first (bundle 0)-> mid -second
// (bundle 1)-> y, each 1 x 4 x 4 x 3.
modeldesc::Description passingGraph();

// A model on Core0 and Core1 whose first bundle adds 4 to x into mid, which
// the card keeps for the second (IO type 5), which adds 1 to mid into y: one
// request of passingGraph, each program sleeping sleepMs. The buffers lie at
// placesOf(core word) for each core.
zrbfile::ModelFile passingModel(const std::function<PassingPlaces(uint32_t)>& placesOf, uint32_t sleepMs = 1);

// passingModel (on Core0 and Core1) with a third bundle that passes nothing
// (IO types 0): it adds 7 to a 2 x 2 x 3 input of its own, its programs
// sleeping sleepMs. Described by passingGraph and by a variant running the
// third bundle alone.
zrbfile::ModelFile passingWithThird(uint32_t sleepMs = 5);

// A layer graph of passingWithThird's third bundle alone, run twice on two
// items: x3 (1 x 2 x 2 x 3) joined on axis 0 with its Relu (host layers), so
// y3 = [x3 + 14, relu(x3) + 14]. No bundle of its walk passes data.
modeldesc::Description thirdTwiceOnTwoItems();

// A one-bundle model on Core0 alone that adds value to its input into its
// output, at these card addresses of Core0, its programs sleeping sleepMs.
zrbfile::ModelFile addingOnCore0(uint8_t value, uint64_t input, uint64_t output, uint32_t sleepMs = 1);

// Single mode on these cores.
ModelConfig onCores(std::vector<CoreId> cores = {kEngineCore0});

// Threads whose work must end within a bound: one that has not ended by then
// is left running, detached, so that a hung call fails its test instead of
// hanging the test program. A body may outlive its test: it uses only what it
// holds and what the test leaves alive when the run does not end (the models
// of ModelsOnCardTest::endedWithin), never the test's locals or fixture.
class BoundedRun {
 public:
  BoundedRun() = default;
  // Detaches the threads of a run never awaited.
  ~BoundedRun();
  BoundedRun(const BoundedRun&) = delete;
  BoundedRun& operator=(const BoundedRun&) = delete;

  // Runs body on a thread of its own, named what; the body returns what went
  // wrong ("" when nothing did).
  void start(std::string what, std::function<std::string()> body);
  // Waits for every thread, bound from now at the most. Adds a failure for
  // each thing a thread that ended reports; the names of those still running,
  // which are detached.
  std::vector<std::string> await(std::chrono::milliseconds bound);

 private:
  struct Outcome {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::string problem;
  };
  std::vector<std::string> mNames;
  std::vector<std::shared_ptr<Outcome>> mOutcomes;
  std::vector<std::thread> mThreads;
};

// Models of files of their own created (and launched) on the emulated card's
// accelerator, each disposed after the test; Single mode on Core0 by default.
class ModelsOnCardTest : public AcceleratorModelTest {
 protected:
  void TearDown() override;

  ModelImpl& created(const zrbfile::ModelFile& file, ModelConfig config = onCores());
  ModelImpl& launched(const zrbfile::ModelFile& file, ModelConfig config = onCores());
  // The output of one call of a 4 x 4 x 3 item, or nothing when the call failed.
  static std::vector<float> run(ModelImpl& model, std::vector<float> input);
  // The start commands the card received for a core of Cluster0 (its bit in
  // the command's mask).
  size_t startsOn(uint32_t coreBit);
  // Awaits run; true when every thread ended within bound. Otherwise fails
  // the test naming the threads still running, and leaves the accelerator and
  // the models alive for ever, never disposed: their hung threads keep what
  // they use, and the teardown does not wait for them.
  bool endedWithin(BoundedRun& run, std::chrono::milliseconds bound = kBound);

  std::vector<std::unique_ptr<ModelImpl>> models;
  int written = 0;
};

// A task of bundle 0 with one input and one output buffer.
NPUTask taskOf(Buffer input, Buffer output, int32_t batchCount = 1);

}  // namespace ketrovan::testing
