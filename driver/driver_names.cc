// The driver-name list.
#include "driver_names.h"

#include <atomic>

namespace {

std::atomic<DriverNameList*> gInstance{nullptr};

}  // namespace

DriverNameList::DriverNameList() {
  DriverNameList* none = nullptr;
  // The exchange takes effect only while no list is registered, so a list constructed beside a
  // living first one leaves the pointer alone.
  gInstance.compare_exchange_strong(none, this);
}

DriverNameList::~DriverNameList() {
  DriverNameList* self = this;
  // Clears the pointer only if it still names this object; destroying a list that never took the
  // slot leaves the registered one in place.
  gInstance.compare_exchange_strong(self, nullptr);
}

void DriverNameList::Add(const char* name) {
  if (name == nullptr) return;
  std::lock_guard<std::mutex> lock(mMutex);
  if (mNames.empty()) {
    mNames = name;
  } else if (mNames.find(name) == std::string::npos) {
    mNames = std::string(name) + "," + mNames;
  }
}

std::string DriverNameList::Get() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mNames;
}

DriverNameList* DriverNameList::Instance() { return gInstance.load(); }

void AddDriverName(const char* name) {
  if (DriverNameList* list = DriverNameList::Instance()) list->Add(name);
}
