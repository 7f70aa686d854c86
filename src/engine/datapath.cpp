#include "engine/detail/datapath.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/uio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "engine/detail/device_impl.hpp"
#include "engine/detail/offload.hpp"

#ifndef UDP_GRO
#define UDP_GRO 104
#endif
#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace quorvel::engine {
namespace {

constexpr size_t kOutboundSlots = 256;
// A super-packet read from the TUN device is only started while this many slots are free.
constexpr size_t kSlotsPerSuperPacket = 64;
constexpr size_t kTunReadSize = 65536 + sizeof(VirtioNetHeader);
// UDP GSO: at most this many segments and bytes per send.
constexpr size_t kMaxGsoSegments = 64;
constexpr size_t kMaxGsoBytes = 65000;
constexpr size_t kOutboundDepth = 8;
constexpr size_t kReceiveMessages = 32;
constexpr size_t kReceiveBufferSize = 65536;
constexpr size_t kInboundDepth = 4;
constexpr size_t kMaxSegmentsPerDatagram = 64;
// Batches this small are encrypted by the thread that filled them: handing them to a worker
// costs more than the work, and single packets (ping) keep their latency.
constexpr size_t kInlineBatchLimit = 4;

size_t workerCount() { return std::max(1u, std::thread::hardware_concurrency()); }

// Blocks until `fd` is readable or the stop event fires; false on stop.
bool waitReadable(int fd, int stopFd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  for (;;) {
    int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (fds[1].revents & POLLIN)) return false;
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) return !(fds[0].revents & POLLNVAL);
  }
}

uint16_t readBe16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// The destination (outbound) or source (inbound) address of an IP packet and its real length.
struct IpInfo {
  int family = 0;
  const uint8_t* address = nullptr;
  size_t length = 0;
};

IpInfo inspect(const uint8_t* packet, size_t length, bool source) {
  IpInfo info;
  if (length < 1) return info;
  int version = packet[0] >> 4;
  if (version == 4 && length >= 20) {
    size_t total = readBe16(packet + 2);
    if (total < 20 || total > length) return info;
    info = {AF_INET, packet + (source ? 12 : 16), total};
  } else if (version == 6 && length >= 40) {
    size_t total = 40 + size_t(readBe16(packet + 4));
    if (total > length) return info;
    info = {AF_INET6, packet + (source ? 8 : 24), total};
  }
  return info;
}

}  // namespace

DataPath::DataPath(DeviceImpl& device)
    : device_(device),
      slotSize_((sizeof(TransportHeader) + std::max(device.tun_->Mtu(), 1500) + 16 + kTagSize + 63) & ~size_t{63}),
      workers_(workerCount(), [this](Batch& batch) { transform(batch); }),
      outbound_(workers_, kOutboundDepth,
                [this](Batch& batch) {
                  batch.outbound = true;
                  batch.packets.resize(kOutboundSlots);
                  batch.memory.resize(kOutboundSlots * slotSize_);
                  for (size_t i = 0; i < kOutboundSlots; ++i) batch.packets[i].data = batch.memory.data() + i * slotSize_;
                },
                [this](Batch& batch) { sendBatch(batch); }),
      inbound_(workers_, kInboundDepth, [](Batch& batch) {
        batch.outbound = false;
        batch.packets.resize(kReceiveMessages * kMaxSegmentsPerDatagram);
        batch.memory.resize(kReceiveMessages * kReceiveBufferSize);
      },
      [this](Batch& batch) { deliverInbound(batch); }),
      sendMessages_(kOutboundSlots),
      sendVectors_(kOutboundSlots),
      sendTargets_(kOutboundSlots),
      sendControl_(kOutboundSlots) {}

DataPath::~DataPath() { stop(); }

void DataPath::start() {
  outbound_.restart();
  inbound_.restart();
  threads_.emplace_back([this] { readTunLoop(); });
  threads_.emplace_back([this] { outbound_.drainLoop(); });
  threads_.emplace_back([this] { receiveLoop(); });
  threads_.emplace_back([this] { inbound_.drainLoop(); });
}

