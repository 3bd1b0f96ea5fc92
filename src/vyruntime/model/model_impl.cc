// Model record, its construction and model creation (see the header).
#include "vyruntime/model/model_impl.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "vyruntime/async/async_pipeline.h"
#include "vyruntime/base/log.h"
#include "vyruntime/base/runtime_statics.h"
#include "vyruntime/base/trace.h"
#include "vyruntime/model/cache_areas.h"
#include "vyruntime/model/model_checks.h"
#include "vyruntime/model/model_footprint.h"
#include "vyruntime/model/relocatable_demand.h"

namespace ketrovan {
namespace {

// Models receive 1, 2, 3, ... in construction order, also those whose creation fails.
std::atomic<uint32_t> gNextModelIdentifier{1};

// Marks a record whose data stays on the card; build uses it to find the bundles that hand data to
// one another.
constexpr uint8_t kIOTypeNotTransferred = 5;

// build calls this in pairs around a stage, 'B' at its start and 'E' at its end, both under the
// same name.
void recordTrace(const char* name, char phase) {
  internal::traceRecorder().record(name, TraceCategory{}, phase);
}

// The code is a raw byte of the model file and may match no enumerator, so the default case has to
// refuse it rather than count as unreachable.
bool isKnownDataType(uint8_t code) {
  switch (static_cast<DataType>(code)) {
    case DataType::Float32:
    case DataType::Float16:
    case DataType::Int8:
    case DataType::Uint8: return true;
    default: return false;
  }
}

// The host element type of a record: its first type unlike the NPU buffer's, or
// the NPU buffer's when there is none.
template <typename Record>
uint8_t hostDataType(const Record& record) {
  // With an Int8 NPU buffer, the types {Int8, Float32} give Float32, while {Int8, Int8} or an
  // empty list give Int8.
  for (uint8_t type : record.dataTypes) {
    if (type != record.npuDataType) return type;
  }
  return record.npuDataType;
}

template <typename Record>
bool allNotTransferred(const std::vector<Record>& records) {
  // An empty list gives true here: a bundle without such records has nothing to transfer.
  return std::all_of(records.begin(), records.end(),
                     [](const Record& record) { return record.ioType == kIOTypeNotTransferred; });
}

template <typename Record>
bool anyNotTransferred(const std::vector<Record>& records) {
  // An empty list gives false here, the opposite of allNotTransferred, so a bundle without records
  // never counts as passing data.
  return std::any_of(records.begin(), records.end(),
                     [](const Record& record) { return record.ioType == kIOTypeNotTransferred; });
}

// Keeps the order of descs, so entry i describes input or output i of the operation.
std::vector<BufferInfo> bufferInfosOf(const std::vector<NPUIODesc>& descs) {
  std::vector<BufferInfo> infos;
  infos.reserve(descs.size());
  for (const NPUIODesc& desc : descs) infos.push_back(desc.buffer_info);
  return infos;
}

}  // namespace

namespace internal {
// Only reads the counter and reserves nothing: a model constructed on another thread in the
// meantime takes this number.
uint32_t peekNextModelIdentifier() { return gNextModelIdentifier.load(); }
}  // namespace internal

std::string hashLayerName(const std::string& name) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : name) {
    // The cast keeps bytes above 0x7f from being sign-extended where char is signed: 0xe9 would
    // otherwise become 0xffffffffffffffe9 and flip the upper 56 bits too, giving hashes that
    // differ between platforms.
    hash ^= static_cast<unsigned char>(c);
    // The product is meant to wrap modulo 2^64, which is well defined for unsigned integers.
    hash *= 0x100000001b3ull;
  }
  // Padding with zeros keeps each hash 16 characters long, also when its leading digits are zero.
  return fmt::format("{:016x}", hash);
}

