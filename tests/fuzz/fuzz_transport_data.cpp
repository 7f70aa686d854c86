// libFuzzer harness: the engine's transport-data path, both ways, through a real device over a TUN
// stand-in that speaks virtio-net headers. The harness is the device's one peer: it completes a
// handshake over loopback UDP and so holds the session's keys.
// Inbound, an input becomes transport datagrams, sealed with the session's key or forged, with
// counters in order, replayed or far ahead, sometimes glued into one UDP GSO send, so the device
// decrypts, checks the replay window and the allowed source addresses, and coalesces what passes
// into super-packets. Outbound, the input's virtio-net header and packet are what the device reads
// from the TUN device: split, routed, encrypted and sent to the harness, which requires every
// datagram of its session to open under its key.
// After each input a marker packet goes through each way: when it comes out, the device has dealt
// with everything before it, so every input runs to its end and none leaks into the next.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "engine/detail/device_impl.hpp"
#include "engine/detail/uapi_protocol.hpp"
#include "socket_tun.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

using namespace quorvel::engine;

namespace {

constexpr int kWaitMilliseconds = 5000;
constexpr int kResendMilliseconds = 200;
// Sessions are renewed well before the device stops accepting them.
constexpr auto kSessionLifetime = std::chrono::seconds(90);
constexpr size_t kMaxDatagrams = 8;
constexpr size_t kMaxPlaintext = 1500;
constexpr uint8_t kMarkerMagic[8] = {'q', 'v', '-', 'm', 'a', 'r', 'k', 0};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "transport harness: %s\n", what);
  std::abort();
}

Key fixedKey(uint8_t fill) {
  Key key;
  key.fill(fill);
  return key;
}

std::string hex(const Key& key) {
  std::string out;
  appendHexKey(out, key);
  return out;
}

void writeBe16(uint8_t* p, size_t value) {
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}

// An IPv4 UDP packet from 10.0.0.<from> to 10.0.0.<to> that carries the marker and `sequence`.
std::vector<uint8_t> markerPacket(uint8_t from, uint8_t to, uint64_t sequence) {
  std::vector<uint8_t> packet(20 + 8 + sizeof(kMarkerMagic) + sizeof(sequence), 0);
  packet[0] = 0x45;
  writeBe16(&packet[2], packet.size());
  packet[8] = 64;
  packet[9] = IPPROTO_UDP;
  const uint8_t source[4] = {10, 0, 0, from}, destination[4] = {10, 0, 0, to};
  std::memcpy(&packet[12], source, 4);
  std::memcpy(&packet[16], destination, 4);
  writeBe16(&packet[24], packet.size() - 20);
  std::memcpy(&packet[28], kMarkerMagic, sizeof(kMarkerMagic));
  std::memcpy(&packet[28 + sizeof(kMarkerMagic)], &sequence, sizeof(sequence));
  return packet;
}

// Makes a fuzzed packet one that the device's checks can pass: its length fields agree with its
// size and its source (inbound) or destination (outbound) lies in the peer's allowed IPs.
void makePlausible(std::vector<uint8_t>& packet, bool inbound) {
  if (packet.size() >= 40 && packet[0] >> 4 == 6) {
    writeBe16(&packet[4], packet.size() - 40);
    packet[inbound ? 8 : 24] = 0xfd;
  } else if (packet.size() >= 20) {
    packet[0] = static_cast<uint8_t>(0x40 | (packet[0] & 0x0f));
    writeBe16(&packet[2], packet.size());
    packet[inbound ? 12 : 16] = 10;
  }
}

