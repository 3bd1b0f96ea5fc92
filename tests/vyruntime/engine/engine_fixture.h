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
#include "support/adding_models.h"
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
