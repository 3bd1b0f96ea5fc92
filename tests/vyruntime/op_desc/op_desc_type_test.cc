// The host-layer type names: matching in any letter case and unknown names.
#include "vyruntime/op_desc/op_desc_type.h"

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace ketrovan {
namespace {

using testing::LogCapture;

// Every type by its number, written out independently of the code's list.
const std::pair<const char*, int> kTypes[] = {
    {"adding", 0}, {"abs", 1}, {"and", 2}, {"div", 3}, {"exp", 4}, {"floor", 5}, {"input", 6},
    {"matmul", 7}, {"minimum", 8}, {"multiply", 9}, {"nonzero", 10}, {"not", 11}, {"relu", 12},
    {"rsqrt", 13}, {"sqrt", 14}, {"sigmoid", 15}, {"softplus", 16}, {"sub", 17}, {"tanh", 18},
    {"erf", 19}, {"hardswish", 20}, {"addpartial", 21}, {"addingconstant", 22}, {"gridsample", 23},
    {"argmax", 24}, {"cast", 25}, {"concatenate", 26}, {"clip", 27}, {"devicebridge", 28},
    {"divconstant", 29}, {"equal", 30}, {"flatten", 31}, {"gathernd", 32}, {"gather", 33},
    {"gatherconstant", 34}, {"gatherelements", 35}, {"gemmconstant", 36},
    {"instancenormalization", 37}, {"greater", 38}, {"groupnormalization", 39},
    {"layernormalization", 40}, {"less", 41}, {"mod", 42}, {"multiplyconstant", 43},
    {"nonmaxsuppression", 44}, {"or", 45}, {"pow", 46}, {"pooling", 47}, {"reducemax", 48},
    {"reducemean", 49}, {"reduceprod", 50}, {"reducesum", 51}, {"reshape", 52}, {"resize", 53},
    {"scatternd", 54}, {"slice", 55}, {"softmax", 56}, {"squeeze", 57}, {"stridedslice", 58},
    {"subconstant", 59}, {"tile", 60}, {"topkindices", 61}, {"topkvalues", 62}, {"transpose", 63},
    {"unpack", 64}, {"unsqueeze", 65}, {"where", 66}, {"xor", 67}, {"log", 68}, {"split", 69},
    {"expand", 70}, {"range", 71}, {"inputconstant", 72}, {"reducemin", 73}, {"nms", 74},
    {"shape", 75}, {"constantofshape", 76}, {"bridge", 77}, {"reverse", 78}, {"headerview", 79},
    {"flip", 80}, {"melottspiecewiserationalquadratictransform", 81}, {"deeplearning", 82},
};

// Takes its argument by value, so a table entry passed as const char* becomes a fresh string that
// can be edited in place.
std::string upper(std::string text) {
  for (char& c : text) {
    // Only a to z move, independent of locale: 'r' is 114 - 97 + 65 = 82, 'R'. The cast is needed
    // because char arithmetic yields int.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

TEST(OpDescTypeMapper, EveryNameInAnyLetterCase) {
  // Stops the build when a type is added without a row here; the rows run from 0 to 82, so the
  // count must be 83.
  static_assert(std::size(kTypes) == kNumOpDescTypes);
  LogCapture log;
  for (const auto& [name, number] : kTypes) {
    EXPECT_EQ(static_cast<int>(OpDescTypeMapper::fromString(name)), number) << name;
    EXPECT_EQ(static_cast<int>(OpDescTypeMapper::fromString(upper(name))), number) << name;
    // The reverse direction gives the all-lowercase spelling, whatever case was looked up.
    EXPECT_EQ(opDescTypeName(static_cast<OpDescType>(number)), name);
  }
  // A successful lookup must be silent; the capture has been open across the whole loop.
  EXPECT_TRUE(log.lines().empty());
}

TEST(OpDescTypeMapper, MixedCaseNamesAsDescriptionsWriteThem) {
  const std::pair<const char*, int> cases[] = {
      {"AddingConstant", 22}, {"DeepLearning", 82}, {"MeloTTSPiecewiseRationalQuadraticTransform", 81},
      {"inputConstant", 72},  {"Input", 6},         {"NMS", 74},
      {"NonMaxSuppression", 44}, {"GatherND", 32},  {"TopKIndices", 61},
  };
  for (const auto& [name, number] : cases) {
    EXPECT_EQ(static_cast<int>(OpDescTypeMapper::fromString(name)), number) << name;
  }
}

TEST(OpDescTypeMapper, UnknownNamesGiveOnePastTheLastWithTheNameAsPassed) {
  // Near misses show that nothing is trimmed and no bytes are dropped. The explicit length 13
  // keeps the embedded NUL, where a plain literal would end at "deep".
  const std::string cases[] = {"", " relu", "relu\n", "Relu ", "re\xc3\xa9lu", "RELU\x80",
                               "Unknown", std::string("deep\0learning", 13)};
  for (const std::string& name : cases) {
    // A new capture for each name keeps the count below at one message per lookup.
    LogCapture log;
    EXPECT_EQ(static_cast<int>(OpDescTypeMapper::fromString(name)), 83);
    const auto messages = log.messages();
    // ASSERT rather than EXPECT, since indexing element 0 below needs a message to exist.
    ASSERT_EQ(messages.size(), 1u) << name;
    // The capture drops a line's trailing line breaks; the name is otherwise as passed.
    std::string expected = "Unknown string representation of OpDescType: " + name;
    while (expected.back() == '\n') expected.pop_back();
    EXPECT_EQ(messages[0], expected);
    EXPECT_EQ(log.lines()[0].front(), 'E');
  }
  // The unknown value has no name of its own, and the empty string is itself an unknown name in
  // the cases above.
  EXPECT_EQ(opDescTypeName(OpDescType::Unknown), "");
}

TEST(ToLower, OnlyAsciiCapitalsChange) {
  // The characters @, [, ` and { sit directly outside the two letter ranges, so an off-by-one
  // bound would change them.
  EXPECT_EQ(toLower("AZaz09@[`{"), "azaz09@[`{");
  // The first two bytes are a UTF-8 capital E with acute accent, which must stay as it is.
  EXPECT_EQ(toLower("\xC3\x89\x80\xFF"), "\xC3\x89\x80\xFF");
  EXPECT_EQ(toLower(std::string("A\0B", 3)), std::string("a\0b", 3));
}

TEST(OpDescTypeMapper, ConcurrentLookups) {
  std::vector<std::thread> threads;
  // One counter per thread, sized before any thread starts, so each writes only its own element
  // and no lock is needed.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int round = 0; round < 200; ++round) {
        // Starts are staggered by 11 rows, so threads look up different names at the same time;
        // 200 rounds take each through all 83 rows at least twice.
        const auto& [name, number] = kTypes[(t * 11 + round) % kNumOpDescTypes];
        if (static_cast<int>(OpDescTypeMapper::fromString(upper(name))) != number) ++wrong[t];
      }
    });
  }
  // Joining first makes the counters safe to read.
  for (auto& thread : threads) thread.join();
  for (int count : wrong) EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace ketrovan
