/*
 * Checks the proxy's construction, its address parsing and how a failed listen is reported. New
 * stores the listen address as given and builds the loopback target; the address is opened later,
 * in Start.
 */
#include "proxy/proxy.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "proxy/address.hpp"

namespace quorvel::proxy {
namespace {

TEST(ProxyNew, TargetIsTheWireGuardPortOnLoopback) {
  const auto proxy = New(":50122", 51820);
  ASSERT_TRUE(proxy) << proxy.error().what();
  EXPECT_EQ(proxy->Address, ":50122");
  EXPECT_EQ(proxy->ToAddress.address().to_string(), "127.0.0.1");
  EXPECT_EQ(proxy->ToAddress.port(), 51820);
}

TEST(ProxyNew, PortOutOfRangeIsAnError) {
  // Ports end at 65535, so the number is checked before it could be cut down to 16 bits.
  EXPECT_FALSE(New(":50122", 70000));
  EXPECT_FALSE(New(":50122", -1));
}

TEST(ProxyAddress, SplitsHostAndPort) {
  const struct {
    std::string_view address;
    std::string host, port;
  } good[] = {
      {":50122", "", "50122"},
      {"0.0.0.0:8443", "0.0.0.0", "8443"},
      {"[::]:9000", "::", "9000"},
      {"localhost:80", "localhost", "80"},
  };
  for (const auto& c : good) {
    const auto split = splitHostPort(c.address);
    ASSERT_TRUE(split) << c.address;
    EXPECT_EQ(split->host, c.host) << c.address;
    EXPECT_EQ(split->port, c.port) << c.address;
  }
  // An IPv6 host needs brackets, since in "::1:80" nothing tells its colons from the one before
  // the port. An empty port is refused, although an empty host is allowed.
  for (std::string_view bad : {"50122", "", "host:", "::1:80", "[::1:80", "a]:80"}) {
    EXPECT_FALSE(splitHostPort(bad)) << bad;
  }
}

TEST(ProxyStart, ListenerThatCannotOpenEndsStartWithTheReason) {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, and the acceptor holds it until the test ends.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = taken.local_endpoint().port();

  const auto busy = New(fmt::format("127.0.0.1:{}", port), 51820);
  ASSERT_TRUE(busy);
  const auto started = busy->Start();
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().what().find(fmt::format("listen tcp 127.0.0.1:{}", port)), std::string::npos)
      << started.error().what();

  // New takes an address without a port; the error appears in Start.
  const auto noPort = New("127.0.0.1", 51820);
  ASSERT_TRUE(noPort);
  EXPECT_FALSE(noPort->Start());
}

}  // namespace
}  // namespace quorvel::proxy
