// The buffers API of a launched model on the emulated card: borrowed buffers
// filled, run and read for each model variant, outputs-only runs, the speed
// run, release, the refusal of buffers the model did not lend or that are too
// short, and the scale and cache getters.
#include <algorithm>
#include <cstring>
#include <atomic>
#include <climits>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <vyruntime/ndarray.h>

#include "emu/card_program.h"
#include "os/device_io.h"
#include "os/os_clock.h"
#include "support/log_capture.h"
#include "support/model_desc_writer.h"
#include "vyruntime/engine/engine_fixture.h"

namespace ketrovan::testing {
namespace {

// Two variants, each one NPU layer on a bundle of its own: variant v takes
// items of kDims[v] (int8 on the card in one channel group of 64, input and
// output alike), and its core adds v + 1 to every byte of the input block into
// the output block. Variant 1 has the input scale 0.5 and the output scale
// 0.25. With hostLayer, variant 1 runs a Relu on the host before its NPU layer.
class BufferModelTest : public LaunchedModelTest {
 protected:
  static constexpr int64_t kDims[2][3] = {{4, 4, 3}, {2, 2, 8}};
  static constexpr uint64_t kBundleOffset = 0x40000;

  static std::vector<int64_t> shapeOf(int variant, int64_t batch = 1) {
    return {batch, kDims[variant][0], kDims[variant][1], kDims[variant][2]};
  }

  // outputType: the IO type of variant 0's output.
  void launchTwoVariants(bool withHostLayer = false, uint32_t outputType = 0) {
    const zrbfile::ModelFile first = placedSingleBundle();
    zrbfile::ModelFile file = first;
    file.bundles.push_back(first.bundles[0]);
    for (int v = 0; v < 2; ++v) {
      zrbfile::Bundle& bundle = file.bundles[static_cast<size_t>(v)];
      bundle.index = v;
      const auto h = static_cast<uint32_t>(kDims[v][0]), w = static_cast<uint32_t>(kDims[v][1]),
                 c = static_cast<uint32_t>(kDims[v][2]);
      for (zrbfile::Tensor* tensor : {&bundle.inputs[0], &bundle.outputs[0]}) {
        tensor->originalHeight = tensor->reshapedHeight = tensor->height = h;
        tensor->originalWidth = tensor->reshapedWidth = tensor->width = w;
        tensor->originalChannel = tensor->reshapedChannel = c;
        tensor->channel = 64;
        for (zrbfile::Designation& d : tensor->designations) d.address += kBundleOffset * static_cast<uint64_t>(v);
      }
      bundle.inputs[0].name = "x" + std::to_string(v);
      bundle.outputs[0].name = "y" + std::to_string(v);
      bundle.inputs[0].dataTypeMask = 1u << 0 | 1u << 2 | 1u << 3;  // float32, int8, uint8
      if (v == 1) {
        bundle.inputs[0].scales = {0.5f};
        bundle.outputs[0].scales = {0.25f};
      }
      const uint64_t bytes = static_cast<uint64_t>(h) * w * 64;
      bundle.binaries.clear();
      for (const zrbfile::Designation& in : bundle.inputs[0].designations) {
        const CoreId core = (in.coreId & 0xf) == 1 ? kEngineCore0 : kEngineCore1;
        const zrbfile::Designation& out = bundle.outputs[0].designations[bundle.binaries.size()];
        zrbfile::SectionBinary program;
        program.sectionType = 0;
        program.designations = {in};
        program.designations[0].address = imemOf(core);
        emu::CardProgram code;
        code.add({in.address}, {out.address}, bytes, static_cast<uint8_t>(v + 1));
        const std::vector<uint8_t> text = code.bytes();
        program.bytes.assign(text.begin(), text.end());
        bundle.binaries.push_back(program);
      }
    }
    file.bundles[0].outputs[0].ioType = outputType;
    using namespace modeldesc;  // NOLINT: the description builders
    const auto shape = [](int v) { return Shape{1, kDims[v][0], kDims[v][1], kDims[v][2]}; };
    const Description zero{{"x0"}, {"y0"}, {{"x0", shape(0)}, {"y0", shape(0)}},
                           {npuLayer("v0", "DeepLearning", {"x0"}, {"y0"}, 0)}, std::nullopt};
    Description one{{"x1"}, {"y1"}, {{"x1", shape(1)}, {"y1", shape(1)}},
                    {npuLayer("v1", "DeepLearning", {"x1"}, {"y1"}, 1)}, std::nullopt};
    if (withHostLayer) {
      one.shapes.push_back({"pre", shape(1)});
      one.layers = {hostLayer("pre", "Relu", {"x1"}, {"pre"}, shape(1)),
                    npuLayer("v1", "DeepLearning", {"pre"}, {"y1"}, 1)};
    }
    file.metadata = {descriptionRecord(zero.toJson()), descriptionRecord(one.toJson())};
    // One core, so that every run of a bundle meets the data of the one before.
    ModelConfig config;
    ASSERT_TRUE(config.setSingleCoreMode(std::vector<CoreId>{kEngineCore0}));
    StatusCode status = StatusCode::InternalError;
    model = ModelImpl::create(models::writeModel(file, dir), config, status);
    ASSERT_EQ(status, StatusCode::OK);
    ASSERT_EQ(model->mModelDescs.size(), 2u);
    ASSERT_EQ(model->launch(accelerator.get()), StatusCode::OK);
  }

