// Every field of a loaded ZRB as text, so that two loads can be compared whole.
// Paths are written relative to the object's temporary directory.
#pragma once

#include <sstream>
#include <string>

#include "zrb/zrb.h"

namespace ketrovan::zrb {

// Every switch is on by default, so a plain dumpRecords(zrb) writes everything. Turn one off when
// the two loads compared are expected to differ in that part.
struct DumpOptions {
  bool formatVersion = true;
  bool legacyCacheDesignations = true;
  // When this is off, a binary's offset is written as 0 rather than left out, so the line keeps
  // the same number of columns.
  bool binaryOffsets = true;
};

// One object serves one call of text(): the stream is never cleared, so a second call would return
// the first dump with another behind it. The ZRB is held by reference and must outlive the object.
class RecordDump {
 public:
  RecordDump(const ZRB& zrb, DumpOptions options) : mZrb(zrb), mOptions(options) {}

  std::string text() {
    if (mOptions.formatVersion) mOut << "version " << mZrb.getFormatVersion() << '\n';
    mOut << "header " << mZrb.getHeaderWord3() << ' ' << mZrb.getTargetHardware() << ' '
         << mZrb.getHeaderWord4() << '\n';
    for (const auto& [key, value] : mZrb.getHeaderEntries()) mOut << "entry " << key << '=' << value << '\n';
    for (const auto& m : mZrb.getMetadata()) metadatum(m);
    for (const auto& b : mZrb.getBundles()) bundle(b);
    return mOut.str();
  }

