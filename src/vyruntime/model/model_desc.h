// ModelDesc: the layer graph of one model variant, read from the MessagePack
// description that the model file carries for it (or synthesised from the
// model's only bundle when the file carries none): the model's input and output
// names and shapes and its layers in execution order. Reading it writes each
// NPU-run layer's tensor names and output shapes into the NPU operation
// descriptor of its bundle, and optionally dumps the graph in Graphviz form.
// After init the object is only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <vyruntime/status.h>

#include "vyruntime/op_desc/op_desc.h"

namespace ketrovan {

class NPUOpDesc;

class ModelDesc {
 public:
  ModelDesc() = default;
  // Moves keep the layer pointers valid (the layers' storage moves along);
  // copies point them into their own layers.
  ModelDesc(ModelDesc&&) noexcept = default;
  ModelDesc& operator=(ModelDesc&&) noexcept = default;
  ModelDesc(const ModelDesc& other);
  ModelDesc& operator=(const ModelDesc& other);

  // Reads the description file at descPath, or without one synthesises the
  // description of the only descriptor of npuOpDescs (one per bundle, in bundle
  // order), which receive their layers' names and output shapes. Returns OK,
  // Model_FailedToOpenModelDescFile, Model_BrokenZRB or a layer's refusal
  // (NotImplemented); a malformed document raises the JSON library's exception
  // (readVariantDescription, below, makes it a status). Model_BrokenZRB, with
  // one error line, also refuses what would make the reader build more than
  // the file holds, or recurse without bound: lists and maps nested more than
  // 64 deep, a name the layer order, the input list or the output list gives
  // twice, a shape of srcShapeMap or a layer's list of dimensions or axes of
  // more than 32 entries, and an integer that does not fit its field.
  // origin names the description in those lines (empty: "The model
  // description \"<descPath>\"").
  // With VYRUNTIME_DEV_DUMP_GRAPH set (to anything), the file it names receives
  // the graph. Called once on a new object.
  StatusCode init(const std::optional<std::string>& descPath, std::vector<NPUOpDesc>& npuOpDescs,
                  const std::string& origin = {});

  // Whether this variant takes inputs of these shapes (rank 3, or 4 with a
  // batch dimension) in the host layout format (0 HWC, 1 CHW): every height,
  // width and channel count equals the variant's, or is a multiple of the
  // magnitude of a negative one.
  bool doesInputShapeMatch(const std::vector<std::vector<int64_t>>& shapes, uint8_t format) const;
  // Tensors viewing data[i] with shapes[i] fitted to the rank of the variant's
  // input i (a leading 1 added or dropped); nothing is copied.
  std::vector<tavrel::Tensor> makeInputTensors(const std::vector<const void*>& data,
                                               const std::vector<std::vector<int64_t>>& shapes,
                                               tavrel::DType type) const;

  const OpDesc* getFirstSupportedOpDesc() const { return firstSupportedOpDesc; }
  const OpDesc* getLastSupportedOpDesc() const { return lastSupportedOpDesc; }

  std::string path;  // empty for the synthesised description
  std::vector<std::string> modelInputList;
  std::vector<std::string> modelOutputList;
  // Per input its shape, without the first dimension when it has four.
  std::vector<std::vector<int64_t>> inputShapes;
  std::vector<std::vector<int64_t>> rawInputShapes;
  // Per output its shape, without a first dimension of 1.
  std::vector<std::vector<int64_t>> outputShapes;
  // The layers in layer order, without those of type exactly "input".
  std::vector<OpDesc> opDescs;
  const OpDesc* firstSupportedOpDesc = nullptr;  // first layer the NPU runs
  const OpDesc* lastSupportedOpDesc = nullptr;   // last layer the NPU runs
  bool isSingleNPULayer = false;
  bool supportBatchLLM = false;
};

// init of a new desc, variant of the model file at modelPath: a malformed
// document is a damaged model file like any other, refused with
// Model_BrokenZRB and the decoder's text in an error line, so that no decoder
// exception leaves model creation or the summary.
StatusCode readVariantDescription(ModelDesc& desc, size_t variant, const std::optional<std::string>& descPath,
                                  std::vector<NPUOpDesc>& npuOpDescs, const std::string& modelPath);

// Whether list holds a string equal to name byte for byte.
bool contains(const std::string& name, const std::vector<std::string>& list);

}  // namespace ketrovan
