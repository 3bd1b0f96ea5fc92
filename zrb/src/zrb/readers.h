// The readers of the format versions, one namespace per version; ZRB::load picks
// one by the file's version word. Each takes the path, the object to fill and
// (from version 2 on) whether section binaries stay in the model file, and
// returns whether the whole file was read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zrb/records.h"

namespace ketrovan::zrb {

class ZRB;
struct LoaderV2;

namespace v1 {
// The whole file's bytes: the total checksum in the last 4 bytes, then the scale
// sums of every input and output and the byte sum of every section binary.
// Failures are written to standard error.
bool validateV1(const uint8_t* file, uint64_t size);
// One designation per core of the built-in hardware description, in its order,
// all at address; the pseudo-cores 0xfffd and GlobalCore only when withPseudoCores.
std::vector<Designation> designationsForAllCores(uint64_t address, bool withPseudoCores);
bool load(const std::string& path, ZRB& zrb);
}  // namespace v1

namespace v2 {
bool verify(LoaderV2& loader);
bool load(const std::string& path, ZRB& zrb, bool keepBinaryInFile);
}  // namespace v2

namespace v3 {
inline constexpr uint32_t kFormatVersion = 0x30000;
bool verify(LoaderV2& loader);
bool load(const std::string& path, ZRB& zrb, bool keepBinaryInFile);
}  // namespace v3

namespace v4 {
inline constexpr uint32_t kFormatVersion = 0x40000;
bool verify(LoaderV2& loader);
bool load(const std::string& path, ZRB& zrb, bool keepBinaryInFile);
}  // namespace v4

namespace v5 {
inline constexpr uint32_t kFormatVersion = 0x50000;
bool verify(LoaderV2& loader);
bool load(const std::string& path, ZRB& zrb, bool keepBinaryInFile);
}  // namespace v5

namespace v6 {
inline constexpr uint32_t kFormatVersion = 0x60000;
bool verify(LoaderV2& loader);
bool load(const std::string& path, ZRB& zrb, bool keepBinaryInFile);
}  // namespace v6

namespace v7 {
inline constexpr uint32_t kFormatVersion = 0x70000;
// Compares the stored checksum with the file's byte sum.
bool verify(LoaderV2& loader);
bool load(const std::string& path, ZRB& zrb, bool keepBinaryInFile);
}  // namespace v7

}  // namespace ketrovan::zrb
