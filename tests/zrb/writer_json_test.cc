// The writer's data-driven front: a JSON description gives the same bytes as
// the C++ description, its corruption knobs apply, a key it does not know or a
// value its field cannot take is refused in one short line naming where, and
// the zrb_write program writes files that load, answers --help and replaces
// no file but a model file.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "load_helpers.h"
#include "support/log_capture.h"
#include "support/zrb_writer_json.h"

namespace ketrovan::zrb {
namespace {

using testing::LogCapture;
using testing::TempDir;
namespace w = testing::zrbfile;

const char kDescription[] = R"({
  "word3": 51, "word4": 68,
  "headerEntries": [["k", "ABCDEFGH"]],
  "metadata": [{"payload": {"hex": "00ff10"}, "kind": 2}],
  "bundles": [{
    "index": 2,
    "cores": [{"coreId": 65537, "config": 6179}],
    "inputs": [{"name": "x", "originalChannel": 2, "perChannel": true, "scales": [0.5, 2.0],
                "designations": [{"coreId": 65537, "address": 4096, "flag": true}]}],
    "binaries": [{"sectionType": 4, "bytes": "abc"}],
    "relocs": [{"blocks": [{"start": 16, "size": 32, "blockType": 1}], "code": 3}]
  }]
})";

w::ModelFile sameDescription() {
  w::ModelFile file;
  file.word3 = 51;
  file.word4 = 68;
  file.headerEntries = {{"k", "ABCDEFGH"}};
  w::Metadatum meta;
  meta.payload = std::string("\x00\xff\x10", 3);
  meta.kind = 2;
  file.metadata = {meta};
  w::Bundle& bundle = file.bundles.emplace_back();
  bundle.index = 2;
  bundle.cores = {{65537, 6179}};
  w::Tensor input;
  input.name = "x";
  input.originalChannel = 2;
  input.perChannel = true;
  input.scales = {0.5f, 2.0f};
  input.designations = {{65537, 0, true, 0, 4096}};
  bundle.inputs = {input};
  w::SectionBinary binary;
  binary.sectionType = 4;
  binary.bytes = "abc";
  bundle.binaries = {binary};
  w::Reloc reloc;
  reloc.blocks = {{16, 32, 1}};
  reloc.code = 3;
  bundle.relocs = {reloc};
  return file;
}

TEST(WriterJson, SameBytesAsTheCppDescription) {
  EXPECT_EQ(w::imageFromJson(kDescription).bytes, w::writeZrb(sameDescription()).bytes);
}

TEST(WriterJson, KnobsApplyAfterWriting) {
  std::string text = kDescription;
  text.insert(text.rfind('}'), R"(, "corrupt": [{"mark": "marker", "name": "Input", "value": 1}])");
  const auto damaged = w::imageFromJson(text);
  auto expected = w::writeZrb(sameDescription());
  expected.corrupt(w::Mark::Marker, "Input", 1);
  EXPECT_EQ(damaged.bytes, expected.bytes);

  text = kDescription;
  text.insert(text.rfind('}'), R"(, "checksum": 7, "truncate": 30)");
  const auto cut = w::imageFromJson(text);
  ASSERT_EQ(cut.bytes.size(), 30u);
  EXPECT_EQ(cut.getU32(w::Image::kChecksumOffset), 7u);
}

