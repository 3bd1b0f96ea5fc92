// Version-7 files read into records: every section kind, header entries,
// metadata and section binaries in and out of the model file, and the encoding
// cases of single entries.
#include <sys/resource.h>

#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include "load_helpers.h"
#include "support/log_capture.h"

namespace ketrovan::zrb {
namespace {

using testing::LogCapture;
using testing::TempDir;
namespace w = testing::zrbfile;

// Checks a decoded core configuration: the packed core id, the mode, and the lists of cores and
// clusters expanded from the config word. The lists are compared in order.
void expectCoreConfig(const CoreConfig& c, CoreId core, uint32_t mode, std::vector<Core> cores,
                      std::vector<Cluster> clusters) {
  EXPECT_EQ(c.core, core);
  EXPECT_EQ(c.coreMode, mode);
  EXPECT_EQ(c.cores, cores);
  EXPECT_EQ(c.clusters, clusters);
  // Joining the legacy fields with OR lets one comparison cover them all, since a single set bit
  // in any of them makes the result nonzero. A version-7 load must leave them at 0.
  EXPECT_EQ(c.legacyValue0 | c.legacyValue1 | c.legacyValue2, 0u);
  EXPECT_EQ(c.legacyWord0 | c.legacyWord1, 0u);
}

// The two designations of the sample file.
void expectD0(const Designation& d) {
  expectCoreConfig(d.config, {Cluster::Cluster0, Core::Core0}, 0, {Core::Core0}, {Cluster::Cluster0});
  EXPECT_TRUE(d.flag);
  EXPECT_EQ(d.memoryKind, 3u);
  EXPECT_EQ(d.address, 0x1000u);
  // The older core fields are not filled from a version-7 file: the id equals a
  // default-constructed one, while the mode reads 15 and not 0.
  EXPECT_EQ(d.legacyCore, CoreId{});
  EXPECT_EQ(d.legacyCoreMode, 15u);
}
// Differs from the first designation in every field compared here, so a swapped or repeated entry
// in a list cannot pass.
void expectD1(const Designation& d) {
  expectCoreConfig(d.config, {Cluster::Cluster1, Core::Core1}, 1, {Core::Core1}, {Cluster::Cluster1});
  EXPECT_FALSE(d.flag);
  EXPECT_EQ(d.memoryKind, 5u);
  EXPECT_EQ(d.address, 0x2000u);
}

TEST(V7Load, EverySectionKindIntoRecords) {
  TempDir dir;
  ZRB zrb;
  ASSERT_TRUE(loadImage(w::writeZrb(w::sampleModelFile()), zrb, dir, false));
  const auto temp = zrb.getTempDirectory();

  EXPECT_EQ(zrb.getFormatVersion(), 0x70000u);
  EXPECT_EQ(zrb.getTargetHardware(), 3u);
  EXPECT_EQ(zrb.getHeaderWord3(), 0x33u);
  EXPECT_EQ(zrb.getHeaderWord4(), 0x44u);
  // The value is built with an explicit length of 8 because the plain string constructor would
  // stop at the first zero byte. The bytes are two characters, five zeros and 0x7f, and they must
  // all survive, including those after the zeros.
  const std::map<std::string, std::string> entries = {
      {"compiler", std::string("v1\0\0\0\0\0\x7f", 8)}, {"date", "20261214"}};
  EXPECT_EQ(zrb.getHeaderEntries(), entries);

  ASSERT_EQ(zrb.getMetadata().size(), 1u);
  const Metadatum& model = zrb.getMetadata()[0];
  // The size is the payload length in bytes, here the 17 characters of the text read back from the
  // file below.
  EXPECT_EQ(model.size, 17u);
  EXPECT_EQ(model.kind, 2);
  EXPECT_EQ(model.path, (temp / "model_meta0.bin").string());
  EXPECT_EQ(readText(model.path), "model description");

  ASSERT_EQ(zrb.getBundles().size(), 1u);
  const Bundle& bundle = zrb.getBundles()[0];
  // The index comes from the file and is not the position in the list. This bundle has index 4 at
  // position 0, and the payload file names below use the position: model0_meta0.bin and
  // bundle0_binary0.bin.
  EXPECT_EQ(bundle.getIndex(), 4);
  EXPECT_EQ(bundle.batchKind(), 4);
  ASSERT_EQ(bundle.getMetadata().size(), 1u);
  const Metadatum& meta = bundle.getMetadata()[0];
  EXPECT_TRUE(meta.flag1 && meta.flag13);
  EXPECT_FALSE(meta.flag0 || meta.flag2 || meta.flag3 || meta.noPayload);
  EXPECT_EQ(meta.kind, 0);
  EXPECT_EQ(readText(meta.path), "bundle meta");
  EXPECT_EQ(meta.path, (temp / "model0_meta0.bin").string());

  ASSERT_EQ(bundle.getCores().size(), 2u);
  expectCoreConfig(bundle.getCores()[0], {Cluster::Cluster0, Core::Core0}, 3, {Core::Core0},
                   {Cluster::Cluster0, Cluster::Cluster1});
  // The config word lists its cores separately from the packed core id: GlobalCore goes with four
  // single cores here, while the first entry names Core0 in both places.
  expectCoreConfig(bundle.getCores()[1], {Cluster::Cluster1, Core::GlobalCore}, 2,
                   {Core::Core0, Core::Core1, Core::Core2, Core::Core3}, {Cluster::Cluster0});

  ASSERT_EQ(bundle.getInputs().size(), 1u);
  const Input& in = bundle.getInputs()[0];
  EXPECT_EQ(in.name, "images");
  ASSERT_EQ(in.designations.size(), 2u);
  expectD0(in.designations[0]);
  expectD1(in.designations[1]);
  // Eight different bytes make a wrong byte order, or two swapped 32-bit halves, visible.
  EXPECT_EQ(in.word64, 0x1122334455667788u);
  EXPECT_TRUE(in.perChannel);
  EXPECT_EQ(in.memoryFormat, 2);
  EXPECT_EQ(in.ioType, 1);
  EXPECT_TRUE(in.hasZeroPoints);
  // The types are the positions of the bits set in a mask, so a mask of 5 gives 0 and 2.
  EXPECT_EQ(in.dataTypes, (std::vector<uint8_t>{0, 2}));
  EXPECT_EQ(in.npuDataType, 2);
  EXPECT_EQ(std::tie(in.reshapedHeight, in.reshapedWidth, in.reshapedChannel), std::tuple(8u, 8u, 3u));
  EXPECT_EQ(std::tie(in.originalHeight, in.originalWidth, in.originalChannel), std::tuple(8u, 8u, 3u));
  EXPECT_EQ(std::tie(in.height, in.width, in.channel), std::tuple(8u, 8u, 16u));
  // Height refers to record 0 of the bundle's sequence lengths; -1 marks an axis without one.
  EXPECT_EQ(std::tie(in.heightSequenceIndex, in.widthSequenceIndex, in.channelSequenceIndex),
            std::tuple(0, -1, -1));
  EXPECT_EQ(in.maxSequenceLength, 64);
  // There are three scales because perChannel is set and originalChannel is 3. The channel value
  // 16 of the padded shape plays no part in the count.
  EXPECT_EQ(in.scales, (std::vector<float>{0.5f, 0.25f, 2.0f}));
  EXPECT_EQ(in.zeroPoints, (std::vector<uint8_t>{1, 2, 3}));
  ASSERT_EQ(in.layoutRuns.size(), 1u);
  EXPECT_EQ(in.layoutRuns[0].first, (std::vector<uint32_t>{0, 3}));
  EXPECT_EQ(in.layoutRuns[0].second, (std::vector<uint32_t>{3, 3}));
  EXPECT_EQ(in.layoutRuns[0].third, (std::vector<uint32_t>{0, 16}));
  // From a version-7 file this stays 0, and the cache size is found in the sequence length record
  // as maxCacheSize, 256 below.
  EXPECT_EQ(in.sequenceCacheSize, 0u);

  ASSERT_EQ(bundle.getOutputs().size(), 1u);
  const Output& out = bundle.getOutputs()[0];
  EXPECT_EQ(out.name, "scores");
  ASSERT_EQ(out.designations.size(), 1u);
  expectD1(out.designations[0]);
  EXPECT_EQ(out.ioType, 2);
  EXPECT_EQ(out.memoryFormat, 0);
  EXPECT_TRUE(out.layoutRuns.empty());
  EXPECT_EQ(out.dataTypes, (std::vector<uint8_t>{0}));
  EXPECT_EQ(out.npuDataType, 0);
  EXPECT_EQ(out.scales, (std::vector<float>{0.125f}));
  // A zero point is present although hasZeroPoints is false, so the size of this vector does not
  // tell whether the flag is set.
  EXPECT_EQ(out.zeroPoints, (std::vector<uint8_t>{0}));
  EXPECT_FALSE(out.hasZeroPoints);

  ASSERT_EQ(bundle.getSequenceLengths().size(), 1u);
  const SequenceLength& length = bundle.getSequenceLengths()[0];
  EXPECT_EQ(length.name, "tokens");
  EXPECT_EQ(length.type, 1);
  EXPECT_TRUE(length.flag);
  EXPECT_EQ(std::tie(length.maxSize, length.maxCacheSize, length.word3, length.word4),
            std::tuple(128u, 256u, 7u, 9u));
  ASSERT_EQ(length.inputAxes.size(), 1u);
  ASSERT_EQ(length.inputAxes.at(0).size(), 1u);
  const SequenceLengthAxis& axis = length.inputAxes.at(0)[0];
  EXPECT_EQ(std::tie(axis.type, axis.axis, axis.scale, axis.offset), std::tuple(1, 0, 2.0f, 1.0f));
  // The axes are grouped by tensor index, and one output can follow the same sequence length on
  // several axes, each with its own scale.
  ASSERT_EQ(length.outputAxes.at(0).size(), 2u);
  EXPECT_EQ(length.outputAxes.at(0)[1].axis, 1);
  EXPECT_EQ(length.outputAxes.at(0)[1].scale, 0.5f);
  EXPECT_EQ(length.rmemIds, (std::vector<uint32_t>{0}));
  EXPECT_EQ(length.cacheRmemIds, (std::vector<uint32_t>{1}));

  ASSERT_EQ(bundle.getSectionBinaries().size(), 2u);
  const SectionBinary& program = bundle.getSectionBinaries()[0];
  EXPECT_EQ(program.sectionType, 16u);
  EXPECT_EQ(program.kind, 3);
  EXPECT_EQ(program.size, 13u);
  EXPECT_FALSE(program.noPayload || program.flag1 || program.inModelFile);
  EXPECT_EQ(program.path, (temp / "bundle0_binary0.bin").string());
  EXPECT_EQ(readText(program.path), "program bytes");
  ASSERT_EQ(program.designations.size(), 1u);
  expectD0(program.designations[0]);
  const SectionBinary& reserved = bundle.getSectionBinaries()[1];
  // A section without payload still records its declared size of 4096, but it gets no path, no
  // offset and no file. Code that opens binaries has to look at noPayload first, since a nonzero
  // size is no sign that data exists.
  EXPECT_TRUE(reserved.noPayload && reserved.flag1);
  EXPECT_EQ(reserved.sectionType, 30u);
  EXPECT_EQ(reserved.size, 4096u);
  EXPECT_TRUE(reserved.path.empty());
  EXPECT_EQ(reserved.offset, 0u);
  EXPECT_FALSE(std::filesystem::exists(temp / "bundle0_binary1.bin"));

  ASSERT_EQ(bundle.getRmemIds().size(), 2u);
  const RmemId& rmem = bundle.getRmemIds()[1];
  EXPECT_EQ(std::tie(rmem.type, rmem.index, rmem.param0, rmem.param1), std::tuple(2, 13, 4.0f, 8.0f));

  ASSERT_EQ(bundle.getCacheDesignations().size(), 1u);
  const CacheDesignation& cache = bundle.getCacheDesignations()[0];
  EXPECT_EQ(cache.cacheType, 1);
  EXPECT_EQ(cache.name, "kv0");
  EXPECT_EQ(cache.layerHash, 1u << 20);
  EXPECT_TRUE(cache.legacyDesignations.empty());
  ASSERT_EQ(cache.entries.size(), 2u);
  EXPECT_EQ(cache.entries[0].value, 0);  // its dropped word held 0xabcdef
  ASSERT_EQ(cache.entries[1].designations.size(), 2u);
  EXPECT_EQ(cache.entries[1].value, 1);
  expectD1(cache.entries[1].designations[1]);

  ASSERT_EQ(bundle.getRelocAddrs().size(), 1u);
  const RelocEntry& reloc = bundle.getRelocAddrs()[0];
  ASSERT_EQ(reloc.blocks.size(), 2u);
  // Blocks are keyed by their start address, so the first one is the lowest, 0x4000, and 0x8000
  // can be looked up directly.
  EXPECT_EQ(reloc.blocks.begin()->first, 0x4000u);
  EXPECT_EQ(std::tie(reloc.blocks.at(0x8000).start, reloc.blocks.at(0x8000).size, reloc.blocks.at(0x8000).blockType),
            std::tuple(0x8000u, 0x100u, 3));
  ASSERT_EQ(reloc.addresses.size(), 1u);
  // The map holds pointers to the address records, hence the dereference; each record keeps three
  // separate sets, of which the third is empty here.
  const RelocAddr& sites = *reloc.addresses.at(0x4010);
  EXPECT_EQ(sites.first, (std::set<uint32_t>{1, 5}));
  EXPECT_EQ(sites.second, (std::set<uint32_t>{2}));
  EXPECT_TRUE(sites.third.empty());
  EXPECT_EQ(reloc.addressList, (std::vector<uint64_t>{0x4000, 0x8000}));
  EXPECT_EQ(std::tie(reloc.coreMode, reloc.code), std::tuple(1u, 2));
}

TEST(V7Load, KeptBinaryPointsIntoTheModelFile) {
  TempDir dir;
  ZRB zrb;
  const auto image = w::writeZrb(w::sampleModelFile());
  // Relative path: the record must still name the file from anywhere.
  const auto cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is changed only for saving and
  // loading by relative name.
  std::filesystem::current_path(dir.path());
  ASSERT_TRUE(image.save("model.zrb"));
  // The result is kept in a variable so that the directory is restored before an assertion on it
  // can leave the test.
  const bool loaded = zrb.load("model.zrb", true);
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(loaded);
  const SectionBinary& program = zrb.getBundles()[0].getSectionBinaries()[0];
  EXPECT_TRUE(program.inModelFile);
  EXPECT_EQ(program.path, (dir.path() / "model.zrb").string());
  // The offset counts from the start of the model file and points at the first payload byte, which
  // lies 8 bytes past the size landmark of a section binary.
  EXPECT_EQ(program.offset, image.find(w::Mark::Size, "binary") + 8);
  EXPECT_FALSE(std::filesystem::exists(zrb.getTempDirectory() / "bundle0_binary0.bin"));
  // The flag follows the load option even for a section without payload, so inModelFile alone does
  // not mean that there is a place to read from; the path is still empty.
  EXPECT_TRUE(zrb.getBundles()[0].getSectionBinaries()[1].inModelFile);
  EXPECT_TRUE(zrb.getBundles()[0].getSectionBinaries()[1].path.empty());
}

TEST(V7Load, LargeBinaryIsCopiedWhole) {
  TempDir dir;
  w::ModelFile file;
  file.bundles.emplace_back();
  w::SectionBinary big;
  big.bytes.resize(5 << 20);
  // i * 7 repeats every 256 bytes, so by itself it would make every mebibyte look the same. Adding
  // i >> 20 changes the pattern at each mebibyte: byte 0 is 0 and byte 1048576 is 1. A large block
  // that is lost, repeated or put in the wrong place therefore shows.
  for (size_t i = 0; i < big.bytes.size(); ++i) big.bytes[i] = static_cast<char>(i * 7 + (i >> 20));
  file.bundles[0].binaries = {big, w::SectionBinary{}};
  ZRB zrb;
  ASSERT_TRUE(loadImage(w::writeZrb(file), zrb, dir, false));
  const auto& binaries = zrb.getBundles()[0].getSectionBinaries();
  EXPECT_EQ(readText(binaries[0].path), big.bytes);
  // A size of 0 still makes its (empty) file.
  EXPECT_EQ(binaries[1].path, (zrb.getTempDirectory() / "bundle0_binary1.bin").string());
  EXPECT_EQ(readText(binaries[1].path), "");
}

// Payload files that cannot be written fail the load with their path.
TEST(V7Load, UnwritablePayloadFiles) {
  TempDir dir;
  w::ModelFile withMetadata;
  withMetadata.metadata.emplace_back().payload = "x";
  w::ModelFile withBinary;
  withBinary.bundles.emplace_back().binaries.emplace_back().bytes = "y";
  const std::pair<w::ModelFile, std::string> cases[] = {
      {withMetadata, "Failed to write a metadata file ({}/model_meta0.bin)."},
      {withBinary, "Could not find {}/bundle0_binary0.bin, Abort."},
  };
  for (const auto& [file, message] : cases) {
    ZRB zrb;
    // With the directory gone, creating a file in it fails for every user. Taking away write
    // permission would not stop a test that runs as root.
    std::filesystem::remove_all(zrb.getTempDirectory());
    LogCapture log;
    EXPECT_FALSE(loadImage(w::writeZrb(file), zrb, dir, false));
    // The pattern comes from the table at run time, so it needs fmt::runtime to pass the
    // compile-time format check. The placeholder receives the temporary directory, which differs
    // for each object.
    EXPECT_EQ(log.messages().back(), fmt::format(fmt::runtime(message), zrb.getTempDirectory().string()));
  }
}

// A section binary that writes short (here at the file-size limit) fails the
// load; its incomplete file stays behind until the object goes.
TEST(V7Load, ShortBinaryWriteFailsTheLoad) {
  TempDir dir;
  w::ModelFile file;
  file.bundles.emplace_back().binaries.emplace_back().bytes = std::string(64 << 10, 'z');
  const auto path = dir.file("model.zrb");
  // The model is saved before the limit is lowered, because its 65536 bytes of payload would not
  // fit under 4096 either.
  ASSERT_TRUE(w::writeZrb(file).save(path));
  ZRB zrb;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Only the soft limit is changed. The hard limit stays as it was, so the process can raise the
  // soft one again without privileges.
  rlimit limited = saved;
  limited.rlim_cur = 4096;
  const auto handler = std::signal(SIGXFSZ, SIG_IGN);  // a plain EFBIG instead of the signal
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  LogCapture log;
  // No assertion stands between lowering the limit and restoring it: leaving the test early would
  // keep the limit and the ignored signal in force for the rest of the process.
  const bool loaded = zrb.load(path, false);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, handler);
  ASSERT_FALSE(loaded);
  const auto binary = (zrb.getTempDirectory() / "bundle0_binary0.bin").string();
  EXPECT_EQ(log.messages().back(), "Failed to write a section binary file, " + binary);
  EXPECT_TRUE(std::filesystem::exists(binary));
}

TEST(V7Load, EmptyFileAndHeaderEntries) {
  TempDir dir;
  w::ModelFile file;
  ZRB empty;
  const auto image = w::writeZrb(file);
  // With no header entries, the @MMA magic starts at byte 28. A change to this number means that
  // the fixed start of the file has changed its size.
  EXPECT_EQ(image.find(w::Mark::Magic, "@MMA"), 28u);
  ASSERT_TRUE(loadImage(image, empty, dir));
  EXPECT_TRUE(empty.getBundles().empty());
  EXPECT_TRUE(empty.getMetadata().empty());
  EXPECT_TRUE(empty.getHeaderEntries().empty());

  // A repeated key keeps its first value; values keep their zero bytes.
  file.headerEntries = {{"a", std::string("1\0\0\0\0\0\0\0", 8)}, {"b", "22222222"}, {"a", "33333333"}};
  ZRB zrb;
  ASSERT_TRUE(loadImage(w::writeZrb(file), zrb, dir));
  EXPECT_EQ(zrb.getHeaderEntries().at("a"), std::string("1\0\0\0\0\0\0\0", 8));
  // Three entries with two different keys leave two, so the repeated one is dropped without
  // failing the load.
  EXPECT_EQ(zrb.getHeaderEntries().size(), 2u);
}

TEST(V7Load, MetadatumWithoutPayloadWritesNoFile) {
  TempDir dir;
  w::ModelFile file;
  w::Metadatum none;
  none.noPayload = true;
  // The declared size is kept as written although no bytes follow it; the reader must not try to
  // read or skip 100 bytes.
  none.sizeWord = 100;
  // All eight bits are set, so the kind must come out as 255 and not be sign-extended to -1.
  none.kind = 0xff;
  file.metadata = {none};
  ZRB zrb;
  ASSERT_TRUE(loadImage(w::writeZrb(file), zrb, dir));
  const Metadatum& m = zrb.getMetadata()[0];
  EXPECT_TRUE(m.noPayload);
  EXPECT_EQ(m.size, 100u);
  EXPECT_EQ(m.kind, 0xff);
  EXPECT_TRUE(m.path.empty());
  // The whole directory is checked, not one file name, so a payload file under any other name
  // would be noticed too.
  EXPECT_TRUE(std::filesystem::is_empty(zrb.getTempDirectory()));
}

// Scales and zero points follow originalChannel and perChannel.
TEST(V7Load, ScaleAndZeroPointCounts) {
  struct Case {
    uint32_t originalChannel;
    bool perChannel;
    size_t count;
  };
  // A tensor with perChannel off has one scale for all its channels, and with it on has one for
  // each. An originalChannel of 0 gives none in both modes, so the single scale is not
  // unconditional.
  for (const Case c : {Case{3, false, 1}, Case{3, true, 3}, Case{0, true, 0}, Case{0, false, 0}}) {
    TempDir dir;
    w::ModelFile file;
    w::Tensor tensor;
    tensor.originalChannel = c.originalChannel;
    tensor.perChannel = c.perChannel;
    tensor.hasZeroPoints = true;
    // The model must hold exactly as many items as the reader derives from the two fields above,
    // so the expected count also sets what is written.
    tensor.scales.assign(c.count, 1.5f);
    tensor.zeroPoints.assign(c.count, 9);
    file.bundles.emplace_back().inputs = {tensor};
    ZRB zrb;
    ASSERT_TRUE(loadImage(w::writeZrb(file), zrb, dir)) << c.originalChannel << c.perChannel;
    const Input& in = zrb.getBundles()[0].getInputs()[0];
    EXPECT_EQ(in.scales, std::vector<float>(c.count, 1.5f));
    EXPECT_EQ(in.zeroPoints, std::vector<uint8_t>(c.count, 9));
  }
}

TEST(V7Load, LayoutRunsOnlyForFormatsOneToThree) {
  TempDir dir;
  w::ModelFile file;
  w::Tensor plain;  // memory format 0: no run list in the file at all
  w::Tensor noRuns;
  noRuns.memoryFormat = 2;  // just the count 0
  w::Tensor twoRuns;
  twoRuns.memoryFormat = 3;
  // The lists may have a different length in each run: one item in the first and three in the
  // second.
  twoRuns.layoutRuns = {{{1}, {2}, {3}}, {{4, 5, 6}, {7, 8, 9}, {10, 11, 12}}};
  // The tensors without runs come first on purpose of order: a count read for format 0, where the
  // file has none, would shift everything that follows and spoil the last tensor's runs.
  file.bundles.emplace_back().outputs = {plain, noRuns, twoRuns};
  const auto image = w::writeZrb(file);
  ZRB zrb;
  ASSERT_TRUE(loadImage(image, zrb, dir));
  const auto& outputs = zrb.getBundles()[0].getOutputs();
  EXPECT_TRUE(outputs[0].layoutRuns.empty());
  EXPECT_TRUE(outputs[1].layoutRuns.empty());
  ASSERT_EQ(outputs[2].layoutRuns.size(), 2u);
  EXPECT_EQ(outputs[2].layoutRuns[1].third, (std::vector<uint32_t>{10, 11, 12}));
}

TEST(V7Load, AttributeAndConfigWords) {
  TempDir dir;
  w::ModelFile file;
  w::Tensor tensor;
  // The low 15 bits of 0x00028005 are 5, so bits 0 and 2 give the data types {0, 2}. The bits from
  // 15 up are also 5, which becomes npuDataType.
  tensor.dataTypeMask = 0x00028005 & 0x7fff;  // attribute word B 0x00028005
  tensor.npuDataType = 0x00028005 >> 15;
  file.bundles.emplace_back().inputs = {tensor};
  // The core id word has all 32 bits set. In the config word, 0x1823 sets bits 0, 1, 5, 11 and 12,
  // which decode to mode 3, Core0 and both clusters; the other two terms add only bits that must
  // have no effect.
  file.bundles[0].cores = {{0x7fff0000 | 0x8000ffff, 0x1823 | 0x10 | 0xffffe000}};
  ZRB zrb;
  ASSERT_TRUE(loadImage(w::writeZrb(file), zrb, dir));
  const Input& in = zrb.getBundles()[0].getInputs()[0];
  EXPECT_EQ(in.dataTypes, (std::vector<uint8_t>{0, 2}));
  EXPECT_EQ(in.npuDataType, 5);
  // Bit 4 and bits 13 and up of the config word are ignored, and so is the top
  // bit of a packed core id.
  expectCoreConfig(zrb.getBundles()[0].getCores()[0], {Cluster::Error, Core::Error}, 3,
                   {Core::Core0}, {Cluster::Cluster0, Cluster::Cluster1});
}

TEST(V7Load, RepeatedKeysInsideEntries) {
  TempDir dir;
  w::ModelFile file;
  w::SequenceLength length;
  // Both groups have key 2 but differ in length and type, so the result tells replacing from
  // merging: one axis of type 7 remains, where merging would leave three.
  length.inputAxes = {{2, {{1, 0, 1.0f, 0.0f}, {1, 1, 1.0f, 0.0f}}}, {2, {{7, 2, 3.0f, 0.0f}}}};
  w::Reloc reloc;
  // The repeated blocks differ in size and the repeated addresses in their first set, which shows
  // which one was kept. The rule is the reverse of the one for axis groups, so the two must not be
  // unified.
  reloc.blocks = {{0x10, 1, 1}, {0x10, 2, 2}};
  reloc.addresses = {{0x20, {1}, {}, {}}, {0x20, {2}, {}, {}}};
  file.bundles.emplace_back().sequenceLengths = {length};
  file.bundles[0].relocs = {reloc};
  ZRB zrb;
  ASSERT_TRUE(loadImage(w::writeZrb(file), zrb, dir));
  const auto& axes = zrb.getBundles()[0].getSequenceLengths()[0].inputAxes.at(2);
  ASSERT_EQ(axes.size(), 1u);  // the later group replaces the earlier one
  EXPECT_EQ(axes[0].type, 7);
  const RelocEntry& r = zrb.getBundles()[0].getRelocAddrs()[0];
  EXPECT_EQ(r.blocks.at(0x10).size, 1u);  // the first block and address stay
  EXPECT_EQ(r.addresses.at(0x20)->first, (std::set<uint32_t>{1}));
}

TEST(V7Load, SwappedMarkersAndSwappedBytesPass) {
  TempDir dir;
  auto image = w::writeZrb(w::sampleModelFile());
  // Neither the byte-swapped markers nor two swapped payload bytes change the
  // byte sum, so the checksum sealed above still holds.
  for (const auto& landmark : image.landmarks) {
    // 0x78563412 is 0x12345678 with its bytes reversed, and the reader accepts a marker in either
    // order.
    if (landmark.mark == w::Mark::Marker) image.putU32(landmark.offset, 0x78563412);
  }
  // The text starts 4 bytes past the size landmark of a metadatum, unlike the 8 of a section
  // binary. Exchanging its first two letters turns model into omdel, which the last check reads
  // back from the written file.
  const auto payload = image.find(w::Mark::Size, "metadatum") + 4;
  std::swap(image.bytes[payload], image.bytes[payload + 1]);
  ZRB zrb;
  ASSERT_TRUE(loadImage(image, zrb, dir));
  EXPECT_EQ(readText(zrb.getMetadata()[0].path), "omdel description");
}

}  // namespace
}  // namespace ketrovan::zrb
