// libFuzzer harness: a backup to restore, read and checked as the restore route does before
// anything is applied. What it accepts must survive being written as a backup and read again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "admin/backup.hpp"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto state = admin::decodeBackup(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!state) return 0;
  auto again = admin::decodeBackup(admin::encodeBackup(*state, util::TimePoint{}));
  if (!again) __builtin_trap();
  return 0;
}
