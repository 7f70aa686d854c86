// One-time links, backups and wg-quick imports through the application, and their parsers.
#include <gmock/gmock.h>

#include "../config/valid_settings.hpp"
#include "admin/backup.hpp"
#include "admin/metrics.hpp"
#include "automation_fixture.hpp"
#include "wg/wg_quick.hpp"

namespace quorvel::admin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::AutomationApi;
using testing::readFile;
using testing::header;

// Gives a new random private key in base64, different at each call. Where a test needs a public
// key, it derives it with Key::Parse(...)->PublicKey().
std::string newKey() { return util::Key::GeneratePrivate()->ToBase64(); }

// Follows one link through its life: refused lifetimes, creation, the reads that leave it usable,
// the one that spends it, and a restart.
TEST_F(AutomationApi, LinkGivesTheDocumentOnceThenIsGone) {
  logIn();
  auto id = json(asSession(http::verb::post, "/api/wireguard/client", R"({"name":"alice"})"))["id"]
                .get<std::string>();
  // One value below the accepted hours, one above (720 hours are 30 days), and a number sent as a
  // string.
  for (std::string body : {R"({"hours":0})", R"({"hours":721})", R"({"hours":"2"})"})
    EXPECT_EQ(asSession(http::verb::post, "/api/wireguard/client/" + id + "/links", body).status,
              http::status::bad_request) << body;
  EXPECT_EQ(asSession(http::verb::post, "/api/wireguard/client/nobody/links").status, http::status::not_found);
  Response made = asSession(http::verb::post, "/api/wireguard/client/" + id + "/links");
  ASSERT_EQ(made.status, http::status::ok);
  std::string url = json(made)["url"];
  auto expires = util::ParseRfc3339(json(made)["expiresAt"].get<std::string>());
  // Despite its name this holds minutes. The cast cuts off the remainder, so a link made a second
  // ago gives 86399 s = 1439 minutes, which is why the check allows a difference of 1.
  auto hours = std::chrono::duration_cast<std::chrono::minutes>(
      expires->seconds - std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
  EXPECT_NEAR(hours.count(), 24 * 60, 1);  // 24 hours by default
  // Dropping the six characters of "/link/" leaves the secret part of the URL. The file must not
  // hold it in readable form, or whoever reads the file could use the link.
  EXPECT_THAT(readFile(dir / "conf/links.json"), ::testing::Not(HasSubstr(url.substr(6))));

  // From here on nothing carries a session: knowing the URL is all the recipient needs.
  cookie.clear();
  // Neither the page nor /info spends the link, otherwise the configuration fetched after them
  // would already be gone.
  EXPECT_EQ(send(http::verb::get, url).status, http::status::ok);
  EXPECT_EQ(json(send(http::verb::get, url + "/info"))["name"], "alice");
  Response document = send(http::verb::get, url + "/configuration");
  ASSERT_EQ(document.status, http::status::ok);
  EXPECT_THAT(document.body(), HasSubstr("[Interface]"));
  EXPECT_EQ(header(document, http::field::content_disposition), "attachment; filename=\"alice.conf\"");
  for (std::string path : {url + "/configuration", url + "/info", url + "/qrcode.png", url + "/bundle", url})
    EXPECT_EQ(send(http::verb::get, path).status, http::status::gone) << path;
  // A link that never existed answers 404, while a spent one answers 410, so the application has
  // to remember spent links.
  EXPECT_EQ(send(http::verb::get, "/link/unknown").status, http::status::not_found);
  // The new App knows only what the files hold, so the spent state must have been written to disk.
  restart();
  EXPECT_EQ(send(http::verb::get, url + "/configuration").status, http::status::gone);
}

// Every form of the document carries the private key: whichever is fetched first spends the link
// for all of them. The page's bundle holds both the QR code and the file.
TEST_F(AutomationApi, WhicheverFormComesFirstSpendsTheLink) {
  logIn();
  auto id = json(asSession(http::verb::post, "/api/wireguard/client", R"({"name":"alice"})"))["id"]
                .get<std::string>();
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"/qrcode.png", "image/png"}, {"/configuration", "text/plain"}, {"/bundle", "application/json"}};
  for (const auto& [first, type] : forms) {
    // Each form needs a link of its own, because the fetch below uses it up.
    std::string url = json(asSession(http::verb::post, "/api/wireguard/client/" + id + "/links"))["url"];
    Response given = send(http::verb::get, url + first);
    ASSERT_EQ(given.status, http::status::ok) << first;
    EXPECT_THAT(header(given, http::field::content_type), ::testing::StartsWith(type)) << first;
    // The answer holds a private key, so no cache on the way may keep a copy.
    EXPECT_EQ(header(given, http::field::cache_control), "no-store") << first;
    // Includes the form just fetched, so all nine pairs are tried, a repeat of the same form among
    // them.
    for (const auto& [then, _] : forms)
      EXPECT_EQ(send(http::verb::get, url + then).status, http::status::gone) << first << " then " << then;
  }
  std::string url = json(asSession(http::verb::post, "/api/wireguard/client/" + id + "/links"))["url"];
  auto bundle = json(send(http::verb::get, url + "/bundle"));
  EXPECT_EQ(bundle["name"], "alice");
  EXPECT_EQ(bundle["fileName"], "alice.conf");
  EXPECT_THAT(bundle["configuration"].get<std::string>(), HasSubstr("PrivateKey = "));
  EXPECT_THAT(bundle["qrcode"].get<std::string>(), ::testing::StartsWith("data:image/png;base64,"));
}

