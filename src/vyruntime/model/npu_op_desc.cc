// NPUOpDesc construction and re-binding, and the checks and derivations it
// applies to the records of its bundle: scales, sequence-length rules and cache
// areas. The model file is outside input: every dimension, product, index and
// copy run is checked here, so that the per-request operations and the data
// layout code can rely on them.
#include "vyruntime/model/npu_op_desc.h"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <map>
#include <new>
#include <optional>

#include "chipdesc/platform.h"
#include "vyruntime/base/internal_utils.h"
#include "vyruntime/base/log.h"
#include "vyruntime/base/map_at.h"
#include "vyruntime/engine/host_memory_reservation.h"

namespace ketrovan {
namespace {

// Typed as 64 bits so that comparisons with products and extents happen in 64 bits, before
// anything is narrowed.
constexpr uint64_t kMaxU32 = std::numeric_limits<uint32_t>::max();
constexpr uint8_t kRmemSequenceLength = 1;
// A single register-memory id of this type anywhere in the bundle sets sequence_capacity to 0 for
// all its inputs and outputs.
constexpr uint8_t kRmemNoSequenceCapacity = 19;
constexpr uint8_t kIOTypeSequenceSizedCache = 4;
constexpr uint8_t kSequenceLengthInvalid = 0xff;
constexpr uint8_t kSequenceLengthProduct = 2;
constexpr uint8_t kAxisTypeInvalid = 0xff;
// The most a copy run keeps: its three words and its share of the copy plan.
constexpr uint64_t kRunBytes =
    3 * sizeof(uint32_t) + sizeof(CopySpan) + sizeof(ZeroSpan) + sizeof(CopyGroup) + sizeof(ZeroGroup);

CoreDesc coreDesc(const Platform& platform, const CoreId& id) {
  return platform.getCluster(id.cluster).getCore(id.core);
}

// Saturates instead of wrapping, so a caller's comparison with kMaxU32 still refuses the item. For
// 2^20, 2^20 and 2^24 the quotient limit is 2^40 - 1, which the first product of 2^40 exceeds, and
// the result is the 64-bit maximum.
uint64_t product(uint64_t a, uint64_t b, uint64_t c) {
  // Each factor is a 32-bit value: a * b cannot wrap, and the second product is
  // only formed when it cannot either.
  const uint64_t ab = a * b;
  if (c != 0 && ab > std::numeric_limits<uint64_t>::max() / c) return std::numeric_limits<uint64_t>::max();
  return ab * c;
}

// The file's copy runs of one buffer, checked: three lists of one length, every
// run inside the host item and the NPU buffer, destinations disjoint.
bool checkCopyRuns(const CopyRuns& runs, uint64_t srcLimit, uint64_t dstLimit, const char* kind, size_t index,
                   size_t entry) {
  auto refuse = [&](const std::string& reason) {
    VY_LOG_ERROR("Copy runs {} of {} {} are invalid: {}.", entry, kind, index, reason);
    return false;
  };
  const size_t count = runs.lengths.size();
  // Must come first: the loop below indexes all three lists with one counter taken from the length
  // list.
  if (runs.src_offsets.size() != count || runs.dst_offsets.size() != count) {
    return refuse("the offset and length lists differ in length");
  }
  std::vector<std::pair<uint64_t, uint64_t>> destinations;
  destinations.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // Widened so that offset plus length is summed in 64 bits. Offset 4294967295 with length 2
    // gives 4294967297 and is refused, where a 32-bit sum would give 1 and pass.
    const uint64_t length = runs.lengths[i];
    if (runs.src_offsets[i] + length > srcLimit) return refuse(fmt::format("run {} reads past its source", i));
    if (runs.dst_offsets[i] + length > dstLimit) return refuse(fmt::format("run {} writes past its destination", i));
    // Empty runs are still held to the limits, but they write nothing and must not count as
    // overlaps: an empty run at 5 would otherwise collide with a run covering 3 to 8.
    if (length != 0) destinations.emplace_back(runs.dst_offsets[i], runs.dst_offsets[i] + length);
  }
  // Once sorted by start, comparing neighbours is enough to find an overlap. Runs [0,4) and [4,6)
  // pass because the ends are exclusive; [0,4) and [3,5) are refused. Sources may overlap, as one
  // element may be read twice.
  std::sort(destinations.begin(), destinations.end());
  for (size_t i = 1; i < destinations.size(); ++i) {
    if (destinations[i].first < destinations[i - 1].second) return refuse("destinations overlap");
  }
  return true;
}

// What the buffers of one direction share while the constructor describes them. It holds
// references to the sequence-length records and to the caller's check, so it must not outlive the
// constructor call.
struct BufferContext {
  const std::vector<zrb::SequenceLength>& sequenceLengths;
  uint32_t channelGroup;
  bool noSequenceCapacity;
  bool isInput;
  const char* kind;  // "Input" or "Output", for messages
  const NPUOpDesc::BufferCheck& check;
  NPUOpDesc::Layouts layouts;
};

// Fills one buffer descriptor from its record; the status of the first failure.
template <typename Record>
StatusCode describeBuffer(const Record& record, size_t index, const BufferContext& context, NPUIODesc& desc) {
  BufferInfo& info = desc.buffer_info;
  info.original_height = record.originalHeight;
  info.original_width = record.originalWidth;
  info.original_channel = record.originalChannel;
  info.reshaped_height = record.reshapedHeight;
  info.reshaped_width = record.reshapedWidth;
  info.reshaped_channel = record.reshapedChannel;
  info.height = record.height;
  info.width = record.width;
  info.channel = record.channel;

  // Height, width, channel: the order here must match the originals and maxima arrays below, since
  // one axis number indexes all three.
  const int32_t sequenceIndices[3] = {record.heightSequenceIndex, record.widthSequenceIndex,
                                      record.channelSequenceIndex};
  const uint32_t originals[3] = {record.originalHeight, record.originalWidth, record.originalChannel};
  uint32_t* maxima[3] = {&info.max_height, &info.max_width, &info.max_channel};
  for (int axis = 0; axis < 3; ++axis) {
    StatusCode status = StatusCode::OK;
    const uint64_t size = getMaxSequenceSize(context.sequenceLengths, sequenceIndices[axis], status);
    if (status != StatusCode::OK) return StatusCode::Model_BrokenZRB;
    // The product is tested in 64 bits before it is narrowed. A sequence size of 70000 on an
    // original extent of 70000 gives 4900000000, above 4294967295, so the model is refused rather
    // than described with a wrapped maximum.
    const uint64_t maximum = size * originals[axis];
    if (maximum > kMaxU32) {
      VY_LOG_ERROR("{} {}: the maximum extent {} of axis {} does not fit 32 bits.", context.kind, index, maximum,
                   axis);
      return StatusCode::Model_BrokenZRB;
    }
    *maxima[axis] = static_cast<uint32_t>(maximum);
  }
  // An input takes the largest maxCacheSize among the records its three axes name. An index of -1
  // names no record and is passed over; outputs keep the field's initial value.
  if (context.isInput) {
    for (int32_t sequenceIndex : sequenceIndices) {
      if (sequenceIndex >= 0 && static_cast<size_t>(sequenceIndex) < context.sequenceLengths.size()) {
        info.max_cache_size =
            std::max(info.max_cache_size, context.sequenceLengths[static_cast<size_t>(sequenceIndex)].maxCacheSize);
      }
    }
  }

  // Requests and layouts divide by these dimensions and index by their products.
  if (info.original_height == 0 || info.original_width == 0 || info.original_channel == 0 ||
      info.reshaped_height == 0 || info.reshaped_width == 0 || info.reshaped_channel == 0) {
    VY_LOG_ERROR("{} {} has a zero dimension (original {}x{}x{}, reshaped {}x{}x{}).", context.kind, index,
                 info.original_height, info.original_width, info.original_channel, info.reshaped_height,
                 info.reshaped_width, info.reshaped_channel);
    return StatusCode::Model_BrokenZRB;
  }
  const uint64_t hostItem = product(info.original_height, info.original_width, info.original_channel);
  // The NPU dimensions are not part of the zero test above. A zero among them makes this product
  // 0, and the comparison with hostItem, which is at least 1 here, then refuses the record.
  const uint64_t npuItem = product(info.height, info.width, info.channel);
  const uint64_t reshapedItem = product(info.reshaped_height, info.reshaped_width, info.reshaped_channel);
  // From here on each of the three counts fits 32 bits, which the narrowing casts for the copy
  // plan further down depend on.
  if (hostItem > kMaxU32 || npuItem > kMaxU32 || reshapedItem > kMaxU32) {
    VY_LOG_ERROR("{} {}: the element counts ({}, {}, {}) do not fit 32 bits.", context.kind, index, hostItem,
                 reshapedItem, npuItem);
    return StatusCode::Model_BrokenZRB;
  }
  // Every element of a host item has a place of its own in the reshaped item and
  // in the NPU buffer on the card. A record whose item outgrows them would have
  // its maps (four bytes per element) built for data the card cannot hold.
  if (hostItem > reshapedItem || hostItem > npuItem) {
    VY_LOG_ERROR("{} {}: its {} elements do not fit its reshaped item of {} or its NPU buffer of {} elements.",
                 context.kind, index, hostItem, reshapedItem, npuItem);
    return StatusCode::Model_BrokenZRB;
  }

  // A row of the buffer holds at most 2^31 - 1 positions (sizes and layouts
  // take it as a signed 32-bit width).
  if (record.maxSequenceLength < 0) {
    VY_LOG_ERROR("{} {}: its sequence capacity {} does not fit a signed 32-bit width: the model file is broken.",
                 context.kind, index, static_cast<uint32_t>(record.maxSequenceLength));
    return StatusCode::Model_BrokenZRB;
  }

  // readScale does not know the channel count, so a per-channel list is measured here. Three
  // channels with a single stored value end with Model_InvalidScaleValue.
  if (record.perChannel && record.scales.size() != record.originalChannel) {
    VY_LOG_ERROR("{} Property implies per-channel scale, but the real data has {} elements for {} channels.",
                 context.kind, record.scales.size(), record.originalChannel);
    return StatusCode::Model_InvalidScaleValue;
  }
  StatusCode scaleStatus = StatusCode::OK;
  desc.scale = readScale(record.scales, record.perChannel, context.isInput, scaleStatus);
  if (scaleStatus != StatusCode::OK) return scaleStatus;

  desc.memory_format = record.memoryFormat;
  desc.npu_data_type = record.npuDataType;
  desc.channel_group_size = context.channelGroup;
  // The cast cannot change the value, since negative capacities were refused above.
  desc.sequence_capacity = context.noSequenceCapacity ? 0 : static_cast<uint32_t>(record.maxSequenceLength);
  // The check is optional; an empty function is skipped. When it runs, dimensions, scale, formats,
  // group size and capacity are set, while the maps, runs and plan are still empty.
  if (context.check) {
    if (const StatusCode status = context.check(context.isInput, index, desc); status != StatusCode::OK) return status;
  }

  // Positions are told from the dimensions before anything is held or built:
  // a buffer whose maps cannot hold them is the file's fault, whatever the
  // host has.
  if (record.memoryFormat == 0 && !repositionMapsFit(info, context.channelGroup, context.isInput)) {
    VY_LOG_ERROR("{} {}: its buffer positions do not fit 32 bits.", context.kind, index);
    return StatusCode::Model_BrokenZRB;
  }
  // With CheckedOnly, a format 0 buffer ends after the position test above, and runs from the file
  // are validated but not kept.
  const bool build = context.layouts == NPUOpDesc::Layouts::Built;

  // What the maps, and then the runs and plan made of them, take is held
  // against the host's memory before they are built; once built, it is
  // booked and the hold ends, so that the next reading counts it once.
  std::optional<HostMemoryReservation> hold;
  // Declared outside the branch because the amount is spent at the end of the function, after the
  // copy plan has been compiled.
  uint64_t runBytes = 0;
  if (record.memoryFormat == 0 && build) {
    // Four bytes a host element in each of the two maps; a CHW map of an item
    // whose channels are refolded is transposed from an HWC one, held meanwhile.
    const bool fewChannels = context.isInput && info.original_channel <= 3 && info.channel <= 3;
    const bool transposed = !fewChannels && info.original_channel != info.reshaped_channel;
    // For 1000 host elements the two maps take 8000 bytes, and a transposed CHW map raises the
    // hold to 12000. The extra 4000 are held but not spent later, because the intermediate map
    // does not stay.
    const uint64_t mapBytes = hostItem * sizeof(int32_t) * 2;
    const uint64_t heldBytes = mapBytes + (transposed ? hostItem * sizeof(int32_t) : 0);
    uint64_t left = 0;
    hold.emplace();
    if (!hold->reserve(heldBytes, left)) {
      VY_LOG_ERROR("{} {}: its reposition maps of {} elements need {} bytes of host memory, more than the {} bytes "
                   "available now.",
                   context.kind, index, hostItem, heldBytes, left);
      return StatusCode::BadAlloc;
    }
    try {
      for (uint8_t layout : {kLayoutHWC, kLayoutCHW}) {
        bool fits = true;
        desc.reposition_maps[layout] =
            getRepositionMap(info, context.channelGroup, layout, context.isInput, fits);
        if (!fits) {
          VY_LOG_ERROR("{} {}: its buffer positions do not fit 32 bits.", context.kind, index);
          return StatusCode::Model_BrokenZRB;
        }
      }
      // Only the two maps that remain are booked. The emplace that follows destroys the first
      // reservation and starts a fresh one for the runs, so the order of these two calls matters.
      hold->spend(mapBytes);
      hold.emplace();
      // The runs are counted on the finished HWC map, so their reservation can be sized only now,
      // yet still before they are allocated.
      const uint64_t runs = countCopyRuns(desc.reposition_maps[kLayoutHWC]);
      runBytes = runs * kRunBytes;
      if (!hold->reserve(runBytes, left)) {
        VY_LOG_ERROR("{} {}: its {} copy runs need {} bytes of host memory, more than the {} bytes available now.",
                     context.kind, index, runs, runBytes, left);
        return StatusCode::BadAlloc;
      }
      // The CHW map gets no runs: copy_runs holds exactly one entry for format 0, and the plan is
      // compiled from it.
      desc.copy_runs.push_back(buildCopyRuns(desc.reposition_maps[kLayoutHWC], context.isInput));
    } catch (const std::bad_alloc&) {
      // Reached when a map or the runs cannot be allocated even though the reservation succeeded;
      // the exception becomes a status that the constructor passes on.
      VY_LOG_ERROR("{} {}: no memory for the reposition maps of {} elements.", context.kind, index, hostItem);
      return StatusCode::BadAlloc;
    }
  } else if (record.memoryFormat != 0) {
    if (build) desc.copy_runs.reserve(record.layoutRuns.size());
    // Each entry is checked, including those after the first, although the plan is compiled from
    // the first alone. One bad entry refuses the whole model.
    for (size_t entry = 0; entry < record.layoutRuns.size(); ++entry) {
      const zrb::ListTriple& triple = record.layoutRuns[entry];
      CopyRuns runs{triple.first, triple.second, triple.third};
      // Data moves from host to NPU for an input and back for an output, so the limits swap. With
      // a host item of 12 elements and an NPU buffer of 64, an input run must read within 12 and
      // write within 64; an output run the reverse.
      const uint64_t srcLimit = context.isInput ? hostItem : npuItem;
      const uint64_t dstLimit = context.isInput ? npuItem : hostItem;
      if (!checkCopyRuns(runs, srcLimit, dstLimit, context.kind, index, entry)) return StatusCode::Model_BrokenZRB;
      if (build) desc.copy_runs.push_back(std::move(runs));
    }
  }

  // Format 0 with layouts built has its one entry here. Other formats may have none when the file
  // lists no runs.
  if (!desc.copy_runs.empty()) {
    const auto host = static_cast<uint32_t>(hostItem);
    const auto npu = static_cast<uint32_t>(npuItem);
    desc.copy_plan = compileCopyPlan(desc.copy_runs.front(), context.isInput ? host : npu,
                                     context.isInput ? npu : host);
  } else {
    // A missing plan does not fail the construction: the reason is left in the plan's error and
    // the status stays OK, so users of the plan must look at its error first.
    desc.copy_plan.error = build ? "no copy runs" : "layouts not built";
  }
  // Spent after the plan is compiled because kRunBytes includes the plan's share of each run. The
  // hold is empty for file-supplied runs and for descriptors that build no layouts.
  if (hold) hold->spend(runBytes);
  return StatusCode::OK;
}

// A channel group size from the core record, or the description's default for 0 or 1.
bool channelGroup(uint32_t fromFile, int64_t fallback, const char* kind, uint32_t& group) {
  // A file value of 32 is used as it is; 0 or 1 gives way to the platform's value, for example 64.
  const int64_t value = fromFile >= 2 ? fromFile : fallback;
  // The lower bound is tested first, so the cast to unsigned sees a positive value. The upper
  // bound keeps the size within a signed 32-bit integer: 2147483648 from the file is refused.
  if (value < 1 || static_cast<uint64_t>(value) > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    VY_LOG_ERROR("Invalid {} channel group size: {}", kind, value);
    return false;
  }
  group = static_cast<uint32_t>(value);
  return true;
}

// Marks which sequence-length record claims each axis of each input or output.
template <typename Records>
bool claimAxes(const Records& axesByBuffer, size_t recordIndex, uint8_t recordType,
               std::vector<std::array<int32_t, 3>>& slots, const char* kind, const char* field) {
  // The record number is kept signed because a slot stores it, with -1 standing for an axis nobody
  // has claimed.
  const auto j = static_cast<int32_t>(recordIndex);
  for (const auto& [key, axes] : axesByBuffer) {
    const auto k = static_cast<int32_t>(key);
    if (k < 0 || static_cast<size_t>(k) >= slots.size()) {
      VY_LOG_ERROR("{} index ({}) of {} th SequenceLength is out of valid range [0, {}).", kind, k, j, slots.size());
      return false;
    }
    for (const zrb::SequenceLengthAxis& axis : axes) {
      if (axis.type == kAxisTypeInvalid) {
        VY_LOG_ERROR("Invalid SequenceLengthAxisType - mSequenceLengths[{}].{}[{}]", j, field, k);
        return false;
      }
      if (axis.axis > 2) {
        VY_LOG_ERROR("Invalid Axis - mSequenceLengths[{}].{}[{}]", j, field, k);
        return false;
      }
      // Records of this type are held to the same index and axis ranges but claim nothing. Several
      // may therefore name one axis, and an axis named by them alone keeps -1, which slotsMatch
      // then expects in the buffer record.
      if (recordType == kSequenceLengthProduct) continue;
      int32_t& slot = slots[static_cast<size_t>(k)][axis.axis];
      // If records 0 and 2 both name axis 1 of input 0, the second finds 0 in the slot and is
      // refused. A record that lists the same axis twice meets its own number and is refused too.
      if (slot != -1) {
        VY_LOG_ERROR("Multiple SequenceLengths ({}, {}) are pointing the same {} axis.", j, slot,
                     kind[0] == 'I' ? "input" : "output");
        return false;
      }
      slot = j;
    }
  }
  return true;
}

// Checks one id list of a sequence-length record; the cache flag chooses the accepted types. The
// two sets do not meet, so one id cannot serve in both lists of a record.
bool checkRmemIds(const std::vector<uint32_t>& ids, size_t recordIndex, const std::vector<zrb::RmemId>& rmemIds,
                  bool cache) {
  for (uint32_t raw : ids) {
    // Read as signed, a raw value of 2^31 or more turns negative and fails the range test before
    // it is used as an index.
    const auto id = static_cast<int32_t>(raw);
    if (id < 0 || static_cast<size_t>(id) >= rmemIds.size()) {
      VY_LOG_ERROR("RmemId index of mSequenceLengths[{}] is out of index ({} < 0 || {} >= {}", recordIndex, id, id,
                   rmemIds.size());
      return false;
    }
    const uint8_t type = rmemIds[static_cast<size_t>(id)].type;
    if (!cache && type != kRmemSequenceLength) {
      VY_LOG_ERROR("Invalid RmemType - {} th RmemId should be SequenceLength", id);
      return false;
    }
    // Types 2 to 11 inclusive are accepted for cache ids.
    if (cache && (type < 2 || type > 11)) {
      VY_LOG_ERROR("Invalid RmemType - {} th RmemId should be related to Cache", id);
      return false;
    }
  }
  return true;
}

// Compares what each buffer record says of its axes with what the sequence-length records claimed.
// If record 0 claims axis 0 of an input, its slots are {0, -1, -1}, and an input with
// heightSequenceIndex -1 is refused. The slots must have one element per record, which
// checkSequenceLengthValid provides.
template <typename Record>
bool slotsMatch(const std::vector<Record>& records, const std::vector<std::array<int32_t, 3>>& slots,
                const char* kind) {
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& record = records[i];
    const std::array<int32_t, 3> actual = {record.heightSequenceIndex, record.widthSequenceIndex,
                                           record.channelSequenceIndex};
    if (slots[i] != actual) {
      VY_LOG_ERROR("{} {} doesn't match correct Sequencelength (expected: [{}, {}, {}], actual: [{}, {}, {}])", kind,
                   i, slots[i][0], slots[i][1], slots[i][2], actual[0], actual[1], actual[2]);
      return false;
    }
  }
  return true;
}

}  // namespace

