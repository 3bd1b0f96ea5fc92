// An output the runtime cannot hand back whole fails the call on every
// synchronous road, through the shared library and the umbrella header only:
// the model's output is a host layer's Expand view of one value, which
// needs no memory of its own until it is made dense for the caller.
#include <vyruntime/vyruntime.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launched_model_fixture.h"
#include "support/inference_models.h"

// Named: the unity build compiles this file with the other API tests.
namespace delivery {

using namespace ketrovan;

constexpr size_t kItem = 48;  // 4 x 4 x 3

struct Oversize {
  const char* name;
  std::vector<int64_t> shape;
  // The status every float road gives, and its line; an empty line: any
  // failure will do (the view may be refused before it is made).
  StatusCode expected;
  std::string line;
};

void PrintTo(const Oversize& size, std::ostream* out) { *out << size.name; }

class PublicApiOutputDelivery : public ketrovan::testing::PublicLaunchedModelTest,
                                public ::testing::WithParamInterface<Oversize> {
 protected:
  void SetUp() override {
    launchFile(ketrovan::testing::inferencemodels::expandedOutputFile(GetParam().shape),
               (std::filesystem::temp_directory_path() /
                ("vyruntime_api_" + std::to_string(::getpid()) + "_delivery.zrb"))
                   .string(),
               kItem);
  }
};

// Runs call with the library's log output (standard output) captured.
std::string loggedBy(const std::function<void()>& call) {
  ::testing::internal::CaptureStdout();
  call();
  return ::testing::internal::GetCapturedStdout();
}

template <typename Outputs>
StatusCode into(const std::function<StatusCode(Outputs&)>& call) {
  Outputs outputs;
  return call(outputs);
}

template <typename Outputs>
StatusCode returned(const std::function<Outputs(StatusCode&)>& call) {
  StatusCode sc = StatusCode::OK;
  call(sc);
  return sc;
}

// Every float form, status and returning, pointers and arrays, shapes given
// or derived: BadAlloc and the line naming "big" and its bytes. The 8-bit
// forms refuse a model with host layers before anything runs.
TEST_P(PublicApiOutputDelivery, EveryRoadFails) {
  using FloatLists = std::vector<std::vector<float>>;
  using FloatArrays = std::vector<NDArray<float>>;
  const std::vector<std::vector<int64_t>> shape{{1, 4, 4, 3}};
  const std::vector<float*> f{floats.data()};
  const std::vector<int8_t*> i8{bytes.data()};
  const std::vector<uint8_t*> u8{unsignedBytes.data()};
  const FloatArrays fa{NDArray<float>(floats.data(), {1, 4, 4, 3})};
  const std::vector<NDArray<int8_t>> ia{NDArray<int8_t>(bytes.data(), {1, 4, 4, 3})};
  const std::vector<NDArray<uint8_t>> ua{NDArray<uint8_t>(unsignedBytes.data(), {1, 4, 4, 3})};
  const std::vector<BatchParam> none;
  const StatusCode refusedAsInt8 = StatusCode::Model_DtypeMismatched;
  const StatusCode refusedAsUint8 = StatusCode::Model_ShapeMismatched;
  struct Road {
    const char* name;
    std::function<StatusCode()> call;
    bool floatRoad;
    StatusCode refused;  // the 8-bit roads' status
  };
  const std::vector<Road> roads = {
      {"float pointers into a list",
       [&] { return into<FloatLists>([&](auto& o) { return model->infer(f, o, shape); }); }, true, {}},
      {"float pointers with a cache size into a list",
       [&] { return into<FloatLists>([&](auto& o) { return model->infer(f, o, shape, 0u); }); }, true, {}},
      {"float pointers with a BatchParam list into a list",
       [&] { return into<FloatLists>([&](auto& o) { return model->infer(f, o, shape, none); }); }, true, {}},
      {"float pointers of derived shapes into a list",
       [&] { return into<FloatLists>([&](auto& o) { return model->infer(f, o); }); }, true, {}},
      {"float pointers of batch 1 into a list",
       [&] { return into<FloatLists>([&](auto& o) { return model->infer(f, o, 1); }); }, true, {}},
      {"float pointers returned",
       [&] { return returned<FloatLists>([&](auto& sc) { return model->infer(f, shape, sc); }); }, true, {}},
      {"float pointers with a cache size returned",
       [&] { return returned<FloatLists>([&](auto& sc) { return model->infer(f, shape, 0u, sc); }); }, true, {}},
      {"float pointers with a BatchParam list returned",
       [&] { return returned<FloatLists>([&](auto& sc) { return model->infer(f, shape, none, sc); }); }, true, {}},
      {"float pointers of derived shapes returned",
       [&] { return returned<FloatLists>([&](auto& sc) { return model->infer(f, sc); }); }, true, {}},
      {"float pointers of batch 1 returned",
       [&] { return returned<FloatLists>([&](auto& sc) { return model->infer(f, 1, sc); }); }, true, {}},
      {"float arrays into a list",
       [&] { return into<FloatArrays>([&](auto& o) { return model->infer(fa, o); }); }, true, {}},
      {"float arrays with a cache size into a list",
       [&] { return into<FloatArrays>([&](auto& o) { return model->infer(fa, o, 0u); }); }, true, {}},
      {"float arrays with a BatchParam list into a list",
       [&] { return into<FloatArrays>([&](auto& o) { return model->infer(fa, o, none); }); }, true, {}},
      {"float arrays returned", [&] { return returned<FloatArrays>([&](auto& sc) { return model->infer(fa, sc); }); },
       true, {}},
      {"float arrays with a cache size returned",
       [&] { return returned<FloatArrays>([&](auto& sc) { return model->infer(fa, 0u, sc); }); }, true, {}},
      {"float arrays with a BatchParam list returned",
       [&] { return returned<FloatArrays>([&](auto& sc) { return model->infer(fa, none, sc); }); }, true, {}},
      {"int8 pointers to int8",
       [&] { return into<std::vector<std::vector<int8_t>>>([&](auto& o) { return model->infer(i8, o, shape); }); },
       false, refusedAsInt8},
      {"int8 pointers to float",
       [&] { return returned<FloatLists>([&](auto& sc) { return model->inferToFloat(i8, shape, sc); }); }, false,
       refusedAsInt8},
      {"int8 arrays to int8",
       [&] { return into<std::vector<NDArray<int8_t>>>([&](auto& o) { return model->infer(ia, o); }); }, false,
       refusedAsInt8},
      {"int8 arrays to float",
       [&] { return returned<FloatArrays>([&](auto& sc) { return model->inferToFloat(ia, sc); }); }, false,
       refusedAsInt8},
      {"uint8 pointers", [&] { return returned<FloatLists>([&](auto& sc) { return model->infer(u8, shape, sc); }); },
       false, refusedAsUint8},
      {"uint8 arrays", [&] { return into<FloatArrays>([&](auto& o) { return model->infer(ua, o); }); }, false,
       refusedAsUint8},
  };
  const Oversize& size = GetParam();
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    StatusCode status = StatusCode::OK;
    const std::string log = loggedBy([&] { status = road.call(); });
    EXPECT_NE(getStatusCodeName(status), getStatusCodeName(StatusCode::OK));
    if (!road.floatRoad) {
      EXPECT_EQ(getStatusCodeName(status), getStatusCodeName(road.refused));
    } else if (!size.line.empty()) {
      EXPECT_EQ(getStatusCodeName(status), getStatusCodeName(size.expected));
      EXPECT_NE(log.find(size.line), std::string::npos) << log;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Oversizes, PublicApiOutputDelivery,
    ::testing::Values(
        // 256 TiB, past the address space of any process: the heap refuses it.
        Oversize{"TwoToThe46", {int64_t{1} << 46}, StatusCode::BadAlloc,
                 "Output 0 (\"big\") of shape (70368744177664) cannot be held in host memory: no memory for its "
                 "281474976710656 bytes."},
        // 2^61 elements count in 64 bits, their 2^63 bytes do not.
        Oversize{"TwoToThe61", {int64_t{1} << 61}, StatusCode::BadAlloc,
                 "Output 0 (\"big\") of shape (2305843009213693952) cannot be held in host memory: its size in "
                 "bytes does not fit 64 bits."},
        // 2^64 elements: refused as the view is made, or as it is made dense.
        Oversize{"TwoToThe62ByFour", {int64_t{1} << 62, 4}, StatusCode::OK, ""}),
    [](const ::testing::TestParamInfo<Oversize>& info) { return std::string(info.param.name); });

}  // namespace delivery