// A deleted client's link is gone at once, page included, and stays gone should a client with the
// same id come back (a restore).
TEST_F(AutomationApi, LinkOfADeletedClientIsGone) {
  logIn();
  std::string id = json(asSession(http::verb::post, "/api/wireguard/client", R"({"name":"alice"})"))["id"];
  std::string url = json(asSession(http::verb::post, "/api/wireguard/client/" + id + "/links"))["url"];
  // Taken while the client still exists, so that the Restore below brings it back under the same
  // id.
  auto before = peers.Stored();
  ASSERT_EQ(asSession(http::verb::delete_, "/api/wireguard/client/" + id).status, http::status::no_content);
  for (std::string path : {url, url + "/info", url + "/bundle", url + "/qrcode.png", url + "/configuration"})
    EXPECT_EQ(send(http::verb::get, path).status, http::status::gone) << path;
  // The page's own 410 still has a body, which the visitor's browser can show.
  EXPECT_THAT(send(http::verb::get, url).body(), HasSubstr("goneTitle"));
  ASSERT_TRUE(peers.Restore(*before));
  // The client exists again at this point, so a check for the client alone would let the link
  // work. The link itself has to be marked as gone when the client is deleted.
  EXPECT_EQ(send(http::verb::get, url + "/bundle").status, http::status::gone);
}

// Takes a backup, has three damaged documents refused, then restores the good one. The damaged
// ones also show that a refusal lists the problems of the settings and of several clients
// together.
TEST_F(AutomationApi, BackupRestoresWhatItHoldsAndACorruptOneNothing) {
  logIn();
  peers.settings = config::testing::validSettings();
  // validSettings replaced the whole settings, so the known password is put back. It must be
  // missing from the backup and still be in force after the restore.
  peers.settings.Password = "s3cret";
  peers.settings.WgPrivateKey = newKey();
  peers.settings.WgAddress = "198.18.0.1/15";
  peers.settings.Port = 50121;
  peers.settings.WgPort = 50120;
  peers.add({"00000000-0000-4000-8000-000000000001", "alice", "198.18.0.2", newKey(), "", "0.0.0.0/0",
             {}, {}, true, ""});
  Response backup = asSession(http::verb::get, "/api/backup");
  ASSERT_EQ(backup.status, http::status::ok);
  EXPECT_THAT(header(backup, http::field::content_disposition), HasSubstr("quorvel-backup-"));
  EXPECT_THAT(backup.body(), ::testing::Not(HasSubstr("s3cret")));

  auto document = json(backup);
  document["clients"][0]["address"] = "10.1.2.3";
  // The copy is made after the address was changed, so client 2 has the same wrong address, id and
  // key. Still only its address6 is reported: a malformed field ends the checks of that client
  // before the later ones run.
  document["clients"].push_back(document["clients"][0]);
  document["clients"][1]["address6"] = "10.0.0.1";
  document["clients"][1]["networks"] = "0.0.0.0/0";
  document["settings"]["wg_port"] = 0;
  Response refused = asSession(http::verb::post, "/api/restore", document.dump());
  ASSERT_EQ(refused.status, http::status::bad_request);
  EXPECT_THAT(json(refused)["details"], ElementsAre("settings: wg_port: Port must be between 1 and 65535",
                                                    "client 1 (alice): address is outside the client network or the server's own",
                                                    "client 2 (alice): address6 is not an IPv6 address"));
  // Starts again from the untouched backup. Every field of client 2 is now well formed, so the
  // checks for duplicates and networks run and report all four problems in this order.
  document = json(backup);
  document["clients"].push_back(document["clients"][0]);
  document["clients"][1]["networks"] = "0.0.0.0/0";
  refused = asSession(http::verb::post, "/api/restore", document.dump());
  EXPECT_THAT(json(refused)["details"], ElementsAre("client 2 (alice): id used twice", "client 2 (alice): address used twice",
                                                    "client 2 (alice): key used twice",
                                                    "client 2 (alice): networks: 0.0.0.0/0 is the default route, which stays with this host"));
  EXPECT_EQ(asSession(http::verb::post, "/api/restore", "{\"format\":").status, http::status::bad_request);
  // After three refusals the port is still the one set above, so a refused document has not been
  // applied in part.
  EXPECT_EQ(peers.settings.WgPort, 50120);

  peers.settings.WgDNS = "1.1.1.1";
  Response restored = asSession(http::verb::post, "/api/restore", backup.body());
  ASSERT_EQ(restored.status, http::status::ok) << restored.body();
  EXPECT_EQ(json(restored)["clients"], 1);
  // The backup carries no password, so the restore has to keep the current one. Overwriting it
  // with nothing would lock the administrator out.
  EXPECT_EQ(peers.settings.Password, "s3cret");
}