std::vector<ModelCacheEntry> buildCacheEntries(const std::vector<NPUOpDesc>& descs) {
  std::vector<ModelCacheEntry> entries;
  for (const NPUOpDesc& desc : descs) {
    for (const zrb::CacheDesignation& area : desc.mCacheDesignations) {
      // The reference holds only until the next emplace_back, which may move the entries, so an
      // entry is filled completely before the next one is added.
      ModelCacheEntry& entry = entries.emplace_back();
      entry.cache_type = static_cast<CacheType>(area.cacheType);
      entry.name = area.name;
      entry.layer_hash = hashLayerName(area.name);
      entry.size = area.layerHash;  // the record's size field
      entry.num_batches = area.entries.size();
      entry.batches = area.entries;
    }
  }
  return entries;
}

std::set<std::string> collidingLayerHashes(const std::vector<ModelCacheEntry>& entries) {
  std::set<std::string> seen, colliding;
  for (const ModelCacheEntry& entry : entries) {
    // insert reports false in second for a hash already seen. The hashes a, b, a, a give {a}: a
    // hash is listed once however many areas share it.
    if (!seen.insert(entry.layer_hash).second) colliding.insert(entry.layer_hash);
  }
  return colliding;
}

// fetch_add returns the value before the increment in one atomic step, so models constructed at
// the same time on several threads still get different identifiers.
ModelImpl::ModelImpl(std::string path, ModelConfig config)
    : mIdentifier(gNextModelIdentifier.fetch_add(1)), mPath(std::move(path)), mConfig(std::move(config)) {}

// A model whose build failed also ends here; dispose does nothing for a model that was never
// launched.
ModelImpl::~ModelImpl() { dispose(); }

std::unique_ptr<ModelImpl> ModelImpl::create(const std::string& path, ModelConfig config, StatusCode& status) {
  TraceScope span(&internal::traceRecorder(), TraceCategory{}, "create model");
  auto model = std::make_unique<ModelImpl>(path, std::move(config));
  // status is overwritten on success as well as failure. On failure the partly built model is
  // destroyed when this function returns.
  status = model->build();
  if (status != StatusCode::OK) return nullptr;
  return model;
}