void DataPath::stop() {
  outbound_.stop();
  inbound_.stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  workers_.waitIdle();
}

void DataPath::transform(Batch& batch) {
  if (batch.outbound) {
    encrypt(batch);
  } else {
    decrypt(batch);
  }
}

// ---- TUN to UDP ----

void DataPath::readTunLoop() {
  const int fd = device_.tun_->fd();
  const bool vnet = device_.tun_->vnetHeader();
  const size_t capacity = slotSize_ - sizeof(TransportHeader) - 16 - kTagSize;
  std::vector<uint8_t> superPacket(vnet ? kTunReadSize : 0);
  while (Batch* batch = outbound_.acquire()) {
    // With offloads one read may carry dozens of segments; they go into the batch's slots.
    auto nextSlot = [&](size_t size) -> uint8_t* {
      if (size > capacity || batch->count >= kOutboundSlots) return nullptr;
      PacketSlot& slot = batch->packets[batch->count++];
      slot.length = static_cast<uint32_t>(size);
      return slot.data + sizeof(TransportHeader);
    };
    while (batch->count == 0) {
      if (!waitReadable(fd, device_.stopFd_)) return;
      while (batch->count + (vnet ? kSlotsPerSuperPacket : 1) <= kOutboundSlots) {
        uint8_t* target = vnet ? superPacket.data() : batch->packets[batch->count].data + sizeof(TransportHeader);
        ssize_t n = ::read(fd, target, vnet ? superPacket.size() : capacity);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN) break;
          return;  // the device is gone
        }
        if (vnet) {
          if (static_cast<size_t>(n) <= sizeof(VirtioNetHeader)) continue;
          VirtioNetHeader header;
          std::memcpy(&header, target, sizeof(header));
          splitTunPacket(header, target + sizeof(header), static_cast<size_t>(n) - sizeof(header), nextSlot);
          continue;
        }
        if (n == 0 || static_cast<size_t>(n) >= capacity) continue;  // truncated: MTU raised past our slots
        nextSlot(static_cast<size_t>(n));
      }
    }
    routeOutbound(*batch);
    outbound_.submit(batch, batch->count <= kInlineBatchLimit);
  }
}

void DataPath::routeOutbound(Batch& batch) {
  {
    std::shared_lock lock(device_.configMutex_);
    for (size_t i = 0; i < batch.count; ++i) {
      PacketSlot& slot = batch.packets[i];
      IpInfo ip = inspect(slot.data + sizeof(TransportHeader), slot.length, false);
      Peer* peer = ip.family ? device_.allowedIps_.lookup(ip.family, ip.address) : nullptr;
      if (peer) slot.peer = peer->shared_from_this();
    }
  }
  // Without the configuration lock from here on: staging may start a handshake, which reads it.
  Peer* lastPeer = nullptr;
  std::shared_ptr<Keypair> keypair;
  bool usable = false;
  std::vector<Peer*> waiting;
  auto now = Clock::now();
  for (size_t i = 0; i < batch.count; ++i) {
    PacketSlot& slot = batch.packets[i];
    Peer* peer = slot.peer.get();
    if (!peer) continue;
    if (peer != lastPeer) {
      if (lastPeer && keypair && usable) lastPeer->keepKeyFreshSending(*keypair);
      lastPeer = peer;
      keypair = peer->currentKeypair();
      // Packets queue behind staged ones so that a peer's packets keep their order.
      usable = peer->running.load() && keypair && !keypair->expiredForSending(now) && !peer->hasStaged();
    }
    if (usable) {
      slot.counter = keypair->sendCounter.fetch_add(1, std::memory_order_relaxed);
      if (slot.counter < kRejectAfterMessages) {
        slot.keypair = keypair;
        slot.ok = true;
        continue;
      }
      usable = false;
    }
    peer->stagePacket(slot.data + sizeof(TransportHeader), slot.length);
    if (std::find(waiting.begin(), waiting.end(), peer) == waiting.end()) waiting.push_back(peer);
  }
  if (lastPeer && keypair && usable) lastPeer->keepKeyFreshSending(*keypair);
  for (Peer* peer : waiting) peer->sendStaged();
}

