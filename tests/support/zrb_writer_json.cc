// JSON decoding of a ModelFile and of the corruption knobs applied after it is
// written. Absent keys keep the description's defaults.
#include "support/zrb_writer_json.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace ketrovan::testing::zrbfile {
namespace {

using nlohmann::json;

template <typename T>
void get(const json& j, const char* key, T& out) {
  if (const auto it = j.find(key); it != j.end()) it->get_to(out);
}

template <typename T>
void get(const json& j, const char* key, std::optional<T>& out) {
  if (const auto it = j.find(key); it != j.end()) out = it->get<T>();
}

// Bytes as a plain string, {"hex": "0a1b..."} or {"file": "path"}.
void getBytes(const json& j, const char* key, std::string& out) {
  const auto it = j.find(key);
  if (it == j.end()) return;
  if (it->is_string()) {
    out = it->get<std::string>();
  } else if (it->contains("hex")) {
    const auto hex = it->at("hex").get<std::string>();
    out.clear();
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      out.push_back(static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
  } else {
    std::ifstream in(it->at("file").get<std::string>(), std::ios::binary);
    if (!in) throw std::runtime_error("zrb writer: cannot read " + it->at("file").get<std::string>());
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
}

Mark markFromName(const std::string& name) {
  if (name == "magic") return Mark::Magic;
  if (name == "marker") return Mark::Marker;
  if (name == "count") return Mark::Count;
  if (name == "size") return Mark::Size;
  throw std::runtime_error("zrb writer: unknown mark " + name);
}

}  // namespace

void from_json(const json& j, Designation& d) {
  get(j, "coreId", d.coreId);
  get(j, "config", d.config);
  get(j, "flag", d.flag);
  get(j, "memoryKind", d.memoryKind);
  get(j, "address", d.address);
  get(j, "flagsWord", d.flagsWord);
}

void from_json(const json& j, Metadatum& m) {
  if (const auto it = j.find("flags"); it != j.end()) {
    for (size_t i = 0; i < 4 && i < it->size(); ++i) m.flags[i] = (*it)[i].get<bool>();
  }
  get(j, "noPayload", m.noPayload);
  get(j, "kind", m.kind);
  get(j, "flag13", m.flag13);
  getBytes(j, "payload", m.payload);
  get(j, "sizeWord", m.sizeWord);
}

void from_json(const json& j, Core& c) {
  get(j, "coreId", c.coreId);
  get(j, "config", c.config);
  if (const auto it = j.find("values"); it != j.end()) {
    for (size_t i = 0; i < 3 && i < it->size(); ++i) c.values[i] = (*it)[i].get<uint64_t>();
  }
}

void from_json(const json& j, LayoutRun& r) {
  get(j, "first", r.first);
  get(j, "second", r.second);
  get(j, "third", r.third);
}

void from_json(const json& j, Tensor& t) {
  get(j, "name", t.name);
  get(j, "designations", t.designations);
  get(j, "word64", t.word64);
  get(j, "perChannel", t.perChannel);
  get(j, "memoryFormat", t.memoryFormat);
  get(j, "ioType", t.ioType);
  get(j, "hasZeroPoints", t.hasZeroPoints);
  get(j, "dataTypeMask", t.dataTypeMask);
  get(j, "npuDataType", t.npuDataType);
  get(j, "reshapedHeight", t.reshapedHeight);
  get(j, "reshapedWidth", t.reshapedWidth);
  get(j, "reshapedChannel", t.reshapedChannel);
  get(j, "originalHeight", t.originalHeight);
  get(j, "originalWidth", t.originalWidth);
  get(j, "originalChannel", t.originalChannel);
  get(j, "height", t.height);
  get(j, "width", t.width);
  get(j, "channel", t.channel);
  get(j, "heightSequenceIndex", t.heightSequenceIndex);
  get(j, "widthSequenceIndex", t.widthSequenceIndex);
  get(j, "channelSequenceIndex", t.channelSequenceIndex);
  get(j, "maxSequenceLength", t.maxSequenceLength);
  get(j, "scales", t.scales);
  get(j, "zeroPoints", t.zeroPoints);
  get(j, "layoutRuns", t.layoutRuns);
  get(j, "heightSequenceLength", t.heightSequenceLength);
  get(j, "widthSequenceLength", t.widthSequenceLength);
  get(j, "channelSequenceLength", t.channelSequenceLength);
  get(j, "sequenceCacheSize", t.sequenceCacheSize);
  get(j, "address", t.address);
}

void from_json(const json& j, Axis& a) {
  get(j, "type", a.type);
  get(j, "axis", a.axis);
  get(j, "scale", a.scale);
  get(j, "offset", a.offset);
}

void from_json(const json& j, AxisGroup& g) {
  get(j, "index", g.index);
  get(j, "axes", g.axes);
}

void from_json(const json& j, SequenceLength& s) {
  get(j, "name", s.name);
  get(j, "type", s.type);
  get(j, "flag", s.flag);
  get(j, "maxSize", s.maxSize);
  get(j, "maxCacheSize", s.maxCacheSize);
  get(j, "word3", s.word3);
  get(j, "word4", s.word4);
  get(j, "inputAxes", s.inputAxes);
  get(j, "outputAxes", s.outputAxes);
  get(j, "rmemIds", s.rmemIds);
  get(j, "cacheRmemIds", s.cacheRmemIds);
}

void from_json(const json& j, SectionBinary& s) {
  get(j, "noPayload", s.noPayload);
  get(j, "flag1", s.flag1);
  get(j, "sectionType", s.sectionType);
  get(j, "kind", s.kind);
  get(j, "designations", s.designations);
  getBytes(j, "bytes", s.bytes);
  get(j, "sizeWord", s.sizeWord);
}

void from_json(const json& j, RmemId& r) {
  get(j, "type", r.type);
  get(j, "index", r.index);
  get(j, "param0", r.param0);
  get(j, "param1", r.param1);
}

void from_json(const json& j, CacheEntry& e) {
  get(j, "designations", e.designations);
  get(j, "unused", e.unused);
  get(j, "value", e.value);
}

void from_json(const json& j, Cache& c) {
  get(j, "cacheType", c.cacheType);
  get(j, "name", c.name);
  get(j, "hash", c.hash);
  get(j, "entries", c.entries);
}

void from_json(const json& j, Block& b) {
  get(j, "start", b.start);
  get(j, "size", b.size);
  get(j, "blockType", b.blockType);
}

void from_json(const json& j, RelocAddr& a) {
  get(j, "address", a.address);
  get(j, "first", a.first);
  get(j, "second", a.second);
  get(j, "third", a.third);
}

void from_json(const json& j, Reloc& r) {
  get(j, "blocks", r.blocks);
  get(j, "addresses", r.addresses);
  get(j, "addressList", r.addressList);
  get(j, "coreMode", r.coreMode);
  get(j, "code", r.code);
}

void from_json(const json& j, Bundle& b) {
  get(j, "index", b.index);
  get(j, "metadata", b.metadata);
  get(j, "cores", b.cores);
  get(j, "inputs", b.inputs);
  get(j, "outputs", b.outputs);
  get(j, "sequenceLengths", b.sequenceLengths);
  get(j, "binaries", b.binaries);
  get(j, "rmemIds", b.rmemIds);
  get(j, "caches", b.caches);
  get(j, "relocs", b.relocs);
}

void from_json(const json& j, ModelFile& f) {
  get(j, "layout", f.layout);
  get(j, "magic", f.magic);
  get(j, "version", f.version);
  get(j, "target", f.target);
  get(j, "word3", f.word3);
  get(j, "word4", f.word4);
  get(j, "headerEntries", f.headerEntries);
  get(j, "metadata", f.metadata);
  get(j, "bundles", f.bundles);
}

Image imageFromJson(const std::string& text) {
  const json j = json::parse(text);
  Image image = writeZrb(j.get<ModelFile>());
  if (const auto it = j.find("corrupt"); it != j.end()) {
    for (const auto& knob : *it) {
      image.corrupt(markFromName(knob.at("mark").get<std::string>()), knob.at("name").get<std::string>(),
                    knob.at("value").get<uint32_t>(), knob.value("occurrence", 0));
    }
  }
  if (const auto it = j.find("checksum"); it != j.end()) image.setChecksum(it->get<uint32_t>());
  if (const auto it = j.find("truncate"); it != j.end()) image.truncate(it->get<uint64_t>());
  return image;
}

}  // namespace ketrovan::testing::zrbfile
