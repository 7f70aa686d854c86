/*
 * Checks that a Result carries either the halved number or a formatted error, readable through
 * what() and through fmt.
 */
#include <gtest/gtest.h>

#include "util/error.hpp"

namespace quorvel {
namespace {

Result<int> half(int n) {
  if (n % 2 != 0) return fail("{} is odd", n);
  return n / 2;
}

TEST(Error, CarriesFormattedTextThroughResult) {
  EXPECT_EQ(half(4).value(), 2);
  auto odd = half(3);
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().what(), "3 is odd");
  EXPECT_EQ(fmt::format("x: {}", odd.error()), "x: 3 is odd");
}

}  // namespace
}  // namespace quorvel
