// The client half of the relay, for tests: takes a WireGuard client's datagrams on a local UDP
// port and carries them over one WebSocket connection to the relay, and the answers back.
//
//   quorvel_ws_forwarder LOCAL_UDP_IP:PORT RELAY_IP:PORT
//
// Plain blocking sockets, one thread per direction and bursts of datagrams moved per system call
// keep it out of the way of measurements. It exits when the WebSocket connection ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <thread>

#include "proxy/datagrams.hpp"
#include "proxy/frame.hpp"
#include "proxy/handshake.hpp"

namespace {

namespace frame = quorvel::proxy::frame;
using quorvel::proxy::IncomingDatagrams;
using quorvel::proxy::kDatagramBatch;
using quorvel::proxy::kDatagramSize;
using quorvel::proxy::OutgoingDatagrams;

// Prints the text for the current errno, so it belongs directly after the call that failed. The
// exit ends the whole process, whichever thread calls it.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "ws_forwarder: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

sockaddr_in parseEndpoint(const std::string& text) {
  const auto colon = text.rfind(':');
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(text.c_str() + colon + 1)));
  if (colon == std::string::npos || inet_pton(AF_INET, text.substr(0, colon).c_str(), &address.sin_addr) != 1) {
    // inet_pton reports malformed text without setting errno, so it is set here for the message in
    // die.
    errno = EINVAL;
    die("bad address " + text);
  }
  return address;
}

// Writes all parts or returns false, and uses up the caller's iovec array on the way. If parts of
// 10 and 20 bytes meet a write of 15, the first is dropped, 5 remain, and the second moves on by 5
// with 15 bytes left to send.
bool sendAll(int fd, iovec* parts, int count) {
  while (count > 0) {
    ssize_t sent = ::writev(fd, parts, count);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    while (count > 0 && static_cast<std::size_t>(sent) >= parts->iov_len) {
      sent -= static_cast<ssize_t>(parts->iov_len);
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + sent;
      parts->iov_len -= static_cast<std::size_t>(sent);
    }
  }
  return true;
}