void DataPath::encrypt(Batch& batch) {
  thread_local AeadContext aead;
  for (size_t i = 0; i < batch.count; ++i) {
    PacketSlot& slot = batch.packets[i];
    if (!slot.ok) continue;
    size_t padded = device_.paddedLength(slot.length);
    uint8_t* payload = slot.data + sizeof(TransportHeader);
    std::memset(payload + slot.length, 0, padded - slot.length);
    auto* header = reinterpret_cast<TransportHeader*>(slot.data);
    writeLe32(header->type, static_cast<uint32_t>(MessageType::Transport));
    writeLe32(header->receiver, slot.keypair->remoteIndex);
    writeLe64(header->counter, slot.counter);
    aead.seal(slot.keypair->sendKey, slot.counter, payload, padded);
    slot.length = static_cast<uint32_t>(sizeof(TransportHeader) + padded + kTagSize);
  }
}

void DataPath::sendBatch(Batch& batch) {
  // Only one thread drains at a time, so the scratch space can be shared.
  std::vector<mmsghdr>& messages = sendMessages_;
  std::vector<iovec>& vectors = sendVectors_;
  std::vector<Endpoint>& targets = sendTargets_;
  std::shared_lock lock(device_.bindMutex_);
  const bool gso = device_.bind_.gso && gsoWorks_;

  // Messages: runs of datagrams to one address, glued into one GSO send when they have equal
  // sizes (the last may be shorter).
  size_t messageCount = 0;
  size_t vectorCount = 0;
  Peer* runPeer = nullptr;
  Endpoint target;
  size_t runBytes = 0;
  auto finishRun = [&] {
    if (!runPeer || runBytes == 0) return;
    runPeer->txBytes.fetch_add(runBytes, std::memory_order_relaxed);
    runPeer->timersAnyAuthenticatedPacketTraversal();
    runPeer->timersAnyAuthenticatedPacketSent();
    runPeer->timersDataSent();
  };
  for (size_t i = 0; i < batch.count; ++i) {
    PacketSlot& slot = batch.packets[i];
    if (!slot.ok) continue;
    if (slot.peer.get() != runPeer) {
      finishRun();
      runPeer = slot.peer.get();
      target = runPeer->endpoint();
      runBytes = 0;
    }
    if (!target.valid()) continue;
    runBytes += slot.length;
    vectors[vectorCount] = {slot.data, slot.length};
    if (gso && messageCount > 0) {
      mmsghdr& last = messages[messageCount - 1];
      size_t segment = vectors[vectorCount - last.msg_hdr.msg_iovlen].iov_len;
      size_t previous = vectors[vectorCount - 1].iov_len;
      size_t total = 0;
      for (size_t v = vectorCount - last.msg_hdr.msg_iovlen; v < vectorCount; ++v) total += vectors[v].iov_len;
      if (targets[messageCount - 1] == target && previous == segment && slot.length <= segment &&
          last.msg_hdr.msg_iovlen < kMaxGsoSegments && total + slot.length <= kMaxGsoBytes) {
        ++last.msg_hdr.msg_iovlen;
        ++vectorCount;
        continue;
      }
    }
    targets[messageCount] = target;
    mmsghdr& message = messages[messageCount++];
    message = {};
    message.msg_hdr.msg_iov = &vectors[vectorCount++];
    message.msg_hdr.msg_iovlen = 1;
  }
  finishRun();

  for (size_t m = 0; m < messageCount; ++m) {
    msghdr& header = messages[m].msg_hdr;
    header.msg_name = &targets[m].address;
    header.msg_namelen = targets[m].length();
    if (header.msg_iovlen > 1) {
      header.msg_control = sendControl_[m].bytes;
      header.msg_controllen = sizeof(sendControl_[m].bytes);
      cmsghdr* control = CMSG_FIRSTHDR(&header);
      control->cmsg_level = SOL_UDP;
      control->cmsg_type = UDP_SEGMENT;
      control->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      uint16_t segment = static_cast<uint16_t>(header.msg_iov[0].iov_len);
      std::memcpy(CMSG_DATA(control), &segment, sizeof(segment));
    }
  }
  // Runs of one address family go out in one call each.
  size_t start = 0;
  while (start < messageCount) {
    int family = targets[start].family();
    size_t end = start + 1;
    while (end < messageCount && targets[end].family() == family) ++end;
    int fd = family == AF_INET ? device_.bind_.fd4 : device_.bind_.fd6;
    size_t next = start;
    while (fd >= 0 && next < end) {
      int sent = ::sendmmsg(fd, &messages[next], static_cast<unsigned>(end - next), 0);
      if (sent > 0) {
        next += static_cast<size_t>(sent);
        continue;
      }
      if (errno == EAGAIN) {
        pollfd writable{fd, POLLOUT, 0};
        ::poll(&writable, 1, 100);
        continue;
      }
      if (errno == EIO && messages[next].msg_hdr.msg_iovlen > 1) {
        // The route's device cannot segment: send one by one from now on.
        gsoWorks_ = false;
        msghdr single = messages[next].msg_hdr;
        single.msg_control = nullptr;
        single.msg_controllen = 0;
        for (size_t v = 0; v < messages[next].msg_hdr.msg_iovlen; ++v) {
          single.msg_iov = messages[next].msg_hdr.msg_iov + v;
          single.msg_iovlen = 1;
          ::sendmsg(fd, &single, 0);
        }
      }
      ++next;  // an unreachable address fails alone
    }
    start = end;
  }
}