  static uint64_t cardBytes(int variant) { return static_cast<uint64_t>(kDims[variant][0] * kDims[variant][1]) * 64; }

  // Distinct bytes per item and variant.
  static void fill(const Buffer& buffer, int seed) {
    for (uint64_t i = 0; i < buffer.size; ++i) buffer.data[i] = static_cast<int8_t>((i * 7 + seed * 31) % 251);
  }
  static std::vector<int8_t> plus(const Buffer& buffer, int value) {
    std::vector<int8_t> bytes(buffer.data, buffer.data + buffer.size);
    for (int8_t& b : bytes) b = static_cast<int8_t>(static_cast<uint8_t>(b) + value);
    return bytes;
  }
  static std::vector<int8_t> bytesOf(const Buffer& buffer) { return {buffer.data, buffer.data + buffer.size}; }
  static bool allZero(const Buffer& buffer) {
    return std::all_of(buffer.data, buffer.data + buffer.size, [](int8_t b) { return b == 0; });
  }
};

// Each variant: its buffers are lent zero-filled at its own sizes, filled,
// run (selected by shape, or variant 0 without shapes) and read in place;
// several items per input run item by item.
TEST_F(BufferModelTest, BorrowFillRunAndReadEachVariant) {
  launchTwoVariants();
  for (int v = 0; v < 2; ++v) {
    SCOPED_TRACE("variant " + std::to_string(v));
    std::vector<Buffer> in = model->acquireInputBuffer(v, {});
    std::vector<Buffer> out = model->acquireOutputBuffer(v, {});
    ASSERT_EQ(in.size(), 1u);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(in[0].size, cardBytes(v));
    EXPECT_EQ(out[0].size, cardBytes(v));
    EXPECT_TRUE(allZero(in[0]));
    fill(in[0], v);
    std::vector<std::vector<Buffer>> outLists = oneItemLists(out);
    ASSERT_EQ(model->inferBuffer(oneItemLists(in), outLists, {shapeOf(v)}, 0), StatusCode::OK);
    EXPECT_EQ(bytesOf(out[0]), plus(in[0], v + 1));
    if (v == 0) {
      std::memset(out[0].data, 0, out[0].size);
      ASSERT_EQ(model->inferBuffer(oneItemLists(in), outLists, {}, 0), StatusCode::OK);
      EXPECT_EQ(bytesOf(out[0]), plus(in[0], 1));
    }
    // A block that comes back dirty is zeroed when lent as an input again.
    void* const block = in[0].data;
    EXPECT_EQ(model->releaseBuffer(in), StatusCode::OK);
    EXPECT_TRUE(in.empty());
    in = model->acquireInputBuffer(v, {});
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].data, block);
    EXPECT_TRUE(allZero(in[0]));

    std::vector<std::vector<Buffer>> ins = model->acquireInputBuffers(v, 3, {});
    std::vector<std::vector<Buffer>> outs = model->acquireOutputBuffers(v, 3, {});
    ASSERT_EQ(ins.size(), 1u);
    ASSERT_EQ(ins[0].size(), 3u);
    ASSERT_EQ(outs.size(), 1u);
    ASSERT_EQ(outs[0].size(), 3u);
    for (int item = 0; item < 3; ++item) {
      EXPECT_TRUE(allZero(ins[0][static_cast<size_t>(item)]));
      fill(ins[0][static_cast<size_t>(item)], 10 * v + item + 1);
    }
    ASSERT_EQ(model->inferBuffer(ins, outs, {shapeOf(v, 3)}, 0), StatusCode::OK);
    for (size_t item = 0; item < 3; ++item) EXPECT_EQ(bytesOf(outs[0][item]), plus(ins[0][item], v + 1)) << item;
    EXPECT_EQ(model->releaseBuffers(ins), StatusCode::OK);
    EXPECT_EQ(model->releaseBuffers(outs), StatusCode::OK);
    EXPECT_TRUE(ins.empty());
    EXPECT_TRUE(outs.empty());
    EXPECT_EQ(model->releaseBuffer(in), StatusCode::OK);
    EXPECT_EQ(model->releaseBuffer(out), StatusCode::OK);
  }
}

