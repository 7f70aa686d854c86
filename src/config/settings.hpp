#pragma once
// The settings record past its gate. parse holds a record to every rule of check.hpp, and Save
// (config.hpp) stores only what parse lets through: the start, the settings page, a restore and
// whatever writes the settings later all come through here, so none of them can store a value
// the others refuse.

#include <expected>
#include <vector>

#include "config/check.hpp"
#include "config/config.hpp"

namespace quorvel::config {

class Settings {
 public:
  // The record when every value follows its rule and the server key is a key; else every value
  // refused (the server key first, then in the file's key order).
  static std::expected<Settings, std::vector<Refusal>> parse(Config raw);

  const Config& record() const { return record_; }

 private:
  explicit Settings(Config record) : record_(std::move(record)) {}

  Config record_;
};

// Writes back a record as it was read from the file: to undo a change that failed half-way, or
// raised to the current version (the keys it lacked given the values a new file gets). Nothing
// else: every other write goes through Save (config.hpp), which stores only a record that parse
// lets through.
Status Rewrite(const Config& asRead);

}  // namespace quorvel::config
