// Encoding of a ModelFile in the layouts of format versions 1 to 6, with the
// writer's own emitters, and the sample model adapted to each layout.
//
// Layouts 4 to 6 are version 7 with fewer fields; layout 3 packs tensors and
// section binaries differently and has five bundle sections; layout 2 compares
// few magics, closes no section and ends bundles with 0xdeadbeef; layout 1 is a
// header and four counted lists with checksums of their own.
#include <bit>

#include "support/zrb_writer.h"
#include "support/zrb_writer_detail.h"

namespace ketrovan::testing::zrbfile::detail {
namespace {

// Each layout's writer appends to one Image through a single Emitter, which takes the bytes in
// file order together with the named marks set just before size words, sums and end words.
// writeLegacyZrb picks the writer from file.layout and calls seal() once the last byte is out,
// because checksum words go out as 0 and are filled in then. sampleModelFile prepares input for
// these writers: it takes the version 7 sample and strips it step by step, so that the model holds
// what the older layout can express.
constexpr uint32_t kBundleEnd = 0xdeadbeef;

// Adds the bytes as unsigned values, wrapping at 32 bits. The cast matters where char is signed:
// without it a byte 0xff would add -1 instead of 255. The bytes 00 00 80 3f give 128 + 63 = 191.
uint32_t byteSum(std::string_view bytes) {
  uint32_t sum = 0;
  for (char c : bytes) sum += static_cast<uint8_t>(c);
  return sum;
}

// Lowest byte first whatever the host's byte order: 1.0f is the word 0x3f800000 and becomes 00 00
// 80 3f. Layout 1 needs the scales as a string because it sums the same bytes it writes.
std::string scaleBytes(const std::vector<float>& scales) {
  std::string bytes;
  for (float s : scales) {
    const auto word = std::bit_cast<uint32_t>(s);
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>(word >> shift));
  }
  return bytes;
}

// Twenty bytes for a four-character magic, or 24 when word4 is included, which also moves the
// checksum word along by four.
void writeHeader(Emitter& out, const ModelFile& file, bool word4) {
  out.raw(std::string_view(file.magic).substr(0, 4));
  out.u32(file.version);
  out.u32(file.target);
  out.u32(file.word3);
  if (word4) out.u32(file.word4);
  out.u32(0);  // checksum, sealed at the end
}

// Header, model metadata and the bundles, each written by each(bundle).
template <typename Each>
void writeMetadataAndBundles(Emitter& out, const ModelFile& file, Each each) {
  // Layouts 3, 4 and 5 come through here too and get the shorter header without word4.
  writeHeader(out, file, file.layout == 6);
  writeSection(out, "@MMA", file.metadata, "Metadata", [&](const Metadatum& m) { writeMetadatum(out, m); });
  out.magic("@BDY");
  out.count("@BDY", file.bundles.size());
  for (const auto& bundle : file.bundles) each(bundle);
}

void writeFamily(Emitter& out, const ModelFile& file) {
  writeMetadataAndBundles(out, file, [&](const Bundle& b) { writeBundle(out, b, file.layout); });
}

// ---- layout 3 ----

void writeTensorV3(Emitter& out, const Tensor& t, std::string_view group) {
  out.string(t.name);
  writeDesignations(out, t.designations);
  out.u64(t.word64);
  // Bit 0 is perChannel, bits 1 to 3 memoryFormat, bits 4 to 11 ioType. The masks keep an
  // oversized value from spilling into its neighbour. With perChannel set, memoryFormat 2 and
  // ioType 1 the word is 1 | 4 | 16 = 21.
  out.u32(uint32_t{t.perChannel} | (t.memoryFormat & 0x7) << 1 | (t.ioType & 0xff) << 4);
  writeSequenceLengthWords(out, t);
  writeNineDimensions(out, t);
  for (float s : t.scales) out.f32(s);
  out.reserved();
  // The runs follow the reserved part here, whereas layout 2 puts them before the scales.
  if (hasRuns(t)) writeLayoutRuns(out, t, 2);
  out.marker(group);
}

void writeV3(Emitter& out, const ModelFile& file) {
  writeMetadataAndBundles(out, file, [&](const Bundle& b) {
    writeBundleMetadata(out, b);
    writeSection(out, "@CRE", b.cores, "Cores", [&](const Core& c) {
      // The config comes before the values in this layout; layouts 1 and 2 write it after them.
      out.u32(c.coreId);
      out.u32(c.config);
      for (uint64_t v : c.values) out.u64(v);
      out.marker("Core");
    });
    writeSection(out, "@IPT", b.inputs, "Inputs", [&](const Tensor& t) { writeTensorV3(out, t, "Input"); });
    writeSection(out, "@OPT", b.outputs, "Outputs", [&](const Tensor& t) { writeTensorV3(out, t, "Output"); });
    writeSection(out, "@BIN", b.binaries, "Section Binaries",
                 [&](const SectionBinary& s) { writeSectionBinary(out, s, false); });
    out.marker("ZRB Bundle");
  });
}

// ---- layout 2 ----

void writeDesignationsV2(Emitter& out, const std::vector<Designation>& list, bool flagsFirst) {
  // Tensors store each entry as core, address, flags; section binaries store core, flags, address.
  // The flagsFirst argument selects between the two.
  out.count("designations", list.size());
  for (const auto& d : list) {
    // A given flagsWord replaces the whole word, so a test can store bits that the flag field
    // cannot express. Otherwise flag lands in bit 10, and a set flag gives 1024.
    const uint32_t flags = d.flagsWord.value_or(uint32_t{d.flag} << 10);
    out.u32(d.coreId);
    if (flagsFirst) out.u32(flags);
    out.u64(d.address);
    if (!flagsFirst) out.u32(flags);
  }
}

void writeTensorV2(Emitter& out, const Tensor& t, std::string_view group, uint32_t minor) {
  const bool input = group == "Input";
  writeDesignationsV2(out, t.designations, false);
  for (uint32_t dim : {t.originalHeight, t.originalWidth, t.originalChannel, t.height, t.width, t.channel}) {
    out.u32(dim);
  }
  // An output has the reshaped dimensions at every minor version, an input from minor 2 on.
  if (!input || minor >= 2) {
    for (uint32_t dim : {t.reshapedHeight, t.reshapedWidth, t.reshapedChannel}) out.u32(dim);
  }
  out.u32(uint32_t{t.perChannel} | (t.memoryFormat & 0x7) << 1);
  // Outputs gain layout runs at minor 1, inputs at minor 2. At minor 1 an output with runs
  // therefore writes them while an input with runs leaves them out.
  if (minor >= (input ? 2u : 1u) && hasRuns(t)) writeLayoutRuns(out, t, 1);
  for (float s : t.scales) out.f32(s);
  out.reserved();
  out.marker(group);
}

void writeV2(Emitter& out, const ModelFile& file) {
  // The low half of the version word decides which tensor fields exist: 0x20001 gives minor 1.
  const uint32_t minor = file.version & 0xffff;
  writeHeader(out, file, false);
  out.magic("@BDY");
  out.count("@BDY", file.bundles.size());
  for (const auto& b : file.bundles) {
    // The sections are opened by hand, with a magic and a count, because this layout has nothing
    // to close them with.
    out.magic("@CRE");
    out.count("@CRE", b.cores.size());
    for (const auto& c : b.cores) {
      out.u32(c.coreId);
      for (uint64_t v : c.values) out.u64(v);
      out.u32(c.config);
      out.marker("Core");
    }
    out.magic("@IPT");
    out.count("@IPT", b.inputs.size());
    for (const auto& t : b.inputs) writeTensorV2(out, t, "Input", minor);
    out.magic("@OPT");
    out.count("@OPT", b.outputs.size());
    for (const auto& t : b.outputs) writeTensorV2(out, t, "Output", minor);
    out.magic("@BIN");
    out.count("@BIN", b.binaries.size());
    for (const auto& s : b.binaries) {
      writeDesignationsV2(out, s.designations, true);
      // Bit 0 is noPayload, bit 1 flag1, bits 2 to 6 sectionType. With flag1 set and sectionType 3
      // the word is 2 | 12 = 14.
      out.u32(uint32_t{s.noPayload} | uint32_t{s.flag1} << 1 | (s.sectionType & 0x1f) << 2);
      out.mark(Mark::Size, "binary");
      // sizeWord replaces the stored size but not the bytes that follow, so the two can be made to
      // disagree. The size word is written even when noPayload drops the bytes.
      out.u32(static_cast<uint32_t>(s.sizeWord.value_or(s.bytes.size())));
      if (!s.noPayload) out.raw(s.bytes);
      out.reserved();
      out.marker("Section Binary");
    }
    out.magic("@MTA");
    out.count("@MTA", b.metadata.size());
    for (const auto& m : b.metadata) {
      // Three flags fit here; flags[3], flag13 and kind have no place in this layout, and
      // sampleModelFile clears them.
      out.u32(uint32_t{m.flags[0]} | uint32_t{m.flags[1]} << 1 | uint32_t{m.flags[2]} << 2);
      out.mark(Mark::Size, "metadatum");
      out.u32(m.sizeWord.value_or(static_cast<uint32_t>(m.payload.size())));
      out.raw(m.payload);
      out.reserved();
      out.marker("Metadatum");
    }
    // The end word is kBundleEnd, so the mark is set by hand to keep the same landmark name as in
    // layout 3.
    out.mark(Mark::Marker, "ZRB Bundle");
    out.u32(kBundleEnd);
  }
}

// ---- layout 1 ----

// The first bundle only; a tensor's scale sum and a binary's byte sum are
// computed from what is written (landmarks "scaleSum" and "binarySum").
void writeV1(Emitter& out, const ModelFile& file) {
  // A file without bundles comes out as a header and four empty lists.
  static const Bundle empty;
  const Bundle& b = file.bundles.empty() ? empty : file.bundles.front();
  out.raw(std::string_view(file.magic).substr(0, 4));
  out.u32(file.version);
  out.u32(file.target);
  out.u32(file.word3);
  out.u32(0);
  out.count("@CRE", b.cores.size());
  for (const auto& c : b.cores) {
    out.u32(c.coreId);
    for (uint64_t v : c.values) out.u64(v);
    out.u32(c.config);
    out.u32(0);
  }
  for (const auto* list : {&b.inputs, &b.outputs}) {
    out.u32(0);
    out.count(list == &b.inputs ? "@IPT" : "@OPT", list->size());
    for (const auto& t : *list) {
      out.u64(t.address);
      for (uint32_t dim : {t.originalHeight, t.originalWidth, t.originalChannel, t.height, t.width, t.channel}) {
        out.u32(dim);
      }
      out.u32(uint32_t{t.perChannel});
      // Encoded once, so the sum below covers exactly the bytes written.
      const std::string scales = scaleBytes(t.scales);
      out.raw(scales);
      out.mark(Mark::Size, "scaleSum");
      out.u32(byteSum(scales));
      out.u32(0);
    }
  }
  out.u32(0);
  out.count("@BIN", b.binaries.size());
  for (const auto& s : b.binaries) {
    out.count("designations", s.designations.size());
    for (const auto& d : s.designations) {
      out.u32(d.coreId);
      out.u64(d.address);
    }
    out.mark(Mark::Size, "binary");
    out.u32(static_cast<uint32_t>(s.sizeWord.value_or(s.bytes.size())));
    out.raw(s.bytes);
    out.mark(Mark::Size, "binarySum");
    // The sum covers the real bytes even if sizeWord made the stored size differ.
    out.u32(byteSum(s.bytes));
    out.u32(0);
  }
  out.u32(0);  // total sum, sealed at the end
}

}  // namespace