// Whatever writes the settings or a client, a restore holds them to the same rules: values that
// would add lines to every client's document, or stop the next start, are refused and nothing
// changes.
TEST_F(AutomationApi, RestoreRefusesWhatNoOtherWriterWouldStore) {
  logIn();
  peers.settings = config::testing::validSettings();
  peers.add({"00000000-0000-4000-8000-000000000001", "alice", "198.18.0.2", newKey(), "", "0.0.0.0/0",
             {}, {}, true, ""});
  const auto good = json(asSession(http::verb::get, "/api/backup"));
  struct Case {
    const char* pointer;
    nlohmann::ordered_json value;
    const char* problem;
  };
  // Each case spoils one value of a good backup, found by its JSON pointer. The line breaks matter
  // most: in a wg-quick document they would start a new line, and PostUp is a command that
  // wg-quick runs.
  const Case cases[] = {
      {"/clients/0/dns", "\nPostUp = touch /tmp/x", "client 1 (alice): DNS must not hold a control character"},
      {"/clients/0/mtu", 1, "client 1 (alice): MTU must be between 1280 and 9000"},
      {"/clients/0/keepalive", 70000, "client 1 (alice): Persistent keepalive must be between 0 and 65535"},
      {"/clients/0/name", "alice\nbob", "client 1 (alice\nbob): name holds a control character"},
      {"/settings/wg_dns", "8.8.8.8\nPostUp = id", "settings: wg_dns: DNS must not hold a control character"},
      {"/settings/wg_mtu", 1, "settings: wg_mtu: MTU must be between 1280 and 9000"},
      {"/settings/wg_device", "-j", "settings: wg_device: Device must be the name of a network interface, such as eth0"},
      {"/settings/wg_private_key", "x", "settings: wg_private_key: Server key must be a WireGuard key in base64"},
      {"/settings/lang", "xx", "settings: lang: Unknown language \"xx\""},
  };
  const std::string settingsBefore = good["settings"].dump();
  for (const Case& c : cases) {
    auto document = good;
    // Indexing with a pointer replaces the value, or adds the key if the backup left it out.
    document[nlohmann::ordered_json::json_pointer(c.pointer)] = c.value;
    Response refused = asSession(http::verb::post, "/api/restore", document.dump());
    ASSERT_EQ(refused.status, http::status::bad_request) << c.pointer;
    // ElementsAre with one entry demands that this is the only problem, so the rest of the
    // document has to pass every check.
    EXPECT_THAT(json(refused)["details"], ElementsAre(c.problem)) << c.pointer;
  }
  // Compared once after all nine refusals, by way of a new backup, so a change made by any of them
  // would show here.
  EXPECT_EQ(json(asSession(http::verb::get, "/api/backup"))["settings"].dump(), settingsBefore);
  EXPECT_EQ(json(asSession(http::verb::get, "/api/backup"))["clients"], good["clients"]);

  // A backup of many bad clients names the first problems and counts the rest.
  auto many = good;
  many["clients"] = nlohmann::ordered_json::array();
  // An empty object lacks every field, so each of the 300 gives at least one problem. That number
  // has to stay above kMostListed for the list to be cut.
  for (int i = 0; i < 300; ++i) many["clients"].push_back(nlohmann::ordered_json::object());
  auto details = json(asSession(http::verb::post, "/api/restore", many.dump()))["details"];
  // The extra entry is the closing "and N more" line.
  ASSERT_EQ(details.size(), util::kMostListed + 1);
  EXPECT_THAT(details.back().get<std::string>(), ::testing::MatchesRegex("and [0-9]+ more"));
}