// A count the host could never hold is refused with a line before anything
// is reserved or lent; the model lends as before afterwards.
TEST_F(BufferModelTest, CountsBeyondTheHostsMemoryAreRefusedWithALine) {
  launchTwoVariants();
  const size_t programs = model->mMemoryPool.lentCount();  // the launch's program buffers
  for (const bool inputs : {true, false}) {
    LogCapture log;
    const auto lists = inputs ? model->acquireInputBuffers(0, INT_MAX, {}) : model->acquireOutputBuffers(0, INT_MAX, {});
    EXPECT_TRUE(lists.empty());
    EXPECT_TRUE(log.contains("Failed to acquire a Buffer - 2147483647 items of ")) << inputs;
    EXPECT_EQ(model->mMemoryPool.lentCount(), programs);
  }
  std::vector<std::vector<Buffer>> ins = model->acquireInputBuffers(0, 2, {});
  ASSERT_EQ(ins.size(), 1u);
  EXPECT_EQ(ins[0].size(), 2u);
  EXPECT_EQ(model->releaseBuffers(ins), StatusCode::OK);
}

// Variant 0's items are 1 KiB. With 1 MiB of memory available now, far below
// the host's, 800 of them fit by their bytes but not by what their blocks take
// (aligned, with the driver's, the card's and the pool's records): refused with
// a line before anything is mapped or lent. 600 are lent; given back, they
// count as there towards 1000 on the next reading.
TEST_F(BufferModelTest, CountsWhoseBlocksExceedTheMemoryAvailableNowAreRefused) {
  launchTwoVariants();
  ASSERT_EQ(cardBytes(0), 1024u);
  const size_t programs = model->mMemoryPool.lentCount();
  const size_t mapped = card()->mappingCount();
  os::setAvailableMemoryAnswer(1 << 20);
  {
    LogCapture log;
    EXPECT_TRUE(model->acquireInputBuffers(0, 800, {}).empty());
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_TRUE(log.allAtLevel('E'));
    EXPECT_EQ(log.messages()[0].rfind("Failed to acquire a Buffer - 800 items of ", 0), 0u) << log.messages()[0];
    EXPECT_NE(log.messages()[0].find("the 1048576 bytes of host memory available now"), std::string::npos);
    EXPECT_EQ(model->mMemoryPool.lentCount(), programs);
    EXPECT_EQ(card()->mappingCount(), mapped);
  }
  for (const int count : {600, 1000}) {
    // A new reading: the 600 blocks the pool keeps no longer count as taken since it.
    if (count == 1000) os::setAvailableMemoryAnswer(1 << 20);
    std::vector<std::vector<Buffer>> ins = model->acquireInputBuffers(0, count, {});
    ASSERT_EQ(ins.size(), 1u) << count;
    EXPECT_EQ(ins[0].size(), static_cast<size_t>(count));
    EXPECT_EQ(model->releaseBuffers(ins), StatusCode::OK);
  }
  EXPECT_EQ(card()->mappingCount(), mapped + 1000);
}