Image writeLegacyZrb(const ModelFile& file) {
  Image image;
  image.layout = file.layout;
  Emitter out(image);
  switch (file.layout) {
    case 1:
      writeV1(out, file);
      break;
    case 2:
      writeV2(out, file);
      break;
    case 3:
      writeV3(out, file);
      break;
    // Takes layouts 4 to 6 and also any number without a case of its own.
    default:
      writeFamily(out, file);
      break;
  }
  // Has to come last, since the checksums depend on the finished bytes.
  image.seal();
  return image;
}

}  // namespace ketrovan::testing::zrbfile::detail

namespace ketrovan::testing::zrbfile {

// The blocks below are cumulative: layout 3 runs those for 5, 4 and 3, and layout 1 runs them all.
// The version is stored as given, without a check against the layout.
ModelFile sampleModelFile(uint32_t layout, uint32_t version) {
  ModelFile file = sampleModelFile();
  file.layout = layout;
  file.version = version;
  if (layout == 7) return file;
  file.headerEntries.clear();
  Bundle& b = file.bundles.front();
  b.relocs.clear();
  if (layout <= 5) {
    file.word4 = 0;
    for (auto* list : {&b.inputs, &b.outputs}) {
      for (auto& t : *list) t.maxSequenceLength = 0;
    }
    for (auto& s : b.sequenceLengths) s.word4 = 0;
    for (auto& c : b.caches) {
      c.cacheType = 0;
      c.name.clear();
      // Leaves exactly one entry, whether the sample had more or none, so entries[0] below is
      // valid.
      c.entries.resize(1);
      c.entries[0].unused = 0;
      c.entries[0].value = 0;
    }
  }
  if (layout <= 4) {
    // Lengths in place of the table: one record from the input's height, the
    // output linked to it, register words of types 1 and 2 linked to it.
    b.sequenceLengths.clear();
    for (auto* list : {&b.inputs, &b.outputs}) {
      for (auto& t : *list) {
        // The table was emptied above, so an index into it would have no record; each tensor
        // carries its length itself.
        t.heightSequenceIndex = t.widthSequenceIndex = t.channelSequenceIndex = -1;
        t.heightSequenceLength = 128;
      }
    }
    b.inputs[0].sequenceCacheSize = 256;
    for (auto& r : b.rmemIds) r.param0 = 1.0f, r.param1 = 0.0f;
  }
  if (layout <= 3) {
    b.rmemIds.clear();
    b.caches.clear();
    for (auto& c : b.cores) c.values[0] = 0x100, c.values[1] = 0x200, c.values[2] = 0x300;
    for (auto* list : {&b.inputs, &b.outputs}) {
      for (auto& t : *list) {
        t.dataTypeMask = 0;
        t.npuDataType = 0;
        t.hasZeroPoints = false;
        t.zeroPoints.clear();
      }
    }
  }
  if (layout <= 2) {
    // Neither writeV2 nor writeV1 writes file-level metadata.
    file.metadata.clear();
    b.index = 0;
    for (auto& m : b.metadata) m.flag13 = false, m.kind = 0, m.flags[3] = false;
    for (auto* list : {&b.inputs, &b.outputs}) {
      for (auto& t : *list) {
        t.name.clear();
        t.word64 = 0;
        t.ioType = 0;
        t.heightSequenceLength = 0;
      }
    }
  }
  if (layout == 1) {
    b.metadata.clear();
    b.binaries.pop_back();  // no payload-less binaries in this layout
    for (auto* list : {&b.inputs, &b.outputs}) {
      for (auto& t : *list) {
        t.memoryFormat = 0;
        t.layoutRuns.clear();
        // writeV1 stores this single address instead of the list, so each sample tensor needs at
        // least one designation.
        t.address = t.designations.front().address;
      }
    }
  }
  return file;
}

}  // namespace ketrovan::testing::zrbfile
