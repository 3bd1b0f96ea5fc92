// OpDescType, the kind of a layer in a model description, and the mapper from
// a description's layer-type string to it. The match ignores letter case; the
// host execution compares layer-type strings as written and does not use this
// enumeration.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ketrovan {

// The one list of layer types: enumerator and lower-case name, in value order.
#define VYRUNTIME_OP_DESC_TYPES(X)                                                       \
  X(Adding, "adding")                                                                    \
  X(Abs, "abs")                                                                          \
  X(And, "and")                                                                          \
  X(Div, "div")                                                                          \
  X(Exp, "exp")                                                                          \
  X(Floor, "floor")                                                                      \
  X(Input, "input")                                                                      \
  X(MatMul, "matmul")                                                                    \
  X(Minimum, "minimum")                                                                  \
  X(Multiply, "multiply")                                                                \
  X(NonZero, "nonzero")                                                                  \
  X(Not, "not")                                                                          \
  X(Relu, "relu")                                                                        \
  X(Rsqrt, "rsqrt")                                                                      \
  X(Sqrt, "sqrt")                                                                        \
  X(Sigmoid, "sigmoid")                                                                  \
  X(Softplus, "softplus")                                                                \
  X(Sub, "sub")                                                                          \
  X(Tanh, "tanh")                                                                        \
  X(Erf, "erf")                                                                          \
  X(HardSwish, "hardswish")                                                              \
  X(AddPartial, "addpartial")                                                            \
  X(AddingConstant, "addingconstant")                                                    \
  X(GridSample, "gridsample")                                                            \
  X(ArgMax, "argmax")                                                                    \
  X(Cast, "cast")                                                                        \
  X(Concatenate, "concatenate")                                                          \
  X(Clip, "clip")                                                                        \
  X(DeviceBridge, "devicebridge")                                                        \
  X(DivConstant, "divconstant")                                                          \
  X(Equal, "equal")                                                                      \
  X(Flatten, "flatten")                                                                  \
  X(GatherND, "gathernd")                                                                \
  X(Gather, "gather")                                                                    \
  X(GatherConstant, "gatherconstant")                                                    \
  X(GatherElements, "gatherelements")                                                    \
  X(GemmConstant, "gemmconstant")                                                        \
  X(InstanceNormalization, "instancenormalization")                                      \
  X(Greater, "greater")                                                                  \
  X(GroupNormalization, "groupnormalization")                                            \
  X(LayerNormalization, "layernormalization")                                            \
  X(Less, "less")                                                                        \
  X(Mod, "mod")                                                                          \
  X(MultiplyConstant, "multiplyconstant")                                                \
  X(NonMaxSuppression, "nonmaxsuppression")                                              \
  X(Or, "or")                                                                            \
  X(Pow, "pow")                                                                          \
  X(Pooling, "pooling")                                                                  \
  X(ReduceMax, "reducemax")                                                              \
  X(ReduceMean, "reducemean")                                                            \
  X(ReduceProd, "reduceprod")                                                            \
  X(ReduceSum, "reducesum")                                                              \
  X(Reshape, "reshape")                                                                  \
  X(Resize, "resize")                                                                    \
  X(ScatterND, "scatternd")                                                              \
  X(Slice, "slice")                                                                      \
  X(Softmax, "softmax")                                                                  \
  X(Squeeze, "squeeze")                                                                  \
  X(StridedSlice, "stridedslice")                                                        \
  X(SubConstant, "subconstant")                                                          \
  X(Tile, "tile")                                                                        \
  X(TopKIndices, "topkindices")                                                          \
  X(TopKValues, "topkvalues")                                                            \
  X(Transpose, "transpose")                                                              \
  X(Unpack, "unpack")                                                                    \
  X(Unsqueeze, "unsqueeze")                                                              \
  X(Where, "where")                                                                      \
  X(Xor, "xor")                                                                          \
  X(Log, "log")                                                                          \
  X(Split, "split")                                                                      \
  X(Expand, "expand")                                                                    \
  X(Range, "range")                                                                      \
  X(InputConstant, "inputconstant")                                                      \
  X(ReduceMin, "reducemin")                                                              \
  X(NMS, "nms")                                                                          \
  X(Shape, "shape")                                                                      \
  X(ConstantOfShape, "constantofshape")                                                  \
  X(Bridge, "bridge")                                                                    \
  X(Reverse, "reverse")                                                                  \
  X(HeaderView, "headerview")                                                            \
  X(Flip, "flip")                                                                        \
  X(MeloTTSPiecewiseRationalQuadraticTransform, "melottspiecewiserationalquadratictransform") \
  X(DeepLearning, "deeplearning")

