// The runtime's demo: uses only the exported API of libvyruntime.so.
#include <cstdio>

#include <vyruntime/vyruntime.h>

int main() {
  using namespace ketrovan;

  std::printf("vyruntime %s (%s), %s %s\n", getVyRuntimeVersion().c_str(),
              getVyRuntimeGitVersion().c_str(), getVyRuntimeVendor().c_str(),
              getVyRuntimeProduct().c_str());
  std::printf("vyruntime status codes:\n");
  for (int32_t code = 0; code <= 66; ++code) {
    const std::string name = getStatusCodeName(static_cast<StatusCode>(code));
    if (!name.empty()) std::printf("  %2d %s\n", code, name.c_str());
  }

  StatusCode status = StatusCode::OK;
  NDArray<float> array({1, 3, 2}, status);
  for (int64_t i = 0; i < array.size(); ++i) array.data()[i] = static_cast<float>(i) * 0.5f;
  std::printf("result array of shape [1, 3, 2]: %s, %lld elements, last %.1f\n",
              getStatusCodeName(status).c_str(), static_cast<long long>(array.size()),
              array.data()[array.size() - 1]);

  // Card 0 of the emulated card stands in for the card on this platform.
  std::printf("available device numbers:");
  for (int32_t number : getAvailableDeviceNumbers()) std::printf(" %d", number);
  std::printf("\n");
  return status == StatusCode::OK ? 0 : 1;
}
