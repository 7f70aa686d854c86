// The settings routes against a configuration file in a folder of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "../config/valid_settings.hpp"
#include "admin/app.hpp"
#include "admin/auth/password.hpp"
#include "config/settings.hpp"
#include "memory_peers.hpp"
#include "util/key.hpp"
#include "util/program_directory.hpp"
#include "web_test_support.hpp"

namespace quorvel::admin {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using nlohmann::ordered_json;
using testing::Browser;

// Binary mode keeps the bytes as they are, so comparing two reads shows any change to the file.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts the requests instead of ending the process, so a test can go on after a restart was asked
// for.
class FakeRestarter : public Restarter {
 public:
  bool available() const override { return isAvailable; }
  Status restart() override {
    ++restarts;
    return {};
  }
  bool isAvailable = true;
  int restarts = 0;
};

// Gives each test a configuration file, an application started from the same values and a browser
// that is logged in. The application uses peers and restarter and is declared after them, so it is
// destroyed first.
class SettingsApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time out of each other's folder.
    dir_ = fs::path(::testing::TempDir()) / ("settings_api_" + std::to_string(::getpid()));
    // An earlier run that was cut short may have left a folder under the same process id.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Must come before Save, which writes conf/config.json below this directory.
    util::SetProgramDirectory(dir_.string());
    config = config::testing::validSettings();
    // A known plain password, so that tests can log in with it and search files and answers for
    // it.
    config.Password = "s3cret-old";
    ASSERT_TRUE(config::Save(config));
    // Gets the values just saved. They are the running ones, against which later edits of the file
    // are measured.
    app = std::make_unique<App>(config, peers, warnings, util::GenerateKey(), &restarter);
    browser.app = app.get();
    ASSERT_TRUE(browser.logIn("s3cret-old"));
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string file() const { return readAll(dir_ / "conf" / "config.json"); }
  // Keeps the keys in the order of the answer, which the test of the key list relies on.
  ordered_json json(const Response& response) { return ordered_json::parse(response.body()); }
  Response put(std::string body) { return browser.send(http::verb::put, "/api/settings", std::move(body)); }

  fs::path dir_;
  config::Config config;
  testing::MemoryPeers peers;
  Warnings warnings;
  FakeRestarter restarter;
  std::unique_ptr<App> app;
  Browser browser;
};

TEST_F(SettingsApi, EveryRouteNeedsASession) {
  // Shares the application but has never logged in, so it has no session.
  Browser stranger{app.get()};
  for (auto [method, target] : {std::pair{http::verb::get, "/api/settings"}, {http::verb::put, "/api/settings"},
                                {http::verb::put, "/api/settings/password"}, {http::verb::post, "/api/restart"}}) {
    // The body would be a good change to the settings, so the file staying as it was shows that
    // the refusal comes before any work.
    Response response = stranger.send(method, target, R"({"lang":"de"})");
    EXPECT_EQ(response.status, http::status::unauthorized) << target;
  }
  EXPECT_EQ(restarter.restarts, 0);
  EXPECT_THAT(file(), ::testing::HasSubstr("\"lang\": \"en\""));
}

TEST_F(SettingsApi, ShowsTheFileWithoutItsSecrets) {
  Response response = browser.send(http::verb::get, "/api/settings");
  ASSERT_EQ(response.status, http::status::ok);
  // Searches the raw text, so a secret would be found under whatever key it appeared.
  EXPECT_EQ(response.body().find(config.WgPrivateKey), std::string::npos);
  EXPECT_EQ(response.body().find("s3cret-old"), std::string::npos);
  std::vector<std::string> keys;
  // Kept in a variable because items() only refers to the object: a temporary would be gone before
  // the loop reads it.
  const ordered_json body = json(response);
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  // Checks the whole list in order, so a setting newly added to the answer fails here until it is
  // listed.
  EXPECT_THAT(keys, ElementsAre("host", "port", "auto_ssl", "lang", "ui_traffic_stats", "ui_chart_type",
                                "log_level", "wg_device", "wg_port", "wg_mtu", "wg_persistent_keepalive",
                                "wg_address", "wg_address6", "wg_dns", "wg_allowed_ips", "wg_proxy_address", "metrics_allow",
                                "restart_required", "can_restart"));
  EXPECT_EQ(json(response)["wg_mtu"], 1420);
  EXPECT_EQ(json(response)["restart_required"], ordered_json::array());
  EXPECT_EQ(json(response)["can_restart"], true);
}

