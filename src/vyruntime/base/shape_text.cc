// Texts of tensor shapes.
#include "vyruntime/base/shape_text.h"

#include <fmt/format.h>

namespace ketrovan {

std::string formatShape(const std::vector<int64_t>& shape) { return fmt::format("({})", fmt::join(shape, ", ")); }

}  // namespace ketrovan