TEST_F(AutomationApi, ImportNamesTheFirstProblemsAndCountsTheRest) {
  logIn();
  std::string file;
  for (int i = 0; i < 250; ++i) file += "[Peer]\nPublicKey = not-a-key\n[Peer]\n";
  Response answer = asSession(http::verb::post, "/api/import", file);
  // The import answers 200 even though every section was skipped; the reasons are in the body.
  ASSERT_EQ(answer.status, http::status::ok) << answer.body();
  auto result = json(answer);
  EXPECT_EQ(result["skipped"].size(), util::kMostListed);
  EXPECT_EQ(result["skipped"][0]["reason"], "the [Peer] section at line 1 has an invalid public key");
  EXPECT_EQ(result["skipped"][1]["reason"], "the [Peer] section at line 3 has no key");
  // Here the remainder is a number of its own, not a last entry in the list as with a restore.
  EXPECT_EQ(result["skippedMore"], 500 - util::kMostListed);
}

// Three usable peers, each written in a different style, then three that are refused. Problems are
// told by the line of their [Peer] header, counted from 1 over the whole text, blank lines and
// comments included.
TEST(WgQuick, PeersWithNamesKeysAndAddresses) {
  std::string phone = newKey();
  auto publicOf = [](const std::string& key) { return util::Key::Parse(key)->PublicKey()->ToBase64(); };
  const std::string laptop = publicOf(newKey()), tablet = publicOf(newKey());
  // The names come from three places: a "### Client" line above the section, a "# Name =" line
  // inside it, and a plain comment above it. The phone's private key stands in a comment and is
  // still read, and the lower-case [peer] counts as a header.
  wg::QuickFile file = wg::parseWgQuickPeers(
      "[Interface]\nPrivateKey = SERVERKEY\nAddress = 10.8.0.1/24\n\n"
      "### Client phone\n[Peer]\nPublicKey = " + publicOf(phone) + "\n# PrivateKey = " + phone + "\nAllowedIPs = 10.8.0.2/32, fd00::2/128\n\n"
      "[Peer]\n# Name = my-laptop\nPublicKey = " + laptop + "\nPresharedKey = PSK\nAllowedIPs = fd00::3/128, 10.8.0.3\n"
      "# tablet\n[peer]\nPublicKey = " + tablet + "\nAllowedIPs = 10.9.0.0/24\n"
      "[Peer]\nAllowedIPs = 10.8.0.5/32\n"
      "[Peer]\nPublicKey = abc+/=def\n"
      "[Peer]\nPublicKey = AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n");
  ASSERT_EQ(file.peers.size(), 3u);
  EXPECT_EQ(file.peers[0].name, "phone");
  EXPECT_EQ(file.peers[0].privateKey, phone);
  EXPECT_EQ(file.peers[0].address, "10.8.0.2");
  // The hyphen of "my-laptop" is dropped from the name.
  EXPECT_EQ(file.peers[1].name, "mylaptop");
  EXPECT_EQ(file.peers[1].presharedKey, "PSK");
  // The IPv6 entry comes first in the list but is passed over, and an IPv4 address without a
  // prefix length counts as a single host.
  EXPECT_EQ(file.peers[1].address, "10.8.0.3");
  EXPECT_EQ(file.peers[2].name, "tablet");
  EXPECT_EQ(file.peers[2].address, "");  // a network, not one address
  EXPECT_THAT(file.problems.first(), ElementsAre("the [Peer] section at line 20 has no key",
                                                 "the [Peer] section at line 22 has an invalid public key",
                                                 "the [Peer] section at line 24 has an invalid public key"));
  // A peer without any name is called "peer" and the first eight letters or digits of its public
  // key. A key starting "ab+c/dEfgh1" would give "peerabcdEfgh".
  std::string named = wg::parseWgQuickPeers("[Peer]\nPublicKey = " + laptop + "\n").peers[0].name;
  std::string alnum;
  // The parameter is unsigned char because isalnum is undefined for negative values.
  std::ranges::copy_if(laptop, std::back_inserter(alnum), [](unsigned char c) { return std::isalnum(c) != 0; });
  EXPECT_EQ(named, "peer" + alnum.substr(0, 8));
}