// A key that names no field, at any depth, is refused with the key and where
// it was, rather than written as the default of the field meant.
TEST(WriterJson, UnknownKeysAreRefused) {
  struct Case {
    const char* from;
    const char* to;
    const char* message;
  };
  const Case cases[] = {
      {"\"word3\"", "\"wrod3\"", "unknown key \"wrod3\" in the description"},
      {"\"originalChannel\"", "\"originalChanel\"", "unknown key \"originalChanel\" in Tensor"},
      {"\"address\": 4096", "\"adress\": 4096",
       "unknown key \"adress\" in Designation at bundles[0].inputs[0].designations[0]"},
      {"{\"hex\"", "{\"hx\"", "unknown key \"hx\" in bytes \"payload\""},
      {"\"blockType\"", "\"type\"", "unknown key \"type\" in Block"},
      {"\"relocs\"", "\"reloc\"", "unknown key \"reloc\" in Bundle"},
      {"\"kind\": 2}]", "\"kind\": 2}], \"corrupt\": [{\"mark\": \"marker\", \"name\": \"Input\", \"value\": 1, "
                         "\"ocurrence\": 0}]",
       "unknown key \"ocurrence\" in a \"corrupt\" knob"},
      {"\"kind\": 2}]", "\"kind\": 2}], \"corrupt\": [{\"mark\": \"marker\", \"name\": \"Input\"}]",
       "a \"corrupt\" knob without \"value\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    std::string text = kDescription;
    const size_t at = text.find(c.from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, std::string(c.from).size(), c.to);
    try {
      w::imageFromJson(text);
      ADD_FAILURE() << "written";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
}

// The older layouts and their own fields from JSON, as from C++.
TEST(WriterJson, OlderLayoutsAndTheirFields) {
  const std::string legacyFields = R"(,
    "outputs": [{"address": 8192, "heightSequenceLength": 5, "sequenceCacheSize": 6,
                 "designations": [{"coreId": 65538, "flagsWord": 1040}]}]}]})";
  for (uint32_t layout = 1; layout <= 6; ++layout) {
    SCOPED_TRACE(layout);
    std::string text = kDescription;
    text.replace(text.rfind("\n  }]"), std::string::npos, legacyFields);
    text.replace(text.find("6179}"), 5, "6179, \"values\": [1, 2, 3]}");
    text.insert(1, "\"layout\": " + std::to_string(layout) + ", \"version\": " + std::to_string(layout << 16) + ",");
    w::ModelFile file = sameDescription();
    file.layout = layout;
    file.version = layout << 16;
    w::Bundle& bundle = file.bundles[0];
    bundle.cores[0].values[0] = 1, bundle.cores[0].values[1] = 2, bundle.cores[0].values[2] = 3;
    w::Tensor output;
    output.address = 8192;
    output.heightSequenceLength = 5;
    output.sequenceCacheSize = 6;
    w::Designation designation;
    designation.coreId = 65538;
    designation.flagsWord = 1040;
    output.designations = {designation};
    bundle.outputs = {output};
    const auto image = w::imageFromJson(text);
    EXPECT_EQ(image.bytes, w::writeZrb(file).bytes);
    EXPECT_EQ(image.layout, layout);
    TempDir dir;
    ZRB zrb;
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(loadImage(image, zrb, dir));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

TEST(WriterJson, CommandLineWritesALoadableFile) {
  TempDir dir;
  {
    std::ofstream(dir.file("model.json")) << kDescription;
  }
  const std::string command =
      std::string(ZRB_WRITE_PATH) + " " + dir.file("model.json") + " " + dir.file("model.zrb");
  ASSERT_EQ(std::system(command.c_str()), 0);
  ZRB zrb;
  ASSERT_TRUE(zrb.load(dir.file("model.zrb"), false));
  EXPECT_EQ(readText(zrb.getMetadata()[0].path), std::string("\x00\xff\x10", 3));
  EXPECT_EQ(readText(zrb.getBundles()[0].getSectionBinaries()[0].path), "abc");
  EXPECT_EQ(zrb.getBundles()[0].getRelocAddrs()[0].code, 3);

  // A misspelt key: refused with a status, no file written.
  {
    std::string text = kDescription;
    text.replace(text.find("\"word3\""), 7, "\"wrod3\"");
    std::ofstream(dir.file("misspelt.json")) << text;
  }
  const std::string refused = std::string(ZRB_WRITE_PATH) + " " + dir.file("misspelt.json") + " " +
                              dir.file("misspelt.zrb") + " 2>/dev/null";
  EXPECT_NE(std::system(refused.c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.file("misspelt.zrb")));
}

// How zrb_write ended on its arguments: its exit status (that of the signal
// that killed it plus 128, as the time-out reports it; 124 on the time-out),
// what it printed, and whether OUTPUT exists after it.
struct WriterRun {
  int status = -1;
  std::string out, err;
  bool written = false;
};

WriterRun runWriter(const TempDir& dir, const std::string& arguments) {
  std::filesystem::remove(dir.file("out.zrb"));
  const std::string command = "timeout 60 " + std::string(ZRB_WRITE_PATH) + " " + arguments + " >" +
                              dir.file("stdout") + " 2>" + dir.file("stderr");
  const int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), readText(dir.file("stdout")),
          readText(dir.file("stderr")), std::filesystem::exists(dir.file("out.zrb"))};
}

