/*
 * Tests the check of a password against a stored value, which may be plain text or an Argon2id
 * hash, and the making of such hashes.
 */
#include "admin/auth/password.hpp"

#include <gtest/gtest.h>

namespace quorvel::admin {
namespace {

TEST(Password, PlainValuesMatchExactly) {
  EXPECT_TRUE(passwordMatches("s3cret", "s3cret"));
  // Near misses by length, case and trailing whitespace: nothing is trimmed or folded before
  // comparing.
  for (const char* wrong : {"", "s3cre", "s3cret ", "S3cret", "s3cret\n"})
    EXPECT_FALSE(passwordMatches(wrong, "s3cret")) << wrong;
  EXPECT_FALSE(isPasswordHash("s3cret"));
}

TEST(Password, HashesOfOurOwnAndOfTheArgon2ToolAreAccepted) {
  auto hash = hashPassword("correct horse");
  ASSERT_TRUE(hash);
  // Pins the cost of new hashes: 19456 KiB of memory, two passes, one lane.
  EXPECT_TRUE(hash->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *hash;
  EXPECT_TRUE(isPasswordHash(*hash));
  EXPECT_TRUE(passwordMatches("correct horse", *hash));
  EXPECT_FALSE(passwordMatches("correct horse ", *hash));
  EXPECT_NE(*hashPassword("correct horse"), *hash);  // a fresh salt each time

  // Made by Debian's argon2 tool: echo -n 'correct horse' | argon2 SALT -id [-t 2 -m 10 -p 2] -e
  for (const char* tool :
       {"$argon2id$v=19$m=4096,t=3,p=1$MDEyMzQ1Njc4OWFiY2RlZg$"
        "yKu3VvxpnGuioOMoo23yIk+ovTMwsjQzEGrIn1aXYmc",
        "$argon2id$v=19$m=1024,t=2,p=2$c2FsdHNhbHRzYWx0MTIzNA$"
        "3Tverbw3MIGU3Ics6hgBVY5uA8u7SxFgc43I1iQ0Wn8"}) {
    // These hashes have other costs than our own, so the check must take them from the hash.
    EXPECT_TRUE(passwordMatches("correct horse", tool)) << tool;
    EXPECT_FALSE(passwordMatches("correct horsf", tool)) << tool;
  }
}

TEST(Password, AMalformedHashMatchesNothing) {
  for (const char* broken : {"$argon2id$", "$argon2id$v=19$m=4096,t=3,p=1$MDEy$notbase64!",
                             "$argon2id$v=19$m=4096,t=3,p=1$MDEyMzQ1Njc4OWFiY2RlZg$"}) {
    EXPECT_FALSE(passwordMatches("", broken)) << broken;
    // Would match if a malformed hash were compared as plain text.
    EXPECT_FALSE(passwordMatches(broken, broken)) << broken;
  }
}

}  // namespace
}  // namespace quorvel::admin
