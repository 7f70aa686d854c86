/*
 * Runs the application inside the test process over in-memory peers and a scratch directory that
 * becomes its program directory, so each test starts with no files. Every request goes through
 * send, which adds the headers and the sender's address before answer passes it to the current
 * App. logIn has to come before asSession and makeToken, since both rely on the cookie it stores.
 * The config, the peers and the directory belong to the fixture and outlive restart, which
 * replaces only the App.
 */
#pragma once
// The application over in-memory client operations, with a program directory of its own for the
// files it keeps (API tokens, links, the second login factor, the audit log).

#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "memory_peers.hpp"
#include "util/key.hpp"
#include "util/program_directory.hpp"
#include "web_test_support.hpp"

namespace quorvel::admin::testing {

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class AutomationApi : public ::testing::Test {
 protected:
  AutomationApi() {
    // The process id and the test's name keep tests that run in parallel processes out of each
    // other's files. remove_all clears what an earlier run under the same name may have left.
    dir = std::filesystem::temp_directory_path() /
          ("quorvel-web-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    util::SetProgramDirectory(dir.string());
    config.Version = 4.4f;
    config.Password = "s3cret";
    peers.settings = config;
    restart();
  }
  ~AutomationApi() override {
    app.reset();
    std::filesystem::remove_all(dir);
  }

  // A new application over the same files, as after a restart of the server.
  void restart() {
    // Without this reset the new App would be built while the old one still held the same files,
    // because make_unique runs before the assignment destroys the old object.
    app.reset();
    app = std::make_unique<App>(config, peers, warnings, util::GenerateKey());
  }

  Response send(http::verb method, std::string_view target, std::string body = "",
                std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request request = makeRequest(method, target, std::move(body));
    for (auto& [name, value] : headers) request.headers.set(name, value);
    // Rules that go by address see this value; a test can change remote before it sends.
    request.remote = remote;
    return answer(*app, std::move(request));
  }
  Response asSession(http::verb method, std::string_view target, std::string body = "") {
    return send(method, target, std::move(body), {{"Cookie", cookie}});
  }
  Response withToken(const std::string& token, http::verb method, std::string_view target,
                     std::string body = "") {
    return send(method, target, std::move(body), {{"Authorization", "Bearer " + token}});
  }

  void logIn() {
    Response response = send(http::verb::post, "/api/session", R"({"password":"s3cret"})");
    ASSERT_EQ(response.status, http::status::no_content);
    std::string setCookie = header(response, http::field::set_cookie);
    // Keeps only the name=value pair: "a=b; HttpOnly" becomes "a=b". Without a semicolon the whole
    // value stays.
    cookie = setCookie.substr(0, setCookie.find(';'));
  }

  // A new token's secret, made through the API.
  std::string makeToken(const std::string& name) {
    // The name goes into the JSON unescaped, so it must hold no quote or backslash.
    Response response = asSession(http::verb::post, "/api/tokens", "{\"name\":\"" + name + "\"}");
    EXPECT_EQ(response.status, http::status::ok) << response.body();
    return json(response).value("token", "");
  }

  static nlohmann::ordered_json json(const Response& response) {
    return nlohmann::ordered_json::parse(response.body());
  }

  std::filesystem::path dir;
  config::Config config;
  MemoryPeers peers;
  Warnings warnings;
  std::unique_ptr<App> app;
  std::string cookie;
  boost::asio::ip::address remote = boost::asio::ip::make_address("192.0.2.1");
};

}  // namespace quorvel::admin::testing
