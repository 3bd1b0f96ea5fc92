// JSON decoding of a ModelFile and of the corruption knobs applied after it is
// written. Absent keys keep the description's defaults; a key that names no
// field is refused, since a misspelt one would quietly leave its field at the
// default and write another model than the one described. Each value is read
// as its field's own type and range, since the JSON library's conversions wrap
// a negative number and cut a wide one without a word. A refusal names the key
// and the path to it, shows a number as it was written, and quotes no more
// than a short piece of the input, its control bytes and broken UTF-8 escaped.
#include "support/zrb_writer_json.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <concepts>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fenwix/fs_utils.h"

namespace ketrovan::testing::zrbfile {
namespace {

using nlohmann::json;

// Far deeper than a description goes (a layout run's list lies 8 levels down).
// The parser keeps its own stack, but a nesting checked before it keeps every
// later walk over the tree short.
constexpr size_t kMaxJsonDepth = 64;
// The most of a string of the input a refusal quotes, and of the JSON
// library's own message, which quotes the input where it stopped.
constexpr size_t kMaxQuoted = 40;
constexpr size_t kMaxLibraryMessage = 200;

[[noreturn]] void refuseJson(const std::string& what) { throw std::runtime_error("zrb writer: " + what); }

std::string cut(std::string_view text, size_t most) {
  if (text.size() <= most) return std::string(text);
  return std::string(text.substr(0, most)) + "... (" + std::to_string(text.size()) + " bytes)";
}

// The length of the well-formed UTF-8 sequence of a printable character at
// the start of text (not a C1 control), 0 where there is none.
size_t printableSequence(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  const size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
  if (length == 0 || lead > 0xf4 || text.size() < length) return 0;
  uint32_t code = lead & (0x7f >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    code = code << 6 | (byte(i) & 0x3f);
  }
  const uint32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
  const bool fits = code >= least && code <= 0x10ffff && !(code >= 0xd800 && code <= 0xdfff) && code >= 0xa0;
  return fits ? length : 0;
}

// Text of the input made one printable line: control bytes, DEL and bytes
// that are not well-formed UTF-8 become \xNN; quote, when given, and the
// backslash are escaped too.
std::string printable(std::string_view text, char quote = '\0') {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      if (const size_t length = printableSequence(text.substr(i))) {
        out.append(text.substr(i, length));
        i += length;
        continue;
      }
    }
    if (c < 0x20 || c >= 0x7f) {
      constexpr char kHex[] = "0123456789abcdef";
      out += {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    } else {
      if (quote != '\0' && (c == static_cast<unsigned char>(quote) || c == '\\')) out += '\\';
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out;
}

// In quotes and printable: one line.
std::string quotedInput(std::string_view text) { return "\"" + printable(cut(text, kMaxQuoted), '"') + "\""; }

// The numbers of the description as it writes them, by their paths: those
// whose value prints otherwise (1e3 reads as 1000.0) and those beyond a
// double's range, which reach the tree as null, a value no field takes.
using WrittenNumbers = std::map<std::string, std::string>;

// What a refused value is: its type, and a scalar's value, a number as written.
std::string shown(const json& j, const WrittenNumbers* numbers, const std::string& path) {
  if ((j.is_number() || j.is_null()) && numbers != nullptr) {
    if (const auto it = numbers->find(path); it != numbers->end()) return it->second;
  }
  switch (j.type()) {
    case json::value_t::string:
      return "string " + quotedInput(j.get_ref<const std::string&>());
    case json::value_t::array:
      return "a list";
    case json::value_t::object:
      return "an object";
    default:
      return j.dump();  // a number, a boolean or null: short
  }
}

// The description's text as the parser gets it: nested no deeper than
// kMaxJsonDepth (refused before anything walks it), and each number beyond a
// double's range, which the JSON library refuses without saying where,
// written as 0 and kept aside by its place among the numbers.
struct ScannedText {
  std::string text;
  std::map<size_t, std::string> overflowed;  // by the number's ordinal
};

ScannedText scanJson(const std::string& input) {
  ScannedText scanned{input, {}};
  std::string& text = scanned.text;
  size_t depth = 0;
  size_t line = 1;
  size_t lineStart = 0;
  size_t numbers = 0;
  bool inString = false;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) {
        refuseJson("the description nests lists and objects deeper than " + std::to_string(kMaxJsonDepth) +
                   " levels (line " + std::to_string(line) + ", column " + std::to_string(i - lineStart + 1) + ")");
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (c == '\n') {
      ++line;
      lineStart = i + 1;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const size_t end = text.find_first_not_of("0123456789+-.eE", i);
      const std::string token = text.substr(i, end == std::string::npos ? std::string::npos : end - i);
      if (std::isinf(std::strtod(token.c_str(), nullptr))) {
        scanned.overflowed[numbers] = token;
        text.replace(i, token.size(), "0" + std::string(token.size() - 1, ' '));
      }
      ++numbers;
      i += token.size() - 1;
    }
  }
  return scanned;
}

// Builds the tree from the scanned text as the JSON library's own parser
// does, and keeps, by path, how each number that prints otherwise was written
// and where a parse error stopped.
class DescriptionParser {
 public:
  DescriptionParser(json& root, const ScannedText& scanned) : mDom(root, false), mScanned(scanned) {}