// Sets the status on each path; after a failure the returned scale is a default one and must not
// be used. The number of per-channel values is left to the caller to check.
Scale readScale(const std::vector<float>& values, bool perChannel, bool reciprocal, StatusCode& status) {
  if (!perChannel && values.size() > 1) {
    VY_LOG_ERROR("Input Property implies uniform scale, but the real data has more than one element.");
    status = StatusCode::Model_InvalidScaleValue;
    return {};
  }
  if (!perChannel && values.empty()) {
    VY_LOG_ERROR("Input Property implies uniform scale, but the real data has no element.");
    status = StatusCode::Model_InvalidScaleValue;
    return {};
  }
  Scale scale;
  std::vector<float> taken = values;
  // A stored 0.25 becomes a multiplier of 4. The work is done on a copy, so the bundle's own
  // values stay as stored.
  if (reciprocal) {
    for (float& value : taken) value = 1.0f / value;
  }
  if (perChannel) {
    scale.scale_list = std::move(taken);
  } else {
    // The list holds exactly one value here, because empty and longer uniform lists were refused
    // above.
    scale.scale = taken.front();
    scale.is_uniform = true;
  }
  status = StatusCode::OK;
  return scale;
}

StatusCode checkSequenceLengthValid(const zrb::Bundle& bundle) {
  const auto& records = bundle.getSequenceLengths();
  // One triple per buffer, all unclaimed at first. The loop fills them from the sequence-length
  // records.
  std::vector<std::array<int32_t, 3>> inputSlots(bundle.getInputs().size(), {-1, -1, -1});
  std::vector<std::array<int32_t, 3>> outputSlots(bundle.getOutputs().size(), {-1, -1, -1});
  for (size_t j = 0; j < records.size(); ++j) {
    const zrb::SequenceLength& record = records[j];
    if (record.type == kSequenceLengthInvalid) {
      VY_LOG_ERROR("Invalid SequenceLengthType - mSequenceLengths[{}]", j);
      return StatusCode::Model_BrokenZRB;
    }
    if (!claimAxes(record.inputAxes, j, record.type, inputSlots, "Input", "input_axes") ||
        !claimAxes(record.outputAxes, j, record.type, outputSlots, "Output", "output_axes") ||
        !checkRmemIds(record.rmemIds, j, bundle.getRmemIds(), false) ||
        !checkRmemIds(record.cacheRmemIds, j, bundle.getRmemIds(), true)) {
      return StatusCode::Model_BrokenZRB;
    }
  }
  // Has to wait until all records are through, since a later record may still claim an axis.
  if (!slotsMatch(bundle.getInputs(), inputSlots, "Input") || !slotsMatch(bundle.getOutputs(), outputSlots, "Output")) {
    return StatusCode::Model_BrokenZRB;
  }
  return StatusCode::OK;
}

