#include "proxy/proxy.hpp"

#include <pthread.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "proxy/server.hpp"
#include "util/thread_guard.hpp"
#include "util/thread_start.hpp"

namespace quorvel::proxy {

namespace asio = boost::asio;

namespace {

// Named so that the relay's share of the process shows apart in top -H and /proc.
void runNamed(asio::io_context& io) {
  pthread_setname_np(pthread_self(), "quorvel-relay");
  util::RunIoContext(io, "relay");
}

}  // namespace

Result<Proxy> New(std::string_view address, int port) {
  if (port < 0 || port > 65535) return fail("address 127.0.0.1:{}: invalid port", port);
  Proxy proxy;
  proxy.Address = std::string(address);
  proxy.ToAddress = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  return proxy;
}

Status Proxy::Start() const {
  // One io_context per thread, each connection kept on one of them: connections spread over the
  // cores, and a connection's two directions never wait on each other's thread.
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::io_context*> serving;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  for (unsigned i = 0; i < threads; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    serving.push_back(contexts.back().get());
    keepRunning.push_back(asio::make_work_guard(*contexts.back()));
  }

  Server server(serving, *this);
  auto bound = server.listen();
  if (!bound) return fail(bound.error());
  Error failure;
  server.serve([&](Error error) {
    failure = std::move(error);
    for (auto* io : serving) io->stop();
  });
  auto stopAll = [&] {
    for (auto* io : serving) io->stop();
  };
  auto ran = util::RunOnThreads(threads, "a relay thread", [&](unsigned i) { runNamed(*serving[i]); }, stopAll);
  if (!ran) return ran;
  return fail(failure);
}

}  // namespace quorvel::proxy
