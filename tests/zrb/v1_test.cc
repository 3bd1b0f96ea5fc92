// Version 1: its four checksums (reported on standard error), the minor versions'
// core ids and reserved binary, tensors placed on every core, and lists whose
// counts or sizes run past the file.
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

// Loads with standard error captured; returns it.
std::string loadCapturingStderr(const w::Image& image, ZRB& zrb, const TempDir& dir, bool& loaded) {
  ::testing::internal::CaptureStderr();
  // The result goes out through the reference because the return value carries the captured text.
  // Nothing may return between the two capture calls: GoogleTest allows one capture of standard
  // error at a time, and the next test to start one would abort.
  loaded = loadImage(image, zrb, dir, true);
  return ::testing::internal::GetCapturedStderr();
}

// The order counts, since expectOnAllCores compares by index: the four cores of cluster 0 first,
// then those of cluster 1.
const std::vector<CoreId> kAllCores = {
    {Cluster::Cluster0, Core::Core0}, {Cluster::Cluster0, Core::Core1}, {Cluster::Cluster0, Core::Core2},
    {Cluster::Cluster0, Core::Core3}, {Cluster::Cluster1, Core::Core0}, {Cluster::Cluster1, Core::Core1},
    {Cluster::Cluster1, Core::Core2}, {Cluster::Cluster1, Core::Core3}};

// The size is asserted first because the loop indexes kAllCores by the list's positions. A failed
// ASSERT leaves only this helper; the calling test goes on. The core is expected in legacyCore
// alone, with config.core left at its default.
void expectOnAllCores(const std::vector<Designation>& list, uint64_t address) {
  ASSERT_EQ(list.size(), kAllCores.size());
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].legacyCore, kAllCores[i]) << i;
    EXPECT_EQ(list[i].address, address);
    EXPECT_FALSE(list[i].flag);
    EXPECT_EQ(list[i].legacyCoreMode, 0u);
    EXPECT_EQ(list[i].config.core, CoreId{});
    EXPECT_EQ(list[i].memoryKind, 31u);
  }
}