// Ends in one of four ways: the bundle's own areas are copied, the list stays empty because no
// record has a cache, one area is derived from the gaps, or the list is emptied and the model
// refused. Clearing first lets rebindBundle reuse the same list.
StatusCode updateCacheDesignations(std::vector<zrb::CacheDesignation>& designations, const zrb::Bundle& bundle) {
  designations.clear();
  if (!bundle.getCacheDesignations().empty()) {
    designations = bundle.getCacheDesignations();
    return StatusCode::OK;
  }
  const auto& sequenceLengths = bundle.getSequenceLengths();
  const bool hasCache = std::any_of(sequenceLengths.begin(), sequenceLengths.end(),
                                    [](const zrb::SequenceLength& record) { return record.flag; });
  if (!hasCache) return StatusCode::OK;

  const Platform platform;
  // The channel alignment of a cache area; the built-in description gives 64.
  const uint64_t alignment = static_cast<uint64_t>(std::max<int64_t>(platform.getGeneralParam9(), 1));

  zrb::CacheDesignation area;
  area.layerHash = 0;  // the area's size
  area.cacheType = static_cast<uint8_t>(CacheType::Default);
  area.name = "cache_0";
  area.entries.push_back({0, {}});
  // Optional rather than 0, so that a first core with an empty gap still fixes the size the others
  // must match.
  std::optional<uint64_t> firstSize;

  // The end of a core's inputs and the start of its outputs, worked out once
  // per core however many records name it; false when a sequence index names
  // no record (logged).
  struct Gap {
    bool wraps = false;
    uint64_t inputEnd = 0;
    std::optional<uint64_t> outputStart;
  };
  std::map<CoreId, Gap> gaps;
  // Returns false for a sequence size that cannot be determined. Overflow is instead recorded in
  // the gap and refused by the caller, which logs the area.
  auto gapOf = [&](const CoreId& id, Gap& gap) {
    bool& wraps = gap.wraps;
    // All extents in 64 bits: a product that wrapped would put the area inside an input.
    uint64_t& inputEnd = gap.inputEnd;
    // An input counts only if it has a designation on this core, and then the first such
    // designation gives its address.
    for (const zrb::Input& input : bundle.getInputs()) {
      const auto designation = std::find_if(input.designations.begin(), input.designations.end(),
                                            [&](const zrb::Designation& d) { return d.config.core == id; });
      if (designation == input.designations.end()) continue;
      auto multiply = [&wraps](std::initializer_list<uint64_t> factors) {
        uint64_t result = 1;
        // The flag is only ever added to, so one overflow in any factor or any input marks the
        // core's whole gap as unusable.
        for (uint64_t factor : factors) wraps |= __builtin_mul_overflow(result, factor, &result);
        return result;
      };
      uint64_t extent = 0;
      if (input.maxSequenceLength != 0) {
        // The capacity is taken as unsigned 32 bits, so it cannot be sign-extended into a huge
        // factor. A capacity of 128 with 64 channels and width and height of 1 gives an extent of
        // 8192.
        extent = multiply({static_cast<uint32_t>(input.maxSequenceLength), input.originalChannel,
                           input.originalWidth, input.originalHeight});
      } else if (input.ioType == kIOTypeSequenceSizedCache) {
        const int32_t indices[3] = {input.heightSequenceIndex, input.widthSequenceIndex, input.channelSequenceIndex};
        const uint32_t originals[3] = {input.originalHeight, input.originalWidth, input.originalChannel};
        const uint32_t dims[3] = {input.height, input.width, input.channel};
        uint64_t sizes[3];
        for (int axis = 0; axis < 3; ++axis) {
          StatusCode status = StatusCode::OK;
          const uint64_t size = getMaxSequenceSize(sequenceLengths, indices[axis], status);
          if (status != StatusCode::OK) return false;
          uint64_t maximum = size * originals[axis];
          // Only the channel axis is rounded up. With an alignment of 64, 100 becomes 163 / 64 *
          // 64 = 128, and 128 stays 128. The next line then keeps the result from falling below
          // the recorded dimension.
          if (axis == 2) maximum = (maximum + alignment - 1) / alignment * alignment;
          sizes[axis] = std::max<uint64_t>(maximum, dims[axis]);
        }
        extent = multiply({sizes[0], sizes[1], sizes[2]});
      } else {
        extent = multiply({input.channel, input.width, input.height});
      }
      // Tested by subtraction so that the sum on the next line cannot wrap.
      if (extent > std::numeric_limits<uint64_t>::max() - designation->address) wraps = true;
      // The furthest end wins, whatever the order of inputs: one at 0x1000 with extent 0x800 and
      // one at 0x2000 with extent 0x100 give 0x2100.
      if (!wraps) inputEnd = std::max(inputEnd, designation->address + extent);
    }
    for (const zrb::Output& output : bundle.getOutputs()) {
      const auto designation = std::find_if(output.designations.begin(), output.designations.end(),
                                            [&](const zrb::Designation& d) { return d.config.core == id; });
      if (designation == output.designations.end()) continue;
      // The lowest output address bounds the gap; value_or makes the first output found the
      // starting value.
      gap.outputStart = std::min(gap.outputStart.value_or(designation->address), designation->address);
    }
    return true;
  };

  for (const zrb::CoreConfig& core : bundle.getCores()) {
    // In global mode only the record of the global core contributes a designation; the others are
    // skipped and need no valid gap.
    if (core.coreMode == static_cast<uint32_t>(CoreMode::Global) && core.core.core != Core::GlobalCore) continue;
    const uint32_t key = static_cast<uint32_t>(core.core.cluster) | static_cast<uint32_t>(core.core.core);
    auto found = gaps.find(core.core);
    if (found == gaps.end()) {
      Gap gap;
      if (!gapOf(core.core, gap)) {
        designations.clear();
        return StatusCode::Model_BrokenZRB;
      }
      found = gaps.emplace(core.core, gap).first;
    }
    const bool wraps = found->second.wraps;
    const uint64_t inputEnd = found->second.inputEnd;
    const std::optional<uint64_t> outputStart = found->second.outputStart;

    // An end of 0 means no input was found to occupy space on this core. Inputs ending at 0x2100
    // with outputs from 0x3000 leave 0xF00; outputs from 0x2000 would lie inside the inputs and
    // are refused. Equal addresses pass as an empty gap.
    if (wraps || inputEnd == 0 || !outputStart || *outputStart < inputEnd) {
      VY_LOG_ERROR("[0x{:x}] Failed to initialize CacheDesignation -Invalid cache area (0x{:x} ~ 0x{:x})", key,
                   inputEnd, outputStart.value_or(std::numeric_limits<uint64_t>::max()));
      designations.clear();
      return StatusCode::Model_BrokenZRB;
    }

    zrb::Designation designation;
    designation.legacyCore = CoreId{};
    designation.address = inputEnd;
    designation.flag = true;  // absolute
    designation.config = core;
    designation.memoryKind = 6;  // AAMEM
    area.entries.front().designations.push_back(std::move(designation));

    // Every core's gap must have the first core's size, an empty gap included.
    const uint64_t size = *outputStart - inputEnd;
    if (!firstSize) {
      firstSize = size;
      area.layerHash = size;
    } else if (*firstSize != size) {
      // A first core with a gap of 0xF00 and a second with 0xE00 end here, because the area
      // carries a single size for all its cores.
      VY_LOG_ERROR("Failed to initialize CacheDesignation - Different size");
      designations.clear();
      return StatusCode::Model_BrokenZRB;
    }
  }
  // Also reached when no core record contributed; the area then has a size of 0 and no
  // designations.
  designations.push_back(std::move(area));
  return StatusCode::OK;
}

