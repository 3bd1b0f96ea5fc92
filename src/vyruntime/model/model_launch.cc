// Launching a created model on an accelerator and disposing it again, the
// launch-time relocation and the program buffers read at launch.
#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vyruntime/async/async_pipeline.h"
#include "vyruntime/base/log.h"
#include "vyruntime/base/runtime_statics.h"
#include "vyruntime/base/trace.h"
#include "vyruntime/card/accelerator_impl.h"
#include "vyruntime/model/model_checks.h"
#include "vyruntime/model/model_impl.h"
#include "vyruntime/model/relocatable_demand.h"
#include "vyruntime/model/relocation_helper.h"
#include "vyruntime/model/section_file.h"

namespace ketrovan {
namespace {

constexpr uint32_t kImemSection = 0;
constexpr uint32_t kImemInitSection = 4;
constexpr uint32_t kImemInitStartSection = 5;
constexpr uint32_t kSupplementarySection = 7;


// Takes a pooled buffer of size bytes and reads the section's bytes into it;
// the buffer is appended to buffers as soon as it is taken, so whoever frees
// buffers gives it back on every path.
StatusCode readPooled(MemoryPool<AcceleratorImpl>& pool, SectionFile& file, uint64_t size,
                      std::vector<Buffer>& buffers) {
  void* block = nullptr;
  const StatusCode status = pool.allocateHostMemory(&block, size);
  if (status != StatusCode::OK) return status;
  buffers.push_back(Buffer{static_cast<int8_t*>(block), size});
  file.rewind();
  return file.read(block, size) ? StatusCode::OK : StatusCode::Model_BrokenZRB;
}

StatusCode openForLoading(const zrb::SectionBinary& section, SectionFile& file) {
  const StatusCode status = file.open(section);
  return status == StatusCode::OK ? status : StatusCode::Model_BrokenZRB;
}

}  // namespace

ImemInitKind imemInitKindOf(const zrb::Bundle& bundle) {
  ImemInitKind kind = ImemInitKind::None;
  for (const zrb::SectionBinary& section : bundle.getSectionBinaries()) {
    if (section.sectionType == kImemInitStartSection) return ImemInitKind::InitStart;
    if (section.sectionType == kImemInitSection) kind = ImemInitKind::Init;
  }
  return kind;
}

bool isLoadedProgram(ImemInitKind kind, uint32_t sectionType) {
  switch (kind) {
    case ImemInitKind::Init:
      return sectionType == kImemInitSection;
    case ImemInitKind::InitStart:
      return sectionType == kImemInitStartSection;
    case ImemInitKind::None:
      break;
  }
  return sectionType <= 3;
}

bool isSupplementaryProgram(uint32_t sectionType) { return sectionType == kSupplementarySection; }

bool isMainProgram(uint32_t sectionType) {
  return sectionType == kImemSection || sectionType == kImemInitSection || sectionType == kImemInitStartSection;
}

LaunchedCall::LaunchedCall(ModelImpl& model) {
  std::lock_guard<std::mutex> lock(model.mCallMutex);
  if (!model.mLaunched) return;
  ++model.mCallsInside;
  mModel = &model;
  mPipeline = model.mAsyncPipeline;
}

LaunchedCall::~LaunchedCall() {
  if (mModel == nullptr) return;
  // The pipeline share goes first: a dispose woken below may replace it.
  mPipeline.reset();
  std::lock_guard<std::mutex> lock(mModel->mCallMutex);
  if (--mModel->mCallsInside == 0) mModel->mCallsLeft.notify_all();
}

bool ModelImpl::relocate(const AddressMap& addressMap) {
  RelocationResult result =
      RelocationHelper().relocate(mZRB, mImemRelocations, mInitStartRelocations, addressMap);
  if (!result.valid) return false;
  AddressMap origins;
  for (const auto& [from, to] : addressMap) {
    const auto found = mBlockOrigins.find(from);
    origins[to] = found == mBlockOrigins.end() ? from : found->second;
  }
  // Two blocks of no bytes may come to share a key: worked out again then.
  if (mDemand) {
    auto moved = std::make_shared<RelocatableDemand>();
    mDemand = mDemand->moved(addressMap, *moved) ? std::move(moved) : nullptr;
  }
  {
    const std::unique_lock<std::shared_mutex> alone(mBundlesGate);
    mBlockOrigins = std::move(origins);
    mZRB.setBundles(std::move(result.bundles));
    const auto& bundles = mZRB.getBundles();
    for (size_t i = 0; i < mNPUOpDescs.size() && i < bundles.size(); ++i) mNPUOpDescs[i].rebindBundle(bundles[i]);
  }
  // The cache entries move with the blocks at once: a launch refused after
  // this point leaves them where the blocks were last placed, as the next
  // launch finds the blocks.
  std::vector<ModelCacheEntry> cacheEntries = buildCacheEntries(mNPUOpDescs);
  std::set<std::string> collidingHashes = collidingLayerHashes(cacheEntries);
  const std::lock_guard<std::mutex> lock(mCallMutex);
  mCacheEntries = std::move(cacheEntries);
  mCollidingCacheHashes = std::move(collidingHashes);
  return true;
}

StatusCode ModelImpl::relocatableDemand(std::shared_ptr<const RelocatableDemand>& demand) {
  if (!mDemand) {
    auto worked = std::make_shared<RelocatableDemand>();
    if (const StatusCode status = relocatableDemandOf(*this, *worked); status != StatusCode::OK) return status;
    mDemand = std::move(worked);
  }
  demand = mDemand;
  return StatusCode::OK;
}

bool ModelImpl::setTargetCoreIds(const std::vector<CoreId>& cores) {
  if (mConfig.getCoreAllocationPolicy() == CoreAllocationPolicy::Manual) {
    VY_LOG_ERROR("setTargetCoreIds only allows AutoMode");
    return false;
  }
  const std::lock_guard<std::mutex> lock(mTargetCoresMutex);
  if (&cores != &mTargetCores) mTargetCores = cores;
  return true;
}

std::vector<CoreId> ModelImpl::candidateCores() const {
  std::vector<CoreId> candidates;
  const auto& bundles = mZRB.getBundles();
  const bool everyCore = mConfig.getCoreAllocationPolicy() != CoreAllocationPolicy::Auto || mRelocatable;
  for (const CoreId& core : mConfig.getCoreIds()) {
    if (everyCore) {
      candidates.push_back(core);
      continue;
    }
    if (bundles.empty()) break;
    const uint32_t key = model_checks::packedCoreKey(core);
    for (const zrb::CoreConfig& record : bundles.front().getCores()) {
      if (record.coreMode == static_cast<uint32_t>(CoreMode::Single) && model_checks::packedCoreKey(record.core) == key)
        candidates.push_back(core);
    }
  }
  std::sort(candidates.begin(), candidates.end(), [](const CoreId& a, const CoreId& b) {
    return std::make_pair(a.cluster, a.core) < std::make_pair(b.cluster, b.core);
  });
  return candidates;
}

void ModelImpl::restoreCandidateCores() {
  std::vector<CoreId> candidates = candidateCores();
  const std::lock_guard<std::mutex> lock(mTargetCoresMutex);
  mTargetCores = std::move(candidates);
}

std::vector<CoreId> ModelImpl::targetCores() const {
  const std::lock_guard<std::mutex> lock(mTargetCoresMutex);
  return mTargetCores;
}

bool ModelImpl::isTarget(CoreId core) const {
  const std::lock_guard<std::mutex> lock(mTargetCoresMutex);
  for (const CoreId& target : mTargetCores) {
    if (target.cluster == core.cluster && target.core == core.core) return true;
  }
  return false;
}

void ModelImpl::giveBack(const Buffer& buffer) { mMemoryPool.freeHostMemory(buffer.data); }

void ModelImpl::freeNPUBinBuffers() {
  for (NPUBinBuffers& record : mNPUBinBuffers) {
    for (const Buffer& buffer : record.buffers) giveBack(buffer);
    record.buffers.clear();
    record.uploads.clear();
  }
  mNPUBinBuffers.clear();
}

void ModelImpl::freeOnChipData() {
  for (const Buffer& buffer : mOnChipData.buffers) giveBack(buffer);
  mOnChipData = {};
}

void ModelImpl::freeSupplementaryBinBuffers() {
  for (SupplementaryBinBuffers& record : mSupplementaryBinBuffers) {
    for (SupplementaryProgram& program : record.programs) {
      for (const Buffer& buffer : program.buffers) giveBack(buffer);
      program.buffers.clear();
      program.uploads.clear();
    }
    record.programs.clear();
    for (const Buffer& buffer : record.mainBuffers) giveBack(buffer);
    record.mainBuffers.clear();
    record.mainUploads.clear();
  }
  mSupplementaryBinBuffers.clear();
}

StatusCode ModelImpl::initializeNPUBinBuffers() {
  freeNPUBinBuffers();
  const auto& bundles = mZRB.getBundles();
  ProgramPatches patches;
  for (size_t i = 0; i < bundles.size(); ++i) {
    const auto& sections = bundles[i].getSectionBinaries();
    const ImemInitKind kind = imemInitKindOf(bundles[i]);
    if (kind == ImemInitKind::InitStart &&
        std::any_of(sections.begin(), sections.end(),
                    [](const zrb::SectionBinary& section) { return section.sectionType == kImemInitSection; }))
      VY_LOG_WARN("Either imem init or imem init start should exist; not both. Will prefer initstart.");
    // The record is in place before anything is read, so a failure midway
    // leaves every buffer taken for it where freeNPUBinBuffers finds it.
    NPUBinBuffers& record = mNPUBinBuffers.emplace_back();
    record.initMode = kind;
    for (const zrb::SectionBinary& section : sections) {
      const uint32_t type = section.sectionType;
      if (!isLoadedProgram(kind, type)) continue;
      SectionFile file;
      if (const StatusCode status = openForLoading(section, file); status != StatusCode::OK) return status;
      const bool patch = mRelocatable && ((kind == ImemInitKind::InitStart && type == kImemInitStartSection) ||
                                          (kind == ImemInitKind::None && type == kImemSection));
      for (const zrb::Designation& designation : section.designations) {
        const StatusCode status = readPooled(mMemoryPool, file, section.size, record.buffers);
        if (status != StatusCode::OK) return status;
        const Buffer& buffer = record.buffers.back();
        if (patch) {
          const BinaryRelocationMaps& maps =
              kind == ImemInitKind::InitStart ? mInitStartRelocations : mImemRelocations;
          const RelocationTable* listed = listedRelocations(maps, i, designation.address);
          if (listed == nullptr) return StatusCode::Model_BrokenZRB;
          const StatusCode patched =
              applyProgramPatch(patches.of(*listed), reinterpret_cast<uint8_t*>(buffer.data), buffer.size);
          if (patched != StatusCode::OK) return patched;
        }
        const CoreId core = model_checks::effectiveCore(designation);
        if (isTarget(core)) record.uploads.push_back(BinaryUpload{buffer.data, buffer.size, core, designation.address});
      }
    }
  }
  return StatusCode::OK;
}

StatusCode loadSupplementaryPrograms(ModelImpl& model) {
  for (const zrb::Bundle& bundle : model.mZRB.getBundles()) {
    SupplementaryBinBuffers& record = model.mSupplementaryBinBuffers.emplace_back();
    for (const zrb::SectionBinary& section : bundle.getSectionBinaries()) {
      const bool main = isMainProgram(section.sectionType);
      if (!main && !isSupplementaryProgram(section.sectionType)) continue;
      std::vector<Buffer>* buffers = &record.mainBuffers;
      std::vector<BinaryUpload>* uploads = &record.mainUploads;
      if (!main) {
        auto program = std::find_if(record.programs.begin(), record.programs.end(),
                                    [](const SupplementaryProgram& p) { return p.flag == 0; });
        if (program == record.programs.end()) {
          record.programs.push_back(SupplementaryProgram{
              0, {}, {}, {kSupplementaryArgumentTypes.begin(), kSupplementaryArgumentTypes.end()}});
          program = record.programs.end() - 1;
        }
        buffers = &program->buffers;
        uploads = &program->uploads;
      }
      SectionFile file;
      if (const StatusCode status = openForLoading(section, file); status != StatusCode::OK) return status;
      if (const StatusCode status = readPooled(model.mMemoryPool, file, file.size(), *buffers);
          status != StatusCode::OK) {
        return status;
      }
      const Buffer& buffer = buffers->back();
      for (const zrb::Designation& designation : section.designations) {
        const CoreId core = model_checks::effectiveCore(designation);
        if (model.isTarget(core)) uploads->push_back(BinaryUpload{buffer.data, buffer.size, core, designation.address});
      }
    }
  }
  return StatusCode::OK;
}

StatusCode ModelImpl::launch(AcceleratorImpl* accelerator) {
  TraceScope span(&internal::traceRecorder(), TraceCategory{}, "launch");
  if (mLaunched) {
    VY_LOG_ERROR("Model has already been launched on the `Accelerator`. Please check the usage of your model object.");
    return StatusCode::Model_AlreadyLaunched;
  }
  mAccelerator = accelerator;
  mMemoryPool.setAllocator(accelerator);

  // Undoes whatever the launch got to when it does not reach its end, by a
  // status or by an exception.
  struct Unlaunch {
    ModelImpl& model;
    bool registered = false;
    bool done = false;
    ~Unlaunch() {
      if (done) return;
      if (registered) model.mAccelerator->dispose(&model);
      model.restoreCandidateCores();
      model.freeSupplementaryBinBuffers();
      model.freeNPUBinBuffers();
      model.freeOnChipData();
      model.mMemoryPool.setAllocator(nullptr);
      model.mAccelerator = nullptr;
      model.mTaskQueue = nullptr;
    }
  } guard{*this};

  StatusCode status = StatusCode::OK;
  mTaskQueue = accelerator->setModel(this, status);
  if (status != StatusCode::OK || mTaskQueue == nullptr) return status;
  guard.registered = true;

  // Placement moved the cache entries with the blocks.
  if (status = clearCacheMemory(mCacheEntries); status != StatusCode::OK) return status;
  if (status = initializeNPUBinBuffers(); status != StatusCode::OK) return status;
  if (status = loadSupplementaryPrograms(*this); status != StatusCode::OK) return status;
  std::shared_ptr<AsyncPipeline> pipeline;
  if (mConfig.getAsyncPipelineEnabled()) {
    pipeline = AsyncPipeline::create(mNPUOpDescs, mTaskQueue, &mMemoryPool, mConfig.getCoreMode(), mTargetCores,
                                     status, &mSubmissionGate);
    if (!pipeline) return status;
    pipeline->setQueueCapacity(mTargetCores.size());
  }

  guard.done = true;
  {
    std::lock_guard<std::mutex> lock(mCallMutex);
    // The previous launch's pipeline (stopped) lives on in late callers only.
    if (pipeline) std::swap(mAsyncPipeline, pipeline);
    mLaunched = true;
  }
  VY_LOG_INFO("Model launched.");
  return StatusCode::OK;
}

StatusCode ModelImpl::dispose() {
  std::shared_ptr<AsyncPipeline> pipeline;
  {
    // Calls that arrive from here on find the model not launched; the ones
    // admitted before are waited for, so none of them sees the launch go.
    std::unique_lock<std::mutex> lock(mCallMutex);
    if (!mLaunched) return StatusCode::OK;
    mLaunched = false;
    // A call whose task waits for a core lock that is never granted would
    // keep dispose waiting until the wait's limit.
    mAccelerator->stopLockWaits(this);
    mCallsLeft.wait(lock, [this] { return mCallsInside == 0; });
    pipeline = mAsyncPipeline;
  }
  // Jobs still queued run to their end on the open task queue and complete
  // with their own outcome; a job pushed after the queues closed is dropped
  // unread and its future reports the pipeline stopped.
  if (pipeline) pipeline->stop();
  pipeline.reset();
  const StatusCode status = mAccelerator->dispose(this);
  if (status != StatusCode::OK) {
    VY_LOG_WARN("Model disposed. (status code: {})", static_cast<int>(status));
  } else {
    VY_LOG_INFO("Model disposed.");
  }
  restoreCandidateCores();
  mTaskQueue = nullptr;
  freeSupplementaryBinBuffers();
  freeNPUBinBuffers();
  freeOnChipData();
  mMemoryPool.setAllocator(nullptr);
  // The accelerator may be destroyed next; nothing reads it until a launch.
  mAccelerator = nullptr;
  return status;
}

}  // namespace ketrovan
