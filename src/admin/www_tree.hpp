#pragma once
// The browser application's files, built into the executable (the table is generated at build
// time from the assembled www folder).

#include <span>

#include "web/static_files.hpp"

namespace quorvel::web {

std::span<const EmbeddedFile> embeddedWww();

}  // namespace quorvel::web
