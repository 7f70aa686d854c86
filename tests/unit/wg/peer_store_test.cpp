/*
 * Exercises the clients' file on disk, both directly through loadPeers and savePeers and through
 * the interface's own operations. Adding or changing a client loads the whole list and writes the
 * whole list back, so records the operation does not concern must survive the trip. A missing file
 * is created on reading, but one that is present and cannot be understood gives an error and keeps
 * its content. Several tests write the file by hand to get records that the interface would not
 * produce.
 */
#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "util/file.hpp"
#include "util/time.hpp"

namespace quorvel::wg {
namespace {

using testing::ClientFixture;
using testing::TempDir;

class PeerStore : public ClientFixture {};

TEST_F(PeerStore, MissingFileBecomesAnEmptyListWrittenAs0600) {
  // The read creates the file, so it has to come before the checks of text and mode.
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(TempDir::read(peersPath()), "[]");
  struct stat st{};
  ASSERT_EQ(stat(peersPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A file that exists but cannot be read must never be replaced by an empty list: it holds every
// client's private key.
TEST_F(PeerStore, UnreadableFileIsAnErrorAndLeftAlone) {
  // Opening a folder as a file fails even for root, whom permission bits would not stop.
  std::filesystem::create_directories(peersPath());  // a folder where the file should be
  EXPECT_FALSE(loadPeers());
  EXPECT_TRUE(std::filesystem::is_directory(peersPath()));
  EXPECT_FALSE(iface->AddPeer("alice"));
}

TEST_F(PeerStore, InvalidContentIsAnError) {
  // In turn: an object instead of a list, a string where a boolean belongs, text that is no JSON,
  // and a valid list followed by more content.
  for (std::string text : {"{}", "[{\"enabled\": \"yes\"}]", "not json", "[] []"}) {
    dir.write("conf/peers.json", text);
    EXPECT_FALSE(loadPeers()) << text;
    EXPECT_EQ(TempDir::read(peersPath()), text);
  }
}

TEST_F(PeerStore, LayoutOfTheFile) {
  Peer p;
  p.Id = "8f2f0c6e-8a35-4b8f-9d0e-1c2d3e4f5a6b";
  p.Name = "a<b & c>";
  p.Address = "198.18.0.2";
  p.PrivateKey = "cHJpdmF0ZQ==";
  p.PreSharedKey = "kept";
  p.AllowedIPs = "0.0.0.0/0, ::/0";
  p.CreatedAt = *util::ParseRfc3339("2024-05-01T10:20:30.5Z");
  p.UpdatedAt = *util::ParseRfc3339("2024-05-01T10:20:30.123456789Z");
  p.Enabled = true;
  ASSERT_TRUE(savePeers({p}));
  std::string text = TempDir::read(peersPath());
  // The whole text is compared, so key order, the indent of one space per level and the missing
  // final newline are all fixed. Settings that p leaves unset, such as its DNS, get no key at all.
  EXPECT_EQ(text,
            "[\n"
            " {\n"
            "  \"id\": \"8f2f0c6e-8a35-4b8f-9d0e-1c2d3e4f5a6b\",\n"
            "  \"name\": \"a\\u003cb \\u0026 c\\u003e\",\n"
            "  \"address\": \"198.18.0.2\",\n"
            "  \"privateKey\": \"cHJpdmF0ZQ==\",\n"
            "  \"preSharedKey\": \"kept\",\n"
            "  \"allowedIPs\": \"0.0.0.0/0, ::/0\",\n"
            "  \"createdAt\": \"" + util::FormatRfc3339Nano(p.CreatedAt) + "\",\n"
            "  \"updatedAt\": \"" + util::FormatRfc3339Nano(p.UpdatedAt) + "\",\n"
            "  \"enabled\": true\n"
            " }\n"
            "]");
  auto back = loadPeers();
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  // Comparing the encoded forms covers every field that is written without listing them here.
  EXPECT_EQ(*encodePeers(*back), *encodePeers({p}));
  ASSERT_TRUE(savePeers({}));
  EXPECT_EQ(TempDir::read(peersPath()), "[]");
}

TEST_F(PeerStore, KeysMatchWithoutCaseAndUnknownKeysAreIgnored) {
  // The writer's own spellings are "id", "address", "preSharedKey" and "enabled"; "extra" stands
  // for a key that no field takes.
  dir.write("conf/peers.json",
            R"([{"ID":"x","ADDRESS":"198.18.0.9","PreSharedKey":"psk","extra":1,"Enabled":true}])");
  auto peers = loadPeers();
  ASSERT_TRUE(peers);
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_EQ((*peers)[0].Id, "x");
  EXPECT_EQ((*peers)[0].Address, "198.18.0.9");
  EXPECT_EQ((*peers)[0].PreSharedKey, "psk");
  EXPECT_TRUE((*peers)[0].Enabled);
}

// A key written into the file by hand is kept and reaches the live peer.
TEST_F(PeerStore, PresharedKeyIsKeptAndApplied) {
  Peer peer = add("alice");
  std::vector<Peer> peers = stored();
  peers[0].PreSharedKey = "c29tZSBwcmVzaGFyZWQga2V5IG9mIDMyIGJ5dGVzISE=";
  ASSERT_TRUE(savePeers(peers));
  // The client is enabled already. Enabling it again reads the edited record and applies its key
  // to the live peer.
  ASSERT_TRUE(iface->SetPeer(peer.Id, "enable", "", ""));
  EXPECT_EQ(stored()[0].PreSharedKey, peers[0].PreSharedKey);
  EXPECT_EQ(device.peerOf(peer.PrivateKey)->presharedKey.ToBase64(), peers[0].PreSharedKey);
}

// Dates far outside a nanosecond clock's range are kept through a rewrite by another operation.
TEST_F(PeerStore, ARecordDatedInTheYear1IsWrittenBackUnchanged) {
  const std::string year1 = util::FormatRfc3339Nano(*util::ParseRfc3339("0001-01-01T00:00:00Z"));
  const std::string year9999 = util::FormatRfc3339Nano(*util::ParseRfc3339("9999-12-31T23:59:59.999999999Z"));
  // add("seed") runs while the argument is being built, so its own write to the file comes first
  // and is then replaced. Only its private key lives on, in the record named "old".
  dir.write("conf/peers.json", R"([{"id":"x","name":"old","address":"198.18.0.9","privateKey":")" +
                                   add("seed").PrivateKey + R"(","createdAt":")" + year1 +
                                   R"(","updatedAt":")" + year9999 + R"(","enabled":false}])");
  // Adding a client rewrites the complete list, which takes the old record through a load and a
  // save.
  add("alice");
  const std::string text = TempDir::read(peersPath());
  EXPECT_THAT(text, ::testing::HasSubstr("\"createdAt\": \"" + year1 + "\""));
  EXPECT_THAT(text, ::testing::HasSubstr("\"updatedAt\": \"" + year9999 + "\""));
}

// Copies a crashed write left behind are removed; nothing else beside the file is.
TEST_F(PeerStore, StaleReplacementsAreRemoved) {
  for (const char* name : {"peers.json.tmp-a1B2c3", "peers.json.tmp-zzzzzz", "peers.json.tmp-toolong1",
                           "config.json.tmp-a1B2c3", "peers.json.bak"}) {
    dir.write(std::string("conf/") + name, "[]");
  }
  // A replacement is the file's own name, ".tmp-" and six characters. The first two names match,
  // "toolong1" has eight characters, and the last two names do not start with "peers.json.tmp-".
  EXPECT_EQ(util::RemoveStaleReplacements(peersPath()), 2);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.file("conf"))) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(left, ::testing::UnorderedElementsAre("peers.json.tmp-toolong1", "config.json.tmp-a1B2c3",
                                                    "peers.json.bak", "config.json"));
}

TEST_F(PeerStore, RewriteKeepsPermissionBits) {
  add("alice");
  // The first add has created the file as 0600; the second must carry 0640 over to the rewritten
  // one.
  chmod(peersPath().c_str(), 0640);
  add("bob");
  struct stat st{};
  ASSERT_EQ(stat(peersPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

}  // namespace
}  // namespace quorvel::wg