TEST_F(SettingsApi, StoresGoodValuesAndSaysWhichWaitForARestart) {
  // Includes can_restart and restart_required, which the page receives with the settings: they may
  // be sent back and are not refused as unknown.
  Response response = put(R"({"host":"203.0.113.9","wg_dns":"1.1.1.1, 2606:4700::1111","lang":"de",
                             "ui_chart_type":1,"ui_traffic_stats":false,"wg_mtu":1380,"port":8443,
                             "can_restart":true,"restart_required":[]})");
  ASSERT_EQ(response.status, http::status::ok) << response.body();
  EXPECT_EQ(json(response)["host"], "203.0.113.9");
  // Only port and MTU wait for a restart, although host, DNS, language and chart changed too. The
  // body names the MTU first, so the order here is not that of the request.
  EXPECT_EQ(json(response)["restart_required"], ordered_json({"port", "wg_mtu"}));

  // The file has the new values and keeps the secrets and everything else.
  auto stored = config::LoadOrCreate();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->WgDNS, "1.1.1.1, 2606:4700::1111");
  EXPECT_EQ(stored->Port, 8443);
  EXPECT_EQ(stored->Password, "s3cret-old");
  EXPECT_EQ(stored->WgPrivateKey, config.WgPrivateKey);
  EXPECT_EQ(stored->WgAddress, "198.18.0.1/15");

  // Language and chart apply at once; the version is that of the running server.
  EXPECT_EQ(browser.send(http::verb::get, "/api/lang").body(), "\"de\"\n");
  EXPECT_EQ(browser.send(http::verb::get, "/api/ui-chart-type").body(), "1\n");
  EXPECT_EQ(browser.send(http::verb::get, "/api/ui-traffic-stats").body(), "false\n");

  // Putting the running value back clears the notice.
  EXPECT_EQ(json(put(R"({"port":50121,"wg_mtu":1420})"))["restart_required"], ordered_json::array());
}

// Each case expects the exact message and the field at fault, which lets the page show the error
// beside the right input. Numbers lie outside their range, such as 1279 for a minimum of 1280;
// other cases have the wrong type or a name that cannot be set here.
TEST_F(SettingsApi, RefusesBadValuesAndStoresNothing) {
  struct Case {
    std::string body;
    std::string field;
    std::string error;
  };
  const Case cases[] = {
      {R"({"wg_mtu":1279})", "wg_mtu", "MTU must be between 1280 and 9000"},
      {R"({"wg_persistent_keepalive":70000})", "wg_persistent_keepalive",
       "Persistent keepalive must be between 0 and 65535"},
      {R"({"host":"not a host"})", "host", "Host must be a DNS name or an IP address"},
      {R"({"host":""})", "host", "Host must not be empty"},
      {R"({"wg_dns":"1.1.1.1, resolver"})", "wg_dns",
       "DNS must be a comma-separated list of IP addresses; \"resolver\" is not one"},
      {R"({"wg_allowed_ips":"10.0.0.0/8, 300.0.0.0/8"})", "wg_allowed_ips",
       "\"300.0.0.0/8\" is not a network in CIDR form, such as 10.0.0.0/24"},
      {R"({"lang":"xx"})", "lang", "Unknown language \"xx\""},
      {R"({"port":0})", "port", "Port must be between 1 and 65535"},
      {R"({"wg_mtu":"1400"})", "wg_mtu", "wg_mtu must be a whole number"},
      {R"({"wg_mtu":1400.5})", "wg_mtu", "wg_mtu must be a whole number"},
      {R"({"auto_ssl":"yes"})", "auto_ssl", "auto_ssl must be true or false"},
      {R"({"host":null})", "host", "host must be a string"},
      {R"({"password":"new-one-here"})", "password", "Unknown setting \"password\""},
      {R"({"wg_private_key":"x"})", "wg_private_key", "Unknown setting \"wg_private_key\""},
      {R"({"wg_device":"-j"})", "wg_device", "Device must be the name of a network interface, such as eth0"},
      {R"({"wg_dns":"8.8.8.8\nPostUp = id"})", "wg_dns", "DNS must not hold a control character"},
      // One bad value among good ones keeps the good ones out too.
      {R"({"lang":"de","wg_mtu":100})", "wg_mtu", "MTU must be between 1280 and 9000"},
  };
  // Compared once after all the cases, so a single stored value among them would show.
  const std::string before = file();
  for (const Case& c : cases) {
    Response response = put(c.body);
    EXPECT_EQ(response.status, http::status::bad_request) << c.body;
    EXPECT_EQ(json(response), ordered_json({{"error", c.error}, {"field", c.field}})) << c.body;
  }
  // Cut off after the brace, so it does not parse and no field can be blamed.
  Response notJson = put("{");
  EXPECT_EQ(notJson.status, http::status::bad_request);
  EXPECT_EQ(json(notJson)["error"], "Settings must be a JSON object");
  EXPECT_EQ(file(), before);
  // The running server must be untouched as well, not just the file.
  EXPECT_EQ(browser.send(http::verb::get, "/api/lang").body(), "\"en\"\n");
}