  bool null() { return value() && mDom.null(); }
  bool boolean(bool b) { return value() && mDom.boolean(b); }
  bool number_integer(json::number_integer_t n) {
    return number(nullptr, [&] { return mDom.number_integer(n); });
  }
  bool number_unsigned(json::number_unsigned_t n) {
    return number(nullptr, [&] { return mDom.number_unsigned(n); });
  }
  bool number_float(json::number_float_t n, const std::string& written) {
    return number(&written, [&] { return mDom.number_float(n, written); });
  }
  bool string(std::string& s) { return value() && mDom.string(s); }
  bool binary(json::binary_t& b) { return value() && mDom.binary(b); }
  bool start_object(size_t n) {
    mFrames.push_back({path(), "", false, 0});
    return mDom.start_object(n);
  }
  bool key(std::string& k) {
    mFrames.back().key = k;
    return mDom.key(k);
  }
  bool end_object() {
    close();
    return mDom.end_object();
  }
  bool start_array(size_t n) {
    mFrames.push_back({path(), "", true, 0});
    return mDom.start_array(n);
  }
  bool end_array() {
    close();
    return mDom.end_array();
  }
  bool parse_error(size_t /*position*/, const std::string& /*lastToken*/, const nlohmann::detail::exception& error) {
    // The library's text without its tag: "[json.exception.parse_error.101] parse error at ...".
    std::string_view text = error.what();
    if (text.starts_with('[')) text.remove_prefix(std::min(text.find("] ") + 2, text.size()));
    const std::string where = path();
    refuseJson("the description is not JSON" + (where.empty() ? std::string() : " at " + where) + ": " +
               printable(cut(text, kMaxLibraryMessage)));
  }

  WrittenNumbers& numbers() { return mNumbers; }

 private:
  struct Frame {
    std::string path;
    std::string key;
    bool list;
    size_t items;
  };

  // The path of the value the parser is at, as the readers' slots name it.
  std::string path() const {
    if (mFrames.empty()) return "";
    const Frame& f = mFrames.back();
    if (f.list) return f.path + "[" + std::to_string(f.items) + "]";
    return f.path.empty() ? f.key : f.path + "." + f.key;
  }
  bool value() {
    if (!mFrames.empty()) ++mFrames.back().items;
    return true;
  }
  void close() {
    mFrames.pop_back();
    value();
  }
  // A number, added by add: one written beyond a double's range becomes null.
  template <typename Add>
  bool number(const std::string* written, Add add) {
    const std::string where = path();
    value();
    const auto it = mScanned.overflowed.find(mOrdinal++);
    if (it != mScanned.overflowed.end()) {
      mNumbers[where] = printable(cut(it->second, kMaxQuoted)) + " (beyond a double's range)";
      return mDom.null();
    }
    if (written != nullptr) mNumbers[where] = printable(cut(*written, kMaxQuoted));
    return add();
  }

