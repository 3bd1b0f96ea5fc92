// Where a core stands in the card's core masks: one byte per cluster, one bit
// per core in it (Core0 to Core3 are bits 0 to 3, the global core bit 4).
#pragma once

#include <vyruntime/types.h>

namespace ketrovan {

// Cores per cluster byte of a mask: four cores and the global core.
inline constexpr int kMaskCoresPerCluster = 5;

// The cluster's byte (0 or 1); -1 for any other cluster.
inline int clusterIndex(Cluster cluster) {
  switch (cluster) {
    case Cluster::Cluster0:
      return 0;
    case Cluster::Cluster1:
      return 1;
    default:
      return -1;
  }
}

// The core's bit within its cluster's byte; -1 for any other core.
inline int coreIndex(Core core) {
  switch (core) {
    case Core::Core0:
    case Core::Core1:
    case Core::Core2:
    case Core::Core3:
      return static_cast<int>(core) - 1;
    case Core::GlobalCore:
      return 4;
    default:
      return -1;
  }
}

}  // namespace ketrovan
