#pragma once
// Compressed kernel module files (.ko.xz, .ko.zst, .ko.gz), recognised by their magic bytes, and
// their decompression for kernels that cannot take a compressed file themselves.

#include <cstddef>
#include <span>
#include <vector>

#include "util/error.hpp"

namespace quorvel::wg {

enum class ModuleCompression { None, Xz, Zstd, Gzip };

// Looks at the first bytes of a module file.
ModuleCompression compressionOf(std::span<const std::byte> head);

// The module image inside a compressed file; an uncompressed file is given back as it is.
Result<std::vector<std::byte>> decompressModule(std::span<const std::byte> file);

}  // namespace quorvel::wg
