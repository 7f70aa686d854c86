#include "util/base64url.hpp"

#include <gtest/gtest.h>

namespace quorvel::util {
namespace {

TEST(Base64Url, UsesTheUrlAlphabetWithoutPadding) {
  struct Case {
    std::string bytes, text;
  };
  for (const auto& c : {Case{"", ""}, Case{"f", "Zg"}, Case{"fo", "Zm8"}, Case{"foo", "Zm9v"},
                        Case{"foob", "Zm9vYg"}, Case{"\xfb\xff\xbf", "-_-_"}}) {
    EXPECT_EQ(base64UrlEncode(c.bytes), c.text) << c.text;
    EXPECT_EQ(base64UrlDecode(c.text), c.bytes) << c.text;
  }
}

// Only the canonical text of some bytes decodes, so a signed value has exactly one spelling.
TEST(Base64Url, RefusesTextsThatAreNotCanonical) {
  for (const char* text : {"Zg==", "Z", "Zm9v+", "Zm9v/", "Zm 9v", "Zh", "Zm9v!"})
    EXPECT_FALSE(base64UrlDecode(text)) << text;
}

}  // namespace
}  // namespace quorvel::util
