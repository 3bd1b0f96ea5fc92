// The host entries of OpDesc::runCPU: one per layer-type string the host runs,
// matched exactly, letter case kept ("InputConstant" and "inputConstant" are two
// entries, "relu" none). The layer description looks its type up once when it
// is built; runCPU then switches on the entry.
#pragma once

#include <cstdint>
#include <string>

namespace ketrovan {

// The one list of host entries: enumerator, layer-type string as written, and
// the number of inputs the entry reads at least. Entries whose operands may
// come from the layer's constants read no fixed count here.
#define VYRUNTIME_HOST_ENTRIES(X)                                             \
  X(Input, "Input", 1)                                                        \
  X(InputCopy, "input", 1)                                                    \
  X(Output, "Output", 1)                                                      \
  X(Relu, "Relu", 1)                                                          \
  X(Erf, "Erf", 1)                                                            \
  X(Sigmoid, "Sigmoid", 1)                                                    \
  X(Tanh, "Tanh", 1)                                                          \
  X(Softplus, "Softplus", 1)                                                  \
  X(HardSwish, "HardSwish", 1)                                                \
  X(Reshape, "Reshape", 1)                                                    \
  X(Expand, "Expand", 0)                                                      \
  X(Transpose, "Transpose", 1)                                                \
  X(Split, "Split", 1)                                                        \
  X(Pow, "Pow", 1)                                                            \
  X(Concatenate, "Concatenate", 1)                                            \
  X(AddingConstant, "AddingConstant", 1)                                      \
  X(MultiplyConstant, "MultiplyConstant", 1)                                  \
  X(DivConstant, "DivConstant", 1)                                            \
  X(SubConstant, "SubConstant", 1)                                            \
  X(InputConstant, "InputConstant", 0)                                        \
  X(InputConstantLower, "inputConstant", 0)                                   \
  X(Gather, "Gather", 0)                                                      \
  X(GatherConstant, "GatherConstant", 1)                                      \
  X(GemmConstant, "GemmConstant", 1)                                          \
  X(GatherND, "GatherND", 0)                                                  \
  X(GatherElements, "GatherElements", 2)                                      \
  X(HeaderView, "HeaderView", 1)                                              \
  X(Unsqueeze, "Unsqueeze", 1)                                                \
  X(Squeeze, "Squeeze", 1)                                                    \
  X(Flip, "Flip", 1)                                                          \
  X(Softmax, "Softmax", 1)                                                    \
  X(ArgMax, "ArgMax", 1)                                                      \
  X(Flatten, "Flatten", 1)                                                    \
  X(Sqrt, "Sqrt", 1)                                                          \
  X(Div, "Div", 2)                                                            \
  X(Adding, "Adding", 2)                                                      \
  X(Sub, "Sub", 2)                                                            \
  X(Multiply, "Multiply", 2)                                                  \
  X(Slice, "Slice", 1)                                                        \
  X(Spline, "MeloTTSPiecewiseRationalQuadraticTransform", 2)                  \
  X(ScatterND, "ScatterND", 0)                                                \
  X(GroupNormalization, "GroupNormalization", 1)                              \
  X(InstanceNormalization, "InstanceNormalization", 1)                        \
  X(LayerNormalization, "LayerNormalization", 1)                              \
  X(ReduceMin, "ReduceMin", 1)                                                \
  X(ReduceMax, "ReduceMax", 1)                                                \
  X(ReduceProd, "ReduceProd", 1)                                              \
  X(ReduceMean, "ReduceMean", 1)                                              \
  X(ReduceSum, "ReduceSum", 1)                                                \
  X(Tile, "Tile", 1)                                                          \
  X(MatMul, "MatMul", 2)                                                      \
  X(Exp, "Exp", 1)                                                            \
  X(Log, "Log", 1)                                                            \
  X(NonMaxSuppression, "NonMaxSuppression", 2)                                \
  X(TopKValues, "TopKValues", 0)                                              \
  X(TopKIndices, "TopKIndices", 0)                                            \
  X(And, "And", 0)                                                            \
  X(Or, "Or", 0)                                                              \
  X(Xor, "Xor", 0)                                                            \
  X(Less, "Less", 0)                                                          \
  X(Equal, "Equal", 0)                                                        \
  X(Greater, "Greater", 0)                                                    \
  X(Mod, "Mod", 0)                                                            \
  X(Abs, "Abs", 1)                                                            \
  X(Not, "Not", 1)                                                            \
  X(Cast, "Cast", 1)                                                          \
  X(Resize, "Resize", 1)                                                      \
  X(Where, "Where", 0)                                                        \
  X(Range, "Range", 0)                                                        \
  X(NonZero, "NonZero", 1)                                                    \
  X(Shape, "Shape", 1)                                                        \
  X(ConstantOfShape, "ConstantOfShape", 1)                                    \
  X(Bridge, "Bridge", 1)                                                      \
  X(Reverse, "Reverse", 1)                                                    \
  X(Clip, "Clip", 1)                                                          \
  X(Pooling, "Pooling", 1)

// Values follow the list's order from 0: Input is 0, InputCopy 1, and Pooling, the last line, 75,
// which leaves None at 76. The table in host_entry.cc expands the same list, so a value is also
// the index of that entry's string and input count. Inserting or moving a line keeps the two in
// step but renumbers the entries after it, so code should use the enumerators and not their
// numbers. With uint8_t the list can grow to 255 lines, None then being 255; one more would not
// compile.
enum class HostEntry : uint8_t {
// Keeps the enumerator of a list line and drops the string and the input count. The two spellings
// may differ: "input" is InputCopy and "inputConstant" is InputConstantLower, since C++ needs
// distinct enumerators that are readable beside Input and InputConstant. An enumerator's spelling
// is therefore no substitute for the layer type; hostEntryName gives the string. The comma belongs
// to the replacement because the list puts no separator between its lines.
#define VYRUNTIME_HOST_ENTRY_ENUM(name, text, inputs) name,
  // A repeated enumerator fails to compile here, but a repeated string under two enumerators does
  // not: the map in host_entry.cc keeps the first, and hostEntryOf would never return the second.
  // A line added at the end of the list needs a backslash on the line before it, or the macro ends
  // too early. Any added or removed line also changes the count that host_entry.cc asserts as 76,
  // so that assertion must be updated with it.
  VYRUNTIME_HOST_ENTRIES(VYRUNTIME_HOST_ENTRY_ENUM)
#undef VYRUNTIME_HOST_ENTRY_ENUM
  None,  // no host entry for the layer type
};

// None stands directly after the list, so its value is the number of entries, 76. This holds as
// long as no enumerator gets an explicit value and nothing is put between the list and None. The
// lookups use it as their exclusive upper bound: Pooling, 75, is below it and reads the table,
// while None, 76, is not and gets an empty name and 0 inputs. Being constexpr, it can also be
// checked against the table's length at compile time.
inline constexpr int kHostEntryCount = static_cast<int>(HostEntry::None);

// The entry of a layer-type string compared exactly; None when there is none.
HostEntry hostEntryOf(const std::string& layerType);
// The layer-type string of an entry; empty for None.
const char* hostEntryName(HostEntry entry);
// The number of inputs an entry reads at least.
int hostEntryInputs(HostEntry entry);

}  // namespace ketrovan