// One peer for each outcome: imported with its own key, imported with a new key, and skipped.
TEST_F(AutomationApi, ImportAnswersWhatCameInAndWhatNot) {
  logIn();
  std::string phone = newKey();
  // The phone gives only a private key, from which its public key can be derived. The watch gives
  // only a public key, and the last peer joins the keys of two unrelated pairs.
  std::string file = "[Peer]\n# Name = phone\nPrivateKey = " + phone + "\nAllowedIPs = 10.8.0.2/32\n"
                     "[Peer]\n# Name = watch\nPublicKey = " + util::Key::Parse(newKey())->PublicKey()->ToBase64() + "\n"
                     "[Peer]\n# Name = wrong\nPublicKey = " + util::Key::Parse(newKey())->PublicKey()->ToBase64() +
                     "\nPrivateKey = " + newKey() + "\n";
  Response answer = asSession(http::verb::post, "/api/import", file);
  ASSERT_EQ(answer.status, http::status::ok) << answer.body();
  auto result = json(answer);
  ASSERT_EQ(result["imported"].size(), 2u);
  EXPECT_EQ(result["imported"][0]["name"], "phone");
  EXPECT_EQ(result["imported"][0]["newKey"], false);
  // A private key cannot be worked out from a public one, so the watch gets a new pair. newKey
  // tells the administrator that this device needs its new configuration.
  EXPECT_EQ(result["imported"][1]["newKey"], true);
  EXPECT_EQ(result["skipped"][0]["reason"], "private key does not match the public key");
  // Text without a single [Peer] section is refused as a whole, unlike a file whose sections are
  // all skipped.
  EXPECT_EQ(asSession(http::verb::post, "/api/import", "nothing here").status, http::status::bad_request);
}

TEST(Metrics, TextFormatWithEscapedLabels) {
  wg::PeerStatus client;
  client.Id = "id1";
  // Holds the three characters that a label value must escape: a quote, a backslash and a line
  // break. A raw line break would split the sample in two.
  client.Name = "a\"b\\c\nd";
  client.PublicKey = "KEY=";
  client.Enabled = true;
  // Too large for 32 bits, and expected below with all its digits, neither rounded nor in exponent
  // form.
  client.TransferRx = 1234567890123;
  client.LatestHandshakeAt = util::TimePoint(std::chrono::sys_seconds(std::chrono::seconds(1700000000)), 0);
  std::string text = metricsText("quorvel", {client}, {1.5, 2048, 7, 1024});
  EXPECT_THAT(text, HasSubstr("# TYPE wireguard_peer_received_bytes_total counter\n"
                              "wireguard_peer_received_bytes_total{interface=\"quorvel\",public_key=\"KEY=\","
                              "id=\"id1\",name=\"a\\\"b\\\\c\\nd\"} 1234567890123\n"));
  EXPECT_THAT(text, HasSubstr("wireguard_peer_last_handshake_seconds{"));
  EXPECT_THAT(text, HasSubstr("} 1700000000\n"));
  EXPECT_THAT(text, HasSubstr("wireguard_interface_peers{interface=\"quorvel\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("process_resident_memory_bytes 2048\n"));
  // Reads the running test process itself, so only a lower bound can be checked.
  EXPECT_GT(readProcessFigures().residentBytes, 0);
}

TEST_F(AutomationApi, MetricsNeedATokenOrAnAllowedAddress) {
  EXPECT_EQ(send(http::verb::get, "/metrics").status, http::status::unauthorized);
  config.MetricsAllow = "10.0.0.0/8, bogus, 192.0.2.0/24";
  // The changed config is given to a new App; the request after it carries neither a token nor a
  // session.
  restart();
  Response allowed = send(http::verb::get, "/metrics");
  EXPECT_EQ(allowed.status, http::status::ok);
  EXPECT_EQ(header(allowed, http::field::content_type), "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace
}  // namespace quorvel::admin