 private:
  // rfind with position 0 can match only at the very start, so this is a prefix test. With a
  // temporary directory of /tmp/a, /tmp/a/binary0.bin becomes <temp>/binary0.bin, and a path
  // elsewhere is written as it is. Without this, two loads into different directories would never
  // compare equal.
  std::string path(const std::string& p) const {
    const std::string temp = mZrb.getTempDirectory().string();
    return p.rfind(temp, 0) == 0 ? "<temp>" + p.substr(temp.size()) : p;
  }
  void metadatum(const Metadatum& m) {
    // The flags and the data size follow each other without spaces. Of the data only the size is
    // written, and a payload file appears only as its path, so contents have to be compared
    // separately.
    mOut << "meta " << m.size << ' ' << path(m.path) << ' ' << int{m.kind} << m.flag0 << m.flag1 << m.flag2
         << m.flag3 << m.flag13 << m.noPayload << m.data.size() << '\n';
  }
  // Writes no line end, because a designation goes on with its memory kind on the same line; the
  // bundle's own core list adds the line end itself.
  void coreConfig(const CoreConfig& c) {
    mOut << " core " << static_cast<uint32_t>(c.core.cluster) << ':' << static_cast<uint32_t>(c.core.core)
         << ' ' << c.legacyValue0 << ' ' << c.legacyValue1 << ' ' << c.legacyValue2 << ' ' << c.coreMode << ' '
         << c.legacyWord0 << ' ' << c.legacyWord1 << ' ' << c.legacyFlag << " [";
    // The brackets keep the two lists apart, so a core missing from one cannot be mistaken for an
    // entry of the other; an empty list shows as [].
    for (auto core : c.cores) mOut << static_cast<uint32_t>(core) << ',';
    mOut << "] [";
    for (auto cluster : c.clusters) mOut << static_cast<uint32_t>(cluster) << ',';
    mOut << "]";
  }
  void designation(const Designation& d) {
    mOut << "  desig " << static_cast<uint32_t>(d.legacyCore.cluster) << ':'
         << static_cast<uint32_t>(d.legacyCore.core) << ' ' << d.address << ' ' << d.flag << ' '
         << d.legacyCoreMode << " [";
    for (auto core : d.legacyCoreList) mOut << static_cast<uint32_t>(core) << ',';
    mOut << "]";
    coreConfig(d.config);
    mOut << ' ' << d.memoryKind << '\n';
  }
  // Serves inputs and outputs alike: the fields both have are written here, and those of an input
  // alone sit behind the constexpr test.
  template <typename Tensor>
  void tensor(const char* what, const Tensor& t) {
    mOut << what << ' ' << t.name << ' ' << t.originalHeight << ' ' << t.originalWidth << ' '
         << t.originalChannel << ' ' << t.height << ' ' << t.width << ' ' << t.channel << ' '
         << t.reshapedHeight << ' ' << t.reshapedWidth << ' ' << t.reshapedChannel << ' ' << t.perChannel
         << ' ' << int{t.memoryFormat} << ' ' << t.word64 << ' ' << t.heightSequenceLength << ' '
         << t.widthSequenceLength << ' ' << t.channelSequenceLength << ' ' << int{t.ioType} << ' '
         << int{t.npuDataType} << ' ' << t.hasZeroPoints << ' ' << t.heightSequenceIndex << ' '
         << t.widthSequenceIndex << ' ' << t.channelSequenceIndex << ' ' << t.maxSequenceLength;
    // For an output this branch is discarded at compile time and never instantiated, so the output
    // type need not have these members.
    if constexpr (std::is_same_v<Tensor, Input>) {
      mOut << ' ' << t.legacyInputWord0 << ' ' << t.legacyInputWord1 << ' ' << t.legacyInputFlag0
           << t.legacyInputFlag1 << ' ' << t.sequenceCacheSize;
    }
    mOut << "\n  scales";
    for (float s : t.scales) mOut << ' ' << s;
    mOut << "\n  types";
    // The braces turn the byte into an int; streamed directly it would come out as a character,
    // and a value of 10 would break the line.
    for (auto d : t.dataTypes) mOut << ' ' << int{d};
    mOut << "\n  zeros";
    for (auto z : t.zeroPoints) mOut << ' ' << int{z};
    mOut << '\n';
    for (const auto& run : t.layoutRuns) {
      mOut << "  run";
      // Pointers are listed so that the vectors are not copied. A bar closes each list even when
      // it is empty: {1}, {2}, {} gives "run 1 | 2 | |".
      for (const auto* list : {&run.first, &run.second, &run.third}) {
        for (auto v : *list) mOut << ' ' << v;
        mOut << " |";
      }
      mOut << '\n';
    }
    for (const auto& d : t.designations) designation(d);
  }
  // The map iterates by ascending index, so the text does not depend on the order in which a
  // loader filled it.
  void axes(const char* what, const std::map<uint32_t, std::vector<SequenceLengthAxis>>& map) {
    for (const auto& [index, list] : map) {
      mOut << "  " << what << ' ' << index << ':';
      for (const auto& a : list) mOut << ' ' << int{a.type} << '/' << int{a.axis} << '/' << a.scale << '/' << a.offset;
      mOut << '\n';
    }
  }
  // Each kind of record starts its lines with a word of its own and comes in a fixed order, so the
  // first differing line of two dumps shows where the loads part. An empty list writes nothing.
  void bundle(const Bundle& b) {
    mOut << "bundle " << b.getIndex() << '\n';
    for (const auto& m : b.getMetadata()) metadatum(m);
    for (const auto& c : b.getCores()) {
      coreConfig(c);
      mOut << '\n';
    }
    for (const auto& t : b.getInputs()) tensor("input", t);
    for (const auto& t : b.getOutputs()) tensor("output", t);
    for (const auto& s : b.getSequenceLengths()) {
      mOut << "seq " << s.name << ' ' << int{s.type} << ' ' << s.flag << ' ' << s.maxSize << ' ' << s.maxCacheSize
           << ' ' << s.word3 << ' ' << s.word4 << " rmem";
      for (auto r : s.rmemIds) mOut << ' ' << r;
      mOut << " cache";
      for (auto r : s.cacheRmemIds) mOut << ' ' << r;
      mOut << '\n';
      axes("in", s.inputAxes);
      axes("out", s.outputAxes);
    }
    for (const auto& s : b.getSectionBinaries()) {
      mOut << "binary " << path(s.path) << ' ' << s.size << ' ' << s.noPayload << s.flag1 << ' ' << s.sectionType
           << ' ' << int{s.kind} << ' ' << s.inModelFile << ' ' << (mOptions.binaryOffsets ? s.offset : 0) << '\n';
      for (const auto& d : s.designations) designation(d);
    }
    for (const auto& r : b.getRmemIds()) {
      mOut << "rmem " << int{r.type} << ' ' << r.index << ' ' << r.param0 << ' ' << r.param1 << '\n';
    }
    for (const auto& c : b.getCacheDesignations()) {
      mOut << "cache " << c.layerHash << ' ' << int{c.cacheType} << ' ' << c.name << '\n';
      // Only the legacy designations depend on the switch; those under the batch entries below are
      // written either way.
      if (mOptions.legacyCacheDesignations) {
        for (const auto& d : c.legacyDesignations) designation(d);
      }
      for (const auto& e : c.entries) {
        mOut << " batch " << e.value << '\n';
        for (const auto& d : e.designations) designation(d);
      }
    }
    // Blocks and addresses go in as counts, not contents.
    for (const auto& r : b.getRelocAddrs()) {
      mOut << "reloc " << r.coreMode << ' ' << int{r.code} << ' ' << r.blocks.size() << ' ' << r.addresses.size()
           << ' ' << r.addressList.size() << '\n';
    }
  }

  const ZRB& mZrb;
  DumpOptions mOptions;
  std::ostringstream mOut;
};

// Builds a fresh RecordDump for each call, so the stream starts empty; the ZRB has to live only
// until the call returns.
inline std::string dumpRecords(const ZRB& zrb, DumpOptions options = {}) {
  return RecordDump(zrb, options).text();
}

}  // namespace ketrovan::zrb
