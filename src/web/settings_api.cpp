/*
 * Registers GET routes that each answer one configuration value as a bare JSON value, not wrapped
 * in an object.
 */
#include "web/api.hpp"
#include "web/json_answer.hpp"

namespace quorvel::web {

void addSettingsRoutes(Router& router, const config::Config& config) {
  // The init captures here and below take the value when the route is added, so a later change to
  // config does not reach the answers.
  router.add(http::verb::get, "/api/version", [version = config.Version](Exchange& exchange) {
    answerJson(exchange, http::status::ok, [&](JsonWriter& json) { json.Float32(version); });
  });
  router.add(http::verb::get, "/api/lang", [lang = config.Lang](Exchange& exchange) {
    answerJson(exchange, http::status::ok, [&](JsonWriter& json) { json.String(lang); });
  });
  router.add(http::verb::get, "/api/ui-traffic-stats",
             [shown = config.UiTrafficStats](Exchange& exchange) {
               answerJson(exchange, http::status::ok, [&](JsonWriter& json) { json.Bool(shown); });
             });
  router.add(http::verb::get, "/api/ui-chart-type",
             [type = config.UiChartType](Exchange& exchange) {
               answerJson(exchange, http::status::ok, [&](JsonWriter& json) { json.Int(type); });
             });
}

}  // namespace quorvel::web
