// The model summary's text pieces: names of the core, core-mode and cluster
// codes, and the box of the core modes and cores a bundle supports. Model
// creation embeds the same box in its configuration-mismatch messages.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <vyruntime/types.h>

#include "zrb/records.h"

namespace ketrovan {

// The code's name; "Unreachable" and an error line for a code without a name.
std::string toString(Core core);
std::string toString(CoreMode mode);
std::string toString(Cluster cluster);

// Writes the "Supported Core Modes and Cores" box for the core records of one
// bundle: one row per core mode and cluster, in ascending code order, each row
// listing that pair's cores in record order.
void writeSupportedCoreModesTable(const std::vector<zrb::CoreConfig>& designations, std::ostream& out);

}  // namespace ketrovan
