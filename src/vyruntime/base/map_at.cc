// The one place that raises the missing-key error of checked map lookups.
#include "vyruntime/base/map_at.h"

#include <stdexcept>

namespace ketrovan {

void throwInvalidMapKey() { throw std::out_of_range("invalid map<K, T> key"); }

}  // namespace ketrovan