// Host arrays repositioned into the borrowed buffers come back as floats:
// one item without a batch dimension, four items with one; variant 1 with its
// scales (input x quantised to 2x, output (2x + 2) x 0.25).
TEST_F(BufferModelTest, BuffersToFloat) {
  launchTwoVariants();
  for (int v = 0; v < 2; ++v) {
    for (const int64_t items : {int64_t{1}, int64_t{4}}) {
      SCOPED_TRACE("variant " + std::to_string(v) + ", items " + std::to_string(items));
      const int64_t n = kDims[v][0] * kDims[v][1] * kDims[v][2];
      std::vector<float> x(static_cast<size_t>(n * items));
      std::vector<float> expected(x.size());
      for (size_t i = 0; i < x.size(); ++i) {
        x[i] = static_cast<float>(static_cast<int>(i % 41) - 20);
        expected[i] = v == 0 ? x[i] + 1 : (2 * x[i] + 2) * 0.25f;
      }
      std::vector<std::vector<Buffer>> in = model->acquireInputBuffers(v, static_cast<int>(items), {});
      ASSERT_EQ(in.size(), 1u);
      ASSERT_EQ(model->repositionInputs(v, std::vector<const float*>{x.data()}, in, {}), StatusCode::OK);
      std::vector<NDArray<float>> arrays;
      ASSERT_EQ(model->inferBufferToFloat(in, arrays, {shapeOf(v, items)}, 0), StatusCode::OK);
      ASSERT_EQ(arrays.size(), 1u);
      const std::vector<int64_t> item = {kDims[v][0], kDims[v][1], kDims[v][2]};
      EXPECT_EQ(arrays[0].shape(), items == 1 ? item : shapeOf(v, items));
      EXPECT_EQ(std::vector<float>(arrays[0].data(), arrays[0].data() + arrays[0].size()), expected);
      std::vector<std::vector<float>> vectors;
      ASSERT_EQ(model->inferBufferToFloat(in, vectors, {shapeOf(v, items)}, 0), StatusCode::OK);
      ASSERT_EQ(vectors.size(), 1u);
      EXPECT_EQ(vectors[0], expected);
      EXPECT_EQ(model->releaseBuffers(in), StatusCode::OK);
    }
  }
}

// The outputs-only form runs variant 0 on the input the card still holds; the
// speed run runs a variant and moves nothing; a bad variant index is refused.
TEST_F(BufferModelTest, OutputsOnlyAndSpeedRuns) {
  launchTwoVariants();
  std::vector<Buffer> in = model->acquireInputBuffer(0, {});
  std::vector<Buffer> out = model->acquireOutputBuffer(0, {});
  ASSERT_EQ(out.size(), 1u);
  fill(in[0], 5);
  std::vector<std::vector<Buffer>> outLists = oneItemLists(out);
  ASSERT_EQ(model->inferBuffer(oneItemLists(in), outLists, {}, 0), StatusCode::OK);
  std::memset(out[0].data, 0, out[0].size);
  ASSERT_EQ(model->inferBuffer(out), StatusCode::OK);
  EXPECT_EQ(bytesOf(out[0]), plus(in[0], 1));
  // The speed run of variant 1 writes its output block on the card, which the
  // host does not read: out stays as it is.
  const std::vector<int8_t> before = bytesOf(out[0]);
  EXPECT_EQ(model->inferSpeedrun(0), StatusCode::OK);
  EXPECT_EQ(model->inferSpeedrun(1), StatusCode::OK);
  EXPECT_EQ(bytesOf(out[0]), before);
  for (const int bad : {-1, 2}) {
    LogCapture log;
    EXPECT_EQ(model->inferSpeedrun(bad), StatusCode::Model_InvalidVariantIdx) << bad;
    expectError(log, "Invalid variant index " + std::to_string(bad) + " of 2 variants.");
  }
  EXPECT_EQ(model->releaseBuffer(in), StatusCode::OK);
  EXPECT_EQ(model->releaseBuffer(out), StatusCode::OK);
}

// Released buffers go back to the pool for reuse; releasing one twice, or a
// block the pool never lent, is logged and skipped. Before launch nothing is
// lent; after dispose releases are refused with the list left alone, and
// blocks lent before the dispose are unknown to the relaunched model.
TEST_F(BufferModelTest, ReleaseTwiceForeignAndAfterDispose) {
  launchTwoVariants();
  std::vector<Buffer> out = model->acquireOutputBuffer(0, {});
  ASSERT_EQ(out.size(), 1u);
  const std::vector<Buffer> copy = out;
  EXPECT_EQ(model->releaseBuffer(out), StatusCode::OK);
  EXPECT_TRUE(out.empty());
  std::vector<int8_t> heap(64);
  for (std::vector<Buffer> again : {copy, std::vector<Buffer>{Buffer{heap.data(), heap.size()}}}) {
    LogCapture log;
    EXPECT_EQ(model->releaseBuffer(again), StatusCode::OK);
    EXPECT_TRUE(again.empty());
    expectError(log, "`buf` not found");
  }
  out = model->acquireOutputBuffer(0, {});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data, copy[0].data);  // the same block, reused
  EXPECT_EQ(model->releaseBuffer(out), StatusCode::OK);

  std::vector<std::vector<Buffer>> held = model->acquireInputBuffers(0, 2, {});
  ASSERT_EQ(held.size(), 1u);
  std::vector<Buffer> heldOut = model->acquireOutputBuffer(0, {});
  ASSERT_EQ(model->dispose(), StatusCode::OK);
  EXPECT_TRUE(model->acquireInputBuffer(0, {}).empty());
  EXPECT_TRUE(model->acquireOutputBuffers(0, 2, {}).empty());
  const std::vector<std::vector<Buffer>> before = held;
  EXPECT_EQ(model->releaseBuffers(held), StatusCode::Model_NotLaunched);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].size(), 2u);
  EXPECT_EQ(held[0][0].data, before[0][0].data);
  EXPECT_EQ(model->releaseBuffer(heldOut), StatusCode::Model_NotLaunched);
  EXPECT_EQ(heldOut.size(), 1u);

  ASSERT_EQ(model->launch(accelerator.get()), StatusCode::OK);
  {
    LogCapture log;
    std::vector<std::vector<Buffer>> outputs = oneItemLists(heldOut);
    EXPECT_EQ(model->inferBuffer(held, outputs, {shapeOf(0, 2)}, 0), StatusCode::Model_BufferSizeMismatched);
    EXPECT_TRUE(log.contains("Buffer 0 of input 0 was not lent by this model's pool (or was released)."));
  }
  LogCapture log;
  EXPECT_EQ(model->releaseBuffers(held), StatusCode::OK);
  EXPECT_TRUE(held.empty());
  expectErrors(log, {"`buf` not found", "`buf` not found"});
}