// The order of the steps matters. The bundle list may be replaced three times, by the forced
// choice, the core mode filter and the expansion, and only after that do the descriptors take
// pointers into it. A failing step returns at once and leaves the members set so far as they are,
// because create discards the model.
StatusCode ModelImpl::build() {
  // The model file's sections are extracted into a directory of its own,
  // made under the system's temporary directory (its failure is logged there).
  if (mZRB.getTempDirectory().empty()) {
    VY_LOG_ERROR("No temporary directory to extract the model file \"{}\" into.", mPath);
    return StatusCode::Model_FailedToFindDirectory;
  }
  recordTrace("load zrb", 'B');
  if (!mZRB.load(mPath, true)) {
    VY_LOG_ERROR("Failed to load model.");
    return StatusCode::Model_FailedToLoadZRB;
  }
  recordTrace("load zrb", 'E');

  if (!mZRB.isSupportedHardware()) {
    VY_LOG_ERROR("Target hardware of model is not supported.");
    return StatusCode::Model_IsNotSupportedHardware;
  }

  // A forced bundle becomes the model's only bundle, with the synthesised description.
  const int32_t forced = mConfig.getForcedNPUBundleIndex();
  // A negative index means that no bundle is forced.
  if (forced >= 0) {
    // The signed 64-bit count allows a comparison with the signed index and lets the message show
    // -1 as the last index of an empty file instead of a wrapped value.
    const int64_t count = static_cast<int64_t>(mZRB.getBundles().size());
    if (forced >= count) {
      VY_LOG_ERROR(
          "The forced NPU bundle index ({}) in the model configuration is out of range. The ZRB file \"{}\" "
          "contains {} NPU bundles, with the last index being {}.",
          forced, mPath, count, count - 1);
      return StatusCode::Model_ZRBAndModelConfigNotMatch;
    }
    // The chosen bundle is copied out first, since setBundles replaces the list it comes from.
    // Forcing index 2 of 4 leaves one bundle, which has index 0 from then on.
    std::vector<zrb::Bundle> kept{mZRB.getBundles()[static_cast<size_t>(forced)]};
    mZRB.setBundles(std::move(kept));
    // The file's records describe variants over the full bundle list. Without them, build later
    // makes one variant and passes no description path.
    mZRB.setMetadata({});
  }

  // These checks come after the forced choice, so a bundle that was dropped no longer matters to
  // them.
  if (!model_checks::checkZRB(mZRB) || !model_checks::checkZRBCores(mZRB)) return StatusCode::Model_BrokenZRB;

  if (mConfig.getCoreMode() == CoreMode::Auto) {
    StatusCode status = StatusCode::OK;
    ModelConfig detected = model_checks::detectSupportedCoreMode(mZRB, mConfig, status);
    if (status != StatusCode::OK) return status;
    // The configuration is replaced only after detection succeeded. The mode read below is
    // therefore the concrete one, and the filter and the expansion work with it.
    mConfig = std::move(detected);
  }
  const CoreMode mode = mConfig.getCoreMode();

  mRelocatable = model_checks::isRelocatableForCoreMode(mZRB, mode);
  // A relocatable model is exempt from this match, because expansion lays it out for the
  // configured cores.
  if (!mRelocatable && !model_checks::doesZRBAndModelConfigMatch(mZRB, mConfig)) {
    VY_LOG_ERROR(
        "The ZRB file does not match the ModelConfig object. Please update the ModelConfig object if necessary.");
    return StatusCode::Model_ZRBAndModelConfigNotMatch;
  }

  mZRB.setBundles(model_checks::filterBundlesByCoreMode(mZRB.getBundles(), mode));
  // Checked a second time because the filter may have removed bundles that the first check counted
  // on; describeVariants needs at least one bundle with an input and an output.
  if (!model_checks::checkZRB(mZRB)) {
    VY_LOG_ERROR(
        "The ZRB file became invalid after filtering its bundles based on the core mode specified in ModelConfig. "
        "Please update the ModelConfig object if necessary.");
    return StatusCode::Model_ZRBAndModelConfigNotMatch;
  }

  // Must follow both the filter and the relocatable decision: for a fixed model under automatic
  // allocation the candidates come from the first remaining bundle.
  mTargetCores = candidateCores();

  // Must come before the expansion, which reads the manager's mode, slot count and offset groups.
  if (StatusCode status = mActivationManager.initialize(mZRB, mRelocatable, mConfig.getActivationSlots(),
                                                        mConfig.hasActivationSlotsSet());
      status != StatusCode::OK) {
    return status;
  }

  recordTrace("expand model", 'B');
  if (mRelocatable) {
    const size_t count = mZRB.getBundles().size();
    mImemRelocations.assign(count, {});
    mInitStartRelocations.assign(count, {});
    // Only a Global8 model whose activation mode is 0 skips the expansion and keeps the bundles as
    // the file lays them out.
    const bool expand = mode != CoreMode::Global8 || mActivationManager.mode != 0;
    if (expand && !expandModel()) {
      VY_LOG_ERROR("[RELOCATION] ZRB expansion failed.");
      return StatusCode::Model_BrokenZRB;
    }
    // Applies to unexpanded Global8 models as well, so it stands outside the expansion condition.
    if (!model_checks::programsRelocatable(mZRB.getBundles())) return StatusCode::Model_BrokenZRB;
  }
  recordTrace("expand model", 'E');

  // The descriptors point at the bundles, which stay in place from here on.
  const std::vector<zrb::Bundle>& bundles = mZRB.getBundles();
  mNPUOpDescs.reserve(bundles.size());
  // A buffer is checked before the maps sized by it are built. A relocatable
  // model's buffers lie within their blocks, at their largest request and
  // every slot's copy. A fixed model's lie in the card memory their target
  // cores' designations name: every one of them, as launch needs, or under
  // automatic allocation, which passes over a core whose memory does not hold
  // the model, one at least.
  const std::map<uint64_t, zrb::RelocBlock> blocks =
      mRelocatable ? relocationBlocksOf(*this) : std::map<uint64_t, zrb::RelocBlock>{};
  BufferHolding holding;
  // Designations on cores outside the target list are left out of the card memory checks.
  holding.counted = [this](const zrb::Designation& designation) {
    return isTarget(model_checks::effectiveCore(designation));
  };
  if (mRelocatable) {
    holding.inBlock = [&](size_t b, bool input, size_t index, const zrb::Designation& designation, uint64_t bytes) {
      return std::optional<StatusCode>(checkBufferInBlocks(*this, blocks, b, input, index, designation, bytes));
    };
  }
  holding.everyDesignation = mConfig.getCoreAllocationPolicy() != CoreAllocationPolicy::Auto;
  for (size_t b = 0; b < bundles.size(); ++b) {
    // b is captured by value and the rest by reference; the check is used only while this
    // iteration's descriptor is being constructed.
    const NPUOpDesc::BufferCheck check = [&, b](bool input, size_t index, const NPUIODesc& desc) {
      return checkBufferOnCard(bundles[b], b, input, index, desc, holding);
    };
    StatusCode status = StatusCode::OK;
    // A constructor cannot return a status, so the failure comes back through the argument and
    // must be read before the descriptor is kept.
    NPUOpDesc desc(bundles[b], status, check);
    if (status != StatusCode::OK) return status;
    mNPUOpDescs.push_back(std::move(desc));
  }

  mCacheEntries = buildCacheEntries(mNPUOpDescs);
  // Cache batches are held as buffers are: launch clears every one of them.
  CacheInBlock cacheInBlock;
  if (mRelocatable) {
    cacheInBlock = [&](const std::string& what, const zrb::Designation& designation, uint64_t bytes) {
      return checkDataInBlocks(*this, blocks, what, designatedAddress(designation), bytes);
    };
  }
  if (StatusCode status = checkCacheAreas(mCacheEntries, holding, cacheInBlock); status != StatusCode::OK)
    return status;
  // Shared hashes do not fail the build. They are remembered so that only the operations naming
  // cache files after a hash have to refuse them.
  mCollidingCacheHashes = collidingLayerHashes(mCacheEntries);
  for (const std::string& hash : mCollidingCacheHashes) {
    VY_LOG_WARN("Several cache areas of the model share the layer hash {}; their cache files cannot be told apart.",
                hash);
  }

  // resize keeps the caller's values and fills up with zeros: {3} for three bundles becomes {3, 0,
  // 0}. Values beyond the last bundle are dropped.
  mConfig.early_latencies.resize(bundles.size(), 0);
  mConfig.finish_latencies.resize(bundles.size(), 0);

  const std::vector<zrb::Metadatum>& records = mZRB.getMetadata();
  // A file without metadata, or one with a forced bundle, still gets one variant.
  const size_t variants = records.empty() ? 1 : records.size();
  mModelDescs.resize(variants);
  for (size_t v = 0; v < variants; ++v) {
    const std::optional<std::string> descPath =
        records.empty() ? std::nullopt : std::optional<std::string>(records[v].path);
    if (StatusCode status = readVariantDescription(mModelDescs[v], v, descPath, mNPUOpDescs, mPath);
        status != StatusCode::OK)
      return status;
  }

  mSupportBatchLLM = std::any_of(mModelDescs.begin(), mModelDescs.end(),
                                 [](const ModelDesc& desc) { return desc.supportBatchLLM; });

  if (StatusCode status = describeVariants(); status != StatusCode::OK) return status;

  // Has to wait for the variant descriptions, which tell whether a variant is a single NPU layer;
  // one variant that is not is enough to refuse.
  if (mConfig.getAsyncPipelineEnabled() &&
      std::any_of(mModelDescs.begin(), mModelDescs.end(), [](const ModelDesc& desc) { return !desc.isSingleNPULayer; })) {
    VY_LOG_ERROR(
        "Asynchronous inference is not supported yet for models that require CPU offloading. Please disable the "
        "asynchronous pipeline by calling `ModelConfig::setAsyncPipelineEnabled(false)` before creating the model.");
    return StatusCode::NotImplemented;
  }

  for (const zrb::Bundle& bundle : bundles) {
    mInputsNotTransferred.push_back(allNotTransferred(bundle.getInputs()));
    mOutputsNotTransferred.push_back(allNotTransferred(bundle.getOutputs()));
  }
  // Data the card keeps (IOType 5) in a model of several bundles is what one
  // bundle of a request leaves for a later one.
  mPassesData = bundles.size() >= 2 && std::any_of(bundles.begin(), bundles.end(), [](const zrb::Bundle& bundle) {
                  // Only inputs decide here: kept outputs that no bundle reads back do not make
                  // the model pass data.
                  return anyNotTransferred(bundle.getInputs());
                });
  mPassesDataAt.clear();
  for (const zrb::Bundle& bundle : bundles) {
    // If bundle 0 has a kept output, bundle 1 a kept input and bundle 2 neither, this gives {true,
    // true, false}. When mPassesData is false every entry is false, whatever the bundle's own
    // records say.
    mPassesDataAt.push_back(mPassesData &&
                            (anyNotTransferred(bundle.getInputs()) || anyNotTransferred(bundle.getOutputs())));
  }

  VY_LOG_INFO("Model constructed. ({}) ", mPath);
  return StatusCode::OK;
}