// Loads the same sample as 1.0, 1.1 and 1.2. The expectations that depend on minor are the places
// where the versions part: the cluster of a core id, the reserved binary, and the last core's
// first value.
TEST(V1Load, SampleInEachMinorVersion) {
  TempDir dir;
  for (uint32_t minor : {0u, 1u, 2u}) {
    SCOPED_TRACE(minor);
    w::ModelFile file = w::sampleModelFile(1, 0x10000 | minor);
    auto& cores = file.bundles[0].cores;
    // The upper half of the word names the cluster, the lower half the core. The lower half counts
    // from one: 3 is expected as Core2, and the 1 of the next core's word as Core0.
    cores[0].coreId = 0x00020003;
    cores[0].config = 7;
    cores[1].coreId = 0x80020001;
    cores[1].values[0] = 0x100000;  // the last core's value serves version 1.2
    ZRB zrb;
    LogCapture log;
    bool loaded = false;
    // Empty standard error means that none of the four checksums was reported as wrong.
    EXPECT_EQ(loadCapturingStderr(w::writeZrb(file), zrb, dir, loaded), "");
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(zrb.getFormatVersion(), 0x10000u | minor);
    EXPECT_EQ(zrb.getHeaderWord3(), 0x33u);
    EXPECT_EQ(zrb.getTargetHardware(), 3u);
    EXPECT_TRUE(zrb.isSupportedHardware());
    EXPECT_TRUE(zrb.getMetadata().empty());
    ASSERT_EQ(zrb.getBundles().size(), 1u);
    const Bundle& bundle = zrb.getBundles()[0];
    EXPECT_EQ(bundle.getIndex(), 0);

    const auto& loadedCores = bundle.getCores();
    ASSERT_EQ(loadedCores.size(), 2u);
    // Version 1.0 gives 0x10000 whatever the word says; later minor versions take the word's upper
    // half, here 0x00020003 giving 0x20000.
    const uint32_t cluster0 = minor == 0 ? 0x10000 : 0x20000;
    EXPECT_EQ(loadedCores[0].core, (CoreId{static_cast<Cluster>(cluster0), Core::Core2}));
    const uint32_t cluster1 = minor == 0 ? 0x10000 : 0x80020000;  // the top bit stays
    EXPECT_EQ(loadedCores[1].core, (CoreId{static_cast<Cluster>(cluster1), Core::Core0}));
    EXPECT_EQ(loadedCores[0].legacyWord0, 3u);
    EXPECT_EQ(loadedCores[0].legacyWord1, 3u);
    // The config word of 7 set above must not show up as a core mode.
    EXPECT_EQ(loadedCores[0].coreMode, 0u);
    EXPECT_EQ(loadedCores[0].legacyValue1, 0x200u);
    // In 1.2 this value becomes the size of the reserved binary, and the core itself is left with
    // 0.
    EXPECT_EQ(loadedCores[1].legacyValue0, minor == 2 ? 0u : 0x100000u);

    const Input& input = bundle.getInputs()[0];
    expectOnAllCores(input.designations, 0x1000);
    // The reshaped dimensions are expected to repeat the original ones, while channel keeps a
    // value of its own: 16 against 3.
    EXPECT_EQ(input.reshapedHeight, input.originalHeight);
    EXPECT_EQ(input.reshapedChannel, 3u);
    EXPECT_EQ(input.channel, 16u);
    EXPECT_EQ(input.scales, (std::vector<float>{0.5f, 0.25f, 2.0f}));
    EXPECT_EQ(input.dataTypes, (std::vector<uint8_t>{0, 2}));
    EXPECT_EQ(input.npuDataType, 2);
    // One zero for each of the three scales.
    EXPECT_EQ(input.zeroPoints, (std::vector<uint8_t>{0, 0, 0}));
    EXPECT_EQ(input.memoryFormat, 0);
    EXPECT_EQ(input.ioType, 0);
    const Output& output = bundle.getOutputs()[0];
    expectOnAllCores(output.designations, 0x2000);
    EXPECT_EQ(output.scales, std::vector<float>{0.125f});

    const auto& binaries = bundle.getSectionBinaries();
    // The reserved binary of 1.2 is put in front of the stored one, so the program is the last
    // entry in every minor version and back() finds it.
    ASSERT_EQ(binaries.size(), minor == 2 ? 2u : 1u);
    if (minor == 2) {
      const SectionBinary& reserved = binaries[0];
      EXPECT_TRUE(reserved.noPayload);
      EXPECT_EQ(reserved.size, 0x100000u);
      EXPECT_EQ(reserved.path, "");
      EXPECT_EQ(reserved.sectionType, 31u);
      expectOnAllCores(reserved.designations, 0);
    }
    const SectionBinary& program = binaries.back();
    EXPECT_EQ(program.path, (zrb.getTempDirectory() / "binary0.bin").string());
    EXPECT_EQ(readText(program.path), "program bytes");
    // The payload has been copied out into the temporary directory, so it is neither absent nor
    // read in place from the model file.
    EXPECT_FALSE(program.noPayload || program.inModelFile);
    EXPECT_EQ(program.sectionType, 31u);
    EXPECT_EQ(program.kind, 255);
    // Unlike the tensors and the reserved binary, the program has a single designation, with its
    // flag set and its core repeated in config.
    ASSERT_EQ(program.designations.size(), 1u);
    const Designation& candidate = program.designations[0];
    EXPECT_EQ(candidate.legacyCore, (CoreId{Cluster::Cluster0, Core::Core0}));
    EXPECT_EQ(candidate.config.core, candidate.legacyCore);
    EXPECT_EQ(candidate.config.coreMode, 0u);
    EXPECT_TRUE(candidate.flag);
    EXPECT_EQ(candidate.address, 0x1000u);
  }
}

// Without the per-channel bit a tensor has exactly one scale, whatever its channel count; with it,
// one per channel.
TEST(V1Load, ScaleCountFollowsPerChannelBit) {
  struct Case {
    bool perChannel;
    uint32_t channels;
    std::vector<float> scales;
  };
  // The cases with 0 channels tell the two rules apart: one scale is still read without the bit,
  // and none with it.
  const Case cases[] = {{false, 0, {1.0f}}, {false, 3, {2.0f}}, {true, 3, {1.0f, 2.0f, 3.0f}}, {true, 0, {}}};
  TempDir dir;
  for (const auto& c : cases) {
    w::ModelFile file;
    file.layout = 1;
    file.version = 0x10000;
    file.bundles.resize(1);
    w::Tensor t;
    t.perChannel = c.perChannel;
    t.originalChannel = c.channels;
    t.scales = c.scales;
    file.bundles[0].inputs = {t};
    ZRB zrb;
    ASSERT_TRUE(loadImage(w::writeZrb(file), zrb, dir));
    EXPECT_EQ(zrb.getBundles()[0].getInputs()[0].scales, c.scales);
  }
}