// A buffer handed back for inference must be a block this model lent (not a
// foreign, released or interior pointer) and must hold what the request needs;
// the lists must match the inputs and outputs. Nothing runs otherwise: the
// caller's memory is left as it was.
TEST_F(BufferModelTest, ForeignShortAndReleasedBuffersAreRefused) {
  launchTwoVariants();
  const uint64_t size = cardBytes(0);
  std::vector<Buffer> in = model->acquireInputBuffer(0, {});
  std::vector<Buffer> out = model->acquireOutputBuffer(0, {});
  std::vector<Buffer> small = model->acquireInputBuffer(1, {});
  std::vector<Buffer> spare = model->acquireOutputBuffer(0, {});
  ASSERT_EQ(in.size(), 1u);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(small.size(), 1u);
  ASSERT_EQ(spare.size(), 1u);
  const Buffer released = spare[0];
  ASSERT_EQ(model->releaseBuffer(spare), StatusCode::OK);
  fill(in[0], 3);
  std::memset(out[0].data, 0x55, out[0].size);
  std::vector<int8_t> heap(size + 64, 0x55);
  const Buffer foreign{heap.data(), size};
  const std::vector<int8_t> heapBefore = heap;
  const std::vector<int8_t> outBefore = bytesOf(out[0]);

  const auto run = [&](std::vector<std::vector<Buffer>> inputs, std::vector<std::vector<Buffer>> outputs) {
    return model->inferBuffer(inputs, outputs, {shapeOf(0)}, 0);
  };
  const std::string notLent = " was not lent by this model's pool (or was released).";
  const std::string needs = " bytes (lent with ";
  struct Case {
    const char* name;
    std::function<StatusCode()> call;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"foreign input", [&] { return run({{foreign}}, {{out[0]}}); }, "Buffer 0 of input 0" + notLent},
      {"foreign output", [&] { return run({{in[0]}}, {{foreign}}); }, "Buffer 0 of output 0" + notLent},
      {"released output", [&] { return run({{in[0]}}, {{released}}); }, "Buffer 0 of output 0" + notLent},
      {"inside a lent block", [&] { return run({{Buffer{in[0].data + 64, size - 64}}}, {{out[0]}}); },
       "Buffer 0 of input 0" + notLent},
      {"null input", [&] { return run({{Buffer{nullptr, size}}}, {{out[0]}}); }, "Buffer 0 of input 0" + notLent},
      {"input one byte short", [&] { return run({{Buffer{in[0].data, size - 1}}}, {{out[0]}}); },
       "Buffer 0 of input 0 holds 1023" + needs + "1024), the request needs 1024."},
      {"output claiming more than its block", [&] { return run({{in[0]}}, {{Buffer{out[0].data, size + 1}}}); },
       "Buffer 0 of output 0 holds 1025" + needs + "1024), the request needs 1024."},
      {"another variant's buffer", [&] { return run({{small[0]}}, {{out[0]}}); },
       "Buffer 0 of input 0 holds 256" + needs + "256), the request needs 1024."},
      {"two input lists", [&] { return run({{in[0]}, {in[0]}}, {{out[0]}}); },
       "2 input buffer lists given for 1 inputs."},
      {"no output list", [&] { return run({{in[0]}}, {}); }, "0 output buffer lists given for 1 outputs."},
      {"items differ", [&] { return run({{in[0]}}, {{out[0], out[0]}}); },
       "Buffer lists of 1 and 2 items in one request."},
      {"outputs only, foreign",
       [&] {
         std::vector<Buffer> outputs{foreign};
         return model->inferBuffer(outputs);
       },
       "Buffer 0 of output 0" + notLent},
      {"outputs only, short",
       [&] {
         std::vector<Buffer> outputs{Buffer{out[0].data, 16}};
         return model->inferBuffer(outputs);
       },
       "Buffer 0 of output 0 holds 16" + needs + "1024), the request needs 1024."},
      {"outputs only, two for one output",
       [&] {
         std::vector<Buffer> outputs{out[0], out[0]};
         return model->inferBuffer(outputs);
       },
       "2 output buffer lists given for 1 outputs."},
      {"to float, released input",
       [&] {
         std::vector<std::vector<float>> outputs;
         return model->inferBufferToFloat({{released}}, outputs, {}, 0);
       },
       "Buffer 0 of input 0" + notLent},
      {"to float, short input",
       [&] {
         std::vector<NDArray<float>> outputs;
         return model->inferBufferToFloat({{Buffer{in[0].data, size - 1}}}, outputs, {}, 0);
       },
       "Buffer 0 of input 0 holds 1023" + needs + "1024), the request needs 1024."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(c.call(), StatusCode::Model_BufferSizeMismatched);
    expectError(log, c.message);
    EXPECT_EQ(heap, heapBefore);
    EXPECT_EQ(bytesOf(out[0]), outBefore);
  }
  // The buffers themselves still run.
  std::vector<std::vector<Buffer>> outputs = oneItemLists(out);
  ASSERT_EQ(model->inferBuffer(oneItemLists(in), outputs, {shapeOf(0)}, 0), StatusCode::OK);
  EXPECT_EQ(bytesOf(out[0]), plus(in[0], 1));
  for (std::vector<Buffer>* list : {&in, &out, &small}) EXPECT_EQ(model->releaseBuffer(*list), StatusCode::OK);
}

