#pragma once
// The administrator password as the configuration holds it: either the password itself, or an
// Argon2id hash of it in the standard PHC form ("$argon2id$v=19$m=...,t=...,p=...$salt$hash").

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace quorvel::admin {

// Whether the configured value is an Argon2id hash rather than the password itself.
bool isPasswordHash(std::string_view configured);

// Whether `given` is the password that `configured` holds or hashes. A plain value is compared in
// time that depends on neither where the two first differ nor their lengths. Checking a hash is
// slow on purpose (a fraction of a second and some megabytes of memory): never call this on an
// I/O thread. An unusable hash matches nothing and is reported in the log.
bool passwordMatches(std::string_view given, std::string_view configured);

// A new Argon2id hash of `password` in PHC form, with a random salt.
Result<std::string> hashPassword(std::string_view password);

}  // namespace quorvel::admin
