// The readers of the format versions, one namespace per version; ZRB::load picks
// one by the file's version word. Each takes the path, the object to fill and
// whether section binaries stay in the model file, and returns whether the whole
// file was read.
#pragma once

#include <string>

namespace ketrovan::zrb {

class ZRB;
struct LoaderV2;

namespace v7 {
inline constexpr uint32_t kFormatVersion = 0x70000;
// Compares the stored checksum with the file's byte sum.
bool verify(LoaderV2& loader);
bool load(const std::string& path, ZRB& zrb, bool keepBinaryInFile);
}  // namespace v7

}  // namespace ketrovan::zrb
