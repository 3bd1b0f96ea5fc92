// Versions 4, 5 and 6: what each leaves out of or stores differently from
// version 7, compared through whole-record dumps of the same model written in
// neighbouring layouts, and the sequence-length table version 4 derives.
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "load_helpers.h"
#include "record_dump.h"
#include "support/log_capture.h"
#include "zrb/readers.h"

namespace ketrovan::zrb {
namespace {

using testing::LogCapture;
using testing::TempDir;
namespace w = testing::zrbfile;

// Writes the model in its own layout, loads it and returns the text of all dumped records, so that
// two layouts can be compared with one string comparison. A failed load is recorded only by an
// EXPECT, which names the layout, and the dump is still made and returned; the comparison in the
// caller then fails as well.
std::string loadDump(const w::ModelFile& file, const TempDir& dir, DumpOptions options = {}) {
  ZRB zrb;
  EXPECT_TRUE(loadImage(w::writeZrb(file), zrb, dir, false)) << "layout " << file.layout;
  // Switched off whatever the caller passed, because the two loads being compared differ in their
  // version word by design. The options are a copy, so the caller's object is unchanged and can be
  // used for both loads.
  options.formatVersion = false;
  return dumpRecords(zrb, options);
}

TEST(V6Load, SameRecordsAsVersion7WithoutEntriesAndRelocation) {
  TempDir dir;
  // The model is built once, for the older layout, and later rewritten as version 7. Both files
  // then carry the same content, and any difference in the dumps comes from the layouts or their
  // readers.
  w::ModelFile model = w::sampleModelFile(6, 0x60000);
  const std::string asV6 = loadDump(model, dir);
  // Layout decides how the writer arranges the bytes, version is the word stored in the file. They
  // are independent fields and must move together, since a reader refuses a file whose word is not
  // its own.
  model.layout = 7;
  model.version = 0x70000;
  EXPECT_EQ(asV6, loadDump(model, dir));
  // Everything version 6 has is in the dump: header word 4, sequence lengths,
  // named caches with their batches.
  EXPECT_NE(asV6.find("header 51 3 68"), std::string::npos) << asV6;
  // After the name come type 1, flag 1, the maximum size 128, the maximum cache size 256 and the
  // two further words 7 and 9, the same values the version-7 test checks field by field.
  EXPECT_NE(asV6.find("seq tokens 1 1 128 256 7 9"), std::string::npos) << asV6;
  // 1048576 is the layer hash 1 << 20, followed by cache type 1 and the name. Finding them here
  // shows that the equality above did not come from two dumps that both lack the caches.
  EXPECT_NE(asV6.find("cache 1048576 1 kv0"), std::string::npos) << asV6;
}

TEST(V5Load, SameRecordsAsVersion6WhereTheLayoutsAgree) {
  TempDir dir;
  w::ModelFile model = w::sampleModelFile(5, 0x50000);
  DumpOptions options;
  options.legacyCacheDesignations = false;  // version 5 fills them, 6 cannot
  const std::string asV5 = loadDump(model, dir, options);
  model.layout = 6;
  model.version = 0x60000;
  EXPECT_EQ(asV5, loadDump(model, dir, options));

  // A version-5 tensor entry and sequence-length entry are each one word shorter.
  auto span = [](const w::Image& image, const char* from, const char* to) {
    // Measures one section from its magic to its closing marker. Taking a difference inside the
    // file keeps everything that precedes the section, such as a header of another length, out of
    // the result.
    return image.find(w::Mark::Marker, to) - image.find(w::Mark::Magic, from);
  };
  // Built from a new sample because model has been switched to layout 6 by now and serves as the
  // version-6 side.
  const auto v5 = w::writeZrb(w::sampleModelFile(5, 0x50000));
  const auto v6 = w::writeZrb(model);
  // One 32-bit word for each tensor entry gives a difference of 4 bytes, which holds because the
  // section has a single input. Adding a second input to the sample would make it 8.
  EXPECT_EQ(span(v6, "@IPT", "Inputs") - span(v5, "@IPT", "Inputs"), 4u);
  EXPECT_EQ(span(v6, "@SQL", "SequenceLengths") - span(v5, "@SQL", "SequenceLengths"), 4u);
}

// A version-5 cache entry has one flat list of designations. The reader keeps that list in
// legacyDesignations and also presents it as a single batch with value 0, so code written for
// batches works on old files too.
TEST(V5Load, OldCacheEntryBecomesOneBatch) {
  TempDir dir;
  w::ModelFile model = w::sampleModelFile(5, 0x50000);
  auto& cache = model.bundles[0].caches[0];
  // The chained assignment puts the first input's two designations into the model and keeps a copy
  // of them as the expected values, so the file and the checks below cannot drift apart. Two
  // entries with different addresses also let the checks see a changed order.
  const auto designations = model.bundles[0].caches[0].entries[0].designations = {
      model.bundles[0].inputs[0].designations[0], model.bundles[0].inputs[0].designations[1]};
  cache.cacheType = 9;  // the dropped word
  ZRB zrb;
  ASSERT_TRUE(loadImage(w::writeZrb(model), zrb, dir));
  // A version-5 file supplies neither header word 4 nor header entries, so the records stay at
  // zero and empty. The version-6 dump shows 68, which is 0x44, for the same word.
  EXPECT_EQ(zrb.getHeaderWord4(), 0u);
  EXPECT_TRUE(zrb.getHeaderEntries().empty());
  const auto& loaded = zrb.getBundles()[0].getCacheDesignations();
  ASSERT_EQ(loaded.size(), 1u);
  // The model had 9 in this field. Reading 0 shows that the word is skipped and not taken over as
  // a cache type.
  EXPECT_EQ(loaded[0].cacheType, 0);
  EXPECT_EQ(loaded[0].name, "");
  EXPECT_EQ(loaded[0].layerHash, 1u << 20);
  ASSERT_EQ(loaded[0].legacyDesignations.size(), 2u);
  EXPECT_EQ(loaded[0].legacyDesignations[1].address, designations[1].address);
  ASSERT_EQ(loaded[0].entries.size(), 1u);
  EXPECT_EQ(loaded[0].entries[0].value, 0);
  ASSERT_EQ(loaded[0].entries[0].designations.size(), 2u);
  EXPECT_EQ(loaded[0].entries[0].designations[0].address, designations[0].address);
  // The batch must carry the whole designation, including its decoded core configuration, and not
  // just the address checked above.
  EXPECT_EQ(loaded[0].entries[0].designations[1].config.core, loaded[0].legacyDesignations[1].config.core);
  EXPECT_TRUE(zrb.getBundles()[0].getRelocAddrs().empty());
}

TEST(V4Load, SampleWithDerivedTableOldCachesAndShortRegisterWords) {
  TempDir dir;
  ZRB zrb;
  ASSERT_TRUE(loadImage(w::writeZrb(w::sampleModelFile(4, 0x40000)), zrb, dir));
  const Bundle& bundle = zrb.getBundles()[0];
  const Input& input = bundle.getInputs()[0];
  // Version 4 keeps sequence lengths in the tensor itself. The 128 and 256 read here are the
  // source of maxSize and maxCacheSize in the derived record checked further down.
  EXPECT_EQ(input.heightSequenceLength, 128u);
  EXPECT_EQ(input.sequenceCacheSize, 256u);
  EXPECT_EQ(input.maxSequenceLength, 0);
  EXPECT_EQ(input.reshapedChannel, 3u);
  EXPECT_EQ(input.channel, 16u);
  EXPECT_EQ(input.zeroPoints, (std::vector<uint8_t>{1, 2, 3}));
  // An index of 0 means that the output's height was linked to the first derived record; an axis
  // without a link holds -1.
  EXPECT_EQ(bundle.getOutputs()[0].heightSequenceIndex, 0);

  ASSERT_EQ(bundle.getSequenceLengths().size(), 1u);
  const SequenceLength& length = bundle.getSequenceLengths()[0];
  EXPECT_EQ(length.type, 0);
  // The flag is not read from the file: it is set because the input has a nonzero cache size, here
  // 256.
  EXPECT_TRUE(length.flag);
  EXPECT_EQ(length.maxSize, 128u);
  EXPECT_EQ(length.maxCacheSize, 256u);
  // Links are positions in the bundle's register word list, chosen by type: type 1 goes to rmemIds
  // and type 2 to cacheRmemIds. Here word 0 is of the first kind and word 1 of the second.
  EXPECT_EQ(length.rmemIds, std::vector<uint32_t>{0});
  EXPECT_EQ(length.cacheRmemIds, std::vector<uint32_t>{1});

  ASSERT_EQ(bundle.getRmemIds().size(), 2u);
  EXPECT_EQ(bundle.getRmemIds()[1].index, 13);
  // The register words of version 4 are shorter, and param0 comes out as 1.0 where the version-7
  // sample reads 4.0 for the word with the same index 13.
  EXPECT_EQ(bundle.getRmemIds()[1].param0, 1.0f);
  ASSERT_EQ(bundle.getCacheDesignations().size(), 1u);
  EXPECT_EQ(bundle.getCacheDesignations()[0].legacyDesignations.size(), 1u);
  EXPECT_EQ(bundle.getCacheDesignations()[0].entries.size(), 1u);
  EXPECT_EQ(bundle.getCores()[0].legacyValue0, 0u);
}

// Each reader takes only its own version word and finds the checksum where its
// layout keeps it.
TEST(V456Load, ReadersCheckTheirWordAndChecksum) {
  TempDir dir;
  struct Case {
    // The readers are called directly through this pointer, so that each one is handed a file
    // whose version word belongs to another reader.
    bool (*load)(const std::string&, ZRB&, bool);
    uint32_t layout;
  };
  for (const Case c : {Case{v4::load, 4}, Case{v5::load, 5}, Case{v6::load, 6}, Case{v7::load, 7}}) {
    const auto path = dir.file("f.zrb");
    // Picks a neighbouring version that exists: layout 4 gets 0x50000, and layout 7, which has no
    // successor here, gets 0x60000. A reader must therefore compare for its exact word; a check
    // for some known version would let the file through.
    const uint32_t otherWord = (c.layout == 7 ? 6 : c.layout + 1) << 16;
    ASSERT_TRUE(w::writeZrb(w::sampleModelFile(c.layout, otherWord)).save(path));
    LogCapture log;
    ZRB zrb;
    EXPECT_FALSE(c.load(path, zrb, true));
    EXPECT_EQ(log.messages().back(), "Unexpected format version, " + std::to_string(otherWord));
    // The refused word is not stored in the object, whose version still reads 0x7fffffff.
    EXPECT_EQ(zrb.getFormatVersion(), 0x7fffffffu);

    auto image = w::writeZrb(w::sampleModelFile(c.layout, c.layout << 16));
    // The version word is right this time and the bit is flipped after the image was sealed, so
    // the checksum is the only thing left to stop the load.
    image.bytes.back() ^= 1;
    ASSERT_TRUE(image.save(path));
    // Without this the version message from the first half would still be in the list, and the
    // comparison with exactly one message would fail.
    log.clear();
    EXPECT_FALSE(c.load(path, zrb, true));
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Validation Failed, Total Checksum Error!"});
  }
}

// Markers and magics of the sections versions 4 to 6 have, and lying counts.
TEST(V456Load, DamageGetsTheVersion7Messages) {
  struct Case {
    uint32_t layout;
    w::Mark mark;
    const char* name;
    uint32_t value;
    std::string message;
  };
  // The value is what gets written over the mark. Some messages quote it, as 0x11 and 0x22 show,
  // while others name only the section. The count 0xffffffff appears as 4294967295, and a tensor
  // entry takes 84 bytes in both version 4 and version 5.
  const Case cases[] = {
      {4, w::Mark::Magic, "@CAD", 0x11, "Wrong Cache Designation Magic (0x11)."},
      {4, w::Mark::Marker, "Cache Designation", 0x22, "Boundary has been compromised (Cache Designation, 0x22)."},
      {4, w::Mark::Marker, "RmemId", 0, "Boundary has been compromised (RmemId)."},
      {4, w::Mark::Marker, "ZRB Bundle", 0, "Boundary has been compromised (ZRB Bundle)."},
      {5, w::Mark::Magic, "@SQL", 0x33, "Wrong SequenceLength Magic (0x33)."},
      {5, w::Mark::Marker, "SequenceLength", 0, "Boundary has been compromised (SequenceLength)."},
      {6, w::Mark::Marker, "Cache Designations", 0, "Boundary has been compromised (Cache Designations)."},
      {6, w::Mark::Count, "@BDY", 0xffffffff, "Failed to read zrb, 4294967295 items of"},
      {5, w::Mark::Count, "@IPT", 0xffffffff, "Failed to read zrb, 4294967295 items of 84 bytes"},
      {4, w::Mark::Count, "@OPT", 0xffffffff, "Failed to read zrb, 4294967295 items of 84 bytes"},
      {4, w::Mark::Size, "binary", 0x7fffffff, "Failed to read section binary ("},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A new image for every case keeps the damage of one from hiding that of the next.
    auto image = w::writeZrb(w::sampleModelFile(c.layout, c.layout << 16));
    image.corrupt(c.mark, c.name, c.value);
    ZRB zrb;
    expectLoadOutcome(image, zrb, dir, c.message);
    if (c.mark == w::Mark::Count || c.mark == w::Mark::Size) {  // a lie refused before any file
      EXPECT_FALSE(std::filesystem::exists(zrb.getTempDirectory() / "bundle0_binary0.bin")) << c.message;
    }
  }
}

// The table versions 3 and 4 derive from the largest sequence length of each
// tensor axis (version 3 has no cache sizes and no register words).
TEST(DerivedSequenceLengths, RecordsLinksAndIndices) {
  using Lengths = std::array<uint32_t, 3>;
  // Lengths are in the order height, width, channel, so the position in the array is the axis
  // number 0, 1 or 2 used in the record texts. The index arrays hold positions in the derived
  // table in the same order.
  struct Case {
    const char* what;
    std::vector<Lengths> inputs, outputs;
    std::vector<uint32_t> rmemTypes;
    // Per record: first input and its axis, max size, then output links (output:axis).
    std::vector<std::string> records;
    std::vector<Lengths> inputIndices, outputIndices;  // height, width, channel; -1 none
  };
  // The index fields are signed with -1 for no link; they are compared as unsigned values, in
  // which -1 becomes 0xffffffff.
  constexpr uint32_t X = 0xffffffff;  // -1
  // An input gives at most one record, from its first nonzero axis: {4, 9, 0} yields axis 0 with
  // size 4, although 9 is larger. An output axis joins the first record whose input has a length
  // on that same axis, so {0, 2, 0} links through the 9, while {0, 3, 0} beside inputs without any
  // width length stays at -1.
  const Case cases[] = {
      {"width only", {{0, 128, 64}}, {}, {}, {"in0:1 128"}, {{X, 0, X}}, {}},
      {"none", {{0, 0, 0}}, {{0, 0, 5}}, {}, {}, {{X, X, X}}, {{X, X, X}}},
      {"two inputs, channel output",
       {{10, 0, 0}, {0, 0, 20}},
       {{0, 0, 7}, {0, 3, 0}},
       {},
       {"in0:0 10", "in1:2 20 out0:2"},
       {{0, X, X}, {X, X, 1}},
       {{X, X, 1}, {X, X, X}}},
      {"output takes the first matching record",
       {{4, 0, 0}, {8, 0, 0}},
       {{2, 0, 0}},
       {},
       {"in0:0 4 out0:0", "in1:0 8"},
       {{0, X, X}, {1, X, X}},
       {{0, X, X}}},
      {"output on the second axis of a record's input",
       {{0, 0, 0}, {4, 9, 0}},
       {{0, 2, 0}},
       {},
       {"in1:0 4 out0:1"},
       {{X, X, X}, {0, X, X}},
       {{X, 0, X}}},
      {"register words", {{4, 0, 0}, {0, 6, 0}}, {}, {1, 2, 1, 3}, {"in0:0 4", "in1:1 6"}, {{0, X, X}, {X, 1, X}}, {}},
  };
  TempDir dir;
  for (uint32_t layout : {3u, 4u}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " in layout " + std::to_string(layout));
      w::ModelFile file;
      file.layout = layout;
      file.version = layout << 16;
      w::Bundle bundle;
      auto tensors = [](const std::vector<Lengths>& lengths) {
        std::vector<w::Tensor> list;
        for (const auto& l : lengths) {
          w::Tensor t;
          t.heightSequenceLength = l[0], t.widthSequenceLength = l[1], t.channelSequenceLength = l[2];
          // The sum differs from the record's size whenever two axes are set: {4, 9, 0} has size 4
          // but cache size 13. This shows that the cache size is taken from the tensor's own
          // field.
          t.sequenceCacheSize = l[0] + l[1] + l[2];
          list.push_back(t);
        }
        return list;
      };
      bundle.inputs = tensors(c.inputs);
      bundle.outputs = tensors(c.outputs);
      if (layout == 4) {
        for (uint32_t type : c.rmemTypes) bundle.rmemIds.push_back({type, 0, 1.0f, 0.0f});
      }
      file.bundles = {bundle};
      ZRB zrb;
      ASSERT_TRUE(loadImage(w::writeZrb(file), zrb, dir));
      const Bundle& loaded = zrb.getBundles()[0];
      std::vector<std::string> records;
      for (const auto& s : loaded.getSequenceLengths()) {
        ASSERT_EQ(s.inputAxes.size(), 1u);
        // A derived record belongs to exactly one input and one of its axes, and the neutral scale
        // 1 and offset 0 mean that the length is used unchanged.
        const auto& [input, axes] = *s.inputAxes.begin();
        ASSERT_EQ(axes.size(), 1u);
        EXPECT_EQ(axes[0].type, 0);
        EXPECT_EQ(axes[0].scale, 1.0f);
        EXPECT_EQ(axes[0].offset, 0.0f);
        EXPECT_EQ(s.type, 0);
        std::string text = "in" + std::to_string(input) + ":" + std::to_string(axes[0].axis) + " " +
                           std::to_string(s.maxSize);
        for (const auto& [output, outAxes] : s.outputAxes) {
          ASSERT_EQ(outAxes.size(), 1u);
          text += " out" + std::to_string(output) + ":" + std::to_string(outAxes[0].axis);
        }
        records.push_back(text);
        // Version 3 stores no cache size, so there the expected value is 0 and the flag must be
        // off even though the model has a sum set.
        const uint32_t cacheSize = layout == 4 ? loaded.getInputs()[input].sequenceCacheSize : 0;
        EXPECT_EQ(s.maxCacheSize, cacheSize);
        EXPECT_EQ(s.flag, cacheSize != 0);
        const bool links = layout == 4 && !c.rmemTypes.empty();
        // With the types {1, 2, 1, 3}, words 0 and 2 are length links and word 1 is a cache link;
        // word 3 has another type and appears in neither list.
        EXPECT_EQ(s.rmemIds, links ? std::vector<uint32_t>({0, 2}) : std::vector<uint32_t>{});
        EXPECT_EQ(s.cacheRmemIds, links ? std::vector<uint32_t>{1} : std::vector<uint32_t>{});
      }
      EXPECT_EQ(records, c.records);
      auto indices = [](const auto& t) {
        return Lengths{static_cast<uint32_t>(t.heightSequenceIndex), static_cast<uint32_t>(t.widthSequenceIndex),
                       static_cast<uint32_t>(t.channelSequenceIndex)};
      };
      // The loop runs over the expected rows, so a case that leaves its index list empty checks no
      // indices.
      for (size_t i = 0; i < c.inputIndices.size(); ++i) EXPECT_EQ(indices(loaded.getInputs()[i]), c.inputIndices[i]);
      for (size_t i = 0; i < c.outputIndices.size(); ++i) {
        EXPECT_EQ(indices(loaded.getOutputs()[i]), c.outputIndices[i]);
      }
    }
  }
}

