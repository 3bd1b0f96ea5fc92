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

uint64_t imemOf(const CoreId& core) {
  return Platform().getCluster(core.cluster).getCore(core.core).getMemoryAddress(MemoryType::IMEM);
}

zrbfile::ModelFile placedSingleBundle(uint32_t inputType, uint32_t outputType) {
  auto file = models::singleBundle();
  file.bundles[0].inputs[0].ioType = inputType;
  file.bundles[0].outputs[0].ioType = outputType;
  return models::placedInCardMemory(std::move(file));
}

void EngineTest::SetUp() {
  EmulatedCardTest::SetUp();
  ::testing::internal::CaptureStdout();
  StatusCode status = StatusCode::InternalError;
  accelerator = AcceleratorImpl::create(0, status);
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(status, StatusCode::OK);
}

void EngineTest::TearDown() {
  for (void* block : blocks) accelerator->device().freeHostMemory(block);
  model.reset();
  accelerator.reset();
  EmulatedCardTest::TearDown();
}

void EngineTest::create(const zrbfile::ModelFile& file, const ModelConfig& config) {
  const std::string path = models::writeModel(file, dir);
  StatusCode status = StatusCode::InternalError;
  model = ModelImpl::create(path, config, status);
  ASSERT_EQ(status, StatusCode::OK);
  model->mAccelerator = accelerator.get();
  model->mNPUBinBuffers.resize(model->mNPUOpDescs.size());
}

Buffer EngineTest::dma(uint64_t size, int8_t fill) {
  void* block = nullptr;
  EXPECT_EQ(accelerator->device().allocateHostMemory(&block, size), StatusCode::OK);
  blocks.push_back(block);
  std::memset(block, fill, size);
  return {static_cast<int8_t*>(block), size};
}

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
  const auto [locked, first, second] = lock({core}, CoreMode::Single);
  return {first, second};
}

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
    if ((record.command & 0x3) == kCoreStart) found.push_back(record);
  }
  return found;
}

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

BoundedRun::~BoundedRun() {
  for (std::thread& thread : mThreads)
    if (thread.joinable()) thread.detach();
}

void BoundedRun::start(std::string what, std::function<std::string()> body) {
  auto outcome = std::make_shared<Outcome>();
  mNames.push_back(std::move(what));
  mOutcomes.push_back(outcome);
  mThreads.emplace_back([outcome, body = std::move(body)] {
    std::string problem;
    try {
      problem = body();
    } catch (const std::exception& error) {
      problem = std::string("threw ") + error.what();
    }
    const std::lock_guard<std::mutex> lock(outcome->mutex);
    outcome->problem = std::move(problem);
    outcome->done = true;
    outcome->ended.notify_all();
  });
}