// Refusals of the request itself, before any buffer is looked at.
TEST_F(BufferModelTest, RequestRefusals) {
  launchTwoVariants(true);
  std::vector<Buffer> in = model->acquireInputBuffer(0, {});
  std::vector<Buffer> out = model->acquireOutputBuffer(0, {});
  ASSERT_EQ(in.size(), 1u);
  ASSERT_EQ(out.size(), 1u);
  const auto run = [&](const std::vector<std::vector<int64_t>>& shapes, uint32_t cacheSize) {
    std::vector<std::vector<Buffer>> outputs = oneItemLists(out);
    return model->inferBuffer(oneItemLists(in), outputs, shapes, cacheSize);
  };
  const auto toFloat = [&](const std::vector<std::vector<int64_t>>& shapes) {
    std::vector<NDArray<float>> outputs;
    return model->inferBufferToFloat(oneItemLists(in), outputs, shapes, 0);
  };
  struct Case {
    const char* name;
    std::function<StatusCode()> call;
    StatusCode status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no variant takes the shape", [&] { return run({{1, 5, 5, 3}}, 0); }, StatusCode::Model_ShapeMismatched,
       "Input shape [(1, 5, 5, 3)] is invalid."},
      {"to float, no variant takes the shape", [&] { return toFloat({{1, 5, 5, 3}}); },
       StatusCode::Model_ShapeMismatched, "Input shape [(1, 5, 5, 3)] is invalid."},
      {"host layers", [&] { return run({shapeOf(1)}, 0); }, StatusCode::Model_DtypeMismatched,
       "inferBuffer is not supported for a model with CPU-offload."},
      {"to float, host layers", [&] { return toFloat({shapeOf(1)}); }, StatusCode::Model_DtypeMismatched,
       "inferBufferToFloat is not supported for a model with CPU-offload."},
      {"speed run, host layers", [&] { return model->inferSpeedrun(1); }, StatusCode::Model_DtypeMismatched,
       "inferSpeedrun is not supported for a model with CPU-offload."},
      {"cache size past int32", [&] { return run({}, 0x80000000u); }, StatusCode::Model_CacheOverflow,
       "Cache size -2147483648 is out of range (negative; 2147483648 as unsigned)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(c.call(), c.status);
    expectError(log, c.message);
  }
  EXPECT_EQ(model->releaseBuffer(in), StatusCode::OK);
  EXPECT_EQ(model->releaseBuffer(out), StatusCode::OK);

  // Not launched: refused without a line, the request number still moves.
  ASSERT_EQ(model->dispose(), StatusCode::OK);
  in = model->acquireInputBuffer(0, {});
  EXPECT_TRUE(in.empty());
  const std::vector<std::function<StatusCode()>> calls = {
      [&] { return run({}, 0); },
      [&] { return toFloat({}); },
      [&] {
        std::vector<Buffer> outputs;
        return model->inferBuffer(outputs);
      },
      [&] { return model->inferSpeedrun(0); },
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    const uint64_t before = model->mRequestCounter.load();
    LogCapture log;
    EXPECT_EQ(calls[i](), StatusCode::Model_NotLaunched) << i;
    EXPECT_TRUE(log.lines().empty()) << i;
    EXPECT_EQ(model->mRequestCounter.load(), before + 1) << i;
  }
}