// Each step returns at its first failure, leaving the members filled so far. The sequence-length
// records are checked before any buffer is described, and the cache areas come last and give the
// final status.
NPUOpDesc::NPUOpDesc(const zrb::Bundle& bundle, StatusCode& status, const BufferCheck& check, Layouts layouts)
    : mBundle(&bundle) {
  const Platform platform;

  for (const zrb::CoreConfig& record : bundle.getCores()) {
    const CoreDesc core = coreDesc(platform, record.core);
    mCoreAddresses[record.core] = {getMemoryAddress(core, MemoryType::StatusRegister),
                                   getMemoryAddress(core, MemoryType::ControlRegister),
                                   getMemoryAddress(core, MemoryType::DDR)};
  }

  status = checkSequenceLengthValid(bundle);
  if (status != StatusCode::OK) return;

  const auto& rmemIds = bundle.getRmemIds();
  const bool noSequenceCapacity = std::any_of(rmemIds.begin(), rmemIds.end(), [](const zrb::RmemId& id) {
    return id.type == kRmemNoSequenceCapacity;
  });

  uint32_t inputGroup = 0, outputGroup = 0;
  const auto& cores = bundle.getCores();
  // Only the first core record supplies the group sizes, one word for inputs and one for outputs.
  // Without cores, 0 is passed and the platform's value applies.
  if (!channelGroup(cores.empty() ? 0 : cores.front().legacyWord0, platform.getGeneralParam9(), "input",
                    inputGroup) ||
      !channelGroup(cores.empty() ? 0 : cores.front().legacyWord1, platform.getGeneralParam10(), "output",
                    outputGroup)) {
    status = StatusCode::Model_BrokenZRB;
    return;
  }

  const auto& sequenceLengths = bundle.getSequenceLengths();
  const BufferContext inputContext{sequenceLengths, inputGroup, noSequenceCapacity, true, "Input", check, layouts};
  mInputs.reserve(bundle.getInputs().size());
  for (size_t i = 0; i < bundle.getInputs().size(); ++i) {
    NPUIODesc desc;
    status = describeBuffer(bundle.getInputs()[i], i, inputContext, desc);
    if (status != StatusCode::OK) return;
    mInputs.push_back(std::move(desc));
    mInputInterleave = bundle.getInputs()[i].memoryFormat != 1;
  }
  const BufferContext outputContext{sequenceLengths, outputGroup, noSequenceCapacity, false, "Output", check,
                                    layouts};
  mOutputs.reserve(bundle.getOutputs().size());
  for (size_t i = 0; i < bundle.getOutputs().size(); ++i) {
    NPUIODesc desc;
    status = describeBuffer(bundle.getOutputs()[i], i, outputContext, desc);
    if (status != StatusCode::OK) return;
    mOutputs.push_back(std::move(desc));
    mOutputInterleave = bundle.getOutputs()[i].memoryFormat != 1;
  }

  // One entry per register word on each core the records name, however often
  // they name it: a core's register memory has each word once, and a list per
  // record would grow with the product of two lists of the file.
  for (const zrb::CoreConfig& record : cores) mCoreRmemAddresses[record.core].clear();
  // The clear above has already given each recorded core an entry, so with the switch off the
  // lists exist but are empty.
  if (platform.getSwitch6()) {
    for (auto& [id, list] : mCoreRmemAddresses) {
      const uint64_t base = getMemoryAddress(coreDesc(platform, id), MemoryType::RMEM);
      list.reserve(rmemIds.size());
      for (const zrb::RmemId& word : rmemIds) {
        const auto index = static_cast<uint32_t>(word.index);
        // Register words are 4 bytes apart, so index 10 lies at base + 40; the ull suffix keeps
        // the offset from wrapping in 32 bits.
        list.push_back({word.type, index, base + 4ull * index});
      }
    }
  }

  status = updateCacheDesignations(mCacheDesignations, bundle);
}

