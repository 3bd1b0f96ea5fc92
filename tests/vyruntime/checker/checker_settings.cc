// The card-sharing checker's settings (see the header).
#include "checker_settings.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "support/random_models.h"

// Turns the checker's environment variables into Settings, stopping at the first thing it does not
// accept. checkerVariables gathers the names from environ by their prefix; readSettings holds the
// names it is given against the known ones, then reads the values through the caller's lookup,
// which need not be the real environment. Names come first, then clashes between the ways to
// choose seeds, then the values, with decimal and seedList as the strict parsers.
extern char** environ;

namespace ketrovan::testing::checker {
namespace {

constexpr const char* kPrefix = "VY_CHECKER_";
// A setting read below must also stand here, or readSettings refuses its name before it looks at
// the value.
constexpr const char* kKnown[] = {"VY_CHECKER_SEED",       "VY_CHECKER_SEED_LIST", "VY_CHECKER_SEEDS",
                                  "VY_CHECKER_FIRST_SEED", "VY_CHECKER_SECONDS",   "VY_CHECKER_CLASSES",
                                  "VY_CHECKER_CALL_MS",    "VY_CHECKER_MODELS",    "VY_CHECKER_FAILING",
                                  "VY_CHECKER_WITHOUT_FIND", "VY_CHECKER_VERBOSE"};
constexpr uint64_t kMostListed = 1000000;

// Decimal digits alone, no sign or space, at most high.
bool decimal(const std::string& text, uint64_t high, uint64_t& value) {
  // UINT64_MAX has 20 digits, so a longer text is refused even if it is only padded with leading
  // zeros.
  if (text.empty() || text.size() > 20) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests value * 10 + digit for overflow without computing it: after 1844674407370955161 a 5
    // still fits, giving UINT64_MAX, and a 6 is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return value <= high;
}

// "1-80,117,204": the seeds listed, a range's both ends included.
bool seedList(const std::string& text, std::vector<uint64_t>& seeds) {
  // getline gives no empty item after a last comma, so \"1-3,\" has to be caught here; an empty
  // item elsewhere fails in decimal.
  if (text.empty() || text.back() == ',') return false;
  std::stringstream items(text);
  std::string item;
  while (std::getline(items, item, ',')) {
    const size_t dash = item.find('-');
    uint64_t low = 0, high = 0;
    // Without a dash substr takes the whole item. \"-5\" fails here on its empty low end, and
    // \"5-\" or \"1-2-3\" on the high end below.
    if (!decimal(item.substr(0, dash), UINT64_MAX, low)) return false;
    high = low;
    if (dash != std::string::npos && (!decimal(item.substr(dash + 1), UINT64_MAX, high) || high < low)) return false;
    // high - low is one less than the seeds the range adds, and counting them outright would wrap
    // for 0 to UINT64_MAX. With 3 seeds held, a range of 999997 still fits and one of 999998 does
    // not. Testing before the loop keeps a huge range from filling memory.
    if (high - low >= kMostListed - seeds.size()) return false;
    // Ends on equality, since seed <= high would hold for ever with high at UINT64_MAX.
    for (uint64_t seed = low;; ++seed) {
      seeds.push_back(seed);
      if (seed == high) break;
    }
  }
  return !seeds.empty();
}

}  // namespace

// Settings are filled in as the values are read, so after false they may be partly changed and
// only error is of use.
bool readSettings(const Lookup& lookup, const std::vector<std::string>& names, Settings& settings,
                  std::string& error) {
  for (const std::string& name : names) {
    if (std::find(std::begin(kKnown), std::end(kKnown), name) != std::end(kKnown)) continue;
    error = fmt::format("{} is no setting of the checker (a typo?)", name);
    return false;
  }
  // The value of a set variable, or why it is not understood.
  const auto refuse = [&](const char* name, const std::string& why) {
    // Call this only for a variable that is set: a null value cannot be formatted as a string.
    error = fmt::format("{}={}: {}", name, lookup(name), why);
    return false;
  };
  const auto number = [&](const char* name, uint64_t low, uint64_t high, uint64_t& value) {
    const char* text = lookup(name);
    // An unset variable leaves value alone, so whatever the caller put there beforehand is the
    // default.
    if (text == nullptr) return true;
    if (decimal(text, high, value) && value >= low) return true;
    return refuse(name, fmt::format("not a decimal number from {} to {}", low, high));
  };
  const auto set = [&](const char* name) { return lookup(name) != nullptr; };

  // Which seeds: one, a list, or a count or time from a first one.
  if (set("VY_CHECKER_SEED") || set("VY_CHECKER_SEED_LIST")) {
    const char* chosen = set("VY_CHECKER_SEED") ? "VY_CHECKER_SEED" : "VY_CHECKER_SEED_LIST";
    // A single seed or a list excludes every other way to choose seeds. A first seed, a count and
    // a time may be set together.
    for (const char* other :
         {"VY_CHECKER_SEED_LIST", "VY_CHECKER_SEEDS", "VY_CHECKER_FIRST_SEED", "VY_CHECKER_SECONDS"})
      if (std::strcmp(other, chosen) != 0 && set(other))
        return refuse(chosen, fmt::format("names the seeds, as {} does: set one of them", other));
  }
  uint64_t seed = 0;
  if (!number("VY_CHECKER_SEED", 0, UINT64_MAX, seed)) return false;
  if (set("VY_CHECKER_SEED")) settings.list = {seed};
  if (set("VY_CHECKER_SEED_LIST") && !seedList(lookup("VY_CHECKER_SEED_LIST"), settings.list))
    return refuse("VY_CHECKER_SEED_LIST",
                  fmt::format("not a list of seeds and ranges of them such as \"1-33,44\" (at most {} seeds)",
                              kMostListed));
  if (!number("VY_CHECKER_FIRST_SEED", 0, UINT64_MAX, settings.first) ||
      !number("VY_CHECKER_SECONDS", 1, 7 * 24 * 3600, settings.seconds))
    return false;
  // The default count must be in place before VY_CHECKER_SEEDS is read over it. A time limit alone
  // lifts the count, and with both set both are kept.
  settings.count = settings.seconds != 0 ? UINT64_MAX : 10;
  if (!number("VY_CHECKER_SEEDS", 1, 1000000000, settings.count)) return false;

  uint64_t callMs = settings.options.callMs;
  if (!number("VY_CHECKER_CALL_MS", 1, 600000, callMs) || !number("VY_CHECKER_FAILING", 0, 1000000, settings.enough))
    return false;
  // number works on 64 bits, hence the copy; its limit of 600000 fits the narrower field.
  settings.options.callMs = static_cast<uint32_t>(callMs);

  settings.options.classes = randommodels::kAllFaultClasses;
  if (set("VY_CHECKER_CLASSES") &&
      !randommodels::parseFaultClasses(lookup("VY_CHECKER_CLASSES"), settings.options.classes))
    return refuse("VY_CHECKER_CLASSES", "not \"all\", \"none\" or a list of the fault classes tests/README.md names");

  if (set("VY_CHECKER_MODELS")) {
    const std::string text = lookup("VY_CHECKER_MODELS");
    std::stringstream names(text);
    std::string name;
    while (std::getline(names, name, ',')) {
      if (name.empty() || name.find_first_of(" \t") != std::string::npos)
        return refuse("VY_CHECKER_MODELS", "not a list of model names such as \"m2,p0\"");
      settings.options.only.push_back(name);
    }
    // An empty text leaves the list empty, and that test must come first because back() needs a
    // character to read.
    if (settings.options.only.empty() || text.back() == ',')
      return refuse("VY_CHECKER_MODELS", "not a list of model names such as \"m2,p0\"");
  }

  if (set("VY_CHECKER_WITHOUT_FIND")) {
    settings.findless = lookup("VY_CHECKER_WITHOUT_FIND");
    if (settings.findless != "share" && settings.findless != "all" && settings.findless != "none")
      return refuse("VY_CHECKER_WITHOUT_FIND", "not \"share\", \"all\" or \"none\"");
  }
  if (set("VY_CHECKER_VERBOSE")) {
    const std::string verbose = lookup("VY_CHECKER_VERBOSE");
    if (verbose != "0" && verbose != "1") return refuse("VY_CHECKER_VERBOSE", "not 1 (or 0)");
    settings.options.verbose = verbose == "1";
  }
  return true;
}

std::vector<std::string> checkerVariables() {
  std::vector<std::string> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // rfind from position 0 can match only at the start of the entry, which makes it a prefix
    // test.
    if (text.rfind(kPrefix, 0) == 0) names.push_back(text.substr(0, text.find('=')));
  }
  return names;
}

}  // namespace ketrovan::testing::checker
