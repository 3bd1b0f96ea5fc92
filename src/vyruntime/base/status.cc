// Names of the status codes, built from the one list in status.h.
#include <vyruntime/status.h>

#include <array>

namespace ketrovan {
namespace {

constexpr int32_t kLastCode = 66;

constexpr std::array<const char*, kLastCode + 1> makeNameTable() {
  std::array<const char*, kLastCode + 1> table{};
#define VYRUNTIME_STATUS_NAME(name, value) table[value] = #name;
  VYRUNTIME_STATUS_CODES(VYRUNTIME_STATUS_NAME)
#undef VYRUNTIME_STATUS_NAME
  return table;
}

constexpr auto kStatusNames = makeNameTable();

constexpr int32_t maxCode() {
  int32_t m = 0;
#define VYRUNTIME_STATUS_MAXIMUM(name, value) m = (value) > m ? (value) : m;
  VYRUNTIME_STATUS_CODES(VYRUNTIME_STATUS_MAXIMUM)
#undef VYRUNTIME_STATUS_MAXIMUM
  return m;
}
static_assert(maxCode() == kLastCode, "name table must cover every status code");

}  // namespace

std::string getStatusCodeName(StatusCode code) {
  const auto index = static_cast<uint32_t>(code);  // negative values land far above the table
  if (index >= kStatusNames.size() || kStatusNames[index] == nullptr) return {};
  return kStatusNames[index];
}

}  // namespace ketrovan
