#pragma once
// The static-file handler over a built-in file tree: "/" and "/dir/" answer the folder's
// index.html, ".../index.html" is redirected to "./", byte ranges are honoured, and a path
// naming no file answers 404 "404 page not found".

#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/exchange.hpp"

namespace quorvel::http {

// A file of a tree built into the executable.
struct EmbeddedFile {
  std::string_view path;  // relative to the tree's top, such as "js/app.js"
  std::string_view bytes;
};

class StaticFiles {
 public:
  explicit StaticFiles(std::span<const EmbeddedFile> files);
  void serve(Exchange& exchange) const;

 private:
  void serveFile(Exchange& exchange, std::string_view path, std::string_view bytes) const;

  std::unordered_map<std::string_view, std::string_view> files_;
  std::set<std::string, std::less<>> folders_;
};

// The content type for a file name's extension; "" when the extension is unknown.
std::string_view contentTypeForPath(std::string_view path);

}  // namespace quorvel::http