  nlohmann::detail::json_sax_dom_parser<json> mDom;
  const ScannedText& mScanned;
  std::vector<Frame> mFrames;
  WrittenNumbers mNumbers;
  size_t mOrdinal = 0;
};

// A value under its key: what a refusal names (the key, with the indices of a
// list's items), the object it is in, and its path from the top, in which the
// objects within it are named.
struct Slot {
  std::string name;   // "scales"[2]
  std::string where;  // Tensor at bundles[0].inputs[0]
  std::string path;   // bundles[0].inputs[0].scales[2]
  const WrittenNumbers* numbers = nullptr;

  Slot item(size_t index) const {
    const std::string suffix = "[" + std::to_string(index) + "]";
    return {name + suffix, where, path + suffix, numbers};
  }
  [[noreturn]] void refuse(const std::string& why) const { refuseJson(name + " in " + where + ": " + why); }
  [[noreturn]] void refuse(const std::string& expected, const json& got) const {
    refuse("expected " + expected + ", got " + shown(got, numbers, path));
  }
};

// The keys of one JSON object, read by name; done() refuses the keys no read
// asked for.
class Fields {
 public:
  // type names the object in refusals; at is the slot it lies in, none for
  // the description itself, which gives the numbers as written instead.
  Fields(const json& j, std::string type, const Slot* at, const WrittenNumbers* numbers = nullptr)
      : mJson(j),
        mType(std::move(type)),
        mPath(at != nullptr ? at->path : ""),
        mNumbers(at != nullptr ? at->numbers : numbers) {
    if (j.is_object()) return;
    if (at != nullptr) at->refuse("a JSON object", j);
    refuseJson(mType + " is not a JSON object: it is " + shown(j, mNumbers, ""));
  }

  std::string where() const { return mPath.empty() ? mType : mType + " at " + mPath; }
  Slot slot(const char* key) const {
    return {"\"" + std::string(key) + "\"", where(), mPath.empty() ? key : mPath + "." + key, mNumbers};
  }

  // The value of key, or null where it is absent.
  const json* find(const char* key) {
    mKnown.insert(key);
    const auto it = mJson.find(key);
    return it == mJson.end() ? nullptr : &*it;
  }
  template <typename T>
  void get(const char* key, T& out) {
    if (const json* value = find(key)) readJson(*value, slot(key), out);
  }
  template <typename T>
  void require(const char* key, T& out) {
    const json* value = find(key);
    if (value == nullptr) {
      refuseJson(mType + " without \"" + key + "\"" + (mPath.empty() ? "" : " at " + mPath));
    }
    readJson(*value, slot(key), out);
  }

  void done() const {
    for (const auto& item : mJson.items()) {
      if (mKnown.count(item.key()) != 0) continue;
      std::string known;
      for (const std::string& key : mKnown) known += (known.empty() ? "" : ", ") + key;
      refuseJson("unknown key " + quotedInput(item.key()) + " in " + where() + " (its keys: " + known + ")");
    }
  }