class Harness {
 public:
  Harness() {
    tun_ = std::make_shared<SocketTun>("fz", 1420, true);
    device_ = std::make_unique<DeviceImpl>(tun_, Logger{});
    self_.privateKey = fixedKey(0x22);
    self_.publicKey = x25519PublicKey(self_.privateKey);
    self_.present = true;
    Key devicePrivate = fixedKey(0x11);
    devicePublic_ = x25519PublicKey(devicePrivate);
    if (!x25519(self_.privateKey, devicePublic_, staticShared_)) fail("no shared key");
    generator_.setPeerPublicKey(devicePublic_);

    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A packet split into hundreds of tiny segments comes back as a burst that overflows the
    // default receive buffer, and a lost marker costs a resend. Root may go past the system's
    // maximum; anyone else gets what the system allows.
    int bufferBytes = 32 << 20;
    if (::setsockopt(socket_, SOL_SOCKET, SO_RCVBUFFORCE, &bufferBytes, sizeof(bufferBytes)) != 0)
      (void)::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof(bufferBytes));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(local);
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length) != 0)
      fail("no UDP socket");

    if (device_->ipcSet("private_key=" + hex(devicePrivate) + "\nlisten_port=0\n") != 0 ||
        device_->ipcSet("public_key=" + hex(self_.publicKey) + "\nendpoint=127.0.0.1:" +
                        std::to_string(ntohs(local.sin_port)) +
                        "\nreplace_allowed_ips=true\nallowed_ip=10.0.0.0/8\nallowed_ip=fd00::/8\n") != 0 ||
        !device_->up())
      fail("device not configured");
    std::string text = device_->ipcGet();
    size_t at = text.find("listen_port=");
    if (at == std::string::npos) fail("no listen port");
    devicePort_ = static_cast<uint16_t>(std::stoi(text.substr(at + 12)));
    deviceAddress_.sin_family = AF_INET;
    deviceAddress_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    deviceAddress_.sin_port = htons(devicePort_);
  }

  void run(FuzzedDataProvider& input) {
    if (!session_ || Clock::now() - sessionStart_ > kSessionLifetime) renew();
    sendInbound(input);
    if (input.remaining_bytes() > sizeof(VirtioNetHeader)) {
      std::vector<uint8_t> message = input.ConsumeBytes<uint8_t>(sizeof(VirtioNetHeader));
      bool plausible = input.ConsumeBool();
      std::vector<uint8_t> packet = input.ConsumeRemainingBytes<uint8_t>();
      if (plausible) makePlausible(packet, false);
      message.insert(message.end(), packet.begin(), packet.end());
      (void)tun_->injectMessage(message);
    }
    // Inbound first: it confirms a fresh session, without which the device sends nothing.
    if (!markInbound() || !markOutbound()) {
      renew();
      if (!markInbound() || !markOutbound()) fail("the device stopped moving packets");
    }
  }

 private:
  struct Session {
    uint32_t localIndex;
    uint32_t remoteIndex;
    TransportKeys keys;
  };

  void renew() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      HandshakeState state;
      InitiationMessage initiation;
      uint32_t localIndex = ++indexCounter_;
      if (!createInitiation(self_, devicePublic_, staticShared_, localIndex, state, initiation)) fail("no initiation");
      generator_.addMacs(MutableBytes(reinterpret_cast<uint8_t*>(&initiation), sizeof(initiation)));
      sendDatagram(reinterpret_cast<const uint8_t*>(&initiation), sizeof(initiation));
      auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMilliseconds);
      while (auto datagram = receiveDatagram(deadline)) {
        if (classifyMessage(datagram->data(), datagram->size()) != static_cast<uint32_t>(MessageType::Response)) continue;
        auto response = readMessage<ResponseMessage>(datagram->data());
        TransportKeys keys;
        if (readLe32(response.receiver) != localIndex || !consumeResponse(self_, Key{}, response, state, keys)) continue;
        session_ = Session{localIndex, readLe32(response.sender), keys};
        sessionStart_ = Clock::now();
        sendCounter_ = 0;
        return;
      }
      // The device ignores initiations that come too fast after the last one.
      ::usleep(100 * 1000);
    }
    fail("no handshake with the device");
  }

  void sendInbound(FuzzedDataProvider& input) {
    size_t count = input.ConsumeIntegralInRange<size_t>(0, kMaxDatagrams);
    bool glued = count > 1 && input.ConsumeBool();
    std::vector<std::vector<uint8_t>> datagrams;
    for (size_t i = 0; i < count && input.remaining_bytes() > 0; ++i) {
      uint8_t kind = input.ConsumeIntegral<uint8_t>();
      uint64_t counter = pickCounter(input.ConsumeIntegral<uint16_t>());
      std::vector<uint8_t> plaintext =
          input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, kMaxPlaintext));
      // A GSO send carries segments of one size.
      if (glued && !datagrams.empty()) plaintext.resize(datagrams.front().size() - kTransportOverhead);
      if (kind & 4) makePlausible(plaintext, true);
      uint32_t receiver = (kind & 3) == 3 ? session_->remoteIndex ^ 0x5a5a5a5a : session_->remoteIndex;
      datagrams.push_back(seal(plaintext, counter, receiver, (kind & 3) != 2));
    }
    if (datagrams.size() > 1 && glued && sendGlued(datagrams)) return;
    for (const auto& datagram : datagrams) sendDatagram(datagram.data(), datagram.size());
  }

  // Mostly the next counter; sometimes one already used or older than the window; sometimes one
  // far ahead, which moves the window.
  uint64_t pickCounter(uint16_t choice) {
    uint64_t counter = sendCounter_;
    if (choice >= 0xf000) {
      counter = sendCounter_ + uint64_t(choice & 0x0fff) * 64;
    } else if (choice >= 0xc000) {
      uint64_t back = 1 + (choice & 0x1fff);
      counter = sendCounter_ > back ? sendCounter_ - back : 0;
    }
    sendCounter_ = std::max(sendCounter_, counter + 1);
    return counter;
  }

  std::vector<uint8_t> seal(const std::vector<uint8_t>& plaintext, uint64_t counter, uint32_t receiver, bool genuine) {
    std::vector<uint8_t> datagram(sizeof(TransportHeader) + plaintext.size() + 16, 0);
    writeLe32(datagram.data(), static_cast<uint32_t>(MessageType::Transport));
    writeLe32(datagram.data() + 4, receiver);
    writeLe64(datagram.data() + 8, counter);
    std::copy(plaintext.begin(), plaintext.end(), datagram.begin() + sizeof(TransportHeader));
    // A forgery keeps the plaintext as its "ciphertext" and a zero tag.
    if (genuine) aead_.seal(session_->keys.sendKey, counter, datagram.data() + sizeof(TransportHeader), plaintext.size());
    return datagram;
  }

  void sendDatagram(const uint8_t* data, size_t length) {
    (void)::sendto(socket_, data, length, 0, reinterpret_cast<const sockaddr*>(&deviceAddress_), sizeof(deviceAddress_));
  }

  bool sendGlued(const std::vector<std::vector<uint8_t>>& datagrams) {
    std::vector<uint8_t> all;
    for (const auto& datagram : datagrams) all.insert(all.end(), datagram.begin(), datagram.end());
    iovec vector{all.data(), all.size()};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr message{};
    message.msg_name = &deviceAddress_;
    message.msg_namelen = sizeof(deviceAddress_);
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_UDP;
    header->cmsg_type = UDP_SEGMENT;
    header->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t segment = static_cast<uint16_t>(datagrams.front().size());
    std::memcpy(CMSG_DATA(header), &segment, sizeof(segment));
    return ::sendmsg(socket_, &message, 0) == static_cast<ssize_t>(all.size());
  }

  std::optional<std::vector<uint8_t>> receiveDatagram(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd readable{socket_, POLLIN, 0};
    if (left <= 0 || ::poll(&readable, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    ssize_t n = ::recv(socket_, receiveBuffer_.data(), receiveBuffer_.size(), 0);
    if (n < 0) return std::nullopt;
    return std::vector<uint8_t>(receiveBuffer_.begin(), receiveBuffer_.begin() + n);
  }

  bool markInbound() {
    std::vector<uint8_t> marker = markerPacket(2, 1, ++markers_);
    auto datagram = seal(marker, pickCounter(0), session_->remoteIndex, true);
    sendDatagram(datagram.data(), datagram.size());
    auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMilliseconds);
    while (Clock::now() < deadline)
      if (auto packet = tun_->receive(kWaitMilliseconds); packet && *packet == marker) return true;
    return false;
  }

  // Every transport datagram of the current session must open under its key. A packet split into
  // thousands of tiny segments overflows the socket's buffer and may take the marker with it, so
  // the marker is sent again until one comes back.
  bool markOutbound() {
    auto giveUp = Clock::now() + std::chrono::milliseconds(kWaitMilliseconds);
    while (Clock::now() < giveUp) {
      std::vector<uint8_t> marker = markerPacket(1, 2, ++markers_);
      if (!tun_->inject(marker)) return false;
      auto deadline = std::min(giveUp, Clock::now() + std::chrono::milliseconds(kResendMilliseconds));
      while (auto datagram = receiveDatagram(deadline)) {
        if (classifyMessage(datagram->data(), datagram->size()) != static_cast<uint32_t>(MessageType::Transport) ||
            readLe32(datagram->data() + 4) != session_->localIndex)
          continue;
        uint8_t* sealed = datagram->data() + sizeof(TransportHeader);
        size_t length = datagram->size() - sizeof(TransportHeader);
        if (!aead_.open(session_->keys.receiveKey, readLe64(datagram->data() + 8), sealed, length))
          fail("a datagram from the device does not open under the session's key");
        // The marker comes back padded to a multiple of 16.
        if (length - 16 >= marker.size() && std::memcmp(sealed, marker.data(), marker.size()) == 0) return true;
      }
    }
    return false;
  }

  std::shared_ptr<SocketTun> tun_;
  std::unique_ptr<DeviceImpl> device_;
  StaticIdentity self_;
  Key devicePublic_;
  Key staticShared_;
  CookieGenerator generator_;
  AeadContext aead_;
  int socket_ = -1;
  // Kept between receives: zeroing 64 KiB for each datagram cost more than the device's work.
  std::vector<uint8_t> receiveBuffer_ = std::vector<uint8_t>(65536);
  uint16_t devicePort_ = 0;
  sockaddr_in deviceAddress_{};
  std::optional<Session> session_;
  Clock::time_point sessionStart_;
  uint64_t sendCounter_ = 0;
  uint32_t indexCounter_ = 0;
  uint64_t markers_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* harness = new Harness;
  FuzzedDataProvider input(data, size);
  harness->run(input);
  return 0;
}
