// JSON decoding of a ModelFile and of the corruption knobs applied after it is
// written. Absent keys keep the description's defaults; a key that names no
// field is refused, since a misspelt one would quietly leave its field at the
// default and write another model than the one described.
#include "support/zrb_writer_json.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace ketrovan::testing::zrbfile {
namespace {

using nlohmann::json;

// The keys of one JSON object, read by name; done() refuses the keys no read
// asked for.
class Fields {
 public:
  Fields(const json& j, std::string what) : mJson(j), mWhat(std::move(what)) {
    if (!j.is_object()) throw std::runtime_error("zrb writer: " + mWhat + " is not a JSON object: " + j.dump());
  }

  // The value of key, or null where it is absent.
  const json* find(const char* key) {
    mKnown.insert(key);
    const auto it = mJson.find(key);
    return it == mJson.end() ? nullptr : &*it;
  }
  const json& require(const char* key) {
    if (const json* value = find(key)) return *value;
    throw std::runtime_error("zrb writer: " + mWhat + " without \"" + key + "\"");
  }
  template <typename T>
  void get(const char* key, T& out) {
    if (const json* value = find(key)) value->get_to(out);
  }
  template <typename T>
  void get(const char* key, std::optional<T>& out) {
    if (const json* value = find(key)) out = value->get<T>();
  }

  void done() const {
    for (const auto& item : mJson.items()) {
      if (mKnown.count(item.key()) != 0) continue;
      std::string known;
      for (const std::string& key : mKnown) known += (known.empty() ? "" : ", ") + key;
      throw std::runtime_error("zrb writer: unknown key \"" + item.key() + "\" in " + mWhat + " (its keys: " + known +
                               ")");
    }
  }