// Scales per variant (inputs: the reciprocal of the file's factor) and the
// cache areas of a model.
TEST_F(BufferModelTest, ScalesAndCacheInfos) {
  launchTwoVariants();
  const auto factors = [](const std::vector<Scale>& scales) {
    std::vector<float> values;
    for (const Scale& scale : scales) {
      EXPECT_TRUE(scale.is_uniform);
      values.push_back(scale.scale);
    }
    return values;
  };
  EXPECT_EQ(factors(model->getInputScale(0)), std::vector<float>{1.0f});
  EXPECT_EQ(factors(model->getOutputScale(0)), std::vector<float>{1.0f});
  EXPECT_EQ(factors(model->getInputScale(1)), std::vector<float>{2.0f});
  EXPECT_EQ(factors(model->getOutputScale(1)), std::vector<float>{0.25f});
  for (const int bad : {-1, 2}) {
    LogCapture log;
    EXPECT_TRUE(model->getInputScale(bad).empty());
    EXPECT_TRUE(model->getOutputScale(bad).empty());
    expectErrors(log, {"Invalid variant index " + std::to_string(bad) + " of 2 variants.",
                       "Invalid variant index " + std::to_string(bad) + " of 2 variants."});
  }
  EXPECT_TRUE(model->getCacheInfos().empty());

  StatusCode status = StatusCode::InternalError;
  const std::unique_ptr<ModelImpl> cached =
      ModelImpl::create(models::writeModel(models::kvCache(), dir, "kv.zrb"), models::singleCoreConfig(), status);
  ASSERT_EQ(status, StatusCode::OK);
  const std::vector<CacheInfo> infos = cached->getCacheInfos();
  ASSERT_EQ(infos.size(), cached->mCacheEntries.size());
  ASSERT_EQ(infos.size(), 1u);
  const ModelCacheEntry& entry = cached->mCacheEntries[0];
  EXPECT_EQ(infos[0].cache_type, CacheType::Default);
  EXPECT_EQ(infos[0].name, "kv");
  EXPECT_EQ(infos[0].layer_hash, entry.layer_hash);
  EXPECT_EQ(infos[0].size, entry.size);
  EXPECT_EQ(infos[0].num_batches, 2u);
}

// Sequence triples scale the buffers (height, width, channel factors); a
// malformed list lends nothing.
TEST_F(BufferModelTest, SequenceTriplesSizeTheBuffers) {
  launchTwoVariants();
  const std::vector<Buffer> in = model->acquireInputBuffer(0, {{2, 1, 1}});
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].size, 2 * cardBytes(0));
  std::vector<std::vector<Buffer>> outs = model->acquireOutputBuffers(1, 2, {{1, 3, 1}});
  ASSERT_EQ(outs.size(), 1u);
  ASSERT_EQ(outs[0].size(), 2u);
  EXPECT_EQ(outs[0][1].size, 3 * cardBytes(1));
  for (const std::vector<std::vector<int>>& bad :
       {std::vector<std::vector<int>>{{2, 1}}, std::vector<std::vector<int>>{{0, 1, 1}}}) {
    LogCapture log;
    EXPECT_TRUE(model->acquireInputBuffer(0, bad).empty());
    EXPECT_TRUE(model->acquireOutputBuffers(0, 2, bad).empty());
    EXPECT_FALSE(log.lines().empty());
  }
  LogCapture log;
  EXPECT_TRUE(model->acquireInputBuffers(0, -1, {}).empty());
  EXPECT_TRUE(model->acquireOutputBuffer(2, {}).empty());
  expectErrors(log, {"Failed to acquire a Buffer - invalid buffer count -1.", "Invalid variant index 2 of 2 variants."});
  std::vector<Buffer> give = in;
  EXPECT_EQ(model->releaseBuffer(give), StatusCode::OK);
  EXPECT_EQ(model->releaseBuffers(outs), StatusCode::OK);
}

