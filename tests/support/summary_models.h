// Model files for tests of the model summary, written by the test-side writer
// only (no runtime headers), so that the API test, which links nothing but the
// shared library, can use them too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/zrb_writer.h"

namespace ketrovan::testing::summarymodels {

// Writer words of a core mode, cluster and core.
inline constexpr uint32_t kSingle = 0, kMulti = 1;
inline constexpr uint32_t kCluster0 = 0x10000, kCluster1 = 0x20000;
inline constexpr uint32_t kGlobalCore = 0xfffe;

// Core ids of the four compute cores of a cluster.
std::vector<uint32_t> coresOf(uint32_t cluster);

// An input or output of h x w x c elements with one scale 1, memory format 0,
// npuType elements on the card and the host types of hostTypes (type codes).
zrbfile::Tensor buffer(uint32_t height, uint32_t width, uint32_t channel, uint32_t npuType = 2,
                       const std::vector<uint32_t>& hostTypes = {0});

// A bundle of the given inputs and outputs whose core records are coreIds in
// the core mode, each input, output and an IMEM section designated on them.
zrbfile::Bundle bundle(uint32_t coreMode, const std::vector<uint32_t>& coreIds,
                       const std::vector<zrbfile::Tensor>& inputs, const std::vector<zrbfile::Tensor>& outputs);

// A file of bundles targeting Velan2, with one description record per document.
zrbfile::ModelFile modelFile(const std::vector<zrbfile::Bundle>& bundles,
                             const std::vector<nlohmann::json>& descriptions);

// The summary's first lines: path and hardware box, an empty line and the head
// of the core-mode box (up to the border under its column titles).
std::string summaryHead(const std::string& path, const std::string& hardware = "Velan2");

// The lines after the core-mode rows of a one-variant file: the core box's
// bottom border, the variant count box and the title box of variant #0.
std::string oneVariantHead();

// A classifier: one NPU layer "model" (input 224 x 224 x 3, one output 1 x 1000)
// on the Single-mode cores of both clusters, and a host softmax after it.
zrbfile::ModelFile classifierFile();
// Its summary when read from path (at most 67 characters).
std::string classifierSummary(const std::string& path);

}  // namespace ketrovan::testing::summarymodels
