// The identity model's file, and creating and launching it on an accelerator of
// the emulated card.
#include "identity_model.h"

#include <gtest/gtest.h>

#include "emu/card_program.h"
#include "support/creation_models.h"
#include "support/model_fixtures.h"
#include "vyruntime/engine/engine_fixture.h"

namespace ketrovan::testing {
namespace {

// Both tensors get the same item shape and differ only in name, IO type and the output's padded
// channel count. The programs already in the fixture's bundle stay until launchIdentityModel
// replaces them.
zrbfile::ModelFile identityFile(const IdentityOptions& options) {
  zrbfile::ModelFile file = fixtures::modelFileOf({fixtures::placedBundle(CoreMode::Single, options.cores)});
  if (!options.metadata.empty()) file.metadata = options.metadata;
  zrbfile::Tensor& in = file.bundles[0].inputs[0];
  zrbfile::Tensor& out = file.bundles[0].outputs[0];
  in.name = "in";
  out.name = "out";
  // Input and output in card memory, an area per core.
  for (zrbfile::Tensor* tensor : {&in, &out}) {
    // The shift is added to the address the fixture gave, and areas lie 0x100000 apart: core 1
    // moves by 0x800100000.
    for (auto& d : tensor->designations) d.address += 0x800000000 + 0x100000 * (d.coreId & 0xf);
  }
  in.ioType = options.inputIoType;
  out.ioType = options.outputIoType;
  in.dataTypeMask = 0;
  // One bit per accepted type, at the position of its enum value: a type with value 2 sets 0x4.
  for (DataType type : options.accepted) in.dataTypeMask |= 1u << static_cast<uint32_t>(type);
  out.originalHeight = out.reshapedHeight = out.height = in.height;
  out.originalWidth = out.reshapedWidth = out.width = in.width;
  out.originalChannel = out.reshapedChannel = in.channel;
  out.channel = 64;  // the card's buffer holds a channel group of 64
  return file;
}

// A failed creation is recorded as a test failure and still returned, so callers check the pointer
// before using it.
std::unique_ptr<ModelImpl> created(const zrbfile::ModelFile& file, const TempDir& dir,
                                   const IdentityOptions& options) {
  ModelConfig config;
  EXPECT_TRUE(config.setSingleCoreMode(options.cores));
  config.setAsyncPipelineEnabled(options.asyncPipeline);
  StatusCode status = StatusCode::InternalError;
  std::unique_ptr<ModelImpl> model = ModelImpl::create(models::writeModel(file, dir), config, status);
  EXPECT_EQ(status, StatusCode::OK);
  if (model) {
    // Set on the created model, before any launch, so the option replaces whatever creation put
    // there.
    for (uint64_t& latency : model->mConfig.finish_latencies) latency = options.finishLatencyNs;
  }
  return model;
}

}  // namespace

std::unique_ptr<ModelImpl> launchIdentityModel(AcceleratorImpl& accelerator, const TempDir& dir,
                                               const IdentityOptions& options) {
  // A first creation gives the card position of each host element (the
  // reposition maps); every core then gets a program that moves each element's
  // input position to its output position.
  zrbfile::ModelFile file = identityFile(options);
  std::vector<int32_t> from, to;
  {
    // The probe is never launched. It ends with this block, before the second creation writes its
    // file into dir; the maps are copied out first.
    std::unique_ptr<ModelImpl> probe = created(file, dir, IdentityOptions{.cores = options.cores, .accepted = options.accepted});
    if (!probe) return nullptr;
    from = probe->mNPUOpDescs[0].mInputs[0].reposition_maps[0];
    to = probe->mNPUOpDescs[0].mOutputs[0].reposition_maps[0];
  }
  EXPECT_EQ(from.size(), kIdentityItemBytes);
  EXPECT_EQ(to.size(), kIdentityItemBytes);
  // The expectations above don't stop the function; without this return the copy loop could index
  // past the end of a short map.
  if (from.size() != kIdentityItemBytes || to.size() != kIdentityItemBytes) return nullptr;
  const zrbfile::Tensor& in = file.bundles[0].inputs[0];
  const zrbfile::Tensor& out = file.bundles[0].outputs[0];
  file.bundles[0].binaries.clear();
  // Input and output designations are paired by index, so both must list the cores in the same
  // order.
  for (size_t c = 0; c < in.designations.size(); ++c) {
    const uint32_t key = in.designations[c].coreId;
    const CoreId core{static_cast<Cluster>(key & 0xffff0000u), static_cast<Core>(key & 0xffffu)};
    zrbfile::SectionBinary program;
    program.sectionType = 0;
    // Copying the input's designation keeps its core id; only the address changes, to the core's
    // instruction memory.
    program.designations = {in.designations[c]};
    program.designations[0].address = imemOf(core);
    emu::CardProgram code;
    for (size_t e = 0; e < kIdentityItemBytes; ++e) {
      // One byte per element: with from[e] = 5 and to[e] = 64, the byte at input address + 5 goes
      // to output address + 64.
      code.copy({in.designations[c].address + static_cast<uint64_t>(from[e])},
                {out.designations[c].address + static_cast<uint64_t>(to[e])}, 1);
    }
    const std::vector<uint8_t> bytes = code.bytes();
    program.bytes.assign(bytes.begin(), bytes.end());
    file.bundles[0].binaries.push_back(program);
  }
  std::unique_ptr<ModelImpl> model = created(file, dir, options);
  if (!model) return nullptr;
  EXPECT_EQ(model->launch(&accelerator), StatusCode::OK);
  if (!model->mLaunched) return nullptr;
  return model;
}

}  // namespace ketrovan::testing
