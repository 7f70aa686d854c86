/*
 * Drives LoadOrCreate and Rewrite against a real conf/config.json in a throwaway directory,
 * checking both the record returned and the bytes and permission bits on disk. The cases follow
 * the state of the file: missing, so it is created from defaults and the environment; current, so
 * it is read and left alone; older, so it is completed and written back; or bad, so it is refused
 * untouched. The fixture must set the program directory before either function runs, because that
 * is how they find the file. Environment variables are process-wide, so each test that sets one
 * also unsets it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "config/check.hpp"
#include "config/config.hpp"
#include "config/settings.hpp"
#include "config/defaults.hpp"
#include "util/key.hpp"
#include "util/program_directory.hpp"

namespace quorvel::config {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;

// Binary mode keeps the bytes as they are, which the exact comparisons need. A file that cannot be
// opened reads as an empty string.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // code under test reads it. Opening truncates an existing file but leaves its permission bits
  // alone.
  std::ofstream(path, std::ios::binary) << text;
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. The
// struct starts zeroed, so a path that does not exist gives 0 and fails any comparison with a real
// mode.
unsigned modeOf(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// Every test gets its own program directory and a clean environment. Creating a file asks the
// route table and the public-address services, so the whole suite runs in a network namespace
// of its own with nothing but a loopback that is down: no route and no answer can come from the
// machine or beyond it.
class ConfigTest : public ::testing::Test {
 protected:
  // Runs once, before the suite's first test. A new network namespace needs privileges, hence the
  // check for root first, and the thread stays in it afterwards because nothing moves it back.
  static void SetUpTestSuite() { isolated_ = ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0; }

  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body is not run, so without isolation
    // LoadOrCreate is never reached and cannot ask the real network.
    if (!isolated_) GTEST_SKIP() << "needs root to isolate the network";
    // The process id keeps test programs running side by side out of each other's directory; the
    // removal that follows clears what an interrupted run with the same id may have left.
    dir_ = fs::path(::testing::TempDir()) / ("config_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The umask is fixed right after this, so that the modes the tests expect do not depend on the
    // shell that started them.
    util::SetProgramDirectory(dir_.string());
    ::umask(022);
    // A variable inherited from the caller would change what a new file gets and break the tests
    // that expect defaults.
    for (const char* name : {kDeviceVariable, kPasswordVariable, kPortVariable, kAutoSslVariable})
      unsetenv(name);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path file() const { return dir_ / "conf" / "config.json"; }

  // Static because SetUpTestSuite has no fixture object; each test's SetUp reads the result.
  static bool isolated_;
  fs::path dir_;
};
bool ConfigTest::isolated_ = false;

TEST_F(ConfigTest, CreatesTheFileByteForByteOnFirstStart) {
  auto config = LoadOrCreate();
  ASSERT_TRUE(config) << config.error().what();

  std::string text = readAll(file());
  // MatchesRegex must match the whole text, so key order, the one-space indent and the missing
  // final newline are all pinned. Random values are matched by shape: 43 base64 characters and "="
  // are a 32-byte key. The IPv6 prefix has up to two groups after the first because zero groups
  // next to "::" vanish: fd12:3456:0:0::1 is written fd12:3456::1.
  EXPECT_THAT(text, MatchesRegex(
                        "\\{\n"
                        " \"version\": 4\\.4,\n"
                        " \"host\": \"\",\n"
                        " \"port\": 50121,\n"
                        " \"auto_ssl\": false,\n"
                        " \"password\": \"[A-Za-z0-9]{16}\",\n"
                        " \"lang\": \"en\",\n"
                        " \"ui_traffic_stats\": true,\n"
                        " \"ui_chart_type\": 2,\n"
                        " \"log_level\": \"error\",\n"
                        " \"wg_private_key\": \"[A-Za-z0-9+/]{43}=\",\n"
                        " \"wg_device\": \"eth0\",\n"
                        " \"wg_port\": 50120,\n"
                        " \"wg_mtu\": 1420,\n"
                        " \"wg_persistent_keepalive\": 25,\n"
                        " \"wg_address\": \"198\\.18\\.0\\.1/15\",\n"
                        " \"wg_address6\": \"fd[0-9a-f]{2}(:[0-9a-f]{1,4}){0,2}::1/64\",\n"
                        " \"wg_dns\": \"8\\.8\\.8\\.8\",\n"
                        " \"wg_allowed_ips\": \"0\\.0\\.0\\.0/0, ::/0\",\n"
                        " \"wg_proxy_address\": \":50122\",\n"
                        " \"metrics_allow\": \"\"\n"
                        "\\}"));
  // Encoding the returned record must give the file's exact text, so what the caller holds and
  // what the next start reads cannot differ.
  EXPECT_EQ(*Encode(*config), text);
  EXPECT_THAT(CheckSettings(*config), ::testing::IsEmpty());
  // The file holds the password and the private key, so only its owner may read it. Mode 0751 on
  // the directory lets others pass through it but not list it.
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_EQ(modeOf(dir_ / "conf"), 0751u);

  auto key = util::Key::Parse(config->WgPrivateKey);
  ASSERT_TRUE(key);
  // X25519 private keys are clamped: the low three bits of the first byte are clear, and in the
  // last byte the top bit is clear and the next one set. For example, a last byte of 0xff becomes
  // 0x7f, and 0x7f & 0xC0 is 0x40.
  EXPECT_EQ(key->bytes()[0] % 8, 0);
  EXPECT_EQ(key->bytes()[31] & 0xC0, 0x40);

  // A second start reads the same file and leaves it alone.
  auto again = LoadOrCreate();
  ASSERT_TRUE(again);
  // Had the second start drawn new secrets, these would differ and clients set up with the first
  // key would no longer match the server.
  EXPECT_EQ(again->Password, config->Password);
  EXPECT_EQ(again->WgPrivateKey, config->WgPrivateKey);
  EXPECT_EQ(readAll(file()), text);
}

TEST_F(ConfigTest, FreshFilesGetFreshSecrets) {
  auto first = LoadOrCreate();
  // Only the file goes, the directory stays, so the second call also covers creation inside an
  // existing conf.
  fs::remove(file());
  auto second = LoadOrCreate();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->Password, second->Password);
  EXPECT_NE(first->WgPrivateKey, second->WgPrivateKey);
  EXPECT_NE(first->WgAddress6, second->WgAddress6) << "each file draws its own global ID";
}

// Port text must be a number from end to end: "+7" gives 7, while "123abc", an empty value and a
// number too large for 64 bits fall back to 50121. For auto SSL only "true" counts, in any case.
TEST_F(ConfigTest, ReadsTheEnvironmentOnlyWhenCreating) {
  struct Case {
    const char* variable;
    const char* value;
    std::function<void(const Config&)> check;
  } cases[] = {
      {kPortVariable, "8080", [](const Config& c) { EXPECT_EQ(c.Port, 8080); }},
      {kPortVariable, "+7", [](const Config& c) { EXPECT_EQ(c.Port, 7); }},
      {kPortVariable, "123abc", [](const Config& c) { EXPECT_EQ(c.Port, 50121); }},
      {kPortVariable, "", [](const Config& c) { EXPECT_EQ(c.Port, 50121); }},
      {kPortVariable, "99999999999999999999", [](const Config& c) { EXPECT_EQ(c.Port, 50121); }},
      {kAutoSslVariable, "TRUE", [](const Config& c) { EXPECT_TRUE(c.AutoSSL); }},
      {kAutoSslVariable, "True", [](const Config& c) { EXPECT_TRUE(c.AutoSSL); }},
      {kAutoSslVariable, "1", [](const Config& c) { EXPECT_FALSE(c.AutoSSL); }},
      {kAutoSslVariable, "yes", [](const Config& c) { EXPECT_FALSE(c.AutoSSL); }},
      {kDeviceVariable, "ens3", [](const Config& c) { EXPECT_EQ(c.WgDevice, "ens3"); }},
      {kDeviceVariable, "", [](const Config& c) { EXPECT_EQ(c.WgDevice, "eth0"); }},
      {kPasswordVariable, "a<b>&c", [](const Config& c) { EXPECT_EQ(c.Password, "a<b>&c"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}={}", c.variable, c.value));
    // Without this the file of the previous case would be read and the variable ignored.
    fs::remove_all(dir_ / "conf");
    setenv(c.variable, c.value, 1);
    auto config = LoadOrCreate();
    // Unset before the second load, so the value checked there can only have come from the file.
    unsetenv(c.variable);
    ASSERT_TRUE(config);
    c.check(*config);
    auto reread = LoadOrCreate();
    ASSERT_TRUE(reread);
    c.check(*reread);
  }
  // Once the file exists, the environment is not read again.
  setenv(kPortVariable, "1234", 1);
  EXPECT_EQ(LoadOrCreate()->Port, 50121);
  EXPECT_NE(readAll(file()).find("\"password\": \"a\\u003cb\\u003e\\u0026c\""), std::string::npos);
  unsetenv(kPortVariable);

  // A first file passes the settings' gate like any other: the environment is outside input.
  for (auto [variable, value] : {std::pair{kPortVariable, "-5"}, {kPortVariable, "0"}, {kDeviceVariable, "-j"}}) {
    // Unlike "123abc", the text "-5" is a proper number, so it is not replaced by the default and
    // reaches the range check, which refuses it.
    fs::remove_all(dir_ / "conf");
    setenv(variable, value, 1);
    auto refused = LoadOrCreate();
    unsetenv(variable);
    ASSERT_FALSE(refused) << variable << "=" << value;
    EXPECT_THAT(refused.error().what(), ::testing::StartsWith("setting ")) << variable << "=" << value;
    // The check comes before the write: a refused first start leaves no file behind that later
    // starts would take as it is.
    EXPECT_FALSE(fs::exists(file()));
  }
}

// Unknown keys are skipped with whatever is nested in them, and null leaves a field at its empty
// value.
TEST_F(ConfigTest, ReadsKeysWithoutRegardToCaseAndNeverRewritesTheCurrentVersion) {
  const std::string text =
      "{\"VERSION\": 4.4, \"Port\": 9000, \"auto_SSL\": true, \"Wg_Device\": \"ens5\", "
      "\"unknown\": [1, {\"x\": null}], \"host\": null}";
  writeAll(file(), text);
  ::chmod(file().c_str(), 0644);
  auto config = LoadOrCreate();
  ASSERT_TRUE(config) << config.error().what();
  EXPECT_EQ(config->Version, kVersion);
  EXPECT_EQ(config->Port, 9000);
  EXPECT_TRUE(config->AutoSSL);
  EXPECT_EQ(config->WgDevice, "ens5");
  EXPECT_EQ(config->Host, "");
  EXPECT_EQ(config->LogLevel, "") << "a current file is not completed";
  EXPECT_EQ(config->WgAddress6, "") << "a current file without the IPv6 key stays IPv4-only";
  EXPECT_EQ(readAll(file()), text);
  // A file that is not rewritten keeps even a mode wider than the 0600 a new one gets.
  EXPECT_EQ(modeOf(file()), 0644u);
}

TEST_F(ConfigTest, UpgradesAnOlderFileKeepingItsKeysAndCompletingTheRest) {
  // Version 4.3 is below the current 4.4, which is what triggers the completion and the rewrite.
  writeAll(file(), R"({"version": 4.3, "port": 8443, "log_level": "debug", "wg_address": "10.8.0.1/24",
                       "password": "kept", "wg_device": ""})");
  ::chmod(file().c_str(), 0640);
  auto config = LoadOrCreate();
  ASSERT_TRUE(config) << config.error().what();
  EXPECT_EQ(config->Version, kVersion);
  EXPECT_EQ(config->Port, 8443);
  EXPECT_EQ(config->LogLevel, "debug");
  EXPECT_EQ(config->WgAddress, "10.8.0.1/24");
  EXPECT_EQ(config->Password, "kept");
  EXPECT_EQ(config->WgDevice, "") << "a key present in the file is kept, even when empty";
  // Keys the old file lacks get what a new file would get.
  EXPECT_EQ(config->Lang, "en");
  EXPECT_EQ(config->WgPort, 50120);
  EXPECT_EQ(config->WgProxyAddress, ":50122");
  EXPECT_TRUE(config->UiTrafficStats);
  EXPECT_TRUE(util::Key::Parse(config->WgPrivateKey));
  // An upgrade adds an IPv6 network of its own, whereas a file already at the current version and
  // lacking the key is left without one.
  EXPECT_THAT(config->WgAddress6, MatchesRegex("fd[0-9a-f]{2}(:[0-9a-f]{1,4}){0,2}::1/64"));

  EXPECT_EQ(readAll(file()), *Encode(*config));
  EXPECT_EQ(modeOf(file()), 0640u) << "a rewritten file keeps its permission bits";
  auto reread = LoadOrCreate();
  ASSERT_TRUE(reread);
  // The key generated during the upgrade must have been saved; otherwise each start would give the
  // server a new identity.
  EXPECT_EQ(reread->WgPrivateKey, config->WgPrivateKey);
}

// A missing version and a zero one both count as old, and a bare null reads like an empty object,
// so all three end up as complete files.
TEST_F(ConfigTest, UpgradesAFileWithoutAVersion) {
  for (const char* text : {"{}", "{\"version\": 0}", "null"}) {
    writeAll(file(), text);
    auto config = LoadOrCreate();
    ASSERT_TRUE(config) << text;
    EXPECT_EQ(config->Version, kVersion);
    EXPECT_EQ(config->LogLevel, "error");
    EXPECT_EQ(readAll(file()), *Encode(*config));
  }
}

// The message has to name the field, the JSON type found and the type wanted. The file must
// survive unchanged, so that its owner can correct it without losing the secrets in it.
TEST_F(ConfigTest, RefusesBadFilesAndLeavesThemAlone) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"{\"version\": \"4.4\"}",
       "json: cannot unmarshal string into config field \"version\" of type float32"},
      {"{\"version\": 4.4, \"port\": \"80\"}",
       "json: cannot unmarshal string into config field \"port\" of type int64"},
      {"{\"version\": 4.4, \"auto_ssl\": 1}",
       "json: cannot unmarshal number into config field \"auto_ssl\" of type bool"},
      {"[]", "json: cannot unmarshal array into config of type object"},
  };
  for (const auto& c : cases) {
    writeAll(file(), c.text);
    auto config = LoadOrCreate();
    ASSERT_FALSE(config) << c.text;
    EXPECT_EQ(config.error().what(), c.error);
    EXPECT_EQ(readAll(file()), c.text);
  }
  writeAll(file(), "{\"version\": 4.4,");
  auto truncated = LoadOrCreate();
  ASSERT_FALSE(truncated);
  // Only the prefix is compared, as the rest of the message is the parser's own wording.
  EXPECT_THAT(truncated.error().what(), ::testing::StartsWith("invalid JSON: "));
  EXPECT_EQ(readAll(file()), "{\"version\": 4.4,");
}

TEST_F(ConfigTest, AnUnreadableFileIsAnErrorNotANewFile) {
  // Only a missing file may lead to a new one. If other read errors did too, a passing fault could
  // replace the password and the private key.
  fs::create_directories(file());  // a directory where the file should be
  auto config = LoadOrCreate();
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().what(), "read " + file().string() + ": is a directory");
  EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(ConfigTest, RewriteWritesTheWholeRecordAsItIsAndMakesTheDirectory) {
  Config config;
  // With an older version number the LoadOrCreate call at the end would upgrade the file instead
  // of just reading it.
  config.Version = kVersion;
  config.Host = "vpn.example.com";
  // Out of the valid range on purpose: Rewrite stores the record without checking it.
  config.Port = -1;
  config.WgAllowedIPs = "10.0.0.0/8 & <more>";
  ASSERT_TRUE(Rewrite(config));
  EXPECT_EQ(modeOf(dir_ / "conf"), 0751u);
  std::string text = readAll(file());
  EXPECT_TRUE(text.starts_with("{\n \"version\": 4.4,\n \"host\": \"vpn.example.com\",\n \"port\": -1,\n"));
  EXPECT_NE(text.find(" \"wg_allowed_ips\": \"10.0.0.0/8 \\u0026 \\u003cmore\\u003e\",\n"), std::string::npos);
  // Empty settings are written as "" rather than left out, so the file always shows the full set
  // of keys.
  EXPECT_TRUE(text.ends_with("\"wg_proxy_address\": \"\",\n \"metrics_allow\": \"\"\n}"));
  // The escaped text reads back as the original. The load also succeeds despite port -1, so
  // LoadOrCreate does not apply the range check to an existing current file.
  EXPECT_EQ(LoadOrCreate()->WgAllowedIPs, config.WgAllowedIPs);

  // No temporary files are left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "conf"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace quorvel::config
