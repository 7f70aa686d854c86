#pragma once
// The certificate cache: a directory of its own (created 0700 when first written) that holds the
// ACME account key and one file per name with that name's key and certificate chain. Files are
// written 0600 and replaced atomically, so a crash leaves the old or the new content.

#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace quorvel::acme {

class CertCache {
 public:
  explicit CertCache(std::string directory);

  // The entry's content; no value when it has never been written.
  Result<std::optional<std::string>> Read(std::string_view entry) const;
  Status Write(std::string_view entry, std::string_view content) const;

  const std::string& directory() const { return directory_; }

 private:
  Result<std::string> pathOf(std::string_view entry) const;

  std::string directory_;
};

}  // namespace quorvel::acme
