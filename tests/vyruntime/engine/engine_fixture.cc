// The engine tests' model, placed in card memory and created, the helpers
// that give a test card buffers, core programs, addresses and core locks, and
// the runs of threads that must end within a bound.
#include "engine_fixture.h"

#include <cstring>
#include <exception>

#include <chipdesc/platform.h>
#include <gtest/gtest.h>

#include "support/card_addresses.h"
#include "support/model_desc_writer.h"
#include "support/reloc_models.h"

namespace ketrovan::testing {

// Both types are set on the first bundle's first input and output before placement, because
// placedInCardMemory takes the file by move and hands back the finished model.
zrbfile::ModelFile placedSingleBundle(uint32_t inputType, uint32_t outputType) {
  auto file = models::singleBundle();
  file.bundles[0].inputs[0].ioType = inputType;
  file.bundles[0].outputs[0].ioType = outputType;
  return models::placedInCardMemory(std::move(file));
}

void EngineTest::SetUp() {
  EmulatedCardTest::SetUp();
  ::testing::internal::CaptureStdout();
  // Starts as an error, so a creation that never writes the status fails the assertion instead of
  // passing by default.
  StatusCode status = StatusCode::InternalError;
  accelerator = AcceleratorImpl::create(0, status);
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(status, StatusCode::OK);
}

// The order matters: blocks are freed through the accelerator's device, and the model holds a raw
// pointer to the accelerator, so both go before it. If SetUp failed, no test body ran and blocks
// is empty, so the loop never touches a null accelerator.
void EngineTest::TearDown() {
  for (void* block : blocks) accelerator->device().freeHostMemory(block);
  model.reset();
  accelerator.reset();
  EmulatedCardTest::TearDown();
}

// Ties the model to the accelerator by hand instead of launching it. The buffer list gets one
// entry per NPU op, which program() needs before it can add uploads to entry 0.
void EngineTest::create(const zrbfile::ModelFile& file, const ModelConfig& config) {
  const std::string path = models::writeModel(file, dir);
  StatusCode status = StatusCode::InternalError;
  model = ModelImpl::create(path, config, status);
  ASSERT_EQ(status, StatusCode::OK);
  model->mAccelerator = accelerator.get();
  model->mNPUBinBuffers.resize(model->mNPUOpDescs.size());
}

// The fixture keeps ownership: the block is recorded here and freed in TearDown, so callers must
// not free it. The fill is written to every byte; -1, for example, gives 0xFF throughout.
Buffer EngineTest::dma(uint64_t size, int8_t fill) {
  void* block = nullptr;
  EXPECT_EQ(accelerator->device().allocateHostMemory(&block, size), StatusCode::OK);
  blocks.push_back(block);
  std::memset(block, fill, size);
  return {static_cast<int8_t*>(block), size};
}

// Needs create() first. The code is copied into a DMA block because the local byte vector dies on
// return, while the recorded upload keeps a pointer to its data.
void EngineTest::program(const CoreId& core, const emu::CardProgram& code) {
  const std::vector<uint8_t> bytes = code.bytes();
  Buffer buffer = dma(bytes.size());
  std::memcpy(buffer.data, bytes.data(), bytes.size());
  model->mNPUBinBuffers[0].uploads.push_back({buffer.data, buffer.size, core, imemOf(core)});
}

std::pair<uint64_t, uint64_t> EngineTest::addresses(const CoreId& core) {
  const CoreDesignations v =
      model->mNPUOpDescs[0].getCoreDesignations(CoreMode::Single, {core}, model->mTargetCores, core);
  return {v.input_addresses[0][0], v.output_addresses[0][0]};
}

std::pair<uint64_t, uint64_t> EngineTest::lock(const CoreId& core) {
  // With a single candidate the locked core is already known, so only the two addresses are passed
  // on.
  const auto [locked, first, second] = lock({core}, CoreMode::Single);
  return {first, second};
}

// The device picks one of the candidates and reports it in the first element. The lock is still
// held on return, so the caller has to release it.
std::tuple<CoreId, uint64_t, uint64_t> EngineTest::lock(const std::vector<CoreId>& cores, CoreMode mode) {
  CoreId locked;
  uint64_t first = 0, second = 0;
  EXPECT_EQ(accelerator->device().lockCore(cores, &locked, mode, &first, &second), StatusCode::OK);
  return {locked, first, second};
}

std::vector<CoreCommandRecord> EngineTest::starts() {
  std::vector<CoreCommandRecord> found;
  for (const emu::LoggedRequest& request : requestsOf(kIoctlCoreCommand)) {
    const auto record = recordOf<CoreCommandRecord>(request);
    // Only the low two bits are compared, so commands 0x1 and 0x5 count as the same kind.
    if ((record.command & 0x3) == kCoreStart) found.push_back(record);
  }
  return found;
}

// Proves the core is free by taking its lock, then releases it so that the check leaves no lock
// behind.
void EngineTest::expectUnlocked(const CoreId& core) {
  lock(core);
  EXPECT_EQ(accelerator->device().unlockCore(core, CoreMode::Single), StatusCode::OK);
}

void AcceleratorModelTest::SetUp() {
  EmulatedCardTest::SetUp();
  StatusCode status = StatusCode::InternalError;
  accelerator = AcceleratorImpl::create(0, status);
  ASSERT_EQ(status, StatusCode::OK);
}

void AcceleratorModelTest::TearDown() {
  model.reset();
  accelerator.reset();
  EmulatedCardTest::TearDown();
}

// Disposal must come before the base TearDown, which destroys the accelerator the model was
// launched on. The model is null when a test never created one.
void LaunchedModelTest::TearDown() {
  if (model) { EXPECT_EQ(model->dispose(), StatusCode::OK); }
  AcceleratorModelTest::TearDown();
}

void LaunchedModelTest::launch(const zrbfile::ModelFile& file, ModelConfig config) {
  StatusCode status = StatusCode::InternalError;
  model = ModelImpl::create(models::writeModel(file, dir), std::move(config), status);
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_EQ(model->launch(accelerator.get()), StatusCode::OK);
}

void ModelsOnCardTest::TearDown() {
  models.clear();  // each disposes itself
  AcceleratorModelTest::TearDown();
}

// Destroying a joinable std::thread terminates the program, so threads never awaited are detached.
// Their outcomes stay valid because each thread shares ownership of its own.
BoundedRun::~BoundedRun() {
  for (std::thread& thread : mThreads)
    if (thread.joinable()) thread.detach();
}

// Name, outcome and thread are added together, so one index finds all three in await(). The thread
// captures the outcome and the body but not this object, and can therefore outlive it. Anything
// the body refers to must live as long as the thread does.
void BoundedRun::start(std::string what, std::function<std::string()> body) {
  auto outcome = std::make_shared<Outcome>();
  mNames.push_back(std::move(what));
  mOutcomes.push_back(outcome);
  mThreads.emplace_back([outcome, body = std::move(body)] {
    std::string problem;
    try {
      problem = body();
    } catch (const std::exception& error) {
      // An exception leaving a thread function would end the whole test program, so it is turned
      // into a problem text that await() reports.
      problem = std::string("threw ") + error.what();
    }
    // Taken only after the body has ended, so a hung body never holds the mutex and await() can
    // still time out.
    const std::lock_guard<std::mutex> lock(outcome->mutex);
    outcome->problem = std::move(problem);
    outcome->done = true;
    outcome->ended.notify_all();
  });
}

std::vector<std::string> BoundedRun::await(std::chrono::milliseconds bound) {
  // One deadline serves all threads: with a bound of 100 ms, three hung threads take about 100 ms
  // in total, not 300.
  const auto until = std::chrono::steady_clock::now() + bound;
  std::vector<std::string> running;
  for (size_t i = 0; i < mThreads.size(); ++i) {
    Outcome& outcome = *mOutcomes[i];
    std::unique_lock<std::mutex> lock(outcome.mutex);
    // The predicate catches a thread that finished before the wait began and ignores spurious
    // wakeups. It is also checked once the deadline has passed, so finished threads later in the
    // list are not reported as running.
    if (!outcome.ended.wait_until(lock, until, [&outcome] { return outcome.done; })) {
      running.push_back(mNames[i]);
      continue;
    }
    if (!outcome.problem.empty()) ADD_FAILURE() << mNames[i] << ": " << outcome.problem;
    lock.unlock();
    // The thread has nothing left to do but return once done is set, so this join does not wait on
    // the body.
    if (mThreads[i].joinable()) mThreads[i].join();
  }
  for (std::thread& thread : mThreads)
    if (thread.joinable()) thread.detach();
  return running;
}

namespace {

// What runs that did not end still use: kept, never destroyed, so that a hung
// thread never meets a freed object (nor a leak check an unreachable one).
struct Abandoned {
  std::vector<std::unique_ptr<ModelImpl>> models;
  std::vector<std::unique_ptr<AcceleratorImpl>> accelerators;
};

Abandoned& abandoned() {
  static auto* const kept = new Abandoned;
  return *kept;
}

}  // namespace

// On true every thread has been joined, though problems they returned are already recorded as
// failures. On false the fixture's models and accelerator have been moved away, so the test should
// return without using them, and TearDown finds nothing to dispose.
bool ModelsOnCardTest::endedWithin(BoundedRun& run, std::chrono::milliseconds bound) {
  const std::vector<std::string> running = run.await(bound);
  if (running.empty()) return true;
  std::string names;
  for (const std::string& name : running) names += (names.empty() ? "" : ", ") + name;
  ADD_FAILURE() << "not ended within " << bound.count() << " ms: " << names
                << " (the accelerator and its models are left undisposed)";
  Abandoned& kept = abandoned();
  // Only the owning pointer moves; the model keeps its address, so references held by a running
  // thread stay valid.
  for (std::unique_ptr<ModelImpl>& left : models) kept.models.push_back(std::move(left));
  models.clear();
  if (model) kept.models.push_back(std::move(model));
  if (accelerator) kept.accelerators.push_back(std::move(accelerator));
  return false;
}

ModelConfig onCores(std::vector<CoreId> cores) {
  ModelConfig config;
  EXPECT_TRUE(config.setSingleCoreMode(cores));
  return config;
}

// The reference stays valid when more models are added, since the vector holds pointers and not
// the models themselves.
ModelImpl& ModelsOnCardTest::created(const zrbfile::ModelFile& file, ModelConfig config) {
  StatusCode status = StatusCode::InternalError;
  // A file of its own: a launch reads its model's file again.
  const std::string name = "model" + std::to_string(++written) + ".zrb";
  models.push_back(ModelImpl::create(models::writeModel(file, dir, name), std::move(config), status));
  EXPECT_EQ(status, StatusCode::OK);
  return *models.back();
}

ModelImpl& ModelsOnCardTest::launched(const zrbfile::ModelFile& file, ModelConfig config) {
  ModelImpl& model = created(file, std::move(config));
  EXPECT_EQ(model.launch(accelerator.get()), StatusCode::OK);
  return model;
}

// The input is taken by value because infer() wants pointers to mutable floats. The dimensions 1,
// 4, 4 and 3 call for 48 values. Only the first output is returned, or an empty vector if there is
// none.
std::vector<float> ModelsOnCardTest::run(ModelImpl& model, std::vector<float> input) {
  std::vector<std::vector<float>> outputs;
  const StatusCode status = model.infer(std::vector<float*>{input.data()}, {{1, 4, 4, 3}}, outputs, 0, 0, {});
  EXPECT_EQ(status, StatusCode::OK);
  return outputs.empty() ? std::vector<float>{} : outputs[0];
}

// Takes a mask bit, not a core index. A start whose first mask is 0x6 counts for 0x2 and also for
// 0x4, so sums over several cores can exceed the number of starts.
size_t ModelsOnCardTest::startsOn(uint32_t coreBit) {
  size_t count = 0;
  for (const emu::LoggedRequest& request : requestsOf(kIoctlCoreCommand)) {
    const auto record = recordOf<CoreCommandRecord>(request);
    if ((record.command & 0x3) == kCoreStart && (record.masks[0] & coreBit) != 0) ++count;
  }
  return count;
}

NPUTask taskOf(Buffer input, Buffer output, int32_t batchCount) {
  NPUTask task;
  task.batch_count = batchCount;
  // The double braces build a single inner list holding a single buffer, and the output has the
  // same form.
  task.input_buffers = {{input}};
  task.output_buffers = {{output}};
  return task;
}

}  // namespace ketrovan::testing
