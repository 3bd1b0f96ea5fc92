// Encoding of a ModelFile into the bytes of a ZRB file, with its own
// little-endian emitters, and the sample descriptions the tests share.
#include "support/zrb_writer.h"

#include "support/zrb_writer_detail.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace ketrovan::testing::zrbfile {
namespace detail {

// Packs the flags into one word: flags[0] to flags[3] in bits 0 to 3, noPayload in bit 4, kind in
// bits 5 to 12 and flag13 in bit 13. A kind of 2 thus adds 0x40.
void writeMetadatum(Emitter& out, const Metadatum& m) {
  uint32_t flags = 0;
  for (int i = 0; i < 4; ++i) flags |= uint32_t{m.flags[i]} << i;
  flags |= uint32_t{m.noPayload} << 4 | (m.kind & 0xff) << 5 | uint32_t{m.flag13} << 13;
  out.u32(flags);
  out.mark(Mark::Size, "metadatum");
  // A set sizeWord replaces the true length, so a test can declare a size that disagrees with the
  // bytes that follow. With noPayload the size is still written, but no bytes are.
  out.u32(m.sizeWord.value_or(static_cast<uint32_t>(m.payload.size())));
  if (!m.noPayload) out.raw(m.payload);
  out.reserved();
  out.marker("Metadatum");
}

void writeDesignations(Emitter& out, const std::vector<Designation>& list) {
  out.count("designations", list.size());
  for (const auto& d : list) {
    out.u32(d.coreId);
    out.u32(d.config);
    // The flag is bit 0 and the memory kind bits 1 to 6: a set flag with kind 3 gives 7, a clear
    // one with kind 5 gives 10.
    out.u32(uint32_t{d.flag} | (d.memoryKind & 0x3f) << 1);
    out.reserved();
    out.u64(d.address);
  }
}

// A run has one count, taken from its first list, and the other two lists are brought to that
// length. With first {0, 3} and second {5}, the second goes out as 5, 0; entries beyond the length
// of first are dropped.
void writeLayoutRuns(Emitter& out, const Tensor& t, int reservedWords) {
  out.count("layoutRuns", t.layoutRuns.size());
  for (const auto& run : t.layoutRuns) {
    out.count("run", run.first.size());
    for (const auto* list : {&run.first, &run.second, &run.third}) {
      for (size_t i = 0; i < run.first.size(); ++i) out.u32(i < list->size() ? (*list)[i] : 0);
    }
    for (int i = 0; i < reservedWords; ++i) out.reserved();
  }
}

// For other formats writeTensor() leaves out even the count, so layoutRuns set on such a tensor do
// not reach the file.
bool hasRuns(const Tensor& t) { return t.memoryFormat >= 1 && t.memoryFormat <= 3; }

void writeNineDimensions(Emitter& out, const Tensor& t) {
  for (uint32_t dim : {t.reshapedHeight, t.reshapedWidth, t.reshapedChannel, t.originalHeight,
                       t.originalWidth, t.originalChannel, t.height, t.width, t.channel}) {
    out.u32(dim);
  }
}

void writeSequenceLengthWords(Emitter& out, const Tensor& t) {
  out.u32(t.heightSequenceLength);
  out.u32(t.widthSequenceLength);
  out.u32(t.channelSequenceLength);
}

namespace {

// Layouts 6 and 7: the largest sequence length, the fourth size word and named caches.
bool hasMaxSequenceLength(uint32_t layout) { return layout == 6 || layout == 7; }

// The layout decides the order of the size fields: layout 4 puts the sequence lengths before the
// nine dimensions, the others put sequence indices after them. group is both the closing marker
// and the test for fields that only inputs have.
void writeTensor(Emitter& out, const Tensor& t, std::string_view group, uint32_t layout) {
  out.string(t.name);
  writeDesignations(out, t.designations);
  out.u64(t.word64);
  // perChannel is bit 0, the memory format bits 1 to 4, ioType bits 5 to 12 and hasZeroPoints bit
  // 13. The sample's input (true, 2, 1, true) gives 0x2025.
  out.u32(uint32_t{t.perChannel} | (t.memoryFormat & 0xf) << 1 | (t.ioType & 0xff) << 5 |
          uint32_t{t.hasZeroPoints} << 13);
  // The mask takes the low 15 bits and the card's type the four above: mask 0b101 with type 2
  // gives 0x10005.
  out.u32((t.dataTypeMask & 0x7fff) | (t.npuDataType & 0xf) << 15);
  if (layout == 4) {
    writeSequenceLengthWords(out, t);
    writeNineDimensions(out, t);
    if (group == "Input") out.u32(t.sequenceCacheSize);
  } else {
    writeNineDimensions(out, t);
    out.i32(t.heightSequenceIndex);
    out.i32(t.widthSequenceIndex);
    out.i32(t.channelSequenceIndex);
    if (hasMaxSequenceLength(layout)) out.i32(t.maxSequenceLength);
  }
  // No count is written for the scales or the zero points, so their number has to fit the rest of
  // the tensor. The sample's perChannel input with three channels has three of each.
  for (float s : t.scales) out.f32(s);
  out.reserved();
  if (t.hasZeroPoints) {
    for (uint8_t z : t.zeroPoints) out.u8(z);
  }
  out.reserved();
  if (hasRuns(t)) writeLayoutRuns(out, t, 2);
  out.marker(group);
}

}  // namespace

void writeAxisGroups(Emitter& out, const std::vector<AxisGroup>& groups) {
  out.count("axisGroups", groups.size());
  for (const auto& group : groups) {
    out.u32(group.index);
    out.count("axes", group.axes.size());
    for (const auto& axis : group.axes) {
      // The type is in bits 0 to 7 and the axis in bits 8 to 11, so type 0 on axis 2 gives 0x200.
      out.u32((axis.type & 0xff) | (axis.axis & 0xf) << 8);
      out.f32(axis.scale);
      out.f32(axis.offset);
      out.marker("SequenceLengthAxis");
    }
    // The group closes with the same marker name as its axes: a group of two axes writes it three
    // times, which matters when counting occurrences.
    out.marker("SequenceLengthAxis");
  }
}

void writeWordList(Emitter& out, std::string_view name, const std::vector<uint32_t>& list) {
  out.count(name, list.size());
  for (uint32_t v : list) out.u32(v);
}

namespace {

void writeSequenceLength(Emitter& out, const SequenceLength& s, uint32_t layout) {
  out.string(s.name);
  // The flag sits just above the 8-bit type: type 1 with the flag set gives 0x101.
  out.u32((s.type & 0xff) | uint32_t{s.flag} << 8);
  out.u32(s.maxSize);
  out.u32(s.maxCacheSize);
  out.u32(s.word3);
  if (hasMaxSequenceLength(layout)) out.u32(s.word4);
  writeAxisGroups(out, s.inputAxes);
  writeAxisGroups(out, s.outputAxes);
  writeWordList(out, "rmemIds", s.rmemIds);
  out.reserved();
  writeWordList(out, "cacheRmemIds", s.cacheRmemIds);
  out.reserved();
  out.marker("SequenceLength");
}

// Layouts 4 and 5: a dropped word (the cache type is written there), the first
// entry's designations and the size.
void writeOldCache(Emitter& out, const Cache& c) {
  out.u32(c.cacheType);
  static const std::vector<Designation> none;
  // Without entries an empty list is written, since front() on an empty vector is undefined. Later
  // entries, the entry values and the cache's name are not written in this form.
  writeDesignations(out, c.entries.empty() ? none : c.entries.front().designations);
  out.u64(c.hash);
  out.marker("Cache Designation");
}

}  // namespace

void writeSectionBinary(Emitter& out, const SectionBinary& s, bool wideSize) {
  // noPayload is bit 0, flag1 bit 1, the section type bits 2 to 6 and kind bits 8 to 15; bit 7
  // stays clear. Type 16 and kind 3 with both flags clear give 0x340.
  out.u32(uint32_t{s.noPayload} | uint32_t{s.flag1} << 1 | (s.sectionType & 0x1f) << 2 |
          (s.kind & 0xff) << 8);
  writeDesignations(out, s.designations);
  out.mark(Mark::Size, "binary");
  if (wideSize) {
    out.u64(s.sizeWord.value_or(s.bytes.size()));
  } else {
    // The narrow form keeps only the low 32 bits of the size, whether it was declared or measured.
    out.u32(static_cast<uint32_t>(s.sizeWord.value_or(s.bytes.size())));
  }
  if (!s.noPayload) out.raw(s.bytes);
  out.reserved();
  out.marker("Section Binary");
}

// Each entry has a designation list of its own, unlike writeOldCache(), which writes the first
// entry's list only.
void writeCache(Emitter& out, const Cache& c) {
  out.u32(c.cacheType & 0xf);
  out.string(c.name);
  out.u64(c.hash);
  out.count("cacheEntries", c.entries.size());
  for (const auto& entry : c.entries) {
    writeDesignations(out, entry.designations);
    out.u32(entry.unused);
    out.i32(entry.value);
  }
  out.marker("Cache Designation");
}

// Blocks, addresses and the address list keep the order given; nothing is sorted or checked for
// duplicates. Each address has three word lists with their own counts, so an empty list still
// writes a zero count.
void writeReloc(Emitter& out, const Reloc& r) {
  out.count("blocks", r.blocks.size());
  for (const auto& block : r.blocks) {
    out.u64(block.start);
    out.u64(block.size);
    out.u32(block.blockType & 0x1f);
    out.marker("Block");
  }
  out.count("addresses", r.addresses.size());
  for (const auto& address : r.addresses) {
    out.u64(address.address);
    writeWordList(out, "first", address.first);
    writeWordList(out, "second", address.second);
    writeWordList(out, "third", address.third);
    out.marker("Reloc Addrs");
  }
  out.count("addressList", r.addressList.size());
  for (uint64_t a : r.addressList) out.u64(a);
  // Two 4-bit fields share the word: core mode 1 with code 2 gives 0x21.
  out.u32((r.coreMode & 0xf) | (r.code & 0xf) << 4);
}

void writeBundleMetadata(Emitter& out, const Bundle& b) {
  out.magic("@MTA");
  out.count("@MTA", b.metadata.size());
  // The bundle's index stands between the record count and the first record.
  out.i32(b.index);
  for (const auto& m : b.metadata) writeMetadatum(out, m);
  out.marker("Metadata");
}

// The section order is part of the format. Sections and fields that a layout lacks are dropped
// without an error: sequence lengths need layout 5 or later, relocations layout 7.
void writeBundle(Emitter& out, const Bundle& b, uint32_t layout) {
  writeBundleMetadata(out, b);
  writeSection(out, "@CRE", b.cores, "Cores", [&](const Core& c) {
    out.u32(c.coreId);
    out.u32(c.config);
    out.marker("Core");
  });
  writeSection(out, "@IPT", b.inputs, "Inputs", [&](const Tensor& t) { writeTensor(out, t, "Input", layout); });
  writeSection(out, "@OPT", b.outputs, "Outputs", [&](const Tensor& t) { writeTensor(out, t, "Output", layout); });
  if (layout >= 5) {
    writeSection(out, "@SQL", b.sequenceLengths, "SequenceLengths",
                 [&](const SequenceLength& s) { writeSequenceLength(out, s, layout); });
  }
  writeSection(out, "@BIN", b.binaries, "Section Binaries",
               [&](const SectionBinary& s) { writeSectionBinary(out, s, true); });
  writeSection(out, "@RMI", b.rmemIds, "RmemIds", [&](const RmemId& r) {
    out.u32(r.type & 0xff);
    out.i32(r.index);
    // The two parameters exist from layout 5 on; below that a record is just its type and index.
    if (layout >= 5) {
      out.f32(r.param0);
      out.f32(r.param1);
    }
    out.marker("RmemId");
  });
  writeSection(out, "@CAD", b.caches, "Cache Designations", [&](const Cache& c) {
    if (hasMaxSequenceLength(layout)) {
      writeCache(out, c);
    } else {
      writeOldCache(out, c);
    }
  });
  if (layout == 7) {
    writeSection(out, "@RLC", b.relocs, "Reloc Addrs", [&](const Reloc& r) { writeReloc(out, r); });
  }
  out.marker("ZRB Bundle");
}

}  // namespace detail