// Appends one entry per variant to each of the four lists, so all of them are indexed by variant.
// It does not clear them first and therefore must run once per model.
StatusCode ModelImpl::describeVariants() {
  // Data types come from the first descriptor's first input and output records
  // (checkZRB made sure both exist).
  const zrb::Bundle& first = *mNPUOpDescs.front().mBundle;
  const uint8_t inputType = hostDataType(first.getInputs().front());
  const uint8_t outputType = hostDataType(first.getOutputs().front());

  for (size_t v = 0; v < mModelDescs.size(); ++v) {
    const ModelDesc& desc = mModelDescs[v];
    const OpDesc* firstLayer = desc.getFirstSupportedOpDesc();
    const OpDesc* lastLayer = desc.getLastSupportedOpDesc();
    // Gives null when the variant has no supported layer or its bundle index lies outside the
    // descriptors, so the index is checked before anything is read through it.
    const auto bundleOf = [this](const OpDesc* layer) -> const NPUOpDesc* {
      if (layer == nullptr || layer->bundleIndex < 0 || static_cast<size_t>(layer->bundleIndex) >= mNPUOpDescs.size()) {
        return nullptr;
      }
      return &mNPUOpDescs[static_cast<size_t>(layer->bundleIndex)];
    };
    const NPUOpDesc* in = bundleOf(firstLayer);
    const NPUOpDesc* out = bundleOf(lastLayer);
    if (in == nullptr || out == nullptr) {
      VY_LOG_ERROR("Model variant {} names no NPU operation of the model file.", v);
      return StatusCode::Model_BrokenZRB;
    }
    // Callers index these lists by the variant's model inputs and outputs.
    if (desc.modelInputList.size() != in->mInputs.size()) {
      VY_LOG_ERROR("Model variant {} has {} inputs, but its first NPU operation (bundle {}) has {}.", v,
                   desc.modelInputList.size(), firstLayer->bundleIndex, in->mInputs.size());
      return StatusCode::Model_BrokenZRB;
    }
    if (desc.modelOutputList.size() != out->mOutputs.size()) {
      VY_LOG_ERROR("Model variant {} has {} outputs, but its last NPU operation (bundle {}) has {}.", v,
                   desc.modelOutputList.size(), lastLayer->bundleIndex, out->mOutputs.size());
      return StatusCode::Model_BrokenZRB;
    }
    // Inputs are described by the variant's first NPU operation and outputs by its last, which may
    // be different bundles.
    mInputBufferInfos.push_back(bufferInfosOf(in->mInputs));
    mOutputBufferInfos.push_back(bufferInfosOf(out->mOutputs));

    if (!desc.isSingleNPULayer) {
      // A variant that is more than one NPU layer is described as Float32 on both sides, whatever
      // types the bundle records hold.
      mInputDataTypes.push_back(DataType::Float32);
      mOutputDataTypes.push_back(DataType::Float32);
      continue;
    }
    // Checked only for single-layer variants, the only ones that use the file's types.
    for (const uint8_t type : {inputType, outputType}) {
      if (!isKnownDataType(type)) {
        VY_LOG_ERROR("Unknown data type {} of the model's first NPU operation.", type);
        return StatusCode::Model_BrokenZRB;
      }
    }
    mInputDataTypes.push_back(static_cast<DataType>(inputType));
    mOutputDataTypes.push_back(static_cast<DataType>(outputType));
  }
  return StatusCode::OK;
}