// ---- UDP to TUN ----

int DataPath::receiveInto(Batch& batch, int fd, size_t& used) {
  struct Control {
    alignas(cmsghdr) uint8_t bytes[CMSG_SPACE(sizeof(int))];
  };
  mmsghdr messages[kReceiveMessages];
  iovec vectors[kReceiveMessages];
  sockaddr_in6 sources[kReceiveMessages];
  Control controls[kReceiveMessages];
  size_t room = kReceiveMessages - used;
  for (size_t i = 0; i < room; ++i) {
    vectors[i] = {batch.memory.data() + (used + i) * kReceiveBufferSize, kReceiveBufferSize};
    messages[i] = {};
    messages[i].msg_hdr.msg_name = &sources[i];
    messages[i].msg_hdr.msg_namelen = sizeof(sources[i]);
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_control = controls[i].bytes;
    messages[i].msg_hdr.msg_controllen = sizeof(controls[i].bytes);
  }
  int received = ::recvmmsg(fd, messages, static_cast<unsigned>(room), MSG_DONTWAIT, nullptr);
  if (received <= 0) return received;
  for (int i = 0; i < received; ++i) {
    uint8_t* data = static_cast<uint8_t*>(vectors[i].iov_base);
    size_t length = messages[i].msg_len;
    if (messages[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
    size_t segment = length;
    for (cmsghdr* c = CMSG_FIRSTHDR(&messages[i].msg_hdr); c; c = CMSG_NXTHDR(&messages[i].msg_hdr, c))
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int size;
        std::memcpy(&size, CMSG_DATA(c), sizeof(size));
        if (size > 0) segment = static_cast<size_t>(size);
      }
    Endpoint source = Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&sources[i]), messages[i].msg_hdr.msg_namelen);
    // A coalesced datagram holds equal segments, the last possibly shorter.
    for (size_t offset = 0; offset < length && batch.count < batch.packets.size(); offset += segment) {
      PacketSlot& slot = batch.packets[batch.count++];
      slot.data = data + offset;
      slot.length = static_cast<uint32_t>(std::min(segment, length - offset));
      slot.source = source;
    }
  }
  used += static_cast<size_t>(received);
  return received;
}