using namespace detail;

const Landmark* Image::landmark(Mark mark, std::string_view name, int occurrence) const {
  for (const auto& entry : landmarks) {
    // occurrence counts from 0 and goes down only on a match, because the && stops early
    // otherwise. Occurrence 1 therefore skips the first match and returns the second.
    if (entry.mark == mark && entry.name == name && occurrence-- == 0) return &entry;
  }
  return nullptr;
}

// Ends the program when there is no such landmark, so a misspelt name cannot pass as an offset.
// Callers that can do without the landmark use landmark() instead.
uint64_t Image::find(Mark mark, std::string_view name, int occurrence) const {
  if (const Landmark* found = landmark(mark, name, occurrence)) return found->offset;
  // The precision is needed because a string_view need not end in a null character.
  std::fprintf(stderr, "zrb writer: no landmark '%.*s'\n", static_cast<int>(name.size()), name.data());
  std::abort();
}

// Lowest byte first: 0x11223344 is stored as 44 33 22 11. at() throws when the offset runs past
// the end. The checksum is left stale until seal() is called.
void Image::putU32(uint64_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t Image::getU32(uint64_t offset) const {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= uint32_t{bytes.at(offset + i)} << (8 * i);
  return value;
}

void Image::seal() {
  // An image cut before the end of its checksum field has no room for one and is left as it is.
  if (bytes.size() < checksumOffset() + 4) return;
  uint32_t sum = 0;
  for (uint64_t i = 0; i < bytes.size(); ++i) {
    // The checksum's own four bytes are left out, so sealing twice gives the same sum. The sum
    // wraps modulo 2^32.
    if (i < checksumOffset() || i >= checksumOffset() + 4) sum += bytes[i];
  }
  setChecksum(sum);
}

void Image::corrupt(Mark mark, std::string_view name, uint32_t value, int occurrence) {
  putU32(find(mark, name, occurrence), value);
  // Sealed again so that a reader meets the bad value itself and not a checksum mismatch.
  seal();
}

// Feeds the seed whole, then shortened, then with one landmark word overwritten at a time. Each
// variant starts from a fresh copy, so damage does not add up. A seed of 100 bytes with step 40
// and 10 landmarks makes 1 + 3 + 40 = 44 calls.
void forCutAndDamaged(const Image& seed, uint64_t step, const std::function<void(const Image&)>& feed) {
  feed(seed);
  // step must not be 0, or the loop would never end. Sizes start at 0, the empty file, and stay
  // below the full size.
  for (uint64_t size = 0; size < seed.bytes.size(); size += step) {
    Image cut = seed;
    cut.truncate(size);
    cut.seal();
    feed(cut);
  }
  for (const Landmark& landmark : seed.landmarks) {
    for (const uint32_t value : {0u, 1u, 0x7fffffffu, 0xffffffffu}) {
      Image damaged = seed;
      damaged.putU32(landmark.offset, value);
      damaged.seal();
      feed(damaged);
    }
  }
}

bool Image::save(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // The stream's failure state persists, so this one test after close() covers a failed open,
  // write or final flush.
  return !out.fail();
}

Image writeZrb(const ModelFile& file) {
  // This function writes layout 7 only; other values of layout are handed over here.
  if (file.layout != 7) return writeLegacyZrb(file);
  Image image;
  Emitter out(image);
  // At most four bytes are taken. A shorter magic is not padded and would shift every later field.
  out.raw(std::string_view(file.magic).substr(0, 4));
  out.u32(file.version);
  out.u32(file.target);
  out.u32(file.word3);
  out.u32(file.word4);
  out.u32(0);  // checksum, sealed below
  out.count("headerEntries", file.headerEntries.size());
  for (const auto& [key, value] : file.headerEntries) {
    out.string(key);
    std::string padded = value;
    // A value takes exactly eight bytes: "v1" gains six zero bytes and a longer one is cut.
    padded.resize(8, '\0');
    out.raw(padded);
  }
  writeSection(out, "@MMA", file.metadata, "Metadata", [&](const Metadatum& m) { writeMetadatum(out, m); });
  out.magic("@BDY");
  out.count("@BDY", file.bundles.size());
  for (const auto& bundle : file.bundles) writeBundle(out, bundle, 7);
  // Has to come last, since the sum covers the bytes written before it, landmarks and payloads
  // alike.
  image.seal();
  return image;
}

ModelFile sampleModelFile() {
  const Designation d0{coreIdWord(0x10000, 1), coreConfigWord(0, 1, 1), true, 3, 0x1000};
  const Designation d1{coreIdWord(0x20000, 2), coreConfigWord(1, 2, 2), false, 5, 0x2000};

  ModelFile file;
  file.word3 = 0x33;
  file.word4 = 0x44;
  // The length 8 is given because the literal holds zero bytes; without it the string would end
  // after "v1".
  file.headerEntries = {{"compiler", std::string("v1\0\0\0\0\0\x7f", 8)}, {"date", "20261214"}};
  Metadatum description;
  description.payload = "model description";
  description.kind = 2;
  file.metadata = {description};

  Bundle bundle;
  bundle.index = 4;
  Metadatum bundleMeta;
  bundleMeta.payload = "bundle meta";
  bundleMeta.flags[1] = true;
  bundleMeta.flag13 = true;
  bundle.metadata = {bundleMeta};
  bundle.cores = {{coreIdWord(0x10000, 1), 0x1823}, {coreIdWord(0x20000, 0xfffe), coreConfigWord(2, 0xf, 1)}};

  Tensor input;
  input.name = "images";
  input.designations = {d0, d1};
  input.word64 = 0x1122334455667788ull;
  input.perChannel = true;
  input.memoryFormat = 2;
  input.ioType = 1;
  input.hasZeroPoints = true;
  input.dataTypeMask = 0b101;
  input.npuDataType = 2;
  input.reshapedHeight = 8, input.reshapedWidth = 8, input.reshapedChannel = 3;
  input.originalHeight = 8, input.originalWidth = 8, input.originalChannel = 3;
  input.height = 8, input.width = 8, input.channel = 16;
  input.heightSequenceIndex = 0;
  input.maxSequenceLength = 64;
  input.scales = {0.5f, 0.25f, 2.0f};
  input.zeroPoints = {1, 2, 3};
  input.layoutRuns = {{{0, 3}, {3, 3}, {0, 16}}};
  Tensor output;
  output.name = "scores";
  output.designations = {d1};
  output.ioType = 2;
  output.dataTypeMask = 0b1;
  output.npuDataType = 0;
  output.originalHeight = 1, output.originalWidth = 1, output.originalChannel = 10;
  output.height = 1, output.width = 1, output.channel = 16;
  output.scales = {0.125f};
  bundle.inputs = {input};
  bundle.outputs = {output};

  SequenceLength length;
  length.name = "tokens";
  length.type = 1;
  length.flag = true;
  length.maxSize = 128, length.maxCacheSize = 256, length.word3 = 7, length.word4 = 9;
  length.inputAxes = {{0, {{1, 0, 2.0f, 1.0f}}}};
  length.outputAxes = {{0, {{0, 2, 1.0f, 0.0f}, {1, 1, 0.5f, 0.0f}}}};
  length.rmemIds = {0};
  length.cacheRmemIds = {1};
  bundle.sequenceLengths = {length};

  SectionBinary program;
  program.sectionType = 16;
  program.kind = 3;
  program.designations = {d0};
  program.bytes = "program bytes";
  SectionBinary reserved;
  reserved.noPayload = true;
  reserved.flag1 = true;
  reserved.sectionType = 30;
  // Declares 4096 bytes while noPayload keeps any from being written.
  reserved.sizeWord = 4096;
  reserved.designations = {d1};
  bundle.binaries = {program, reserved};

  bundle.rmemIds = {{1, 12, 1.0f, 0.0f}, {2, 13, 4.0f, 8.0f}};
  Cache cache;
  cache.cacheType = 1;
  cache.name = "kv0";
  cache.hash = 1 << 20;
  cache.entries = {{{d0}, 0xabcdef, 0}, {{d0, d1}, 0, 1}};
  bundle.caches = {cache};

  Reloc reloc;
  // The higher block comes first, so the file holds the blocks out of address order. The
  // relocation address 0x4010 below lies in the second one, which covers 0x4000 to 0x407f.
  reloc.blocks = {{0x8000, 0x100, 3}, {0x4000, 0x80, 1}};
  reloc.addresses = {{0x4010, {5, 1}, {2}, {}}};
  reloc.addressList = {0x4000, 0x8000};
  reloc.coreMode = 1;
  reloc.code = 2;
  bundle.relocs = {reloc};

  file.bundles = {bundle};
  return file;
}

// The --seeds option names the files after their position here, seed0 to seed12, so a new seed in
// the middle renames those after it.
std::vector<Image> seedImages() {
  std::vector<Image> seeds;
  seeds.push_back(writeZrb(ModelFile{}));
  ModelFile sample = sampleModelFile();
  seeds.push_back(writeZrb(sample));
  // Doubles the bundle and repeats the first header entry, so this seed has two bundles, with
  // index 4 and 5, and the key "compiler" twice.
  sample.bundles.push_back(sample.bundles.front());
  sample.bundles.back().index = 5;
  sample.headerEntries.push_back(sample.headerEntries.front());
  seeds.push_back(writeZrb(sample));
  // The sample in every older layout, each minor version of 1 and 2 included.
  for (const auto& [layout, version] : {std::pair{1u, 0x10000u}, {1u, 0x10001u}, {1u, 0x10002u}, {2u, 0x20000u},
                                         {2u, 0x20001u}, {2u, 0x20002u}, {3u, 0x30000u}, {4u, 0x40000u},
                                         {5u, 0x50000u}, {6u, 0x60000u}}) {
    seeds.push_back(writeZrb(sampleModelFile(layout, version)));
  }
  return seeds;
}

}  // namespace ketrovan::testing::zrbfile