// An output that moves no data (IO type 5) gets an empty placeholder, which
// inference takes as it is; the card still runs.
TEST_F(BufferModelTest, HostlessOutputsGetEmptyPlaceholders) {
  launchTwoVariants(false, 5);
  std::vector<Buffer> in = model->acquireInputBuffer(0, {});
  std::vector<std::vector<Buffer>> outs = model->acquireOutputBuffers(0, 2, {});
  ASSERT_EQ(outs.size(), 1u);
  ASSERT_EQ(outs[0].size(), 2u);
  for (const Buffer& buffer : outs[0]) {
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(buffer.size, 0u);
  }
  std::vector<std::vector<Buffer>> one = {{outs[0][0]}};
  EXPECT_EQ(model->inferBuffer(oneItemLists(in), one, {}, 0), StatusCode::OK);
  std::vector<Buffer> none = {Buffer{}};
  EXPECT_EQ(model->inferBuffer(none), StatusCode::OK);
  // Converted to float, such an output reads as zeros: neither what a fresh
  // array held nor what the caller's vector held before.
  const std::vector<float> zeros(static_cast<size_t>(kDims[0][0] * kDims[0][1] * kDims[0][2]), 0.0f);
  std::vector<NDArray<float>> arrays;
  ASSERT_EQ(model->inferBufferToFloat(oneItemLists(in), arrays, {}, 0), StatusCode::OK);
  ASSERT_EQ(arrays.size(), 1u);
  EXPECT_EQ(std::vector<float>(arrays[0].data(), arrays[0].data() + arrays[0].size()), zeros);
  std::vector<std::vector<float>> vectors = {std::vector<float>(zeros.size(), 7.0f)};
  ASSERT_EQ(model->inferBufferToFloat(oneItemLists(in), vectors, {}, 0), StatusCode::OK);
  ASSERT_EQ(vectors.size(), 1u);
  EXPECT_EQ(vectors[0], zeros);
  EXPECT_EQ(model->releaseBuffers(outs), StatusCode::OK);
  EXPECT_EQ(model->releaseBuffer(in), StatusCode::OK);
}

// Callers on several threads borrow, run and give back at once; each reads
// its own result.
TEST_F(BufferModelTest, ConcurrentCallersReadTheirOwnResults) {
  launchTwoVariants();
  os::useSteppedClock(false);  // several threads wait on the card
  constexpr int kThreads = 4;
  constexpr int kRounds = 12;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const int v = t % 2;
      for (int round = 0; round < kRounds; ++round) {
        std::vector<Buffer> in = model->acquireInputBuffer(v, {});
        std::vector<Buffer> out = model->acquireOutputBuffer(v, {});
        if (in.size() != 1 || out.size() != 1) {
          ++wrong;
          continue;
        }
        fill(in[0], 100 * t + round);
        std::vector<std::vector<Buffer>> outLists = oneItemLists(out);
        if (model->inferBuffer(oneItemLists(in), outLists, {shapeOf(v)}, 0) != StatusCode::OK ||
            bytesOf(out[0]) != plus(in[0], v + 1)) {
          ++wrong;
        }
        if (model->releaseBuffer(in) != StatusCode::OK || model->releaseBuffer(out) != StatusCode::OK) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Dispose waits for the buffers callers still hold; a caller that gives them
// back meanwhile is heard: its release succeeds, empties its list and ends
// the wait with every block back in the pool.
TEST_F(BufferModelTest, ConcurrentReleaseDuringDisposeReachesThePool) {
  launchTwoVariants();
  os::useSteppedClock(false);  // dispose waits on the real clock
  std::vector<std::vector<Buffer>> held = model->acquireInputBuffers(0, 2, {});
  ASSERT_EQ(held.size(), 1u);
  ASSERT_EQ(held[0].size(), 2u);
  std::thread disposer([&] { EXPECT_EQ(model->dispose(), StatusCode::OK); });
  // Once dispose has given back the model's own buffers, only the caller's
  // two are lent: dispose is at (or about to start) its wait for them.
  while (model->mLaunched || model->mMemoryPool.lentCount() > 2) std::this_thread::yield();
  EXPECT_EQ(model->releaseBuffers(held), StatusCode::OK);
  EXPECT_TRUE(held.empty());
  disposer.join();
  EXPECT_EQ(model->mMemoryPool.lentCount(), 0u);
}

}  // namespace
}  // namespace ketrovan::testing