 private:
  const json& mJson;
  const std::string mType;
  const std::string mPath;
  const WrittenNumbers* mNumbers;
  std::set<std::string> mKnown;
};

// ---- values, by the type of the field they fill ----
// The readers of lists and optionals find those of the element types by the
// Slot argument, whose namespace this is, wherever they are declared.

template <std::integral T, typename Bound>
void readInRange(const json& j, const Slot& slot, T& out, Bound low, Bound high) {
  bool fits = false;
  if (j.is_number_unsigned()) {
    const auto value = j.get<uint64_t>();
    fits = std::cmp_less_equal(low, value) && std::cmp_less_equal(value, high);
  } else if (j.is_number_integer()) {
    const auto value = j.get<int64_t>();
    fits = std::cmp_less_equal(low, value) && std::cmp_less_equal(value, high);
  }
  if (!fits) slot.refuse("an integer from " + std::to_string(low) + " to " + std::to_string(high), j);
  out = j.is_number_unsigned() ? static_cast<T>(j.get<uint64_t>()) : static_cast<T>(j.get<int64_t>());
}

template <std::integral T>
  requires(!std::same_as<T, bool>)
void readJson(const json& j, const Slot& slot, T& out) {
  readInRange(j, slot, out, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
}

void readJson(const json& j, const Slot& slot, bool& out) {
  if (!j.is_boolean()) slot.refuse("true or false", j);
  out = j.get<bool>();
}

void readJson(const json& j, const Slot& slot, float& out) {
  if (!j.is_number() || !(std::fabs(j.get<double>()) <= std::numeric_limits<float>::max())) {
    slot.refuse("a number in float's range", j);
  }
  out = j.get<float>();
}

void readJson(const json& j, const Slot& slot, std::string& out) {
  if (!j.is_string()) slot.refuse("a string", j);
  out = j.get<std::string>();
}

template <typename T>
void readJson(const json& j, const Slot& slot, std::optional<T>& out) {
  T value{};
  readJson(j, slot, value);
  out = std::move(value);
}

template <typename T>
void readJson(const json& j, const Slot& slot, std::vector<T>& out) {
  if (!j.is_array()) slot.refuse("a list", j);
  out.assign(j.size(), T{});
  for (size_t i = 0; i < j.size(); ++i) readJson(j[i], slot.item(i), out[i]);
}

// A fixed array: a list of at most its size, whose missing tail keeps its defaults.
template <typename T, size_t N>
void readJson(const json& j, const Slot& slot, T (&out)[N]) {
  if (!j.is_array() || j.size() > N) slot.refuse("a list of at most " + std::to_string(N), j);
  for (size_t i = 0; i < j.size(); ++i) readJson(j[i], slot.item(i), out[i]);
}

void readJson(const json& j, const Slot& slot, std::pair<std::string, std::string>& out) {
  if (!j.is_array() || j.size() != 2) slot.refuse("a [key, value] pair", j);
  readJson(j[0], slot.item(0), out.first);
  readJson(j[1], slot.item(1), out.second);
}

// The marks by their names in a knob, in the order of Mark.
constexpr const char* kMarkNames[] = {"magic", "marker", "count", "size"};
static_assert(std::size(kMarkNames) == static_cast<size_t>(Mark::Size) + 1);

void readJson(const json& j, const Slot& slot, Mark& out) {
  std::string name;
  readJson(j, slot, name);
  for (size_t i = 0; i < std::size(kMarkNames); ++i) {
    if (name == kMarkNames[i]) {
      out = static_cast<Mark>(i);
      return;
    }
  }
  slot.refuse("magic, marker, count or size", j);
}

// Bytes as a plain string, {"hex": "0a1b..."} or {"file": "path"}.
void readBytes(Fields& fields, const char* key, std::string& out) {
  const json* value = fields.find(key);
  if (value == nullptr) return;
  if (value->is_string()) {
    out = value->get<std::string>();
    return;
  }
  const Slot slot = fields.slot(key);
  if (!value->is_object()) slot.refuse("a string, {\"hex\": ...} or {\"file\": ...}", *value);
  Fields source(*value, std::string("bytes \"") + key + "\"", &slot);
  std::optional<std::string> hex;
  std::optional<std::string> file;
  source.get("hex", hex);
  source.get("file", file);
  source.done();
  if (hex) {
    if (hex->size() % 2 != 0 || hex->find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      source.slot("hex").refuse("pairs of hex digits", json(*hex));
    }
    out.clear();
    for (size_t i = 0; i < hex->size(); i += 2) {
      out.push_back(static_cast<char>(std::stoul(hex->substr(i, 2), nullptr, 16)));
    }
  } else if (file) {
    std::string why;
    if (!readRegularFile(*file, out, why)) source.slot("file").refuse("cannot read " + quotedInput(*file) + ": " + why);
  } else {
    refuseJson("bytes \"" + std::string(key) + "\" without \"hex\" or \"file\" at " + slot.path);
  }
}

void readJson(const json& j, const Slot& slot, Designation& d) {
  Fields fields(j, "Designation", &slot);
  fields.get("coreId", d.coreId);
  fields.get("config", d.config);
  fields.get("flag", d.flag);
  fields.get("memoryKind", d.memoryKind);
  fields.get("address", d.address);
  fields.get("flagsWord", d.flagsWord);
  fields.done();
}

void readJson(const json& j, const Slot& slot, Metadatum& m) {
  Fields fields(j, "Metadatum", &slot);
  fields.get("flags", m.flags);
  fields.get("noPayload", m.noPayload);
  fields.get("kind", m.kind);
  fields.get("flag13", m.flag13);
  readBytes(fields, "payload", m.payload);
  fields.get("sizeWord", m.sizeWord);
  fields.done();
}

void readJson(const json& j, const Slot& slot, Core& c) {
  Fields fields(j, "Core", &slot);
  fields.get("coreId", c.coreId);
  fields.get("config", c.config);
  fields.get("values", c.values);
  fields.done();
}

void readJson(const json& j, const Slot& slot, LayoutRun& r) {
  Fields fields(j, "LayoutRun", &slot);
  fields.get("first", r.first);
  fields.get("second", r.second);
  fields.get("third", r.third);
  fields.done();
}

void readJson(const json& j, const Slot& slot, Tensor& t) {
  Fields fields(j, "Tensor", &slot);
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

void readJson(const json& j, const Slot& slot, Axis& a) {
  Fields fields(j, "Axis", &slot);
  fields.get("type", a.type);
  fields.get("axis", a.axis);
  fields.get("scale", a.scale);
  fields.get("offset", a.offset);
  fields.done();
}

void readJson(const json& j, const Slot& slot, AxisGroup& g) {
  Fields fields(j, "AxisGroup", &slot);
  fields.get("index", g.index);
  fields.get("axes", g.axes);
  fields.done();
}

void readJson(const json& j, const Slot& slot, SequenceLength& s) {
  Fields fields(j, "SequenceLength", &slot);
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

void readJson(const json& j, const Slot& slot, SectionBinary& s) {
  Fields fields(j, "SectionBinary", &slot);
  fields.get("noPayload", s.noPayload);
  fields.get("flag1", s.flag1);
  fields.get("sectionType", s.sectionType);
  fields.get("kind", s.kind);
  fields.get("designations", s.designations);
  readBytes(fields, "bytes", s.bytes);
  fields.get("sizeWord", s.sizeWord);
  fields.done();
}

void readJson(const json& j, const Slot& slot, RmemId& r) {
  Fields fields(j, "RmemId", &slot);
  fields.get("type", r.type);
  fields.get("index", r.index);
  fields.get("param0", r.param0);
  fields.get("param1", r.param1);
  fields.done();
}

void readJson(const json& j, const Slot& slot, CacheEntry& e) {
  Fields fields(j, "CacheEntry", &slot);
  fields.get("designations", e.designations);
  fields.get("unused", e.unused);
  fields.get("value", e.value);
  fields.done();
}

void readJson(const json& j, const Slot& slot, Cache& c) {
  Fields fields(j, "Cache", &slot);
  fields.get("cacheType", c.cacheType);
  fields.get("name", c.name);
  fields.get("hash", c.hash);
  fields.get("entries", c.entries);
  fields.done();
}

void readJson(const json& j, const Slot& slot, Block& b) {
  Fields fields(j, "Block", &slot);
  fields.get("start", b.start);
  fields.get("size", b.size);
  fields.get("blockType", b.blockType);
  fields.done();
}

void readJson(const json& j, const Slot& slot, RelocAddr& a) {
  Fields fields(j, "RelocAddr", &slot);
  fields.get("address", a.address);
  fields.get("first", a.first);
  fields.get("second", a.second);
  fields.get("third", a.third);
  fields.done();
}

void readJson(const json& j, const Slot& slot, Reloc& r) {
  Fields fields(j, "Reloc", &slot);
  fields.get("blocks", r.blocks);
  fields.get("addresses", r.addresses);
  fields.get("addressList", r.addressList);
  fields.get("coreMode", r.coreMode);
  fields.get("code", r.code);
  fields.done();
}

void readJson(const json& j, const Slot& slot, Bundle& b) {
  Fields fields(j, "Bundle", &slot);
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

// A corruption knob, applied to the written file.
struct Knob {
  Mark mark = Mark::Magic;
  std::string name;
  uint32_t value = 0;
  int occurrence = 0;
};

void readJson(const json& j, const Slot& slot, Knob& k) {
  Fields fields(j, "a \"corrupt\" knob", &slot);
  fields.require("mark", k.mark);
  fields.require("name", k.name);
  fields.require("value", k.value);
  if (const json* occurrence = fields.find("occurrence")) {
    readInRange(*occurrence, fields.slot("occurrence"), k.occurrence, 0, std::numeric_limits<int>::max());
  }
  fields.done();
}

}  // namespace

bool readRegularFile(const std::string& path, std::string& out, std::string& why) {
  const int fd = fenwix::openRegularFile(path, why);
  if (fd < 0) return false;
  bool read = false;
  out.clear();
  char chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n > 0) {
      out.append(chunk, static_cast<size_t>(n));
    } else if (n == 0) {
      read = true;
      break;
    } else if (errno != EINTR) {
      why = std::strerror(errno);
      break;
    }
  }
  ::close(fd);
  return read;
}

// The model file's fields, then the knobs beside them at the top level; a
// knob's landmark and the size cut to are checked against the written file.
Image imageFromJson(const std::string& text) {
  const ScannedText scanned = scanJson(text);
  json j;
  DescriptionParser parser(j, scanned);
  json::sax_parse(scanned.text, &parser);
  Fields fields(j, "the description", nullptr, &parser.numbers());
  ModelFile file;
  if (const json* layout = fields.find("layout")) readInRange(*layout, fields.slot("layout"), file.layout, 1, 7);
  fields.get("magic", file.magic);
  fields.get("version", file.version);
  fields.get("target", file.target);
  fields.get("word3", file.word3);
  fields.get("word4", file.word4);
  fields.get("headerEntries", file.headerEntries);
  fields.get("metadata", file.metadata);
  fields.get("bundles", file.bundles);
  std::vector<Knob> knobs;
  fields.get("corrupt", knobs);
  std::optional<uint32_t> checksum;
  fields.get("checksum", checksum);
  const json* truncate = fields.find("truncate");
  fields.done();

  Image image = writeZrb(file);
  for (size_t i = 0; i < knobs.size(); ++i) {
    const Knob& k = knobs[i];
    if (image.landmark(k.mark, k.name, k.occurrence) == nullptr) {
      fields.slot("corrupt").item(i).refuse(std::string("the written file has no ") +
                                            kMarkNames[static_cast<size_t>(k.mark)] + " " + quotedInput(k.name) +
                                            " (occurrence " + std::to_string(k.occurrence) + ")");
    }
    image.corrupt(k.mark, k.name, k.value, k.occurrence);
  }
  if (checksum) image.setChecksum(*checksum);
  if (truncate != nullptr) {
    uint64_t size = 0;
    readInRange(*truncate, fields.slot("truncate"), size, uint64_t{0}, uint64_t{image.bytes.size()});
    image.truncate(size);
  }
  return image;
}

}  // namespace ketrovan::testing::zrbfile