 private:
  const json& mJson;
  const std::string mWhat;
  std::set<std::string> mKnown;
};

// Bytes as a plain string, {"hex": "0a1b..."} or {"file": "path"}.
void getBytes(Fields& fields, const char* key, std::string& out) {
  const json* value = fields.find(key);
  if (value == nullptr) return;
  if (value->is_string()) {
    out = value->get<std::string>();
    return;
  }
  Fields source(*value, std::string("bytes \"") + key + "\"");
  std::optional<std::string> hex;
  std::optional<std::string> file;
  source.get("hex", hex);
  source.get("file", file);
  source.done();
  if (hex) {
    out.clear();
    for (size_t i = 0; i + 1 < hex->size(); i += 2) {
      out.push_back(static_cast<char>(std::stoul(hex->substr(i, 2), nullptr, 16)));
    }
  } else if (file) {
    std::ifstream in(*file, std::ios::binary);
    if (!in) throw std::runtime_error("zrb writer: cannot read " + *file);
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    throw std::runtime_error(std::string("zrb writer: bytes \"") + key + "\" without \"hex\" or \"file\"");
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
  Fields fields(j, "Designation");
  fields.get("coreId", d.coreId);
  fields.get("config", d.config);
  fields.get("flag", d.flag);
  fields.get("memoryKind", d.memoryKind);
  fields.get("address", d.address);
  fields.get("flagsWord", d.flagsWord);
  fields.done();
}

void from_json(const json& j, Metadatum& m) {
  Fields fields(j, "Metadatum");
  if (const json* flags = fields.find("flags")) {
    for (size_t i = 0; i < 4 && i < flags->size(); ++i) m.flags[i] = (*flags)[i].get<bool>();
  }
  fields.get("noPayload", m.noPayload);
  fields.get("kind", m.kind);
  fields.get("flag13", m.flag13);
  getBytes(fields, "payload", m.payload);
  fields.get("sizeWord", m.sizeWord);
  fields.done();
}

void from_json(const json& j, Core& c) {
  Fields fields(j, "Core");
  fields.get("coreId", c.coreId);
  fields.get("config", c.config);
  if (const json* values = fields.find("values")) {
    for (size_t i = 0; i < 3 && i < values->size(); ++i) c.values[i] = (*values)[i].get<uint64_t>();
  }
  fields.done();
}

void from_json(const json& j, LayoutRun& r) {
  Fields fields(j, "LayoutRun");
  fields.get("first", r.first);
  fields.get("second", r.second);
  fields.get("third", r.third);
  fields.done();
}

void from_json(const json& j, Tensor& t) {
  Fields fields(j, "Tensor");
  fields.get("name", t.name);
  fields.get("designations", t.designations);
  fields.get("word64", t.word64);
  fields.get("perChannel", t.perChannel);
  fields.get("memoryFormat", t.memoryFormat);
  fields.get("ioType", t.ioType);
  fields.get("hasZeroPoints", t.hasZeroPoints);
  fields.get("dataTypeMask", t.dataTypeMask);
  fields.get("npuDataType", t.npuDataType);
  fields.get("reshapedHeight", t.reshapedHeight);
  fields.get("reshapedWidth", t.reshapedWidth);
  fields.get("reshapedChannel", t.reshapedChannel);
  fields.get("originalHeight", t.originalHeight);
  fields.get("originalWidth", t.originalWidth);
  fields.get("originalChannel", t.originalChannel);
  fields.get("height", t.height);
  fields.get("width", t.width);
  fields.get("channel", t.channel);
  fields.get("heightSequenceIndex", t.heightSequenceIndex);
  fields.get("widthSequenceIndex", t.widthSequenceIndex);
  fields.get("channelSequenceIndex", t.channelSequenceIndex);
  fields.get("maxSequenceLength", t.maxSequenceLength);
  fields.get("scales", t.scales);
  fields.get("zeroPoints", t.zeroPoints);
  fields.get("layoutRuns", t.layoutRuns);
  fields.get("heightSequenceLength", t.heightSequenceLength);
  fields.get("widthSequenceLength", t.widthSequenceLength);
  fields.get("channelSequenceLength", t.channelSequenceLength);
  fields.get("sequenceCacheSize", t.sequenceCacheSize);
  fields.get("address", t.address);
  fields.done();
}

void from_json(const json& j, Axis& a) {
  Fields fields(j, "Axis");
  fields.get("type", a.type);
  fields.get("axis", a.axis);
  fields.get("scale", a.scale);
  fields.get("offset", a.offset);
  fields.done();
}

void from_json(const json& j, AxisGroup& g) {
  Fields fields(j, "AxisGroup");
  fields.get("index", g.index);
  fields.get("axes", g.axes);
  fields.done();
}

void from_json(const json& j, SequenceLength& s) {
  Fields fields(j, "SequenceLength");
  fields.get("name", s.name);
  fields.get("type", s.type);
  fields.get("flag", s.flag);
  fields.get("maxSize", s.maxSize);
  fields.get("maxCacheSize", s.maxCacheSize);
  fields.get("word3", s.word3);
  fields.get("word4", s.word4);
  fields.get("inputAxes", s.inputAxes);
  fields.get("outputAxes", s.outputAxes);
  fields.get("rmemIds", s.rmemIds);
  fields.get("cacheRmemIds", s.cacheRmemIds);
  fields.done();
}

void from_json(const json& j, SectionBinary& s) {
  Fields fields(j, "SectionBinary");
  fields.get("noPayload", s.noPayload);
  fields.get("flag1", s.flag1);
  fields.get("sectionType", s.sectionType);
  fields.get("kind", s.kind);
  fields.get("designations", s.designations);
  getBytes(fields, "bytes", s.bytes);
  fields.get("sizeWord", s.sizeWord);
  fields.done();
}

void from_json(const json& j, RmemId& r) {
  Fields fields(j, "RmemId");
  fields.get("type", r.type);
  fields.get("index", r.index);
  fields.get("param0", r.param0);
  fields.get("param1", r.param1);
  fields.done();
}

void from_json(const json& j, CacheEntry& e) {
  Fields fields(j, "CacheEntry");
  fields.get("designations", e.designations);
  fields.get("unused", e.unused);
  fields.get("value", e.value);
  fields.done();
}

void from_json(const json& j, Cache& c) {
  Fields fields(j, "Cache");
  fields.get("cacheType", c.cacheType);
  fields.get("name", c.name);
  fields.get("hash", c.hash);
  fields.get("entries", c.entries);
  fields.done();
}

void from_json(const json& j, Block& b) {
  Fields fields(j, "Block");
  fields.get("start", b.start);
  fields.get("size", b.size);
  fields.get("blockType", b.blockType);
  fields.done();
}

void from_json(const json& j, RelocAddr& a) {
  Fields fields(j, "RelocAddr");
  fields.get("address", a.address);
  fields.get("first", a.first);
  fields.get("second", a.second);
  fields.get("third", a.third);
  fields.done();
}

void from_json(const json& j, Reloc& r) {
  Fields fields(j, "Reloc");
  fields.get("blocks", r.blocks);
  fields.get("addresses", r.addresses);
  fields.get("addressList", r.addressList);
  fields.get("coreMode", r.coreMode);
  fields.get("code", r.code);
  fields.done();
}

void from_json(const json& j, Bundle& b) {
  Fields fields(j, "Bundle");
  fields.get("index", b.index);
  fields.get("metadata", b.metadata);
  fields.get("cores", b.cores);
  fields.get("inputs", b.inputs);
  fields.get("outputs", b.outputs);
  fields.get("sequenceLengths", b.sequenceLengths);
  fields.get("binaries", b.binaries);
  fields.get("rmemIds", b.rmemIds);
  fields.get("caches", b.caches);
  fields.get("relocs", b.relocs);
  fields.done();
}

// The model file's fields, then the knobs beside them at the top level.
Image imageFromJson(const std::string& text) {
  const json j = json::parse(text);
  Fields fields(j, "the description");
  ModelFile file;
  fields.get("layout", file.layout);
  fields.get("magic", file.magic);
  fields.get("version", file.version);
  fields.get("target", file.target);
  fields.get("word3", file.word3);
  fields.get("word4", file.word4);
  fields.get("headerEntries", file.headerEntries);
  fields.get("metadata", file.metadata);
  fields.get("bundles", file.bundles);
  const json* corrupt = fields.find("corrupt");
  const json* checksum = fields.find("checksum");
  const json* truncate = fields.find("truncate");
  fields.done();

  Image image = writeZrb(file);
  for (size_t i = 0; corrupt != nullptr && i < corrupt->size(); ++i) {
    Fields knob((*corrupt)[i], "a \"corrupt\" knob");
    const Mark mark = markFromName(knob.require("mark").get<std::string>());
    const auto name = knob.require("name").get<std::string>();
    const auto value = knob.require("value").get<uint32_t>();
    int occurrence = 0;
    knob.get("occurrence", occurrence);
    knob.done();
    image.corrupt(mark, name, value, occurrence);
  }
  if (checksum != nullptr) image.setChecksum(checksum->get<uint32_t>());
  if (truncate != nullptr) image.truncate(truncate->get<uint64_t>());
  return image;
}

}  // namespace ketrovan::testing::zrbfile
