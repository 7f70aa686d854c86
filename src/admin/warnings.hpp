#pragma once
// What the administrator must know about the running server itself, shown as banners in the
// page: problems found at start (an empty public address) or since (the relay could not listen).
// The run sequence adds them; GET /api/warnings lists them for a logged-in browser.

#include <mutex>
#include <string>
#include <vector>

namespace quorvel::admin {

class Warnings {
 public:
  // The identifiers the page translates; the message is the server's own English text.
  static constexpr const char* kHostEmpty = "hostEmpty";
  static constexpr const char* kRelayFailed = "relayFailed";

  struct Warning {
    std::string id;
    std::string message;
  };

  // Thread-safe.
  void Add(std::string id, std::string message);
  std::vector<Warning> List() const;

 private:
  mutable std::mutex mu_;
  std::vector<Warning> list_;
};

}  // namespace quorvel::admin
