#include "web/api.hpp"
#include "web/json_answer.hpp"

namespace quorvel::web {

void addSettingsRoutes(Router& router, const config::Config& config) {
  auto answerValue = [](Json value) {
    return [value = std::move(value)](Exchange& exchange) {
      answerJson(exchange, http::status::ok, value);
    };
  };
  router.add(http::verb::get, "/api/version", answerValue(float32Json(config.Version)));
  router.add(http::verb::get, "/api/lang", answerValue(Json(config.Lang)));
  router.add(http::verb::get, "/api/ui-traffic-stats", answerValue(Json(config.UiTrafficStats)));
  router.add(http::verb::get, "/api/ui-chart-type", answerValue(Json(config.UiChartType)));
}

}  // namespace quorvel::web
