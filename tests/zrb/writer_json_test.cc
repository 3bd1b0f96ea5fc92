// The writer's data-driven front: a JSON description gives the same bytes as
// the C++ description, its corruption knobs apply, a key it does not know is
// refused, and the zrb_write program writes files that load.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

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
      {"\"address\": 4096", "\"adress\": 4096", "unknown key \"adress\" in Designation"},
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

}  // namespace
}  // namespace ketrovan::zrb