// Version 4 links every register word of types 1 and 2 to every derived record:
// a table whose links would outnumber the file's bytes is refused before any is
// made, so that a small file of many inputs and many words cannot take memory
// by the product of the two. Up to that many, every record gets every word.
TEST(DerivedSequenceLengths, LinksBeyondTheFilesBytesAreRefused) {
  struct Case {
    uint32_t inputs, words;
    bool loads;
  };
  // The products are 6, 1600, 36000 and 120000 links. The two refused cases have many words in one
  // and many inputs in the other, so neither factor alone decides.
  const Case cases[] = {{2, 3, true}, {40, 40, true}, {60, 600, false}, {600, 200, false}};
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.inputs) + " inputs, " + std::to_string(c.words) + " words");
    w::ModelFile file;
    file.layout = 4;
    file.version = 0x40000;
    w::Bundle bundle;
    // One nonzero axis in each input makes one derived record for each, so the number of records
    // equals the number of inputs.
    for (uint32_t i = 0; i < c.inputs; ++i) bundle.inputs.emplace_back().heightSequenceLength = 4;
    // Alternating types 1 and 2 makes every word count as a link, so the product of inputs and
    // words is exact.
    for (uint32_t r = 0; r < c.words; ++r) bundle.rmemIds.push_back({r % 2 == 0 ? 1u : 2u, static_cast<int32_t>(r)});
    file.bundles = {bundle};
    const w::Image image = w::writeZrb(file);
    const uint64_t links = uint64_t{c.inputs} * c.words;
    // Checks the table against the real file size before loading. If the written entries change in
    // size and a case ends up on the other side of the limit, this fails first and prints the byte
    // count.
    ASSERT_EQ(links <= image.bytes.size(), c.loads) << image.bytes.size() << " bytes";
    ZRB zrb;
    expectLoadOutcome(image, zrb, dir,
                      c.loads ? ""
                              : fmt::format("Bundle 0 links each of its {} register words of types 1 and 2 to each "
                                            "of its {} sequence lengths: {} links, more than the {} bytes of the "
                                            "file hold.",
                                            c.words, c.inputs, links, image.bytes.size()));
    if (!c.loads) continue;
    std::vector<uint32_t> lengthWords, cacheWords;
    // Even positions were written as type 1 and odd ones as type 2, so 3 words must give the lists
    // {0, 2} and {1}.
    for (uint32_t r = 0; r < c.words; ++r) (r % 2 == 0 ? lengthWords : cacheWords).push_back(r);
    const auto& lengths = zrb.getBundles().at(0).getSequenceLengths();
    ASSERT_EQ(lengths.size(), c.inputs);
    for (const SequenceLength& s : lengths) {
      EXPECT_EQ(s.rmemIds, lengthWords);
      EXPECT_EQ(s.cacheRmemIds, cacheWords);
    }
  }
}

}  // namespace
}  // namespace ketrovan::zrb