// Damages one sum at a time and expects exactly that sum's message on standard error, with nothing
// in the log.
TEST(V1Load, EachChecksumFailure) {
  struct Case {
    const char* damage;
    std::string stderrText;
  };
  const Case cases[] = {
      {"total", "Validation Failed, Total Checksum Error!\n"},
      {"input scale", "Validation Failed, Input Scale Checksum Error!\n"},
      {"output scale", "Validation Failed, Output Scale Checksum Error!\n"},
      {"binary", "Validation Failed, Binary Candidates Checksum Error!\n"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damage);
    auto image = w::writeZrb(w::sampleModelFile(1, 0x10001));
    const std::string damage = c.damage;
    if (damage == "total") {
      // Only the stored total is changed, by one; the content stays as it was, so no other sum can
      // be the one at fault.
      image.setChecksum(image.getU32(image.checksumOffset()) + 1);
    } else {
      // A byte of the scales or the binary changes; the total sum is made to match.
      const uint64_t sum = damage == "binary" ? image.find(w::Mark::Size, "binarySum")
                                              : image.find(w::Mark::Size, "scaleSum", damage == "output scale");
      // The mark is the position of the stored sum, so the byte before it is the last one of the
      // data it covers. The xor flips one bit, which changes the byte whatever it held. The last
      // argument of find, true for the output, picks the second scale sum.
      image.bytes[sum - 1] ^= 0x40;
      image.seal();
    }
    ZRB zrb;
    LogCapture log;
    // Starts as the opposite of what is expected, so that only the load's own result can make the
    // check below pass.
    bool loaded = true;
    EXPECT_EQ(loadCapturingStderr(image, zrb, dir, loaded), c.stderrText);
    EXPECT_FALSE(loaded);
    EXPECT_TRUE(log.messages().empty());
    // A refused file leaves no half-filled records: there are no bundles, and the version reads
    // 0x7fffffff instead of the file's 0x10001.
    EXPECT_TRUE(zrb.getBundles().empty());
    EXPECT_EQ(zrb.getFormatVersion(), 0x7fffffffu);
  }
}

// Counts and sizes that lead past the total sum are refused before anything is
// read there or written.
TEST(V1Load, ListsRunningPastTheFileAreRefused) {
  struct Case {
    w::Mark mark;
    const char* name;
    uint32_t value;
  };
  // Both far and near misses. A size of 0xfffffff0 would wrap if added to a position in 32 bits:
  // 0x20 plus it gives 0x10, which looks in range. A size of 14 is one more than the 13 bytes of
  // "program bytes", so the limit has to be exact.
  const Case cases[] = {
      {w::Mark::Count, "@CRE", 0x7fffffff},
      {w::Mark::Count, "@BIN", 2},
      {w::Mark::Size, "binary", 0xfffffff0}, {w::Mark::Size, "binary", 14},
      {w::Mark::Count, "designations", 0x20000000},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value));
    auto image = w::writeZrb(w::sampleModelFile(1, 0x10002));
    image.corrupt(c.mark, c.name, c.value);
    ZRB zrb;
    LogCapture log;
    bool loaded = true;
    loadCapturingStderr(image, zrb, dir, loaded);
    EXPECT_FALSE(loaded);
    ASSERT_FALSE(log.messages().empty());
    // Only the start of the message is compared; the rest carries numbers that differ from case to
    // case.
    EXPECT_EQ(log.messages().back().rfind("Failed to read zrb, ", 0), 0u) << log.messages().back();
    // The size must be checked before the output file is created, or a refused load would leave
    // one behind.
    EXPECT_FALSE(std::filesystem::exists(zrb.getTempDirectory() / "binary0.bin"));
  }
  // A file of nothing but the header.
  w::Image header;
  // The bytes 0, 0, 1, 0 after the name are the little-endian word 0x10000, version 1.0. Sealing
  // makes the total sum match, so what is tried here is the absence of everything after the
  // header.
  header.layout = 1;
  header.bytes = {'.', 'Z', 'R', 'B', 0, 0, 1, 0, 0, 0, 0, 0};
  header.seal();
  ZRB zrb;
  bool loaded = true;
  loadCapturingStderr(header, zrb, dir, loaded);
  EXPECT_FALSE(loaded);
}

// With pseudo cores each cluster has five entries, its GlobalCore last, hence indexes 4 and 9 of
// 10. Without them the list is the eight entries of kAllCores.
TEST(V1Load, DesignationsForAllCoresWithPseudoCores) {
  const auto list = v1::designationsForAllCores(0x40, true);
  ASSERT_EQ(list.size(), 10u);
  EXPECT_EQ(list[4].legacyCore, (CoreId{Cluster::Cluster0, Core::GlobalCore}));
  EXPECT_EQ(list[9].legacyCore, (CoreId{Cluster::Cluster1, Core::GlobalCore}));
  expectOnAllCores(v1::designationsForAllCores(0x40, false), 0x40);
}

}  // namespace
}  // namespace ketrovan::zrb