CoreDesignations NPUOpDesc::getCoreDesignations(CoreMode coreMode, const std::vector<CoreId>& cores,
                                                const std::vector<CoreId>& targetCores, CoreId groupCore) const {
  CoreDesignations result;
  for (const CoreId& core : cores) {
    const CoreRegisterAddresses& addresses = mapAt(mCoreAddresses, core);
    result.control_registers.push_back(addresses.control_register);
    result.status_registers.push_back(addresses.status_register);
  }

  // Registers above follow the cores as given, while buffer addresses follow this expanded list,
  // so the two may differ in length and order.
  const std::vector<CoreId> expanded = dataCores(coreMode, cores, targetCores, groupCore);
  auto addresses = [&](const auto& records) {
    std::vector<std::vector<uint64_t>> lists;
    lists.reserve(records.size());
    for (const auto& record : records) {
      std::vector<uint64_t>& list = lists.emplace_back();
      for (const CoreId& core : expanded) {
        // Looked up before any designation is compared, so a core without register addresses
        // throws even if no buffer is placed on it.
        const CoreRegisterAddresses& registers = mapAt(mCoreAddresses, core);
        for (const zrb::Designation& designation : record.designations) {
          const bool errorId =
              designation.legacyCore.cluster == Cluster::Error && designation.legacyCore.core == Core::Error;
          // A legacy core with the error value in both parts means the core is named by the
          // configuration instead.
          if ((errorId ? designation.config.core : designation.legacyCore) == core) {
            // An absolute address is used as stored; otherwise it is an offset into the core's DDR
            // area. 0x1000 with a base of 0x80000000 gives 0x80001000. The first match ends the
            // search, and a core without a match adds nothing, so a list may be shorter than the
            // core list.
            list.push_back(designation.address + (designation.flag ? 0 : registers.ddr));
            break;
          }
        }
      }
    }
    return lists;
  };
  result.input_addresses = addresses(mBundle->getInputs());
  result.output_addresses = addresses(mBundle->getOutputs());
  return result;
}