bool ModelImpl::expandModel() {
  const RelocationHelper helper;
  // This refers to the model's own list, not a copy, and must not be used once setBundles has
  // replaced the list below.
  const std::vector<zrb::Bundle>& bundles = mZRB.getBundles();
  const std::vector<OffsetGroup>& groups = mActivationManager.offsetGroups;
  const bool activations = mActivationManager.mode != 0;
  const int32_t slots = mActivationManager.count;
  RelocationResult result;
  switch (const CoreMode mode = mConfig.getCoreMode()) {
    // Single mode expands per target core, Multi and Global4 per configured cluster, and Global8
    // takes neither cores nor clusters.
    case CoreMode::Single: result = helper.expandCores(bundles, mTargetCores, groups, activations, slots); break;
    case CoreMode::Multi:
    case CoreMode::Global4: {
      const std::vector<Cluster> clusters = mConfig.getClusters();
      result = helper.expandClusters(bundles, clusters, groups, activations, slots);
      break;
    }
    case CoreMode::Global8: result = helper.expandGlobal8(bundles, groups, slots); break;
    default:
      VY_LOG_ERROR("Detected a core mode {} that does not support relocation on ZRB.", static_cast<int>(mode));
      return false;
  }
  // No member has been changed up to this point, which is what leaves the bundles untouched on a
  // refusal.
  if (!result.valid) return false;
  // Must be taken before setBundles: afterwards the model holds the expanded blocks, and the
  // addresses used in the file could no longer be collected.
  mFileBlocks = relocationBlocksOf(*this);
  mZRB.setBundles(std::move(result.bundles));
  mBlockOrigins = std::move(result.origins);
  return true;
}

std::string ModelImpl::blockName(const zrb::RelocBlock& block, bool where) const {
  // A block without an entry still lies at its address in the file, so its start serves as the
  // origin.
  const auto found = mBlockOrigins.find(block.start);
  const uint64_t origin = found == mBlockOrigins.end() ? block.start : found->second;
  std::string name = fmt::format("relocation block 0x{:x} of the model file", origin);
  // Relies on the activation block types having the lowest numbers, with OutputActivation as the
  // last of them.
  const bool activation = block.blockType <= static_cast<uint8_t>(BlockType::OutputActivation);
  if (activation && mActivationManager.mode != 0 && mActivationManager.count > 1)
    name += fmt::format(" with the copies of its {} activation slots", mActivationManager.count);
  // A block of origin 0x1000 now at 0x9000 reads "relocation block 0x1000 of the model file, at
  // 0x9000"; an unmoved block gets no suffix.
  if (where && origin != block.start) name += fmt::format(", at 0x{:x}", block.start);
  return name;
}

}  // namespace ketrovan
