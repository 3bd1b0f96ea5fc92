// The emulated platform: which card numbers exist. Device paths resolve here:
// "\\.\ketrovan_pcie" is card 0, that path followed by a decimal number is the
// card of that number. Card 0 exists by default; tests set other layouts.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "emu/emulated_card.h"

namespace ketrovan::emu {

inline constexpr std::string_view kDevicePathBase = "\\\\.\\ketrovan_pcie";

// Replaces every card by fresh cards with these numbers (sparse numbers allowed).
void setCardNumbers(const std::vector<int>& numbers);
// Back to the default layout: one fresh card 0.
void resetPlatform();
// The card of that number, null when absent.
std::shared_ptr<EmulatedCard> card(int number);
std::vector<int> cardNumbers();
// Installs the platform's device-path resolver (done when the library loads).
void installDeviceResolver();

}  // namespace ketrovan::emu