std::vector<CoreId> NPUOpDesc::dataCores(CoreMode coreMode, const std::vector<CoreId>& cores,
                                         const std::vector<CoreId>& targetCores, CoreId groupCore) {
  std::vector<CoreId> expanded;
  switch (coreMode) {
    case CoreMode::Multi:
      // For one core in cluster 0 and targets of two plain cores and the global core in cluster 0
      // plus one in cluster 1, the result is the two plain cores. Two given cores of one cluster
      // would add its targets twice.
      for (const CoreId& core : cores) {
        for (const CoreId& target : targetCores) {
          if (target.cluster == core.cluster && target.core != Core::GlobalCore) expanded.push_back(target);
        }
      }
      break;
    case CoreMode::Global:
    case CoreMode::Global4:
    // The three global modes use the group core alone and ignore both lists.
    case CoreMode::Global8: expanded.push_back(groupCore); break;
    default: expanded = cores; break;
  }
  return expanded;
}

StatusCode NPUOpDesc::rebindBundle(const zrb::Bundle& bundle) {
  // The pointer moves first and stays on the new bundle even if the cache areas are refused; the
  // designations are then empty. The bundle must match the old one in content, since the buffer
  // descriptors are not derived again.
  mBundle = &bundle;
  return updateCacheDesignations(mCacheDesignations, bundle);
}

}  // namespace ketrovan
