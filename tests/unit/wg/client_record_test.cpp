/*
 * Checks the gate a client's record has to pass: sound values parse into a ClientRecord, and a
 * spoiled field yields an error carrying that field's key. Both tests start from the same good
 * record and change a copy, so a failure can be put down to the change. The last checks cover
 * admitted, which reports a single error with a fault kind instead of a list.
 */
#include "wg/client_record.hpp"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/key.hpp"

namespace quorvel::wg {
namespace {

// Leaves the optional fields at their defaults, which parse has to accept as well. The private key
// is generated anew on each call, so a test cannot rely on its value.
Peer goodClient() {
  Peer p;
  p.Id = "00000000-0000-4000-8000-000000000001";
  p.Name = "alice";
  p.Address = "198.18.0.2";
  p.PrivateKey = util::Key::GeneratePrivate()->ToBase64();
  p.AllowedIPs = "0.0.0.0/0, ::/0";
  return p;
}

TEST(ClientRecord, AGoodRecordPassesWithEveryOptionalField) {
  Peer p = goodClient();
  p.Address6 = "fd00::2";
  p.PreSharedKey = util::Key::Generate()->ToBase64();
  p.DNS = "1.1.1.1, 2606:4700::1111";
  p.MTU = 1280;
  p.Keepalive = 0;
  p.Networks = "192.168.50.0/24";
  p.Name = "Alice's phone";  // restored records keep names the page would not make
  auto record = ClientRecord::parse(p);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->peer().DNS, p.DNS);
  EXPECT_TRUE(ClientRecord::parse(goodClient()));  // no optional field set
}

TEST(ClientRecord, EachBadFieldIsRefusedByItsKey) {
  struct Case {
    const char* key;
    std::function<void(Peer&)> spoil;
  };
  const Case cases[] = {
      {"id", [](Peer& p) { p.Id = ""; }},
      {"id", [](Peer& p) { p.Id = "a\nb"; }},
      {"name", [](Peer& p) { p.Name = ""; }},
      {"name", [](Peer& p) { p.Name = "alice\r\nX-Header: 1"; }},
      {"address", [](Peer& p) { p.Address = "fd00::2"; }},
      {"address", [](Peer& p) { p.Address = "198.18.0.2\nPostUp = id"; }},
      {"address6", [](Peer& p) { p.Address6 = "10.0.0.1"; }},
      {"privateKey", [](Peer& p) { p.PrivateKey = "x"; }},
      {"preSharedKey", [](Peer& p) { p.PreSharedKey = "x\nPostUp = id"; }},
      {"allowedIPs", [](Peer& p) { p.AllowedIPs = "0.0.0.0/0\nPostUp = id"; }},
      {"dns", [](Peer& p) { p.DNS = "\nPostUp = touch /tmp/x"; }},
      {"dns", [](Peer& p) { p.DNS = "1.1.1.1\t"; }},
      {"mtu", [](Peer& p) { p.MTU = 1; }},
      {"keepalive", [](Peer& p) { p.Keepalive = -1; }},
      {"networks", [](Peer& p) { p.Networks = "192.168.50.0/24\nPostUp = id"; }},
  };
  for (const Case& c : cases) {
    Peer p = goodClient();
    c.spoil(p);
    auto record = ClientRecord::parse(p);
    ASSERT_FALSE(record) << c.key;
    // Exactly one error shows that the spoiled field does not drag a neighbour down with it; the
    // ASSERT also guards the [0] below.
    ASSERT_EQ(record.error().size(), 1u) << c.key;
    EXPECT_EQ(record.error()[0].field, c.key);
  }
  // A default Peer lacks more than its id, yet the id is the one reported.
  auto first = admitted(Peer{});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().fault, Fault::Refused);
  EXPECT_EQ(first.error().field, "id");
}

}  // namespace
}  // namespace quorvel::wg
