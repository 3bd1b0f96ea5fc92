// Internals of the ZRB writer shared by its emitters of the version-7 layout
// (zrb_writer.cc) and of the older layouts (zrb_writer_legacy.cc): the byte
// emitter that records landmarks, and the entry writers both use.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/zrb_writer.h"

namespace ketrovan::testing::zrbfile::detail {

inline constexpr uint32_t kMarker = 0x12345678;

class Emitter {
 public:
  explicit Emitter(Image& image) : mImage(image) {}

  void u8(uint8_t value) { mImage.bytes.push_back(value); }
  void u32(uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) u8(static_cast<uint8_t>(value >> shift));
  }
  void i32(int32_t value) { u32(static_cast<uint32_t>(value)); }
  void u64(uint64_t value) {
    for (int shift = 0; shift < 64; shift += 8) u8(static_cast<uint8_t>(value >> shift));
  }
  void f32(float value) { u32(std::bit_cast<uint32_t>(value)); }
  void raw(std::string_view data) { mImage.bytes.insert(mImage.bytes.end(), data.begin(), data.end()); }
  void reserved() { u32(0); }

  void mark(Mark mark, std::string_view name) {
    mImage.landmarks.push_back({mark, std::string(name), mImage.bytes.size()});
  }
  void magic(const char (&text)[5]) {
    mark(Mark::Magic, text);
    raw(std::string_view(text, 4));
  }
  void marker(std::string_view group) {
    mark(Mark::Marker, group);
    u32(kMarker);
  }
  void count(std::string_view list, uint64_t n) {
    mark(Mark::Count, list);
    u32(static_cast<uint32_t>(n));
  }
  void string(std::string_view text) {
    mark(Mark::Size, "string");
    u32(static_cast<uint32_t>(text.size()));
    raw(text);
  }

 private:
  Image& mImage;
};

void writeMetadatum(Emitter& out, const Metadatum& m);
void writeDesignations(Emitter& out, const std::vector<Designation>& list);
void writeAxisGroups(Emitter& out, const std::vector<AxisGroup>& groups);
void writeWordList(Emitter& out, std::string_view name, const std::vector<uint32_t>& list);
void writeReloc(Emitter& out, const Reloc& r);
// The size word is 64 bits wide when wideSize, else 32 (layout 3).
void writeSectionBinary(Emitter& out, const SectionBinary& s, bool wideSize);
void writeCache(Emitter& out, const Cache& c);
// Count, then per run three lists of the run's length and reservedWords reserved words.
void writeLayoutRuns(Emitter& out, const Tensor& t, int reservedWords);
// Memory formats 1 to 3 carry layout runs.
bool hasRuns(const Tensor& t);
// Reshaped, original, then the tensor's own height, width and channel.
void writeNineDimensions(Emitter& out, const Tensor& t);
// The largest sequence length per axis (layouts 3 and 4).
void writeSequenceLengthWords(Emitter& out, const Tensor& t);
// The "@MTA" section that opens a bundle in layouts 3 to 7.
void writeBundleMetadata(Emitter& out, const Bundle& b);
// A bundle of layouts 4 to 7: version 7 with the fields an older layout lacks left out.
void writeBundle(Emitter& out, const Bundle& b, uint32_t layout);

// A section: magic, count, entries written by each, closing marker.
template <typename List, typename Each>
void writeSection(Emitter& out, const char (&magic)[5], const List& list, std::string_view group,
                  Each each) {
  out.magic(magic);
  out.count(magic, list.size());
  for (const auto& item : list) each(item);
  out.marker(group);
}

// Files of the layouts 1 to 6, sealed.
Image writeLegacyZrb(const ModelFile& file);

}  // namespace ketrovan::testing::zrbfile::detail
