// The card registry of the emulated platform and the device-path resolver it
// installs into the OS-call layer when the library loads.
#include "emu/emulated_platform.h"

#include <charconv>
#include <map>
#include <mutex>

#include "os/device_io.h"

namespace ketrovan::emu {
namespace {

// Keeps a map from card number to emulated card and turns a device path into the card it names. A
// static object fills the map with card 0 and registers the resolver during static initialization;
// from then on an open runs resolve, which looks the number up through card(). One mutex guards
// the map in the public functions, and cards are shared pointers, so a replaced card lives on
// while a handle still holds it.
struct Platform {
  std::mutex mutex;
  std::map<int, std::shared_ptr<EmulatedCard>> cards;
};

Platform& platform() {
  static Platform instance;
  return instance;
}

void setCardsLocked(Platform& p, const std::vector<int>& numbers) {
  p.cards.clear();
  for (int number : numbers) p.cards[number] = std::make_shared<EmulatedCard>();
}

std::shared_ptr<os::DeviceObject> resolve(std::string_view path) {
  if (path.substr(0, kDevicePathBase.size()) != kDevicePathBase) return nullptr;
  const std::string_view rest = path.substr(kDevicePathBase.size());
  int number = 0;
  if (!rest.empty()) {
    // The whole rest must be one number that fits an int: "12" gives card 12, "12x" stops at the x
    // and is refused.
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
    if (error != std::errc() || end != rest.data() + rest.size()) return nullptr;
  }
  return card(number);
}

struct Installer {
  Installer() {
    setCardsLocked(platform(), {0});
    installDeviceResolver();
  }
} gInstaller;

}  // namespace

void setCardNumbers(const std::vector<int>& numbers) {
  std::lock_guard<std::mutex> lock(platform().mutex);
  setCardsLocked(platform(), numbers);
}

void resetPlatform() { setCardNumbers({0}); }

std::shared_ptr<EmulatedCard> card(int number) {
  std::lock_guard<std::mutex> lock(platform().mutex);
  auto found = platform().cards.find(number);
  return found == platform().cards.end() ? nullptr : found->second;
}

void installDeviceResolver() { os::setDeviceResolver(resolve); }

std::vector<int> cardNumbers() {
  std::lock_guard<std::mutex> lock(platform().mutex);
  std::vector<int> numbers;
  for (const auto& [number, card] : platform().cards) numbers.push_back(number);
  return numbers;
}

}  // namespace ketrovan::emu
