// libFuzzer target: one WireGuard generic netlink GET answer message, as the socket hands it over
// (its length checked against what was received).
#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "wgctl/kernel.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < sizeof(nlmsghdr)) return 0;
  std::vector<uint32_t> aligned((size + 3) / 4);
  std::memcpy(aligned.data(), data, size);
  auto* message = reinterpret_cast<nlmsghdr*>(aligned.data());
  message->nlmsg_len = static_cast<uint32_t>(size);
  quorvel::wgctl::Device device;
  (void)quorvel::wgctl::kernel::mergeDeviceMessage(*message, device);
  return 0;
}
