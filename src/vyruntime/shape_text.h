// Texts of tensor shapes for messages and the model summary.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ketrovan {

// "(" + the dimensions joined by ", " + ")": "(1, 224, 224, 3)", "(1000)", "()".
std::string formatShape(const std::vector<int64_t>& shape);

}  // namespace ketrovan