// Each byte of a refusal is printable, its line's end aside: control bytes and
// broken UTF-8 of the input come escaped.
void expectPrintable(const std::string& line) {
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c >= 0x20 && c < 0x7f) continue;
    if (c == 0xc3 && i + 2 < line.size() && static_cast<unsigned char>(line[i + 1]) == 0xa9) {
      ++i;  // the é a case quotes
      continue;
    }
    ADD_FAILURE() << "byte " << static_cast<int>(c) << " at " << i << " of " << line;
    return;
  }
}

WriterRun writeDescription(const TempDir& dir, const std::string& description) {
  {
    std::ofstream(dir.file("in.json")) << description;
  }
  return runWriter(dir, dir.file("in.json") + " " + dir.file("out.zrb"));
}

// A value of the wrong type or out of its field's range, a knob naming a
// place the file lacks, a description too deep or not JSON at all: refused
// by the program in one line naming the key, where it was and what was wrong,
// quoting a short piece of the input at most, with no file written.
TEST(WriterJson, BadValuesAreRefusedInOneLineNamingWhere) {
  struct Case {
    std::string from;  // replaced in kDescription; empty: the whole description
    std::string to;
    std::vector<std::string> fragments;
  };
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string wide(100000, 'x');
  const Case cases[] = {
      {"\"word3\": 51", "\"target\": \"three\", \"word3\": 51",
       {"\"target\" in the description: expected an integer from 0 to 4294967295, got string \"three\""}},
      {"\"word3\": 51", "\"word3\": 4294967296",
       {"\"word3\" in the description: expected an integer", "got 4294967296"}},
      {"\"word3\": 51", "\"word3\": 51, \"truncate\": -1",
       {"\"truncate\" in the description: expected an integer from 0 to ", "got -1"}},
      {"\"word3\": 51", "\"word3\": 51, \"truncate\": 18446744073709551615",
       {"\"truncate\" in the description: expected an integer from 0 to ", "got 18446744073709551615"}},
      {"\"word3\": 51", "\"word3\": 51, \"truncate\": 100000", {"\"truncate\"", "got 100000"}},
      {"\"word3\": 51", "\"layout\": 8, \"word3\": 51",
       {"\"layout\" in the description: expected an integer from 1 to 7"}},
      {"\"index\": 2,", "\"index\": 2147483648,",
       {"\"index\" in Bundle at bundles[0]: expected an integer from -2147483648 to 2147483647"}},
      {"\"originalChannel\": 2", "\"originalChannel\": -2",
       {"\"originalChannel\" in Tensor at bundles[0].inputs[0]: expected an integer from 0 to 4294967295, got -2"}},
      {"\"address\": 4096", "\"address\": 4096.5",
       {"\"address\" in Designation at bundles[0].inputs[0].designations[0]: expected an integer", "got 4096.5"}},
      {"\"perChannel\": true", "\"perChannel\": 1",
       {"\"perChannel\" in Tensor at bundles[0].inputs[0]: expected true or false, got 1"}},
      {"[0.5, 2.0]", "[0.5, \"2\"]", {"\"scales\"[1] in Tensor at bundles[0].inputs[0]: expected a number"}},
      {"[0.5, 2.0]", "[0.5, 1e39]", {"\"scales\"[1] in Tensor at bundles[0].inputs[0]: expected a number"}},
      {"6179}", "6179, \"values\": [1, 2, 3, 4]}",
       {"\"values\" in Core at bundles[0].cores[0]: expected a list of at most 3, got a list"}},
      {"\"00ff10\"", "\"00f\"", {"\"hex\" in bytes \"payload\" at metadata[0].payload: expected pairs of hex digits"}},
      {"\"00ff10\"", "\"00fg\"", {"\"hex\" in bytes \"payload\" at metadata[0].payload: expected pairs of hex digits"}},
      {"[\"k\", \"ABCDEFGH\"]", "[\"k\"]", {"\"headerEntries\"[0] in the description: expected a [key, value] pair"}},
      {"[{\"start\": 16, \"size\": 32, \"blockType\": 1}]", "{\"start\": 16, \"size\": 32, \"blockType\": 1}",
       {"\"blocks\" in Reloc at bundles[0].relocs[0]: expected a list, got an object"}},
      {"\"word3\": 51", "\"word3\": 51, \"corrupt\": [{\"mark\": \"mark\", \"name\": \"Input\", \"value\": 1}]",
       {"\"mark\" in a \"corrupt\" knob at corrupt[0]: expected magic, marker, count or size"}},
      {"\"word3\": 51", "\"word3\": 51, \"corrupt\": [{\"mark\": \"marker\", \"name\": \"Inptu\", \"value\": 1}]",
       {"\"corrupt\"[0] in the description: the written file has no marker \"Inptu\""}},
      {"\"word3\": 51",
       "\"word3\": 51, \"corrupt\": [{\"mark\": \"marker\", \"name\": \"Input\", \"value\": 1, \"occurrence\": -1}]",
       {"\"occurrence\" in a \"corrupt\" knob at corrupt[0]: expected an integer from 0"}},
      // Input too long to quote: cut.
      {"\"originalChannel\": 2", "\"originalChannel\": \"" + wide + "\"",
       {"\"originalChannel\" in Tensor at bundles[0].inputs[0]: expected an integer", "(100000 bytes)"}},
      {"\"word3\": 51", "\"word3\": \"" + wide + "\"", {"\"word3\" in the description", "(100000 bytes)"}},
      {"\"word3\"", "\"" + wide + "\"", {"unknown key \"xxx", "(100000 bytes)\" in the description"}},
      {"", "{\"word3\": \"" + wide, {"the description is not JSON"}},
      {"", deep, {"the description nests lists and objects deeper than 64 levels (line 1, column 65)"}},
      // Numbers as written: an exponent, and beyond a double's range, which
      // the JSON library refuses without saying where.
      {"\"word3\": 51", "\"word3\": 1e3", {"\"word3\" in the description: expected an integer", "got 1e3"}},
      {"\"address\": 4096", "\"address\": 1e400",
       {"\"address\" in Designation at bundles[0].inputs[0].designations[0]: expected an integer from 0 to "
        "18446744073709551615, got 1e400 (beyond a double's range)"}},
      {"[0.5, 2.0]", "[0.5, -2E+999]",
       {"\"scales\"[1] in Tensor at bundles[0].inputs[0]: expected a number in float's range, got -2E+999 (beyond "
        "a double's range)"}},
      {"\"kind\": 2", "\"kind\": 2, \"sizeWord\": [1e400]", {"\"sizeWord\" in Metadatum at metadata[0]", "got a list"}},
      // Bytes that are not printable text, escaped.
      {"", "{\"word3\": \xff\x01}",
       {"the description is not JSON at word3: parse error at line 1", "last read: '\"word3\": \\xff'"}},
      {"\"k\", \"ABCDEFGH\"", "\"k\", \"AB\x01\"",
       {"the description is not JSON at headerEntries[0][1]: parse error", "control character U+0001"}},
      {"\"word3\"", "\"wo\\u0001r\\\"d3\"", {"unknown key \"wo\\x01r\\\"d3\" in the description"}},
      {"\"word3\": 51", "\"word3\": \"\xc3\xa9\\u007f\\u0085\"",
       {"\"word3\" in the description: expected an integer from 0 to 4294967295, got string "
        "\"\xc3\xa9\\x7f\\xc2\\x85\""}},
      {"\"word3\": 51", "\"word3\": " + deep,
       {"the description nests lists and objects deeper than 64 levels (line 2"}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to.substr(0, 80));
    std::string text = kDescription;
    if (c.from.empty()) {
      text = c.to;
    } else {
      const size_t at = text.find(c.from);
      ASSERT_NE(at, std::string::npos);
      text.replace(at, c.from.size(), c.to);
    }
    const WriterRun run = writeDescription(dir, text);
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(run.written);
    const std::string head = run.err.substr(0, 400);
    EXPECT_LT(run.err.size(), 400u) << head;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << head;
    EXPECT_EQ(run.err.rfind("zrb_write: zrb writer: ", 0), 0u) << head;
    for (const std::string& fragment : c.fragments) EXPECT_NE(run.err.find(fragment), std::string::npos) << head;
    expectPrintable(run.err);
  }
}