// A file edited by hand may hold a value the gate refuses: no edit is stored past it until the
// value is corrected, and the answer names it.
TEST_F(SettingsApi, AStoredRefusedValueIsNamedUntilCorrected) {
  config::Config edited = config;
  edited.WgDNS = "8.8.8.8\nPostUp = id";
  // Puts the refused value into the file behind the application's back, as an editor would.
  ASSERT_TRUE(config::Rewrite(edited));
  // The request changes only the language, yet the answer names the DNS field: the check covers
  // the settings as they would be stored, not just the fields sent.
  Response refused = put(R"({"lang":"de"})");
  EXPECT_EQ(refused.status, http::status::bad_request);
  EXPECT_EQ(json(refused)["field"], "wg_dns");
  // The correction may travel with another edit, since the check sees the result of both.
  EXPECT_EQ(put(R"({"lang":"de","wg_dns":"1.1.1.1"})").status, http::status::ok);
  EXPECT_THAT(file(), ::testing::HasSubstr("\"wg_dns\": \"1.1.1.1\""));
}

TEST_F(SettingsApi, PasswordChange) {
  auto change = [&](std::string_view oldPassword, std::string_view newPassword) {
    return browser.send(http::verb::put, "/api/settings/password",
                        ordered_json({{"oldPassword", oldPassword}, {"newPassword", newPassword}}).dump());
  };
  Response wrong = change("guess", "a-new-password");
  EXPECT_EQ(wrong.status, http::status::forbidden);
  EXPECT_EQ(json(wrong), ordered_json({{"error", "Wrong password"}}));
  // The old password is right here, so the answer is a bad request for the new one and not
  // forbidden.
  Response shortOne = change("s3cret-old", "short");
  EXPECT_EQ(shortOne.status, http::status::bad_request);
  EXPECT_EQ(json(shortOne), ordered_json({{"error", "Password too short"}, {"field", "newPassword"}}));
  // Neither refusal has touched the stored password.
  EXPECT_THAT(file(), ::testing::HasSubstr("\"password\": \"s3cret-old\""));

  Browser other{app.get()};
  other.remote = boost::asio::ip::make_address("192.0.2.99");
  // Opened before the change, so that there is a second session for it to end.
  ASSERT_TRUE(other.logIn("s3cret-old"));

  Response changed = change("s3cret-old", "a-new-password");
  ASSERT_EQ(changed.status, http::status::no_content) << changed.body();
  // Stored as a hash only; this browser stays logged in, every other session ends.
  auto stored = config::LoadOrCreate();
  ASSERT_TRUE(stored);
  // The file held plain text until now; changing the password is what turns it into a hash.
  EXPECT_TRUE(isPasswordHash(stored->Password));
  EXPECT_TRUE(passwordMatches("a-new-password", stored->Password));
  EXPECT_EQ(file().find("a-new-password"), std::string::npos);
  EXPECT_EQ(browser.send(http::verb::get, "/api/settings").status, http::status::ok);
  EXPECT_EQ(other.send(http::verb::get, "/api/settings").status, http::status::unauthorized);
  // The new password opens a session at once, the old one no longer.
  EXPECT_FALSE(other.logIn("s3cret-old"));
  EXPECT_TRUE(other.logIn("a-new-password"));
}

TEST_F(SettingsApi, RestartOnlyUnderAServiceManager) {
  Response asked = browser.send(http::verb::post, "/api/restart");
  EXPECT_EQ(asked.status, http::status::accepted);
  EXPECT_EQ(asked.body(), "{}\n");
  EXPECT_EQ(restarter.restarts, 1);

  // Availability is asked for on each request and not once at the start, so the change shows in
  // the running application.
  restarter.isAvailable = false;
  EXPECT_EQ(json(browser.send(http::verb::get, "/api/settings"))["can_restart"], false);
  Response refused = browser.send(http::verb::post, "/api/restart");
  EXPECT_EQ(refused.status, http::status::conflict);
  EXPECT_EQ(json(refused), ordered_json({{"error", "Not running under a service manager"}}));
  // Still one: the refused request never reached the restarter.
  EXPECT_EQ(restarter.restarts, 1);
}

}  // namespace
}  // namespace quorvel::admin
