// The public value types: core identifiers, scales, buffer sizes, enumerations.
#include <vyruntime/types.h>

#include <spdlog/common.h>
#include <gtest/gtest.h>

namespace ketrovan {
namespace {

// Pins the defaults, ordering, index rules and storage of small value types against literal
// results, with no card involved. The tests share no state, so their order is free. Two core
// identifiers compare by cluster first and then by core, which puts Core0 before GlobalCore.
TEST(CoreIdTest, OrderAndEquality) {
  EXPECT_TRUE(CoreId{} == CoreId{});
  EXPECT_FALSE(CoreId{} < CoreId{});
  EXPECT_TRUE((CoreId{Cluster::Cluster0, Core::Core3} < CoreId{Cluster::Cluster1, Core::Core0}));
  EXPECT_TRUE((CoreId{Cluster::Cluster0, Core::Core0} < CoreId{Cluster::Cluster0, Core::GlobalCore}));
  EXPECT_FALSE((CoreId{Cluster::Cluster1, Core::Core0} < CoreId{Cluster::Cluster0, Core::Core3}));
  EXPECT_EQ(CoreId{}.cluster, Cluster::Error);
  EXPECT_EQ(CoreId{}.core, Core::Error);
}

TEST(ScaleTest, UniformIgnoresIndexAndListIsReadOtherwise) {
  Scale uniform;
  uniform.is_uniform = true;
  uniform.scale = 0.25f;
  EXPECT_EQ(uniform[0], 0.25f);
  EXPECT_EQ(uniform[7], 0.25f);  // beyond the (empty) list

  Scale perChannel;
  perChannel.scale_list = {1.0f, 2.0f, 3.0f};
  // Setting scale to 9 beside a filled list shows that the list wins while is_uniform is false.
  perChannel.scale = 9.0f;
  EXPECT_EQ(perChannel[2], 3.0f);
}

TEST(BufferInfoTest, ProductsWrapModulo32Bits) {
  EXPECT_EQ(BufferInfo{}.size(), 0u);
  BufferInfo info;
  info.height = 2, info.width = 3, info.channel = 4;
  info.original_height = 5, info.original_width = 6, info.original_channel = 7;
  // 0x10000 times 0x10000 is 2^32, which wraps to 0, and times 3 it stays 0; a 64-bit product
  // would not.
  info.reshaped_height = 0x10000, info.reshaped_width = 0x10000, info.reshaped_channel = 3;
  EXPECT_EQ(info.size(), 24u);
  EXPECT_EQ(info.original_size(), 210u);
  EXPECT_EQ(info.reshaped_size(), 0u);
}

TEST(EnumerationsTest, ValuesAndStorage) {
  static_assert(sizeof(CoreMode) == 1 && sizeof(DataType) == 1 && sizeof(LogLevel) == 1 &&
                sizeof(CacheType) == 1 && sizeof(Cluster) == 4 && sizeof(Core) == 4);
  EXPECT_EQ(static_cast<int>(LogLevel::Fatal), spdlog::level::critical);
  EXPECT_EQ(static_cast<int>(LogLevel::Off), spdlog::level::off);
  EXPECT_EQ(static_cast<int>(LogLevel::Debug), spdlog::level::debug);
  // Cluster and core values combine by OR into one word, so renumbering either enumeration can
  // change it.
  EXPECT_EQ(static_cast<uint32_t>(Cluster::Cluster1) | static_cast<uint32_t>(Core::Core2), 0x20003u);
  EXPECT_EQ(CacheInfo{}.cache_type, CacheType::Error);
  EXPECT_EQ(BatchParam{}.cache_id, 0);
}

}  // namespace
}  // namespace ketrovan
