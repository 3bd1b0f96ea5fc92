// Versions 2 and 3: their core and designation words, the tensor fields each
// minor version carries, the fixed host data types, per-bundle metadata files,
// and the framing rules of version 2 with its own messages.
#include <filesystem>

#include <gtest/gtest.h>

#include "load_helpers.h"
#include "support/log_capture.h"
#include "zrb/readers.h"

namespace ketrovan::zrb {
namespace {

using testing::LogCapture;
using testing::TempDir;
namespace w = testing::zrbfile;

// Holds for inputs and outputs of versions 2 and 3 alike. The zero points are measured against the
// tensor's own scales: three scales ask for three zeros, no scales for an empty list.
template <typename Tensor>
void expectFixedTypes(const Tensor& t) {
  EXPECT_EQ(t.dataTypes, (std::vector<uint8_t>{0, 2}));
  EXPECT_EQ(t.npuDataType, 2);
  EXPECT_FALSE(t.hasZeroPoints);
  EXPECT_EQ(t.zeroPoints, std::vector<uint8_t>(t.scales.size(), 0));
}

// Sets single bit fields in a 2.2 sample and follows each into the loaded records, then checks the
// binaries and the metadatum.
TEST(V2Load, SampleIntoRecords) {
  TempDir dir;
  w::ModelFile file = w::sampleModelFile(2, 0x20002);
  auto& core = file.bundles[0].cores[0];
  core.config = 3 | 2 << 2 | 5 << 6 | 1 << 10;  // mode 3, groups 4 and 32, flag
  // The low bits hold mode 2, the six bits from bit 4 name the sharing cores, and bit 10 is the
  // flag.
  file.bundles[0].inputs[0].designations[1].flagsWord = 2 | 0x3f << 4 | 1 << 10;
  file.bundles[0].inputs[0].designations[1].coreId = w::coreIdWord(0x20000, 2);
  ZRB zrb;
  ASSERT_TRUE(loadImage(w::writeZrb(file), zrb, dir, false));
  EXPECT_EQ(zrb.getFormatVersion(), 0x20002u);
  EXPECT_EQ(zrb.getHeaderWord4(), 0u);
  EXPECT_TRUE(zrb.getHeaderEntries().empty());
  EXPECT_TRUE(zrb.getMetadata().empty());
  EXPECT_TRUE(zrb.isSupportedHardware());
  const Bundle& bundle = zrb.getBundles()[0];
  // The bundle index loads as 0 in version 2.
  EXPECT_EQ(bundle.getIndex(), 0);

  const CoreConfig& c = bundle.getCores()[0];
  EXPECT_EQ(c.core, (CoreId{Cluster::Cluster0, Core::Core0}));
  // Mode 3 of a core is widened to 15; the mode of a designation is not changed this way.
  EXPECT_EQ(c.coreMode, 15u);
  // The group fields are exponents: 2 gives 1 << 2 = 4 and 5 gives 1 << 5 = 32.
  EXPECT_EQ(c.legacyWord0, 4u);
  EXPECT_EQ(c.legacyWord1, 32u);
  EXPECT_TRUE(c.legacyFlag);
  EXPECT_EQ(c.legacyValue0, 0x100u);
  EXPECT_EQ(c.legacyValue2, 0x300u);
  EXPECT_TRUE(c.cores.empty() && c.clusters.empty());

  const Input& input = bundle.getInputs()[0];
  EXPECT_EQ(input.name, "");
  EXPECT_EQ(input.word64, 0u);
  EXPECT_EQ(input.ioType, 0);
  EXPECT_EQ(input.memoryFormat, 2);
  ASSERT_EQ(input.layoutRuns.size(), 1u);
  EXPECT_EQ(input.layoutRuns[0].third, (std::vector<uint32_t>{0, 16}));
  EXPECT_EQ(input.scales, (std::vector<float>{0.5f, 0.25f, 2.0f}));
  expectFixedTypes(input);
  expectFixedTypes(bundle.getOutputs()[0]);

  // Designation of Core1 with every sharing bit set: the others, its own left out.
  const Designation& d = input.designations[1];
  EXPECT_EQ(d.legacyCore, (CoreId{Cluster::Cluster1, Core::Core1}));
  EXPECT_EQ(d.legacyCoreMode, 2u);
  EXPECT_TRUE(d.flag);
  // Six bits are set but five cores are expected, because Core1 is the designation's own. The
  // fifth sharer has no enumerator, hence the cast from 0xfffd.
  const std::vector<Core> sharers = {Core::Core0, Core::Core2, Core::Core3, static_cast<Core>(0xfffd),
                                     Core::GlobalCore};
  EXPECT_EQ(d.legacyCoreList, sharers);
  // The sharers must appear both in the legacy list and in config, which also repeats the core and
  // the mode. The cluster list stays empty.
  EXPECT_EQ(d.config.cores, sharers);
  EXPECT_EQ(d.config.core, d.legacyCore);
  EXPECT_EQ(d.config.coreMode, 2u);
  EXPECT_TRUE(d.config.clusters.empty());
  EXPECT_EQ(d.memoryKind, 31u);
  EXPECT_EQ(d.address, 0x2000u);

  const auto& binaries = bundle.getSectionBinaries();
  ASSERT_EQ(binaries.size(), 2u);
  EXPECT_EQ(binaries[0].kind, 255);
  EXPECT_EQ(binaries[0].sectionType, 16u);
  EXPECT_EQ(readText(binaries[0].path), "program bytes");
  // The name carries both the bundle's and the binary's number, so payloads of several bundles do
  // not land in one file.
  EXPECT_EQ(binaries[0].path, (zrb.getTempDirectory() / "bundle0_binary0.bin").string());
  // A binary without payload keeps its declared size of 4096 though there are no bytes behind it.
  EXPECT_TRUE(binaries[1].noPayload);
  EXPECT_EQ(binaries[1].size, 4096u);
  EXPECT_EQ(binaries[0].designations[0].address, 0x1000u);

  const Metadatum& meta = bundle.getMetadata()[0];
  EXPECT_TRUE(meta.flag1);
  EXPECT_EQ(meta.kind, 255);
  EXPECT_EQ(readText(meta.path), "bundle meta");
}

// Each bundle's payloads land in files of their own: the m-th metadatum of
// every bundle used to share one name, the later bundle overwriting the earlier.
TEST(V2Load, EachBundleKeepsItsOwnMetadataFile) {
  TempDir dir;
  w::ModelFile file = w::sampleModelFile(2, 0x20000);
  // A full copy, so the two bundles differ only in the payload changed on the next line, and a
  // shared file would show up as equal text.
  file.bundles.push_back(file.bundles[0]);
  file.bundles[1].metadata[0].payload = "second bundle";
  ZRB zrb;
  ASSERT_TRUE(loadImage(w::writeZrb(file), zrb, dir));
  const auto& bundles = zrb.getBundles();
  ASSERT_EQ(bundles.size(), 2u);
  EXPECT_EQ(readText(bundles[0].getMetadata()[0].path), "bundle meta");
  EXPECT_EQ(readText(bundles[1].getMetadata()[0].path), "second bundle");
  EXPECT_EQ(bundles[1].getMetadata()[0].path, (zrb.getTempDirectory() / "model1_meta0.bin").string());
  // Both bundles have index 0, so the 1 in model1_meta0.bin has to come from the bundle's position
  // in the list; names built from getIndex() would collide.
  EXPECT_EQ(bundles[1].getIndex(), 0);
}

// What each minor version stores of an input's and output's fields.
TEST(V2Load, MinorVersionsDecideFormatRunsAndReshapedDimensions) {
  struct Case {
    uint32_t version;
    bool output;
    uint8_t format;  // as loaded
    bool runs;
    bool reshapedRead;
  };
  // Inputs gain the format, the runs and the reshaped dimensions together in 2.2. Outputs have the
  // reshaped dimensions from 2.0 and the format and runs from 2.1. A field that is not carried
  // loads as format 0, no runs, or the original dimension.
  const Case cases[] = {
      {0x20000, false, 0, false, false}, {0x20001, false, 0, false, false}, {0x20002, false, 3, true, true},
      {0x20000, true, 0, false, true},   {0x20001, true, 3, true, true},   {0x20002, true, 3, true, true},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + (c.output ? " output" : " input"));
    w::Tensor t;
    t.memoryFormat = 3;
    t.layoutRuns = {{{1}, {2}, {3}}};
    // The reshaped dimensions are ten times the original ones, so a loaded 50 was read from the
    // file and a loaded 5 was taken over from the original height.
    t.originalHeight = 5, t.originalWidth = 6, t.originalChannel = 7;
    t.reshapedHeight = 50, t.reshapedWidth = 60, t.reshapedChannel = 70;
    t.scales = {1.5f};
    w::ModelFile file;
    file.layout = 2;
    file.version = c.version;
    file.bundles.resize(1);
    (c.output ? file.bundles[0].outputs : file.bundles[0].inputs) = {t};
    ZRB zrb;
    ASSERT_TRUE(loadImage(w::writeZrb(file), zrb, dir));
    // Generic because inputs and outputs are different types that share these fields.
    const auto check = [&](const auto& loaded) {
      EXPECT_EQ(loaded.memoryFormat, c.format);
      EXPECT_EQ(loaded.layoutRuns.size(), c.runs ? 1u : 0u);
      EXPECT_EQ(loaded.reshapedHeight, c.reshapedRead ? 50u : 5u);
      EXPECT_EQ(loaded.reshapedChannel, c.reshapedRead ? 70u : 7u);
      // The scale must come out the same in all six cases, whichever optional fields are left out.
      EXPECT_EQ(loaded.scales, std::vector<float>{1.5f});
    };
    if (c.output) {
      check(zrb.getBundles()[0].getOutputs()[0]);
    } else {
      check(zrb.getBundles()[0].getInputs()[0]);
    }
  }
}

// Corrupts one word of a valid 2.2 file per case. Most have to stop the load with a message naming
// the part; a wrong magic of the inputs or of the metadata is tolerated.
TEST(V2Load, FramingAndItsMessages) {
  struct Case {
    const char* what;
    w::Mark mark;
    const char* name;
    uint32_t value;
    std::string message;  // empty: the file still loads
  };
  // Markers must match exactly: the byte-swapped 0x78563412 is refused, though version 3 accepts
  // it for a core. Wrong magics are reported in decimal, so 0x40 shows as 64. The false
  // designation count is 0x10000000, and times 16 bytes that is 2^32, which would wrap to 0 in 32
  // bits, so the product has to be formed in a wider type.
  const Case cases[] = {
      {"swapped core marker", w::Mark::Marker, "Core", 0x78563412,
       "Organizing core : Boundary has been compromised."},
      {"input marker", w::Mark::Marker, "Input", 0, "Organizing input : Boundary has been compromised."},
      {"output marker", w::Mark::Marker, "Output", 0x78563412,
       "Organizing output : Boundary has been compromised."},
      {"binary marker", w::Mark::Marker, "Section Binary", 0, "Organizing ZRB : Boundary has been compromised."},
      {"metadatum marker", w::Mark::Marker, "Metadatum", 0,
       "Organizing metadata : Boundary has been compromised."},
      {"bundle end", w::Mark::Marker, "ZRB Bundle", 0x12345678,
       "Organizing ZRB bundle : Boundary has been compromised."},
      {"bundles magic", w::Mark::Magic, "@BDY", 1234, "Wrong ZRB Body Magic, 1234"},
      {"cores magic", w::Mark::Magic, "@CRE", 0x40, "Wrong Core Config Magic!, 64"},
      {"inputs magic", w::Mark::Magic, "@IPT", 0xffffffff, ""},
      {"metadata magic", w::Mark::Magic, "@MTA", 0, ""},
      {"lying metadatum size", w::Mark::Size, "metadatum", 0x7fffffff,
       "Failed to read zrb, 2147483647 items of 1 bytes exceed the"},
      {"lying binary size", w::Mark::Size, "binary", 0xfffffff0, "Failed to read section binary ("},
      {"lying designations", w::Mark::Count, "designations", 0x10000000,
       "Failed to read zrb, 268435456 items of 16 bytes exceed the"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto image = w::writeZrb(w::sampleModelFile(2, 0x20002));
    image.corrupt(c.mark, c.name, c.value);
    ZRB zrb;
    expectLoadOutcome(image, zrb, dir, c.message);
  }
  // A version-2 word outside 2.0 to 2.2 never reaches the reader through load,
  // and the reader refuses it itself.
  const auto path = dir.file("v2.zrb");
  ASSERT_TRUE(w::writeZrb(w::sampleModelFile(2, 0x20003)).save(path));
  LogCapture log;
  ZRB zrb;
  // Calls the reader directly, past the version dispatch of load; 131075 in the message is 0x20003
  // in decimal.
  EXPECT_FALSE(v2::load(path, zrb, true));
  EXPECT_EQ(log.messages().back(), "Unexpected format version, 131075");
}

// Follows the packed words of a 3.0 sample into the records, then reads the program's bytes back
// from where the record says they are.
TEST(V3Load, SampleIntoRecords) {
  TempDir dir;
  w::ModelFile file = w::sampleModelFile(3, 0x30000);
  auto& bundleIn = file.bundles[0];
  // Mode 3, a group exponent of 1, the flag at bit 10, then two masks. The core mask 0x9 from bit
  // 12 has bits 0 and 3 set, giving Core0 and Core3; the cluster mask 2 from bit 18 has bit 1 set,
  // giving Cluster1.
  bundleIn.cores[0].config = 3 | 1 << 2 | 1 << 10 | 0x9 << 12 | 2 << 18;
  // The same layout in a designation: core mask 0x2 gives Core1, cluster mask 1 gives Cluster0.
  bundleIn.inputs[0].designations[0].config = 3 | 0x2 << 12 | 1 << 18;
  bundleIn.inputs[0].ioType = 0x1ff;  // 8 bits kept
  bundleIn.outputs[0].memoryFormat = 7;
  ZRB zrb;
  ASSERT_TRUE(loadImage(w::writeZrb(file), zrb, dir, true));
  EXPECT_EQ(zrb.getFormatVersion(), 0x30000u);
  EXPECT_FALSE(zrb.getMetadata().empty());
  EXPECT_EQ(readText(zrb.getMetadata()[0].path), "model description");
  const Bundle& bundle = zrb.getBundles()[0];
  // Here a bundle has an index of its own, where version 2 loads 0.
  EXPECT_EQ(bundle.getIndex(), 4);
  EXPECT_EQ(readText(bundle.getMetadata()[0].path), "bundle meta");

  const CoreConfig& c = bundle.getCores()[0];
  EXPECT_EQ(c.coreMode, 15u);  // mode 3 of a core
  // The exponent 1 gives 1 << 1 = 2; the second group field is unset, and 1 << 0 = 1.
  EXPECT_EQ(c.legacyWord0, 2u);
  EXPECT_EQ(c.legacyWord1, 1u);
  EXPECT_TRUE(c.legacyFlag);
  EXPECT_EQ(c.cores, (std::vector<Core>{Core::Core0, Core::Core3}));
  EXPECT_EQ(c.clusters, std::vector<Cluster>{Cluster::Cluster1});
  EXPECT_EQ(c.legacyValue1, 0x200u);

  const Input& input = bundle.getInputs()[0];
  const Designation& d = input.designations[0];
  EXPECT_EQ(d.config.coreMode, 3u);  // mode 3 of a designation stays
  EXPECT_EQ(d.config.cores, std::vector<Core>{Core::Core1});
  EXPECT_EQ(d.config.clusters, std::vector<Cluster>{Cluster::Cluster0});
  // Version 3 describes the cores in config, so the legacy core keeps its default value.
  EXPECT_EQ(d.legacyCore, CoreId{});
  EXPECT_TRUE(d.flag);
  EXPECT_EQ(d.memoryKind, 3u);
  EXPECT_EQ(input.name, "images");
  EXPECT_EQ(input.word64, 0x1122334455667788ull);
  EXPECT_EQ(input.ioType, 0xff);
  EXPECT_EQ(input.heightSequenceLength, 128u);
  EXPECT_EQ(input.heightSequenceIndex, 0);
  EXPECT_EQ(input.memoryFormat, 2);
  EXPECT_EQ(input.layoutRuns.size(), 1u);
  expectFixedTypes(input);
  // The 7 set above is expected as 15, while the input's format 2 stays as it is.
  EXPECT_EQ(bundle.getOutputs()[0].memoryFormat, 15);
  expectFixedTypes(bundle.getOutputs()[0]);
  ASSERT_EQ(bundle.getSequenceLengths().size(), 1u);
  EXPECT_FALSE(bundle.getSequenceLengths()[0].flag);
  EXPECT_TRUE(bundle.getRmemIds().empty() && bundle.getCacheDesignations().empty());

  const SectionBinary& program = bundle.getSectionBinaries()[0];
  EXPECT_EQ(program.kind, 3);
  // The program is not copied out: path, offset and size together say where its bytes lie, and a
  // user has to open the file and seek, as done below.
  EXPECT_TRUE(program.inModelFile);
  EXPECT_EQ(program.size, 13u);
  std::string bytes(13, '\0');
  std::FILE* f = std::fopen(program.path.c_str(), "rb");
  // Has to be an ASSERT, since the calls that follow would be given a null stream.
  ASSERT_NE(f, nullptr);
  std::fseek(f, static_cast<long>(program.offset), SEEK_SET);
  EXPECT_EQ(std::fread(bytes.data(), 1, 13, f), 13u);
  std::fclose(f);
  EXPECT_EQ(bytes, "program bytes");
}

// The version 3 counterpart of the framing cases above: the messages name the part in brackets and
// give a wrong magic in hexadecimal.
TEST(V3Load, MarkersAndMessages) {
  struct Case {
    w::Mark mark;
    const char* name;
    uint32_t value;
    std::string message;  // empty: still loads
  };
  // A byte-swapped core marker is accepted, while 0 is not. The count 0x7fffffff times 36 bytes
  // needs more than 32 bits to compare with the file's length.
  const Case cases[] = {
      {w::Mark::Marker, "Core", 0x78563412, ""},
      {w::Mark::Marker, "Section Binary", 0x99, "Boundary has been compromised (Section Binary)."},
      {w::Mark::Marker, "Core", 0, "Boundary has been compromised (Core)."},
      {w::Mark::Marker, "ZRB Bundle", 0, "Boundary has been compromised (ZRB Bundle)."},
      {w::Mark::Magic, "@BIN", 0x10, "Wrong Binary Magic (0x10)."},
      {w::Mark::Count, "@CRE", 0x7fffffff, "Failed to read zrb, 2147483647 items of 36 bytes exceed the"},
      {w::Mark::Size, "binary", 0x7fffffff, "Failed to read section binary ("},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = w::writeZrb(w::sampleModelFile(3, 0x30000));
    image.corrupt(c.mark, c.name, c.value);
    ZRB zrb;
    expectLoadOutcome(image, zrb, dir, c.message);
    // A load that succeeded has no leftovers to look for.
    if (c.message.empty()) continue;
    // Fails only when both hold: the case gave a false binary size and the payload file exists.
    // For the other corruptions the file's presence is left open.
    EXPECT_FALSE(std::filesystem::exists(zrb.getTempDirectory() / "bundle0_binary0.bin") &&
                 c.mark == w::Mark::Size);
  }
}

}  // namespace
}  // namespace ketrovan::zrb
