// The built-in page against the security headers every answer carries.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "admin/www_tree.hpp"
#include "http/security_headers.hpp"

namespace quorvel::admin {
namespace {

std::string_view builtInFile(std::string_view path) {
  for (const EmbeddedFile& file : embeddedWww())
    if (file.path == path) return file.bytes;
  return {};
}

// The page names its outside addresses in constants at the top of its script; each of their
// origins must be one that the policy lets the page reach, or the page breaks silently.
TEST(SecurityHeaders, ThePolicyAllowsEveryOutsideOriginOfThePage) {
  std::string script(builtInFile("js/app.js"));
  ASSERT_FALSE(script.empty());
  std::regex constant(R"(const [A-Z_]+_URL = '(https://[^/']+)/)");
  int origins = 0;
  for (std::sregex_iterator it(script.begin(), script.end(), constant), end; it != end; ++it) {
    ++origins;
    std::string origin = (*it)[1];
    EXPECT_NE(kContentSecurityPolicy.find(" " + origin), std::string_view::npos) << origin;
  }
  EXPECT_GT(origins, 0);
}

// The policy forbids inline script: the page must not need any.
TEST(SecurityHeaders, ThePageHasNoInlineScript) {
  std::string page(builtInFile("index.html"));
  ASSERT_FALSE(page.empty());
  EXPECT_FALSE(std::regex_search(page, std::regex(R"(<script(\s[^>]*)?>\s*[^<\s])")));
  EXPECT_FALSE(std::regex_search(page, std::regex(R"(\son[a-z]+\s*=)", std::regex::icase)));
}

}  // namespace
}  // namespace quorvel::admin
