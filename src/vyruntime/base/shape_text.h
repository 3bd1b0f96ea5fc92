// Texts of tensor shapes for messages and the model summary.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <vyruntime/types.h>

namespace ketrovan {

// "(" + the dimensions joined by ", " + ")": "(1, 224, 224, 3)", "(1000)", "()".
std::string formatShape(const std::vector<int64_t>& shape);
// "[" + the shapes' texts joined by ", " + "]": "[(1, 3), (2)]", "[]".
std::string formatShapes(const std::vector<std::vector<int64_t>>& shapes);
// "Float32", "Float16", "Int8", "Uint8"; "Error" for any other value.
std::string dataTypeToString(DataType type);

}  // namespace ketrovan
