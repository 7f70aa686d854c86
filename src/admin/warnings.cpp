/*
 * Collects warnings under a mutex and serves them as a JSON array to logged-in browsers.
 */
#include "admin/warnings.hpp"

#include "admin/api/api.hpp"
#include "http/json_answer.hpp"

namespace quorvel::admin {

void Warnings::Add(std::string id, std::string message) {
  std::lock_guard lock(mu_);
  list_.push_back({std::move(id), std::move(message)});
}

std::vector<Warnings::Warning> Warnings::List() const {
  std::lock_guard lock(mu_);
  // The copy is made under the lock, so a caller can walk it while another thread adds.
  return list_;
}

void addWarningRoutes(Router& router, const Warnings& warnings) {
  // The handler keeps a reference, so the warnings must outlive the router.
  router.add(http::verb::get, "/api/warnings", [&warnings](Exchange& exchange) {
    if (!verify(exchange)) return answerError(exchange, http::status::unauthorized, "Not logged in");
    answerJson(exchange, http::status::ok, [&](JsonWriter& json) {
      json.BeginArray();
      for (const auto& warning : warnings.List()) {
        json.BeginObject().Key("id").String(warning.id).Key("message").String(warning.message).EndObject();
      }
      json.EndArray();
    });
  });
}

}  // namespace quorvel::admin