// A byte field's "file" that is not a regular file is refused in the same
// form, naming the system's reason; a named pipe without waiting for a writer
// and a device without reading it.
TEST(WriterJson, ByteFieldFilesOnlyRegular) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
  std::ofstream(dir.file("payload.bin")) << "ab";
  const std::string at = "zrb_write: zrb writer: \"file\" in bytes \"payload\" at metadata[0].payload: cannot read ";
  struct Case {
    std::string file;
    std::string reason;  // empty: written
  };
  const Case cases[] = {
      {dir.file("payload.bin"), ""},
      {dir.file("pipe"), "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {dir.path().string(), "Is a directory"},
      {dir.file("missing.bin"), "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const WriterRun run = writeDescription(dir, R"({"metadata": [{"payload": {"file": ")" + c.file + "\"}}]}");
    if (c.reason.empty()) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_TRUE(run.written);
      continue;
    }
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, at + "\"" + c.file + "\": " + c.reason + "\n");
    EXPECT_FALSE(run.written);
  }
}

// --help prints the usage; an unknown option or a wrong number of arguments is
// refused with it, as the project's other programs do. An empty folder name
// (which would write into /), a description that is not a regular file (a
// named pipe would wait for a writer) and an OUTPUT it cannot write are
// refused in one line.
TEST(WriterJson, CommandLineUsage) {
  struct Case {
    const char* arguments;
    int status;
    const char* err;  // the start of stderr
  };
  const Case cases[] = {
      {"--help", 0, ""},
      {"-h", 0, ""},
      {"", 2, "usage: zrb_write"},
      {"--seeds", 2, "usage: zrb_write"},
      {"--bogus x y", 2, "zrb_write: unknown option --bogus\nusage: zrb_write"},
      {"-x", 2, "zrb_write: unknown option -x\nusage: zrb_write"},
      {"--seeds ''", 1, "zrb_write: --seeds takes a folder, not an empty name\n"},
      {"--create-seeds ''", 1, "zrb_write: --create-seeds takes a folder, not an empty name\n"},
      {"--inference-models ''", 1, "zrb_write: --inference-models takes a folder, not an empty name\n"},
      {"--infer-seeds ''", 1, "zrb_write: --infer-seeds takes a folder, not an empty name\n"},
      {"{dir}/pipe {dir}/out.zrb", 1, "zrb_write: cannot read {dir}/pipe: not a regular file\n"},
      {"/dev/zero {dir}/out.zrb", 1, "zrb_write: cannot read /dev/zero: not a regular file\n"},
      {"{dir} {dir}/out.zrb", 1, "zrb_write: cannot read {dir}: Is a directory\n"},
      {"{dir}/missing.json {dir}/out.zrb", 1, "zrb_write: cannot read {dir}/missing.json: No such file or directory\n"},
      // A named pipe as OUTPUT is not waited on for a reader.
      {"{dir}/model.json {dir}/pipe", 1, "zrb_write: cannot write {dir}/pipe: No such device or address\n"},
      {"{dir}/model.json {dir}", 1, "zrb_write: cannot write {dir}: Is a directory\n"},
  };
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
  std::ofstream(dir.file("model.json")) << "{}";
  const auto withDir = [&](std::string text) {
    for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir.path().string());
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const WriterRun run = runWriter(dir, withDir(c.arguments));
    EXPECT_EQ(run.status, c.status);
    if (c.status == 1) {
      EXPECT_EQ(run.err, withDir(c.err));  // one line
      EXPECT_FALSE(run.written);
    } else {
      EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
    }
    if (c.status == 0) {
      EXPECT_EQ(run.out.rfind("usage: zrb_write DESCRIPTION.json OUTPUT.zrb\n", 0), 0u) << run.out;
    }
  }
}

// No file is replaced but a model file, or an empty one: OUTPUT, or a file an
// option writes into its folder, that is any other file (through a symbolic
// link too), or the description under another name (a link, "./", standard
// input), is refused in one line, nothing is written and every file stays as
// it was.
TEST(WriterJson, OnlyModelFilesAreReplaced) {
  const std::string description = R"({"word3": 5})";
  const std::string notes = "my notes\n";
  const std::vector<uint8_t> bytes = w::imageFromJson(description).bytes;
  const std::string written(bytes.begin(), bytes.end());
  w::ModelFile olderFile;
  olderFile.word3 = 77;  // no file the writer writes
  const w::Image older = w::writeZrb(olderFile);
  struct Case {
    const char* arguments;
    const char* err;      // refused with this line; empty: written
    const char* written;  // the file written, or that a refusal leaves unwritten
  };
  const Case cases[] = {
      {"{dir}/in.json {dir}/notes.txt", "not writing {dir}/notes.txt: it exists and is not a model file", ""},
      {"{dir}/in.json {dir}/notes_link.zrb", "not writing {dir}/notes_link.zrb: it exists and is not a model file",
       ""},
      {"{dir}/in.json {dir}/in.json", "not writing {dir}/in.json: it is the description, {dir}/in.json", ""},
      {"{dir}/in.json {dir}/./in.json", "not writing {dir}/./in.json: it is the description, {dir}/in.json", ""},
      {"{dir}/in_link.json {dir}/in.json", "not writing {dir}/in.json: it is the description, {dir}/in_link.json",
       ""},
      {"{dir}/in.json {dir}/in_hard.json", "not writing {dir}/in_hard.json: it is the description, {dir}/in.json",
       ""},
      {"- {dir}/in.json <{dir}/in.json", "not writing {dir}/in.json: it is the description, standard input", ""},
      {"--seeds {dir}/taken", "not writing {dir}/taken/seed3.zrb: it exists and is not a model file",
       "taken/seed0.zrb"},
      {"--create-seeds {dir}/taken", "not writing {dir}/taken/seed3.zrb: it exists and is not a model file",
       "taken/seed0.zrb"},
      {"--infer-seeds {dir}/taken", "not writing {dir}/taken/seed3.zrb: it exists and is not a model file",
       "taken/seed0.zrb"},
      {"--inference-models {dir}/taken", "not writing {dir}/taken/kv_cache.zrb: it exists and is not a model file",
       "taken/identity.zrb"},
      // A model file, an empty file, a model file through a link: replaced.
      {"{dir}/in.json {dir}/older.zrb", "", "older.zrb"},
      {"{dir}/in.json {dir}/empty.zrb", "", "empty.zrb"},
      {"- {dir}/older_link.zrb <{dir}/in.json", "", "older.zrb"},
      {"--seeds {dir}/ours", "", "ours/seed0.zrb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    TempDir dir;
    const auto withDir = [&](std::string text) {
      for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir.path().string());
      return text;
    };
    std::ofstream(dir.file("in.json")) << description;
    std::ofstream(dir.file("notes.txt")) << notes;
    std::ofstream(dir.file("empty.zrb")).flush();
    ASSERT_TRUE(older.save(dir.file("older.zrb")));
    std::filesystem::create_symlink("in.json", dir.file("in_link.json"));
    std::filesystem::create_hard_link(dir.file("in.json"), dir.file("in_hard.json"));
    std::filesystem::create_symlink("notes.txt", dir.file("notes_link.zrb"));
    std::filesystem::create_symlink("older.zrb", dir.file("older_link.zrb"));
    std::filesystem::create_directories(dir.path() / "taken");
    std::filesystem::create_directories(dir.path() / "ours");
    for (const char* name : {"taken/seed3.zrb", "taken/kv_cache.zrb"}) std::ofstream(dir.file(name)) << notes;
    ASSERT_TRUE(older.save(dir.file("ours/seed0.zrb")));

    const WriterRun run = runWriter(dir, withDir(c.arguments));
    if (*c.err != '\0') {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, "zrb_write: " + withDir(c.err) + "\n");
      if (*c.written != '\0') {
        EXPECT_FALSE(std::filesystem::exists(dir.file(c.written)));
      }
    } else {
      EXPECT_EQ(run.status, 0) << run.err;
      const std::string now = readText(dir.file(c.written));
      if (std::string_view(c.arguments).starts_with("--")) {
        EXPECT_EQ(now.rfind(".ZRB", 0), 0u);
        EXPECT_NE(now, std::string(older.bytes.begin(), older.bytes.end()));
      } else {
        EXPECT_EQ(now, written);
      }
    }
    for (const char* name : {"notes.txt", "taken/seed3.zrb", "taken/kv_cache.zrb"}) {
      EXPECT_EQ(readText(dir.file(name)), notes) << name;
    }
    EXPECT_EQ(readText(dir.file("in.json")), description);
  }
}

}  // namespace
}  // namespace ketrovan::zrb
