#pragma once
// The audit log: one JSON line for every change made through the API (when, who, what, on which
// object, from which address) in audit.log beside the process log, rotated by size like it. The
// newest lines are also kept in memory for the page.

#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "admin/http_names.hpp"
#include "http/router.hpp"
#include "util/json.hpp"
#include "util/rotating_file.hpp"
#include "util/time.hpp"

namespace quorvel::admin {

struct AuditEntry {
  util::TimePoint time;
  std::string actor;    // "session", "token:NAME", "link", "system"
  std::string action;   // "client.create", ...
  std::string target;   // "alice (0c9f...)", ...
  std::string address;  // the request's remote address; empty for the system's own changes
};

class AuditLog {
 public:
  static constexpr size_t keptInMemory = 1000;

  // Appends to the file at `path`, of which the newest lines are read back first.
  explicit AuditLog(std::string path);

  // Writes the line; a failure to write is logged, the change it records stands.
  void record(AuditEntry entry);
  // Up to `limit` entries, newest first.
  std::vector<AuditEntry> newest(size_t limit) const;

  // The entry's line, without the line break.
  static std::string line(const AuditEntry& entry);
  static std::optional<AuditEntry> parseLine(std::string_view line);

 private:
  util::RotatingFile file_;
  mutable std::mutex mu_;
  std::deque<AuditEntry> recent_;
};

// The entry as one JSON object, as the file and the API carry it.
void writeAuditEntry(util::json::Writer& json, const AuditEntry& entry);

// Who made the request: "token:NAME" for an API token, else "session".
std::string actorOf(const Exchange& exchange);

// The router's decorator that records each successful change as an audit line: every route with
// a method other than GET, HEAD or OPTIONS, and the backup download.
Router::Decorator auditChanges(AuditLog& log);

}  // namespace quorvel::admin