void DataPath::receiveLoop() {
  while (Batch* batch = inbound_.acquire()) {
    while (batch->count == 0) {
      int fds[2];
      {
        std::shared_lock lock(device_.bindMutex_);
        fds[0] = device_.bind_.fd4;
        fds[1] = device_.bind_.fd6;
      }
      pollfd polls[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {device_.stopFd_, POLLIN, 0}};
      int ready = ::poll(polls, 3, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || (polls[2].revents & POLLIN)) return;
      size_t used = 0;
      for (int i = 0; i < 2; ++i)
        if (polls[i].revents & POLLIN)
          while (used < kReceiveMessages && receiveInto(*batch, fds[i], used) > 0) {
          }
      classifyInbound(*batch);
    }
    inbound_.submit(batch, batch->count <= kInlineBatchLimit);
  }
}

void DataPath::classifyInbound(Batch& batch) {
  size_t kept = 0;
  {
    std::lock_guard lock(device_.indexMutex_);
    uint32_t lastIndex = 0;
    const IndexEntry* lastEntry = nullptr;
    for (size_t i = 0; i < batch.count; ++i) {
      PacketSlot& slot = batch.packets[i];
      uint32_t type = classifyMessage(slot.data, slot.length);
      if (type != static_cast<uint32_t>(MessageType::Transport)) {
        if (type != 0) device_.enqueueHandshake(slot.data, slot.length, slot.source);
        continue;
      }
      uint32_t index = readLe32(slot.data + 4);
      if (!lastEntry || index != lastIndex) {
        auto it = device_.indices_.find(index);
        lastEntry = it == device_.indices_.end() ? nullptr : &it->second;
        lastIndex = index;
      }
      if (!lastEntry || !lastEntry->keypair) continue;
      // Compact the batch: only transport packets of known sessions go on.
      PacketSlot& out = batch.packets[kept++];
      if (&out != &slot) {
        out.data = slot.data;
        out.length = slot.length;
        out.source = slot.source;
      }
      out.keypair = lastEntry->keypair;
      out.peer = lastEntry->peer;
      out.counter = readLe64(slot.data + 8);
    }
  }
  auto now = Clock::now();
  for (size_t i = 0; i < batch.count; ++i) {
    PacketSlot& slot = batch.packets[i];
    if (i >= kept) {
      slot.peer.reset();
      slot.keypair.reset();
      slot.ok = false;
      continue;
    }
    slot.ok = slot.counter < kRejectAfterMessages && !slot.keypair->expiredForReceiving(now);
  }
  batch.count = kept;
}

void DataPath::writeToTun(Batch& batch) {
  const int fd = device_.tun_->fd();
  if (!device_.tun_->vnetHeader()) {
    for (size_t i = 0; i < batch.count; ++i) {
      PacketSlot& slot = batch.packets[i];
      if (slot.ok) (void)!::write(fd, slot.data + sizeof(TransportHeader), slot.length);
    }
    return;
  }
  // The virtio header goes in front of the packet, into the room of the spent transport header.
  constexpr size_t kHeaderRoom = sizeof(TransportHeader) - sizeof(VirtioNetHeader);
  iovec vectors[kMaxGsoSegments];
  size_t i = 0;
  while (i < batch.count) {
    PacketSlot& first = batch.packets[i++];
    if (!first.ok) continue;
    uint8_t* packet = first.data + sizeof(TransportHeader);
    VirtioNetHeader header{};
    size_t count = 1;
    TcpSegmentInfo firstInfo = inspectTcpSegment(packet, first.length);
    if (firstInfo.coalescable) {
      TcpSegmentInfo previous = firstInfo;
      size_t total = firstInfo.payloadLength;
      while (i < batch.count && count < kMaxGsoSegments) {
        PacketSlot& next = batch.packets[i];
        if (!next.ok) {
          ++i;
          continue;
        }
        uint8_t* nextPacket = next.data + sizeof(TransportHeader);
        TcpSegmentInfo info = inspectTcpSegment(nextPacket, next.length);
        if (!continuesFlow(packet, firstInfo, previous, nextPacket, info) ||
            firstInfo.headerLength + total + info.payloadLength > 65535)
          break;
        vectors[count++] = {nextPacket + info.headerLength, info.payloadLength};
        total += info.payloadLength;
        previous = info;
        ++i;
      }
      if (count > 1) finishSuperPacket(packet, firstInfo, total, static_cast<uint16_t>(firstInfo.payloadLength), header);
    }
    std::memcpy(first.data + kHeaderRoom, &header, sizeof(header));
    vectors[0] = {first.data + kHeaderRoom, sizeof(header) + first.length};
    (void)!::writev(fd, vectors, static_cast<int>(count));
  }
}

