// Public value types and enumerations of the runtime: core identifiers, core
// modes, data types, log levels, scales and the buffer and cache records that
// cross the exported API.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <vyruntime/export.h>

namespace ketrovan {

// Cluster k of the hardware description is 0x10000 * (k + 1); cluster values use
// only the upper 16 bits, core values only the lower 16, so cluster | core names one core.
enum class Cluster : uint32_t {
  Cluster0 = 0x10000,
  Cluster1 = 0x20000,
  Error = 0x7fff0000,
};

enum class Core : uint32_t {
  Core0 = 1,
  Core1 = 2,
  Core2 = 3,
  Core3 = 4,
  All = 0xfffc,
  GlobalCore = 0xfffe,
  Error = 0xffff,
};

enum class CoreMode : uint8_t {
  Single = 0,
  Multi = 1,
  Global = 2,  // deprecated cluster-wise global mode
  Global4 = 3,
  Global8 = 4,
  Auto = 14,
  Error = 15,
};

enum class CoreAllocationPolicy : uint32_t {
  Auto = 0,
  Manual = 1,
};

enum class DataType : uint8_t {
  Float32 = 0,
  Float16 = 1,
  Int8 = 2,
  Uint8 = 3,
  Error = 15,
};

// Numerically equal to the logging library's levels (Fatal is its critical level).
enum class LogLevel : int8_t {
  Debug = 1,
  Info = 2,
  Warn = 3,
  Err = 4,
  Fatal = 5,
  Off = 6,
};

enum class CacheType : uint8_t {
  Default = 0,
  Batch = 1,
  Error = 15,
};

struct VY_API CoreId {
  Cluster cluster = Cluster::Error;
  Core core = Core::Error;

  bool operator==(const CoreId& other) const {
    return cluster == other.cluster && core == other.core;
  }
  // By cluster, then core, each as a signed 32-bit number.
  bool operator<(const CoreId& other) const {
    const auto c0 = static_cast<int32_t>(cluster), c1 = static_cast<int32_t>(other.cluster);
    if (c0 != c1) return c0 < c1;
    return static_cast<int32_t>(core) < static_cast<int32_t>(other.core);
  }
};

struct VY_API Scale {
  std::vector<float> scale_list;
  float scale = 0.0f;
  bool is_uniform = false;

  float operator[](int32_t index) const { return is_uniform ? scale : scale_list[index]; }
};

// A host buffer the card reads or writes; lent by a model's pool, not owned.
struct VY_API Buffer {
  int8_t* data = nullptr;
  uint64_t size = 0;
};

// Height, width and channel triples of one bundle input or output. The products
// wrap modulo 2^32.
struct VY_API BufferInfo {
  uint32_t original_height = 0;
  uint32_t original_width = 0;
  uint32_t original_channel = 0;
  uint32_t reshaped_height = 0;
  uint32_t reshaped_width = 0;
  uint32_t reshaped_channel = 0;
  uint32_t height = 0;
  uint32_t width = 0;
  uint32_t channel = 0;
  uint32_t max_height = 0;
  uint32_t max_width = 0;
  uint32_t max_channel = 0;
  uint32_t max_cache_size = 0;

  uint32_t original_size() const { return original_height * original_width * original_channel; }
  uint32_t reshaped_size() const { return reshaped_height * reshaped_width * reshaped_channel; }
  uint32_t size() const { return height * width * channel; }
};

struct VY_API BatchParam {
  int32_t sequence_length = 0;
  int32_t cache_size = 0;
  int32_t cache_id = 0;
};

struct VY_API CacheInfo {
  CacheType cache_type = CacheType::Error;
  std::string name;
  std::string layer_hash;
  uint64_t size = 0;
  uint64_t num_batches = 0;
};

}  // namespace ketrovan