std::vector<std::string> BoundedRun::await(std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  std::vector<std::string> running;
  for (size_t i = 0; i < mThreads.size(); ++i) {
    Outcome& outcome = *mOutcomes[i];
    std::unique_lock<std::mutex> lock(outcome.mutex);
    if (!outcome.ended.wait_until(lock, until, [&outcome] { return outcome.done; })) {
      running.push_back(mNames[i]);
      continue;
    }
    if (!outcome.problem.empty()) ADD_FAILURE() << mNames[i] << ": " << outcome.problem;
    lock.unlock();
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

bool ModelsOnCardTest::endedWithin(BoundedRun& run, std::chrono::milliseconds bound) {
  const std::vector<std::string> running = run.await(bound);
  if (running.empty()) return true;
  std::string names;
  for (const std::string& name : running) names += (names.empty() ? "" : ", ") + name;
  ADD_FAILURE() << "not ended within " << bound.count() << " ms: " << names
                << " (the accelerator and its models are left undisposed)";
  Abandoned& kept = abandoned();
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

std::vector<float> ModelsOnCardTest::run(ModelImpl& model, std::vector<float> input) {
  std::vector<std::vector<float>> outputs;
  const StatusCode status = model.infer(std::vector<float*>{input.data()}, {{1, 4, 4, 3}}, outputs, 0, 0, {});
  EXPECT_EQ(status, StatusCode::OK);
  return outputs.empty() ? std::vector<float>{} : outputs[0];
}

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
  task.input_buffers = {{input}};
  task.output_buffers = {{output}};
  return task;
}

namespace {

CoreId coreOf(uint32_t word) { return {static_cast<Cluster>(word & 0xffff0000u), static_cast<Core>(word & 0xffffu)}; }

}  // namespace

uint64_t addressOn(const zrbfile::Tensor& tensor, uint32_t coreWord) {
  for (const zrbfile::Designation& d : tensor.designations)
    if (d.coreId == coreWord) return d.address;
  ADD_FAILURE() << "no designation on core " << std::hex << coreWord;
  return 0;
}

void addingPrograms(zrbfile::Bundle& bundle, uint64_t bytes, uint8_t value) {
  const zrbfile::Tensor& in = bundle.inputs[0];
  const zrbfile::Tensor& out = bundle.outputs[0];
  std::vector<zrbfile::SectionBinary> programs;
  for (const zrbfile::SectionBinary& section : bundle.binaries) {
    for (const zrbfile::Designation& at : section.designations) {
      const CoreId core = coreOf(at.coreId);
      emu::CardProgram code;
      for (const zrbfile::Designation& data : in.designations) {
        const CoreId dataCore = coreOf(data.coreId);
        const bool serves = core.core == Core::GlobalCore ? dataCore.cluster == core.cluster : dataCore == core;
        if (serves) code.add({data.address}, {addressOn(out, data.coreId)}, bytes, value);
      }
      zrbfile::SectionBinary& program = programs.emplace_back();
      program.sectionType = section.sectionType;
      program.designations = {at};
      program.designations[0].address = imemOf(core);
      const std::vector<uint8_t> bytesOfCode = code.bytes();
      program.bytes.assign(bytesOfCode.begin(), bytesOfCode.end());
    }
  }
  bundle.binaries = std::move(programs);
}

void outputLikeInput(zrbfile::ModelFile& file) {
  for (zrbfile::Bundle& bundle : file.bundles) {
    zrbfile::Tensor& out = bundle.outputs[0];
    const zrbfile::Tensor& in = bundle.inputs[0];
    std::vector<zrbfile::Designation> designations = out.designations;
    const std::string name = out.name;
    out = in;
    out.name = name;
    out.designations = std::move(designations);
  }
}

void resize(zrbfile::Tensor& tensor, uint32_t height, uint32_t width, uint32_t channel) {
  tensor.originalHeight = tensor.reshapedHeight = tensor.height = height;
  tensor.originalWidth = tensor.reshapedWidth = tensor.width = width;
  tensor.originalChannel = tensor.reshapedChannel = tensor.channel = channel;
}

zrbfile::Bundle addingBundle(uint8_t value, uint32_t height, uint32_t width, uint32_t channel) {
  zrbfile::ModelFile file = models::singleBundle();
  zrbfile::Tensor& in = file.bundles[0].inputs[0];
  resize(in, height, width, channel);
  in.ioType = 0;
  // Channels in groups of 64 on the card, the layout outputs have.
  in.channel = (channel + 63) / 64 * 64;
  outputLikeInput(file);
  file = models::placedInCardMemory(std::move(file));
  addingPrograms(file.bundles[0], uint64_t{height} * width * in.channel, value);
  return file.bundles[0];
}

namespace {

// Programs that begin as `first` says and then add value to the `bytes` bytes
// of input 0 into output 0, one per core the bundle is designated for.
void addersAfter(zrbfile::Bundle& bundle, uint8_t value, uint64_t bytes, emu::CardProgram first) {
  for (zrbfile::SectionBinary& section : bundle.binaries) {
    const uint32_t word = section.designations[0].coreId;
    const std::vector<uint8_t> code =
        emu::CardProgram(first)
            .add({addressOn(bundle.inputs[0], word)}, {addressOn(bundle.outputs[0], word)}, bytes, value)
            .bytes();
    section.bytes.assign(code.begin(), code.end());
  }
}

}  // namespace

void sleepingAdders(zrbfile::Bundle& bundle, uint8_t value, uint32_t sleepMs, uint64_t bytes) {
  addersAfter(bundle, value, bytes, emu::CardProgram().sleep(sleepMs));
}

void heldAdders(zrbfile::Bundle& bundle, uint8_t value, uint64_t flag, uint64_t bytes) {
  addersAfter(bundle, value, bytes, emu::CardProgram().holdWhile({flag}));
}

uint64_t areaOf(uint32_t coreWord) { return 0x800000000 + 0x100000 * (coreWord & 0xf); }

PassingPlaces passingInModelMemory(uint32_t coreWord) {
  const uint64_t area = areaOf(coreWord);
  return {area + 0x1000, area + 0x4000, area + 0x8000};
}

modeldesc::Description passingGraph() {
  using namespace modeldesc;  // NOLINT: the description builders
  const Shape shape{1, 4, 4, 3};
  return {{"x"},
          {"y"},
          {{"x", shape}, {"mid", shape}, {"y", shape}},
          {npuLayer("first", "DeepLearning", {"x"}, {"mid"}, 0), npuLayer("second", "DeepLearning", {"mid"}, {"y"}, 1)},
          std::nullopt};
}

zrbfile::ModelFile passingModel(const std::function<PassingPlaces(uint32_t)>& placesOf, uint32_t sleepMs) {
  zrbfile::Bundle first = addingBundle(4), second = addingBundle(1);
  second.index = 1;
  first.outputs[0].ioType = second.inputs[0].ioType = 5;
  const auto place = [&](zrbfile::Tensor& tensor, uint64_t PassingPlaces::*which) {
    for (zrbfile::Designation& d : tensor.designations) {
      d.address = placesOf(d.coreId).*which;
      d.flag = true;  // the card's own address
    }
  };
  place(first.inputs[0], &PassingPlaces::x);
  place(first.outputs[0], &PassingPlaces::mid);
  place(second.inputs[0], &PassingPlaces::mid);
  place(second.outputs[0], &PassingPlaces::y);
  sleepingAdders(first, 4, sleepMs);
  sleepingAdders(second, 1, sleepMs);
  zrbfile::ModelFile file = models::singleBundle();
  file.bundles = {first, second};
  file.metadata = {modeldesc::descriptionRecord(passingGraph().toJson())};
  return file;
}

zrbfile::ModelFile passingWithThird(uint32_t sleepMs) {
  using namespace modeldesc;  // NOLINT: the description builders
  zrbfile::ModelFile file = passingModel(passingInModelMemory);
  zrbfile::Bundle third = addingBundle(7, 2, 2, 3);
  third.index = 2;
  for (zrbfile::Tensor* tensor : {&third.inputs[0], &third.outputs[0]}) {
    for (zrbfile::Designation& d : tensor->designations) {
      d.address = areaOf(d.coreId) + (tensor == &third.inputs[0] ? 0x20000 : 0x28000);
      d.flag = true;
    }
  }
  sleepingAdders(third, 7, sleepMs, 2 * 2 * 64);
  file.bundles.push_back(third);
  const Shape shape{1, 2, 2, 3};
  const Description alone{{"x3"}, {"y3"}, {{"x3", shape}, {"y3", shape}},
                          {npuLayer("third", "DeepLearning", {"x3"}, {"y3"}, 2)}, std::nullopt};
  file.metadata.push_back(descriptionRecord(alone.toJson()));
  return file;
}

modeldesc::Description thirdTwiceOnTwoItems() {
  using namespace modeldesc;  // NOLINT: the description builders
  const Shape one{1, 2, 2, 3}, two{2, 2, 2, 3};
  json joined = hostLayer("xx", "Concatenate", {"x3", "r"}, {"xx"}, two);
  joined["axis"] = 0;
  return {{"x3"},
          {"y3"},
          {{"x3", one}, {"r", one}, {"xx", two}, {"once", two}, {"y3", two}},
          {hostLayer("r", "Relu", {"x3"}, {"r"}, one), joined, npuLayer("third", "DeepLearning", {"xx"}, {"once"}, 2),
           npuLayer("third again", "DeepLearning", {"once"}, {"y3"}, 2)},
          std::nullopt};
}

zrbfile::ModelFile addingOnCore0(uint8_t value, uint64_t input, uint64_t output, uint32_t sleepMs) {
  zrbfile::Bundle bundle = addingBundle(value);
  for (zrbfile::Tensor* tensor : {&bundle.inputs[0], &bundle.outputs[0]}) {
    for (zrbfile::Designation& d : tensor->designations) {
      if (d.coreId != kC0Core0) continue;
      d.address = tensor == &bundle.inputs[0] ? input : output;
      d.flag = true;
    }
  }
  sleepingAdders(bundle, value, sleepMs);
  zrbfile::ModelFile file = models::singleBundle();
  file.bundles = {bundle};
  return file;
}

namespace {

constexpr uint8_t kActivationPost = 14;  // the run starts with the slot's activation offset

zrbfile::SectionBinary bytesSection(uint32_t type, zrbfile::Designation at, const std::vector<uint8_t>& bytes) {
  zrbfile::SectionBinary s;
  s.sectionType = type;
  s.designations = {at};
  s.bytes.assign(bytes.begin(), bytes.end());
  return s;
}

}  // namespace

zrbfile::Bundle relocatableAddingBundle(uint8_t value, uint64_t in, uint64_t out, uint64_t program, uint32_t sleepMs) {
  zrbfile::Bundle b = addingBundle(value);
  b.cores = {zrbfile::Core{kC0Core0, 0}};
  // Flagged: the addresses are the card's own, not relative to the core's memory.
  b.inputs[0].designations = {at(in, kC0Core0, true)};
  b.outputs[0].designations = {at(out, kC0Core0, true)};
  // Card addresses of the emulated card's model memory carry 0x8 in bits
  // 32-39; relocation patches the low 32 bits of an address word.
  const std::vector<uint8_t> code = emu::CardProgram()
                                        .sleep(sleepMs)
                                        .add({kModelMemory | in, emu::AddressBase::Activation},
                                             {kModelMemory | out, emu::AddressBase::Activation}, kRelocatableItemBytes,
                                             value)
                                        .bytes();
  const uint64_t imem = imemOf(kEngineCore0);
  b.binaries = {bytesSection(16, at(program), code), bytesSection(5, at(imem), code)};
  // The add is the second op: its source and destination are words 6 and 7.
  zrbfile::Reloc blocks =
      reloc({{in, kRelocatableItemBytes, 1}, {out, kRelocatableItemBytes, 2}, {program, 0x200, 6}}, {}, {program});
  blocks.addresses = {zrbfile::RelocAddr{in, {6}, {}, {}}, zrbfile::RelocAddr{out, {7}, {}, {}}};
  zrbfile::Reloc initStart = blocks;
  initStart.blocks.clear();
  initStart.addressList = {imem};
  initStart.code = 1;
  b.relocs = {blocks, initStart};
  b.rmemIds = {rmem(kActivationPost)};
  return b;
}

}  // namespace ketrovan::testing
