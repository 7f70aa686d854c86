#pragma once
// The browser application's files, built into the executable (the table is generated at build
// time from the assembled www folder).

#include <span>

#include "admin/http_names.hpp"
#include "http/static_files.hpp"

namespace quorvel::admin {

std::span<const EmbeddedFile> embeddedWww();

}  // namespace quorvel::admin
