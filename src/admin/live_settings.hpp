#pragma once
// The configuration as the web server sees it while it runs: the record loaded at start (what the
// interface, the relay and the listener run with until the next start), the file as it is now
// (what client operations and documents read), and the values the page changes at once (password,
// language, the traffic chart), which the web server serves from memory.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "util/error.hpp"

namespace quorvel::admin {

class LiveSettings {
 public:
  explicit LiveSettings(const config::Config& running);

  const config::Config& running() const { return running_; }
  // The file's record; created as at start when it is missing.
  Result<config::Config> stored() const;

  // Reads the file, lets `change` edit the record (a failure stops here and stores nothing),
  // writes it back atomically and takes the values that apply at once. Edits never run at the
  // same time, so none is lost.
  Result<config::Config> edit(const std::function<Status(config::Config&)>& change);

  // Runs `write`, which writes the file by other means (a restore), with no edit at the same
  // time, then takes the values that apply at once from the file.
  Status rewrite(const std::function<Status()>& write);

  // The keys whose value in `stored` differs from what runs now and takes effect only at the next
  // start, in file order.
  std::vector<std::string> restartRequired(const config::Config& stored) const;

  // The values that apply at once, as of the last edit (or the start).
  std::string password() const;
  std::string lang() const;
  bool uiTrafficStats() const;
  int64_t uiChartType() const;

 private:
  const config::Config running_;
  mutable std::mutex mu_;  // guards current_, and is held through an edit
  config::Config current_;
};

}  // namespace quorvel::admin