// Values run from 0 in list order, since no enumerator sets its own: Adding is 0, Abs 1, MatMul 7,
// DeepLearning 82. The name array in op_desc_type.cc expands the same list, so a type's value is
// also the index of its name; opDescTypeName indexes by the value and the lookup table casts the
// index back. An entry put in the middle keeps the two in step but raises the value of every type
// after it, so a number kept outside the program would then mean another type. The type is signed,
// yet opDescTypeName compares it as uint32_t: -1 becomes 4294967295 and fails the one upper-bound
// test.
enum class OpDescType : int32_t {
#define VYRUNTIME_OP_DESC_ENUMERATOR(name, text) name,
  // X(Adding, "adding") becomes "Adding," here. Each entry brings its own comma, the last one too,
  // so Unknown can follow directly. Nothing may stand between this expansion and Unknown, or
  // before the expansion: an extra enumerator would shift the values away from the indices of the
  // name array, or make Unknown larger than the number of names.
  VYRUNTIME_OP_DESC_TYPES(VYRUNTIME_OP_DESC_ENUMERATOR)
#undef VYRUNTIME_OP_DESC_ENUMERATOR
  // One past the last type: the answer for a name the table does not hold.
  Unknown,
};

// Unknown takes the next value after the last entry, so with values 0 to 82 in use it equals the
// number of entries, 83. This is the size of the name array, and because both come from one list
// no slot is left as an empty name. A value v names a layer type exactly when 0 <= v <
// kNumOpDescTypes; Unknown itself fails that test, so it must not be used as an index without the
// check opDescTypeName makes.
inline constexpr int32_t kNumOpDescTypes = static_cast<int32_t>(OpDescType::Unknown);
// Stops the build when an entry is added or removed and this number is not changed with it. It
// sees only the count: two entries swapped or a text misspelt still compile. Two rules on the
// texts are therefore left to whoever edits the list. A text must be lower case, since the lookup
// lowers the name it is given and would never match a capital in the table. It must also be
// unique, since emplace keeps the first of two equal keys and the later type could then not be
// reached by name.
static_assert(kNumOpDescTypes == 83, "the layer-type table has 83 types");

// The lower-case name of a type; empty for Unknown and any value outside the table.
std::string_view opDescTypeName(OpDescType type);

// A copy of text lowered as std::tolower does in the "C" locale: A-Z become
// a-z, every other byte (also 0x80 and above) stays as it is.
std::string toLower(std::string_view text);

// Holds no state; the table is a function-local static in op_desc_type.cc, whose initialisation
// the language runs once even when several threads make the first call together. "MatMul" and
// "MATMUL" are both lowered to "matmul", found with value 7 and returned as MatMul. " matmul" and
// "mat_mul" give Unknown, as does an empty string, because no entry has an empty text. A failed
// lookup is told only by the return value and the log line, so the caller has to test for Unknown.
// Going back through opDescTypeName yields the lower-case text, not the spelling that was passed
// in.
class OpDescTypeMapper {
 public:
  // The type whose table name equals name lower-cased (no trimming), or
  // OpDescType::Unknown after an error line naming name as passed. The table is
  // built on the first call and only read afterwards, so any thread may call.
  static OpDescType fromString(const std::string& name);
};

}  // namespace ketrovan