void DataPath::decrypt(Batch& batch) {
  thread_local AeadContext aead;
  for (size_t i = 0; i < batch.count; ++i) {
    PacketSlot& slot = batch.packets[i];
    if (!slot.ok) continue;
    uint8_t* payload = slot.data + sizeof(TransportHeader);
    size_t sealed = slot.length - sizeof(TransportHeader);
    slot.ok = aead.open(slot.keypair->receiveKey, slot.counter, payload, sealed);
    slot.length = static_cast<uint32_t>(sealed - kTagSize);
  }
}

void DataPath::deliverInbound(Batch& batch) {
  // First, in packet order: replay window, session confirmation, roaming and timers.
  std::vector<Peer*> confirmed;
  Peer* runPeer = nullptr;
  bool runData = false;
  auto finishRun = [&] {
    if (!runPeer) return;
    runPeer->timersAnyAuthenticatedPacketTraversal();
    runPeer->timersAnyAuthenticatedPacketReceived();
    if (runData) runPeer->timersDataReceived();
  };
  for (size_t i = 0; i < batch.count; ++i) {
    PacketSlot& slot = batch.packets[i];
    if (!slot.ok) continue;
    Keypair& keypair = *slot.keypair;
    Peer& peer = *slot.peer;
    if (!keypair.replay.accept(slot.counter)) {
      slot.ok = false;
      continue;
    }
    if (&peer != runPeer) {
      finishRun();
      runPeer = &peer;
      runData = false;
      if (!(peer.endpoint() == slot.source)) peer.setEndpoint(slot.source);
    } else if (i > 0 && !(batch.packets[i - 1].source == slot.source)) {
      peer.setEndpoint(slot.source);
    }
    if (peer.confirmKeypair(&keypair)) {
      peer.timersHandshakeComplete();
      confirmed.push_back(&peer);
    }
    peer.rxBytes.fetch_add(slot.length + kTransportOverhead, std::memory_order_relaxed);
    peer.keepKeyFreshReceiving(keypair);
    if (slot.length == 0) {
      slot.ok = false;  // a keepalive: nothing to deliver
      continue;
    }
    runData = true;
  }
  finishRun();

  // Then the source check: a peer may only send from its allowed IPs.
  {
    std::shared_lock lock(device_.configMutex_);
    for (size_t i = 0; i < batch.count; ++i) {
      PacketSlot& slot = batch.packets[i];
      if (!slot.ok) continue;
      uint8_t* packet = slot.data + sizeof(TransportHeader);
      IpInfo ip = inspect(packet, slot.length, true);
      slot.ok = ip.family && device_.allowedIps_.lookup(ip.family, ip.address) == slot.peer.get();
      if (slot.ok) slot.length = static_cast<uint32_t>(ip.length);
    }
  }

  writeToTun(batch);
  for (Peer* peer : confirmed) peer->sendStaged();
}

}  // namespace quorvel::engine
