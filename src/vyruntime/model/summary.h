// The model summary: a boxed plain-text report of a model file (its path and
// target hardware, the core modes and cores it supports, and per model variant
// its shapes, data types and layer table), made from the file alone, without a
// model or a card. Model creation embeds the same core-mode box in its
// configuration-mismatch messages.
#pragma once

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <vyruntime/types.h>

#include "zrb/records.h"

namespace ketrovan {

// The code's name; "Unreachable" and an error line for a code without a name.
std::string toString(Core core);
std::string toString(CoreMode mode);
std::string toString(Cluster cluster);
std::string toString(zrb::DataType type);
std::string toString(zrb::HardwareVersion version);

// Writes the "Supported Core Modes and Cores" box for the core records of one
// bundle: one row per core mode and cluster, in ascending code order, each row
// listing that pair's cores in record order.
void writeSupportedCoreModesTable(const std::vector<zrb::CoreConfig>& designations, std::ostream& out);

// Reads the model file at path and writes its summary to out. Writes nothing
// when the file cannot be read into descriptions (the cause is logged). What
// the heap or out throw leaves it.
void writeModelSummary(const std::string& path, std::ostream& out);

// The summary writeModelSummary writes into buffer, whole, as getModelSummary
// returns it: the empty string, with one error line, when anything is thrown
// (the heap refusing a block, buffer refusing text), so that no exception
// leaves and no text is returned cut short.
std::string modelSummaryText(const std::string& path, std::stringbuf& buffer);

// The shapes as "[" + shape texts joined by ", " + "]", broken into lines of
// perLine shapes: every line but the last ends with ", ". No shapes give "[]".
std::vector<std::string> formatShapeLines(const std::vector<std::vector<int64_t>>& shapes, size_t perLine = 4);

}  // namespace ketrovan
