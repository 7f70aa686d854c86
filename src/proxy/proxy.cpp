#include "proxy/proxy.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "proxy/server.hpp"

namespace quorvel::proxy {

namespace asio = boost::asio;

Result<Proxy> New(std::string_view address, int port) {
  if (port < 0 || port > 65535) return fail("address 127.0.0.1:{}: invalid port", port);
  Proxy proxy;
  proxy.Address = std::string(address);
  proxy.ToAddress = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  return proxy;
}

Status Proxy::Start() const {
  // Each connection runs on a strand of its own, so a few threads let many connections use more
  // than one core.
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  asio::io_context io(static_cast<int>(threads));
  Server server(io, *this);
  auto bound = server.listen();
  if (!bound) return fail(bound.error());

  Error failure;
  server.serve([&](Error error) {
    failure = std::move(error);
    io.stop();
  });
  std::vector<std::jthread> helpers;
  for (unsigned i = 1; i < threads; ++i) helpers.emplace_back([&io] { io.run(); });
  io.run();
  helpers.clear();
  return fail(failure);
}

}  // namespace quorvel::proxy