// Sends the opening request and reads the answer; gives bytes that came after the answer.
std::string openWebSocket(int tcp, const std::string& host) {
  const std::string key = "AAECAwQFBgcICQoLDA0ODw==";
  const std::string request = "GET /quorvel HTTP/1.1\r\nHost: " + host +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: " + key +
                              "\r\nSec-WebSocket-Version: 13\r\nOrigin: http://forwarder.test\r\n\r\n";
  iovec part{const_cast<char*>(request.data()), request.size()};
  if (!sendAll(tcp, &part, 1)) die("sending the opening request");
  std::string answer;
  char chunk[1024];
  std::size_t end;
  // TCP may split the answer anywhere, so the whole text is searched again after each read, until
  // the blank line that ends the header is there.
  while ((end = answer.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t got = ::recv(tcp, chunk, sizeof chunk, 0);
    if (got <= 0) die("reading the opening answer");
    answer.append(chunk, static_cast<std::size_t>(got));
  }
  // rfind with position 0 tests for a prefix. The answer must also carry the accept value derived
  // from the key sent above, which shows that the other end understood the WebSocket request.
  if (answer.rfind("HTTP/1.1 101", 0) != 0 ||
      answer.find(quorvel::proxy::acceptKey(key)) == std::string::npos) {
    std::fprintf(stderr, "ws_forwarder: handshake refused:\n%s\n", answer.substr(0, end).c_str());
    std::exit(1);
  }
  // The 4 skips the blank line itself. The rest is already frame data, and dropping it would put
  // the reader out of step with the stream.
  return answer.substr(end + 4);
}

// Shared by two threads: one reads udp and writes tcp, the other reads tcp and writes udp. Each
// direction of a socket thus has a single user, and udpConnected is what the threads hand over
// between them.
struct Forwarder {
  int udp = -1;  // connected to the WireGuard client once its first datagram came
  int tcp = -1;
  std::atomic<bool> udpConnected{false};

  // Waits for the WireGuard client's first datagram and ties the UDP socket to its sender.
  std::string meetClient() {
    std::string first(kDatagramSize, '\0');
    sockaddr_in from{};
    socklen_t fromSize = sizeof from;
    ssize_t got;
    while ((got = ::recvfrom(udp, first.data(), first.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromSize)) < 0) {
      if (errno != EINTR) die("receiving from the WireGuard client");
    }
    // After this, sends need no address, and the kernel drops datagrams from other senders.
    if (::connect(udp, reinterpret_cast<const sockaddr*>(&from), fromSize) != 0) die("connecting to the WireGuard client");
    first.resize(static_cast<std::size_t>(got));
    return first;
  }

  void udpToWebSocket(std::string first) {
    std::mt19937 random(std::random_device{}());
    IncomingDatagrams datagrams;
    std::string frames;
    // Appends one binary frame to the batch. RFC 6455 requires a client to mask its frames, with a
    // fresh mask for each. The payload is masked in place after the copy, and start is an offset
    // because append may move the buffer.
    const auto addFrame = [&](std::span<const std::uint8_t> payload) {
      const std::uint32_t bits = random();
      frame::Mask mask;
      std::memcpy(mask.data(), &bits, 4);
      std::array<std::uint8_t, frame::kMaxHeaderSize> header;
      const std::size_t headerSize = frame::encodeHeader(header, frame::Opcode::Binary, payload.size(), &mask);
      frames.append(reinterpret_cast<const char*>(header.data()), headerSize);
      const std::size_t start = frames.size();
      frames.append(reinterpret_cast<const char*>(payload.data()), payload.size());
      frame::applyMask({reinterpret_cast<std::uint8_t*>(frames.data() + start), payload.size()}, mask, 0);
    };
    addFrame({reinterpret_cast<const std::uint8_t*>(first.data()), first.size()});
    // Room for a full batch of the largest datagrams with their headers, so appending does not
    // have to grow the buffer in the loop.
    frames.reserve(kDatagramBatch * (kDatagramSize + frame::kMaxHeaderSize));
    for (;;) {
      iovec whole{frames.data(), frames.size()};
      if (!sendAll(tcp, &whole, 1)) die("sending to the relay");
      frames.clear();
      auto count = datagrams.receiveFrom(udp);
      // A count of zero means that nothing was waiting, so poll sleeps without a time limit until
      // the socket is readable. An interrupted poll simply leads to another try.
      while (count && *count == 0) {
        pollfd readable{udp, POLLIN, 0};
        ::poll(&readable, 1, -1);
        count = datagrams.receiveFrom(udp);
      }
      if (!count) die("receiving from the WireGuard client");
      for (std::size_t i = 0; i < *count; ++i) addFrame(datagrams[i]);
    }
  }

  void webSocketToUdp(const std::string& early) {
    // The chunk limit equals the datagram size, so each data payload the reader gives fits one
    // datagram.
    frame::Reader reader(frame::Reader::Role::Client, 64 * 1024, kDatagramSize);
    OutgoingDatagrams datagrams;
    // Bytes that came with the opening answer go in before the first recv, which keeps the stream
    // in order.
    auto space = reader.freeSpace();
    std::memcpy(space.data(), early.data(), early.size());
    reader.commit(early.size());
    for (;;) {
      const auto event = reader.next();
      using Kind = frame::Reader::Event::Kind;
      if (event.kind == Kind::Data) {
        datagrams.add(event.payload);
        // Gathers payloads until the batch is full or another kind of event comes. NeedMore is
        // such an event, so whatever has been gathered goes out before recv can block.
        if (!datagrams.full()) continue;
      }
      if (event.kind == Kind::Close || event.kind == Kind::Invalid) {
        std::fprintf(stderr, "ws_forwarder: relay closed the connection\n");
        std::exit(1);
      }
      if (!datagrams.empty()) {
        // Until the client's first datagram there is nowhere to send; WireGuard retries.
        if (udpConnected.load(std::memory_order_acquire)) (void)datagrams.sendTo(udp);
        datagrams.clear();
      }
      // After a full batch or a control frame the reader may still hold complete frames, so the
      // socket is read only once it asks for more.
      if (event.kind != Kind::NeedMore) continue;
      space = reader.freeSpace();
      const ssize_t got = ::recv(tcp, space.data(), space.size(), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) die("reading from the relay");
      reader.commit(static_cast<std::size_t>(got));
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s LOCAL_UDP_IP:PORT RELAY_IP:PORT\n", argv[0]);
    return 2;
  }
  const sockaddr_in local = parseEndpoint(argv[1]);
  const sockaddr_in relay = parseEndpoint(argv[2]);

  Forwarder forwarder;
  forwarder.udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (::bind(forwarder.udp, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) die("binding");
  forwarder.tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(forwarder.tcp, reinterpret_cast<const sockaddr*>(&relay), sizeof relay) != 0) die("connecting");
  // Without this option the kernel may hold back a small write until earlier data is acknowledged,
  // which would delay single datagrams.
  const int on = 1;
  ::setsockopt(forwarder.tcp, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // The handshake finishes before the second thread starts, so no frame can be written ahead of
  // the opening request.
  const std::string early = openWebSocket(forwarder.tcp, argv[2]);
  std::fprintf(stderr, "ws_forwarder: connected\n");

  std::thread up([&] {
    std::string first = forwarder.meetClient();
    // The release store comes after connect in meetClient and pairs with the acquire load in
    // webSocketToUdp, so a thread that sees true also sees the socket connected.
    forwarder.udpConnected.store(true, std::memory_order_release);
    forwarder.udpToWebSocket(std::move(first));
  });
  // Loops until the process exits, so main does not get as far as destroying the thread object,
  // which is still joinable.
  forwarder.webSocketToUdp(early);
}
