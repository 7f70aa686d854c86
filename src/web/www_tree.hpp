#pragma once
// The browser application's files, built into the executable (the table is generated at build
// time from the assembled www folder).

#include <span>
#include <string_view>

namespace quorvel::web {

struct EmbeddedFile {
  std::string_view path;  // relative to the tree's top, such as "js/app.js"
  std::string_view bytes;
};

std::span<const EmbeddedFile> embeddedWww();

}  // namespace quorvel::web
