// Text pieces of the model summary.
#include "vyruntime/summary.h"

#include <map>
#include <utility>

#include <fmt/format.h>

#include "vyruntime/log.h"

namespace ketrovan {
namespace {

constexpr const char* kUnreachable = "Unreachable";

// Both borders, the title, the header and the row format in writeSupportedCoreModesTable come to
// 89 characters: the row's columns of 10, 9 and 60 plus 10 of bars and spaces. Changing one column
// width means changing all of them.
constexpr const char* kBorderB =
    "+---------------------------------------------------------------------------------------+";
constexpr const char* kBorderC =
    "+------------+-----------+--------------------------------------------------------------+";
constexpr const char* kCoreTitle =
    "|                            Supported Core Modes and Cores                             |";
constexpr const char* kCoreHeader =
    "| Core Mode  | Cluster   | Cores                                                        |";

// Names by raw code, so that a code stored wider than the enumeration is named
// (or reported) as it is.
std::string coreName(uint32_t raw) {
  switch (raw) {
    case 1: return "Core0";
    case 2: return "Core1";
    case 3: return "Core2";
    case 4: return "Core3";
    case 0xfffc: return "All";
    case 0xfffe: return "GlobalCore";
    case 0xffff: return "Error";
    default: break;
  }
  // An unnamed code doesn't stop the caller: it is logged in hexadecimal and the placeholder text
  // goes into the output in its place.
  VY_LOG_ERROR(
      "Unhandled Core value (raw = {:x}): reached unreachable code path. Core enum may be "
      "incomplete or corrupted.",
      raw);
  return kUnreachable;
}

std::string coreModeName(uint32_t raw) {
  switch (raw) {
    case 0: return "Single";
    case 1: return "Multi";
    case 2: return "Global";
    case 3: return "Global4";
    case 4: return "Global8";
    case 14: return "Auto";
    case 15: return "Error";
    default: break;
  }
  VY_LOG_ERROR(
      "Unhandled CoreMode value (raw = {:x}): reached unreachable code path. CoreMode enum may be "
      "incomplete or corrupted.",
      raw);
  return kUnreachable;
}

// These codes sit above the low 16 bits, so a plain 1 is not Cluster0 and falls through to the
// error line.
std::string clusterName(uint32_t raw) {
  switch (raw) {
    case 0x10000: return "Cluster0";
    case 0x20000: return "Cluster1";
    case 0x7fff0000: return "Error";
    default: break;
  }
  VY_LOG_ERROR(
      "Unhandled Cluster value (raw = {:x}): reached unreachable code path. Cluster enum may be "
      "incomplete or corrupted.",
      raw);
  return kUnreachable;
}

}  // namespace

std::string toString(Core core) { return coreName(static_cast<uint32_t>(core)); }
std::string toString(CoreMode mode) { return coreModeName(static_cast<uint32_t>(mode)); }
std::string toString(Cluster cluster) { return clusterName(static_cast<uint32_t>(cluster)); }

void writeSupportedCoreModesTable(const std::vector<zrb::CoreConfig>& designations, std::ostream& out) {
  // (core mode, cluster) -> core names in record order, repeats kept.
  std::map<std::pair<uint32_t, uint32_t>, std::vector<std::string>> rows;
  for (const zrb::CoreConfig& record : designations) {
    // The map sorts by mode, then cluster, which puts the rows of one mode next to each other; the
    // first and last tests below depend on that.
    rows[{record.coreMode, static_cast<uint32_t>(record.core.cluster)}].push_back(
        coreName(static_cast<uint32_t>(record.core.core)));
  }

  // With no records the loop below writes nothing, and the box still ends closed by the border
  // under the header.
  out << kBorderB << '\n' << kCoreTitle << '\n' << kBorderC << '\n' << kCoreHeader << '\n' << kBorderC << '\n';
  for (auto row = rows.begin(); row != rows.end(); ++row) {
    const uint32_t mode = row->first.first;
    // The begin test must come first, since std::prev may not step before the first row; likewise
    // the end test guards the dereference below.
    const bool firstOfMode = row == rows.begin() || std::prev(row)->first.first != mode;
    const bool lastOfMode = std::next(row) == rows.end() || std::next(row)->first.first != mode;
    const std::string cores = fmt::format("[{}]", fmt::join(row->second, ", "));
    // The widths only pad: a core list over 60 characters is written whole and pushes the right
    // bar out. The mode is looked up only for its first row, so an unnamed mode logs once, an
    // unnamed cluster once per row.
    out << fmt::format("| {:<10} | {:<9} | {:<60} |", firstOfMode ? coreModeName(mode) : std::string(),
                       clusterName(row->first.second), cores)
        << '\n';
    // Modes 0, 0 and 1 give a Single row, a row with a blank mode, a border, a Multi row and the
    // closing border.
    if (lastOfMode) out << kBorderC << '\n';
  }
}

}  // namespace ketrovan
