// Per-request inference information of an NPU operation: the request's input
// extents, the output extents its sequence-length rules give, and the register
// values of every NPU task, checked against the rules of the bundle. The rules'
// indices and axes were checked when the descriptor was built; the request's
// shapes, cache size and batch entries are checked here.
#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>

#include <tavrel/tensor.h>

#include "vyruntime/base/log.h"
#include "vyruntime/inference/model_run.h"
#include "vyruntime/model/npu_op_desc.h"

namespace ketrovan {
namespace {

// The constants up to the batch count are values of SequenceLength::type. The overload that takes
// one cache size handles the first three, the batched overload handles the first and the last, and
// either one refuses the remaining types as a broken model.
constexpr uint8_t kLengthFromInput = 0;
constexpr uint8_t kLengthFixed = 1;
constexpr uint8_t kLengthProduct = 2;
constexpr uint8_t kLengthBatchCount = 3;
// Value of an axis entry's type that says its extent includes the positions already in the cache:
// the cache size is then subtracted when a length is read and added when an output extent is made.
constexpr uint8_t kAxisCountsCache = 1;
// Value of batchKind() for which the batch entries share one register list instead of getting one
// list each.
constexpr int32_t kBatchKindOneTask = 4;

// Truncation toward zero; values beyond the type saturate and NaN gives 0, so
// that a file's zero scale cannot make the conversion undefined.
int64_t truncate64(double value) {
  if (std::isnan(value)) return 0;
  // The limit is written as 2^63 because the int64 maximum has no exact double. Casting a double
  // of 2^63 or more would be undefined.
  if (value >= 0x1p63) return std::numeric_limits<int64_t>::max();
  if (value <= -0x1p63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

int32_t truncate32(float value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  // The test is strict because -2^31 is exact in float32 and fits the type, so it may go through
  // the cast.
  if (value < -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// Rounds halves away from zero, then truncates.
int32_t roundToInt(float value) { return truncate32(std::round(value)); }

// The sequence length an axis entry reads from an extent: round((v - offset) / scale) - q.
int32_t lengthOf(int32_t extent, const zrb::SequenceLengthAxis& axis, int64_t cache) {
  // With extent 9, offset 1, scale 2 and cache 3 this is round(8 / 2) - 3 = 1. A zero scale
  // divides to an infinity or NaN, which truncate32 turns into a limit or 0. The quotient is
  // rounded before the cache is taken off.
  return truncate32(std::round((static_cast<float>(extent) - axis.offset) / axis.scale) - static_cast<float>(cache));
}

// Axis numbers follow the order of the triples in input_seqlens: 0 height, 1 width, and anything
// else is taken as channel. The product rule reads a negative result as no linked record.
int32_t sequenceIndexOf(const zrb::Input& input, uint8_t axis) {
  return axis == 0 ? input.heightSequenceIndex : axis == 1 ? input.widthSequenceIndex : input.channelSequenceIndex;
}

// Register values of one record for one task: its sequence-length registers
// from length and its cache registers from length and cache (not negative).
StatusCode fillRegisters(const zrb::SequenceLength& record, const std::vector<zrb::RmemId>& rmemIds,
                         int32_t length, int64_t cache, uint32_t channelGroup, std::vector<int32_t>& registers) {
  // An index r addresses both rmemIds and registers, so the caller must pass a register list as
  // long as rmemIds. These values round: length 7 with param0 0.5 and param1 0 gives 3.5, stored
  // as 4.
  for (uint32_t r : record.rmemIds) {
    const zrb::RmemId& id = rmemIds[r];
    if (id.type != 1) {
      VY_LOG_ERROR("RmemId[{}] is not a SequenceLength", r);
      return StatusCode::Model_BrokenZRB;
    }
    registers[r] = roundToInt(static_cast<float>(length) * id.param0 + id.param1);
  }
  for (uint32_t r : record.cacheRmemIds) {
    const zrb::RmemId& id = rmemIds[r];
    // The file's line in float32 as its scale and offset are; the cache size
    // added exactly (float32 would make 16,777,217 16,777,216).
    const float line = static_cast<float>(length) * id.param0 + id.param1;
    const double sum = static_cast<double>(line) + static_cast<double>(cache);
    // Cache registers truncate where sequence-length registers round: a line of 2.5 and a cache of
    // 10 store 12.
    const int64_t value = truncate64(sum);
    // Whether stored is the register's true value: not where the line
    // saturated past int64, nor where taking the channel groups away would.
    bool exact = std::isnan(sum) || (sum > -0x1p63 && sum < 0x1p63);
    // Types 3 to 10 store the sum as it is; the branches below either check it or reduce it.
    int64_t stored = value;
    int64_t dropped = 0;
    // The limit applies to the sum, not to the cache alone, and only for records with the flag
    // set. With maxCacheSize 100, a line of 4 and a cache of 97 give 101 and the request is
    // refused.
    if (id.type == 2) {
      // Compared in 64 bits: a sum beyond the maximum is refused, not wrapped below it.
      if (record.flag && (value < 0 || value > static_cast<int64_t>(record.maxCacheSize))) {
        VY_LOG_ERROR("Sum of sequence length and cache size exceeds max cache size ({} > {})", value,
                     record.maxCacheSize);
        return StatusCode::Model_CacheOverflow;
      }
    } else if (id.type == 11) {
      // Less the whole channel groups of the cache past its offset.
      const int64_t filled = cache + 1 - static_cast<int64_t>(record.word3);
      // With cache 20, word3 5 and a group of 8, filled is 16 and two whole groups are dropped; a
      // line of 3 then stores 23 - 16 = 7. A group of 0, as when the model has no inputs, or a
      // filled of 0 or less drops nothing, and the test on group also keeps the division from a
      // zero divisor.
      const int64_t group = channelGroup;
      dropped = filled > 0 && group > 0 ? group * (filled / group) : 0;
      // The builtin reports an overflow instead of running into undefined signed arithmetic.
      // Clearing exact sends such a value to the refusal below.
      exact = exact && !__builtin_sub_overflow(value, dropped, &stored);
    } else if (id.type < 3 || id.type > 10) {
      // Types 2 and 11 were taken above, so what arrives here is below 2 or above 11.
      VY_LOG_ERROR("RmemId[{}] is not related to cache", r);
      return StatusCode::Model_BrokenZRB;
    }
    // A register word holds 32 bits, read signed or unsigned: a value past
    // both is refused rather than cut to its low bits.
    if (!exact || stored < std::numeric_limits<int32_t>::min() || stored > std::numeric_limits<uint32_t>::max()) {
      // When the 64-bit value saturated or overflowed it is no longer the true one, so the message
      // is built from the double.
      const std::string held =
          exact ? std::to_string(stored) : fmt::format("{}", std::trunc(sum) - static_cast<double>(dropped));
      VY_LOG_ERROR("Cache register RmemId[{}] would hold {}, which no 32-bit register word holds", r, held);
      return StatusCode::Model_CacheOverflow;
    }
    // Going through uint32_t keeps the low 32 bits, so a value in the upper unsigned half survives
    // as a bit pattern: 3,000,000,000 is stored as -1,294,967,296.
    registers[r] = static_cast<int32_t>(static_cast<uint32_t>(stored));
  }
  return StatusCode::OK;
}

// The first axis entry of the record's first input, or null after an error line.
const zrb::SequenceLengthAxis* firstAxis(const zrb::SequenceLength& record, size_t index) {
  // The axis list is tested as well as the outer container, since front() of an empty list is
  // undefined. The caller has to set the status itself; null carries none.
  if (record.inputAxes.empty() || record.inputAxes.begin()->second.empty()) {
    VY_LOG_ERROR("SequenceLength[{}] names no input axis.", index);
    return nullptr;
  }
  return &record.inputAxes.begin()->second.front();
}

// Inputs of a rule: the length each axis gives must be the rule's length, and
// the extent must not pass its bound.
template <typename Bound, typename Cache>
StatusCode checkInputs(const zrb::SequenceLength& record, const InferInfo& info, int32_t length, Bound bound,
                       Cache cacheOf) {
  // The axis the length was read from is checked again with the others. It agrees with itself, but
  // its extent still has to pass the bound.
  for (const auto& [input, axes] : record.inputAxes) {
    for (const zrb::SequenceLengthAxis& axis : axes) {
      // Both indices are used unchecked here; they rely on the descriptor having validated them
      // and on prepareInferInfo having sized the list.
      const int32_t extent = info.input_seqlens[input][axis.axis];
      const uint32_t limit = bound(input);
      if (static_cast<uint32_t>(extent) > limit) {
        VY_LOG_ERROR("Sequence length of inputs[{}] exceeds maximum value ({} > {})", input, extent, limit);
        return StatusCode::Model_ShapeMismatched;
      }
      // The cache is asked for per axis, because one axis may count cached positions and another
      // may not. With cache 3, scale 1 and offset 0, an extent of 5 that counts them and an extent
      // of 2 that does not both give length 2.
      if (lengthOf(extent, axis, cacheOf(axis)) != length) {
        VY_LOG_ERROR("Sequence length of inputs[{}] violates the dependency ({}*{}+{} != {})", input, length,
                     axis.scale, axis.offset, extent);
        return StatusCode::Model_ShapeMismatched;
      }
    }
  }
  return StatusCode::OK;
}

}  // namespace

// Shared first step of both overloads: it turns shapes into step counts and sizes the lists the
// rules later write by index. On false, status holds the reason; on true, status is left untouched
// for the caller to set.
bool NPUOpDesc::prepareInferInfo(const std::vector<std::vector<int64_t>>& shapes, uint8_t memoryFormat,
                                 size_t lists, InferInfo& info, StatusCode& status) const {
  const auto& inputs = mBundle->getInputs();
  if (shapes.size() != inputs.size()) {
    VY_LOG_ERROR("Expected {} input shapes, got {}.", inputs.size(), shapes.size());
    status = StatusCode::Model_ShapeMismatched;
    return false;
  }
  info.input_seqlens.resize(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::vector<int64_t>& shape = shapes[i];
    if (shape.size() != 3 && shape.size() != 4) {
      VY_LOG_ERROR("Input {} has {} dimensions; 3 or 4 expected.", i, shape.size());
      status = StatusCode::Model_ShapeMismatched;
      return false;
    }
    const zrb::Input& input = inputs[i];
    // Tested before the divisions below, and reported as a broken model since these sizes come
    // from the bundle, not from the request.
    if (input.originalHeight == 0 || input.originalWidth == 0 || input.originalChannel == 0) {
      VY_LOG_ERROR("Input {} has a zero dimension.", i);
      status = StatusCode::Model_BrokenZRB;
      return false;
    }
    // A fourth, leading dimension is skipped without being looked at.
    const size_t first = shape.size() == 3 ? 0 : 1;
    const int64_t a = shape[first], b = shape[first + 1], c = shape[first + 2];
    const bool hwc = memoryFormat == 0;
    // Format 0 reads the three extents as height, width, channel; any other value reads them as
    // channel, height, width. So {32, 8, 64} in the second layout is height 8, width 64, channel
    // 32.
    const int64_t height = hwc ? a : b, width = hwc ? b : c, channel = hwc ? c : a;
    // Extents are counted in multiples of the input's original size, and a remainder is dropped:
    // height 100 over an original 32 gives 3.
    const int64_t steps[3] = {height / input.originalHeight, width / input.originalWidth,
                              channel / input.originalChannel};
    // A negative extent, or one whose step count the 32-bit triple cannot hold, would wrap.
    bool valid = height >= 0 && width >= 0 && channel >= 0;
    for (int64_t count : steps) valid = valid && count <= std::numeric_limits<int32_t>::max();
    if (!valid) {
      VY_LOG_ERROR("Input {} has an invalid extent (height {}, width {}, channel {}).", i, height, width, channel);
      status = StatusCode::Model_ShapeMismatched;
      return false;
    }
    // The order height, width, channel must stay, since the rules index this triple by axis
    // number.
    info.input_seqlens[i] = {static_cast<int32_t>(steps[0]), static_cast<int32_t>(steps[1]),
                             static_cast<int32_t>(steps[2])};
  }
  // Filled in place: a temporary list to copy from would be one more allocation per request.
  info.output_seqlens.resize(mBundle->getOutputs().size());
  // An axis that no rule writes keeps the factor 1.
  for (std::vector<int32_t>& factors : info.output_seqlens) factors.assign({1, 1, 1});
  info.rmem_args.resize(lists);
  // One register per RmemId in each list. Those that neither a record nor a batch case writes stay
  // 0.
  for (std::vector<int32_t>& registers : info.rmem_args) registers.assign(mBundle->getRmemIds().size(), 0);
  info.memory_format = memoryFormat;
  return true;
}

// Each record first yields a length, which is then checked against the inputs, spread to the
// outputs and written to the registers of the single list. On a refusal the returned info may be
// partly filled, so callers must look at status before using it.
InferInfo NPUOpDesc::acquireInferInfo(const std::vector<std::vector<int64_t>>& shapes, uint8_t memoryFormat,
                                      int32_t cacheSize, StatusCode& status) const {
  InferInfo info;
  // Refused up front because fillRegisters counts on a cache size that is not negative.
  if (cacheSize < 0) {
    VY_LOG_ERROR("Cache size must not be negative ({}).", cacheSize);
    status = StatusCode::Model_CacheOverflow;
    return info;
  }
  if (!prepareInferInfo(shapes, memoryFormat, 1, info, status)) return info;

  const auto& inputs = mBundle->getInputs();
  const auto& records = mBundle->getSequenceLengths();
  const uint32_t channelGroup = mInputs.empty() ? 0 : mInputs.front().channel_group_size;
  const int64_t q = cacheSize;
  for (size_t j = 0; j < records.size(); ++j) {
    const zrb::SequenceLength& record = records[j];
    // Asked for every record type, since the first input is read through begin() just below.
    if (record.inputAxes.empty()) {
      VY_LOG_ERROR("SequenceLength[{}] names no input axis.", j);
      status = StatusCode::Model_BrokenZRB;
      return info;
    }
    const uint32_t firstInput = record.inputAxes.begin()->first;
    int32_t length = 0;
    switch (record.type) {
      case kLengthFromInput: {
        const zrb::SequenceLengthAxis* axis = firstAxis(record, j);
        if (axis == nullptr) {
          status = StatusCode::Model_BrokenZRB;
          return info;
        }
        // For an extent of 12 that counts a cache of 8, with scale 1 and offset 0, the length is
        // 4, the new positions alone.
        length = lengthOf(info.input_seqlens[firstInput][axis->axis], *axis, axis->type == kAxisCountsCache ? q : 0);
        break;
      }
      // A fixed length ignores the request's extents. Like a product, it skips the input check and
      // the outputs below and only feeds registers.
      case kLengthFixed: length = static_cast<int32_t>(record.maxSize); break;
      case kLengthProduct: {
        uint32_t product = 1;  // wraps like the 32-bit registers it feeds
        for (const zrb::SequenceLengthAxis& axis : record.inputAxes.begin()->second) {
          // An axis linked to a fixed-length record contributes that record's maxSize instead of
          // the request's step count: steps of 3 on one axis and a linked maxSize of 16 on another
          // give 48.
          const int32_t linked = sequenceIndexOf(inputs[firstInput], axis.axis);
          const bool fixed = linked >= 0 && records[static_cast<size_t>(linked)].type == kLengthFixed;
          product *= fixed ? records[static_cast<size_t>(linked)].maxSize
                           : static_cast<uint32_t>(info.input_seqlens[firstInput][axis.axis]);
        }
        length = static_cast<int32_t>(product);
        break;
      }
      // A batch-count record also ends here, as this overload has no entries to count.
      default: status = StatusCode::Model_BrokenZRB; return info;
    }

    if (record.type == kLengthFromInput) {
      auto cacheOf = [q](const zrb::SequenceLengthAxis& axis) { return axis.type == kAxisCountsCache ? q : 0; };
      // One bound, the record's maxSize, serves all its inputs. It is compared with the whole
      // extent, cached positions included where the axis counts them.
      status = checkInputs(record, info, length, [&record](uint32_t) { return record.maxSize; }, cacheOf);
      if (status != StatusCode::OK) return info;
      for (const auto& [output, axes] : record.outputAxes) {
        for (const zrb::SequenceLengthAxis& axis : axes) {
          // This inverts lengthOf. Length 4 with a counted cache of 8, scale 2 and offset 1 gives
          // an output extent of 12 * 2 + 1 = 25. The sum is taken in 64 bits, so a large cache
          // cannot wrap it.
          const int64_t extended = length + cacheOf(axis);
          info.output_seqlens[output][axis.axis] = roundToInt(static_cast<float>(extended) * axis.scale + axis.offset);
        }
      }
    }
    status = fillRegisters(record, mBundle->getRmemIds(), length, q, channelGroup, info.rmem_args[0]);
    if (status != StatusCode::OK) return info;
  }
  status = StatusCode::OK;
  return info;
}

// The entries are checked on their own first, then the shapes, then each record against both. The
// registers that describe the batch are filled last, because they need to know whether some record
// counted batches. As in the other overload, info may be partly filled when status is not OK.
InferInfo NPUOpDesc::acquireInferInfo(const std::vector<std::vector<int64_t>>& shapes, uint8_t memoryFormat,
                                      const std::vector<BatchParam>& batchParams, StatusCode& status) const {
  InferInfo info;
  const size_t n = batchParams.size();
  // The first entry whose id an earlier one has, found in one pass however long the list.
  std::unordered_set<int32_t> ids;
  ids.reserve(n);
  for (const BatchParam& param : batchParams) {
    if (ids.insert(param.cache_id).second) continue;
    VY_LOG_ERROR(
        "Duplicated `cache_id` is detected (`cache_id` = {}). Please ensure that no duplicate `cache_id` exist "
        "across batches.",
        param.cache_id);
    status = StatusCode::Model_InvalidBatchParam;
    return info;
  }
  const bool oneTask = mBundle->batchKind() == kBatchKindOneTask;
  // One task still has one register list, which reads batchParams[0]; an empty list would be read
  // out of bounds. Without the one-task kind, no entries simply means no register lists.
  if (oneTask && n == 0) {
    VY_LOG_ERROR("The bundle runs all batch entries as one task, which needs at least one `BatchParam`.");
    status = StatusCode::Model_InvalidBatchParam;
    return info;
  }
  for (const BatchParam& param : batchParams) {
    if (param.cache_size < 0) {
      VY_LOG_ERROR("Cache size must not be negative ({}).", param.cache_size);
      status = StatusCode::Model_CacheOverflow;
      return info;
    }
  }
  // Never more than n, so batchParams[k] is valid for each list k below.
  const size_t lists = oneTask ? 1 : n;
  if (!prepareInferInfo(shapes, memoryFormat, lists, info, status)) return info;

  // Summed in 64 bits so that many 32-bit lengths cannot wrap into a total that happens to match
  // the input.
  int64_t total = 0;
  for (const BatchParam& param : batchParams) total += param.sequence_length;
  const auto& inputs = mBundle->getInputs();
  const auto& records = mBundle->getSequenceLengths();
  const auto& rmemIds = mBundle->getRmemIds();
  const uint32_t channelGroup = mInputs.empty() ? 0 : mInputs.front().channel_group_size;
  bool countsBatches = false;

  for (size_t j = 0; j < records.size(); ++j) {
    const zrb::SequenceLength& record = records[j];
    int32_t length = 0;
    if (record.type == kLengthFromInput) {
      const zrb::SequenceLengthAxis* axis = firstAxis(record, j);
      if (axis == nullptr) {
        status = StatusCode::Model_BrokenZRB;
        return info;
      }
      // The cache is passed as 0 whatever the axis type, so a batched input's extent is read as
      // holding new positions only.
      length = lengthOf(info.input_seqlens[record.inputAxes.begin()->first][axis->axis], *axis, 0);
      // The input carries the entries' sequences together: entries of 4, 2 and 3 need a length of
      // 9.
      if (length != total) {
        VY_LOG_ERROR("Sequence Length is mismatched between input and `BatchParam` (expected: {}, actual: {})",
                     length, total);
        status = StatusCode::Model_InvalidBatchParam;
        return info;
      }
      for (const BatchParam& param : batchParams) {
        // Each entry alone must fit the record's maxSize. A negative length converts to 2^31 or
        // more, so it is refused too as long as maxSize is smaller than that.
        if (static_cast<uint32_t>(param.sequence_length) > record.maxSize) {
          VY_LOG_ERROR("Sequence length of exceeds maximum value ({} > {})", param.sequence_length, record.maxSize);
          status = StatusCode::Model_ShapeMismatched;
          return info;
        }
      }
      if (record.flag) {
        // With the flag set, word4 bounds both the number of entries and their ids: for 4, at most
        // four entries with ids 0 to 3.
        if (n > record.word4) {
          VY_LOG_ERROR("Batch size exceeds maximum value ({} > {})", n, record.word4);
          status = StatusCode::Model_InvalidBatchParam;
          return info;
        }
        for (const BatchParam& param : batchParams) {
          // The unsigned comparison also catches negative ids, which become 2^31 or more.
          if (static_cast<uint32_t>(param.cache_id) >= record.word4) {
            VY_LOG_ERROR("Cache Id exceeds maximum value ({} > {})", param.cache_id,
                         static_cast<int64_t>(record.word4) - 1);
            status = StatusCode::Model_InvalidBatchParam;
            return info;
          }
        }
      }
    } else if (record.type == kLengthBatchCount) {
      length = static_cast<int32_t>(n);
      // Remembered past the loop, since it changes what register types 19 and 21 hold for the
      // whole batch.
      countsBatches = true;
    } else {
      status = StatusCode::Model_BrokenZRB;
      return info;
    }

    // The combined length is held to each input's own maxSequenceLength, not to maxSize, which
    // above limited the single entries.
    status = checkInputs(
        record, info, length,
        [&inputs](uint32_t input) { return static_cast<uint32_t>(inputs[input].maxSequenceLength); },
        [](const zrb::SequenceLengthAxis&) { return int64_t{0}; });
    if (status != StatusCode::OK) return info;
    for (const auto& [output, axes] : record.outputAxes) {
      for (const zrb::SequenceLengthAxis& axis : axes) {
        info.output_seqlens[output][axis.axis] = roundToInt(static_cast<float>(length) * axis.scale + axis.offset);
      }
    }
    for (size_t k = 0; k < lists; ++k) {
      // The one task takes the record's length, combined over the entries, with the first entry's
      // cache size. Separate lists take their entry's own sequence_length, even for a record that
      // counts batches.
      const int32_t value = oneTask ? length : batchParams[k].sequence_length;
      status = fillRegisters(record, rmemIds, value, batchParams[k].cache_size, channelGroup, info.rmem_args[k]);
      if (status != StatusCode::OK) return info;
    }
  }

  // Batch registers; the running totals count the entries before each list's own.
  int64_t lengthsBefore = 0, positionBefore = 0;
  // For lengths 4, 2 and 3 the three lists see lengthsBefore 0, 4 and 6. positionBefore is the
  // same, or 0, 1 and 2 when a record counts batches.
  for (size_t k = 0; k < lists; ++k) {
    std::vector<int32_t>& registers = info.rmem_args[k];
    for (size_t r = 0; r < rmemIds.size(); ++r) {
      switch (rmemIds[r].type) {
        // In the one-task case this is the first entry's id.
        case 15: registers[r] = batchParams[k].cache_id; break;
        case 18: registers[r] = static_cast<int32_t>(n); break;
        case 19: registers[r] = static_cast<int32_t>(countsBatches ? static_cast<int64_t>(n) : total); break;
        case 20: registers[r] = static_cast<int32_t>(lengthsBefore); break;
        case 21: registers[r] = static_cast<int32_t>(positionBefore); break;
        // The types set here do not overlap those fillRegisters accepts, 1 to 11, so nothing
        // written there is replaced.
        default: break;
      }
    }
    // Advanced after the list is filled, so that a list never counts its own entry.
    lengthsBefore += batchParams[k].sequence_length;
    positionBefore += countsBatches ? 1 : batchParams[k].sequence_length;
  }
  status = StatusCode::OK;
  return info;
}

// Goes through the overload on shapes, so tensors meet the same checks and the same meaning of
// status.
InferInfo NPUOpDesc::acquireInferInfoForTensors(const std::vector<tavrel::Tensor>& tensors, uint8_t memoryFormat,
                                                int32_t cacheSize, StatusCode& status) const {
  return acquireInferInfo(shapesOf(tensors), memoryFormat, cacheSize, status);
}

InferInfo NPUOpDesc::acquireInferInfoForTensorsBatched(const std::vector<tavrel::Tensor>& tensors,
                                                       uint8_t memoryFormat,
                                                       const std::vector<BatchParam>& batchParams,
                                                       StatusCode& status) const {
  return acquireInferInfo(shapesOf(tensors), memoryFormat, batchParams, status);
}

}  // namespace ketrovan
