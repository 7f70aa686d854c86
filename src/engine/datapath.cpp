/*
 * Moves packets in batches between the TUN device and the UDP sockets. One thread reads the device
 * and gives each packet its peer, keypair and counter; another receives datagrams, passes
 * handshake messages to the host and matches transport packets to sessions. Each submits its
 * batches to a pipeline, which runs transform to encrypt or decrypt and then sendBatch or
 * deliverInbound. The ok flag of a slot carries the verdict along: a step that rejects a packet
 * clears it, and later steps pass over that slot. The batch also holds the peers and keypairs its
 * slots point to.
 */
#include "engine/detail/datapath.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "engine/detail/offload.hpp"
#include "engine/detail/peer.hpp"
#include "util/thread_start.hpp"

#ifndef UDP_GRO
// Older system headers lack these two names; the numbers are the values of the Linux socket
// options.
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
// The largest read is a 64 KiB packet with the virtio header in front of it.
constexpr size_t kTunReadSize = 65536 + sizeof(VirtioNetHeader);
// UDP GSO: at most this many segments and bytes per send.
constexpr size_t kMaxGsoSegments = 64;
// Stays below the 65535 bytes that an IP datagram can hold with its headers.
constexpr size_t kMaxGsoBytes = 65000;
constexpr size_t kOutboundDepth = 8;
// An inbound batch has 32 buffers of 64 KiB, 2 MiB in all, and 32 * 64 = 2048 slots for the
// segments in them.
constexpr size_t kReceiveMessages = 32;
constexpr size_t kReceiveBufferSize = 65536;
constexpr size_t kInboundDepth = 4;
constexpr size_t kMaxSegmentsPerDatagram = 64;
// Batches this small are encrypted by the thread that filled them: handing them to a worker
// costs more than the work, and single packets (ping) keep their latency.
constexpr size_t kInlineBatchLimit = 4;
// After this long without traffic the batches give their memory back.
constexpr int kIdleReleaseMilliseconds = 2000;

// hardware_concurrency may return 0 when the number is not known.
size_t workerCount() { return std::max(1u, std::thread::hardware_concurrency()); }

uint16_t readBe16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// The destination (outbound) or source (inbound) address of an IP packet and its real length.
struct IpInfo {
  // Stays 0, with a null address, for anything that is not a complete IPv4 or IPv6 packet.
  int family = 0;
  const uint8_t* address = nullptr;
  size_t length = 0;
};

// The last address looked up and what it gave: a run of packets to or from one address needs
// one lookup.
struct LookupCache {
  // No packet has family -1, so the first one is a miss even when it is malformed and has family
  // 0.
  int family = -1;
  // Points into the packet that filled the cache, so the cache must not outlive the memory of its
  // batch.
  const uint8_t* address = nullptr;
  Peer* peer = nullptr;

  // Malformed packets match each other without a look at the address, which is null for them.
  bool hit(const IpInfo& ip) const {
    return ip.family == family && (ip.family == 0 || std::memcmp(ip.address, address, ip.family == AF_INET ? 4 : 16) == 0);
  }
  // A lookup without a result is remembered too: a run of packets to an unknown address also costs
  // one lookup, and peer stays null for it.
  Peer* fill(const IpInfo& ip, const AllowedIps& table) {
    family = ip.family;
    address = ip.address;
    peer = ip.family ? table.lookup(ip.family, ip.address) : nullptr;
    return peer;
  }
};

// The length comes from the IP header and may be smaller than the buffer, because a decrypted
// packet still has its padding. IPv4 states the total length; IPv6 states only what follows its
// 40-byte header.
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

// Rounds up to a multiple of 16 but not past the MTU: with an MTU of 1420, 100 becomes 112 and
// 1415 becomes 1420 instead of 1424. A longer packet is padded by its last MTU-sized piece: 3000
// leaves 160 after two pieces, which needs no padding. An MTU of 0 or less means no upper limit.
size_t paddedLength(size_t length, int mtuValue) {
  size_t mtu = mtuValue > 0 ? static_cast<size_t>(mtuValue) : 0;
  size_t last = length;
  if (mtu > 0 && last > mtu) last %= mtu;
  size_t padded = (last + 15) & ~size_t{15};
  if (mtu > 0 && padded > mtu) padded = mtu;
  return length - last + padded;
}

// A slot holds the header, a packet of at least 1500 bytes, up to 16 bytes of padding and the tag,
// rounded up to 64 bytes: with a 16-byte header and tag, 1548 becomes 1600. The size is fixed here
// and does not follow a later change of the MTU. outbound_ is sized from slotSize_, so the class
// must declare slotSize_ first.
DataPath::DataPath(DataPathHost& host)
    : host_(host),
      slotSize_((sizeof(TransportHeader) + std::max(host.tun().Mtu(), 1500) + 16 + kTagSize + 63) & ~size_t{63}),
      stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      workers_(workerCount(), [this](Batch& batch) { transform(batch); }),
      outbound_(workers_, kOutboundDepth, true, kOutboundSlots, kOutboundSlots * slotSize_,
                [this](Batch& batch) { sendBatch(batch); }),
      inbound_(workers_, kInboundDepth, false, kReceiveMessages * kMaxSegmentsPerDatagram,
               kReceiveMessages * kReceiveBufferSize, [this](Batch& batch) { deliverInbound(batch); }),
      sendMessages_(kOutboundSlots),
      sendVectors_(kOutboundSlots),
      sendTargets_(kOutboundSlots),
      sendControl_(kOutboundSlots) {
  if (stopFd_ < 0) throw std::system_error(errno, std::system_category(), "eventfd");
}

DataPath::~DataPath() {
  // The threads poll stopFd_, so they must have ended before it is closed.
  stop();
  ::close(stopFd_);
}

Status DataPath::start() {
  // A stop leaves the event set. Unless it is drained, the new threads would return from their
  // first wait.
  uint64_t drain;
  while (::read(stopFd_, &drain, sizeof(drain)) > 0) {
  }
  // Taken before the threads start and held until stop, so both threads and sendBatch see the same
  // sockets for the whole run.
  sockets_ = host_.sockets();
  outbound_.restart();
  inbound_.restart();
  // If only the second thread fails to start, this one is already running and stop must still be
  // called.
  if (auto started = util::StartThread(threads_, "the TUN reader", [this] { readTunLoop(); }); !started)
    return started;
  return util::StartThread(threads_, "the UDP receiver", [this] { receiveLoop(); });
}

// The reading threads leave their loops when waitReadable sees the event or when acquire returns
// null, so both are triggered before the join. Nothing reads the event here, so one write wakes
// both threads. The sockets go last, when no worker can still need them.
void DataPath::stop() {
  uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof(one));
  outbound_.stop();
  inbound_.stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  workers_.waitIdle();
  sockets_.reset();
}

void DataPath::transform(Batch& batch) {
  if (batch.outbound) {
    encrypt(batch);
  } else {
    decrypt(batch);
  }
}

// Waits for traffic; the last entry of fds must be the stop event. False means stop, a poll error
// or a closed descriptor. While the pipeline holds memory the wait is cut every 2000 ms to give it
// back, and otherwise it has no timeout. Callers come here only while their own batch is empty, so
// no packet is lost by that.
bool DataPath::waitReadable(std::span<pollfd> fds, Pipeline& pipeline, Batch& own, PageBuffer* extra) {
  for (;;) {
    int ready = ::poll(fds.data(), fds.size(), pipeline.holdsMemory() ? kIdleReleaseMilliseconds : -1);
    if (ready < 0 && errno == EINTR) continue;
    // The stop event is looked at first, so steady traffic cannot delay a stop.
    if (ready < 0 || (fds.back().revents & POLLIN)) return false;
    if (ready == 0) {
      pipeline.releaseIdle(own);
      if (extra) extra->release();
      continue;
    }
    for (const pollfd& entry : fds.first(fds.size() - 1)) {
      if (entry.revents & POLLNVAL) return false;  // the device is gone
      // Errors count as readable, so that the caller's next read collects them.
      if (entry.revents & (POLLIN | POLLERR | POLLHUP)) return true;
    }
  }
}

// ---- TUN to UDP ----

void DataPath::readTunLoop() {
  TunPort& tun = host_.tun();
  const int fd = tun.fd();
  const bool vnet = tun.vnetHeader();
  // Leaves room in the slot for everything encrypt adds around the packet: header, padding and
  // tag.
  const size_t capacity = slotSize_ - sizeof(TransportHeader) - 16 - kTagSize;
  std::optional<PageBuffer> superPacket;
  // A super-packet is larger than a slot, so it is read here and then split into the slots.
  if (vnet) superPacket.emplace(kTunReadSize);
  pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
  while (Batch* batch = outbound_.acquire()) {
    auto payloadOf = [&](size_t index) { return batch->memory.data() + index * slotSize_ + sizeof(TransportHeader); };
    // With offloads one read may carry dozens of segments; they go into the batch's slots.
    auto nextSlot = [&](size_t size) -> uint8_t* {
      // Null tells the splitter that this segment has no place.
      if (size > capacity || batch->count >= kOutboundSlots) return nullptr;
      uint8_t* payload = payloadOf(batch->count);
      PacketSlot& slot = batch->packets[batch->count++];
      // data starts at the room for the header, ahead of the payload, while length counts just the
      // IP packet until encrypt has run.
      slot.data = payload - sizeof(TransportHeader);
      slot.length = static_cast<uint32_t>(size);
      return payload;
    };
    // A wake-up may bring only packets that are dropped, and an empty batch is not submitted.
    while (batch->count == 0) {
      if (!waitReadable(fds, outbound_, *batch, superPacket ? &*superPacket : nullptr)) return;
      // Reads until the device is empty or the batch is too full. With offloads, the last read
      // starts at 192 used slots or fewer, since 192 + 64 = 256.
      while (batch->count + (vnet ? kSlotsPerSuperPacket : 1) <= kOutboundSlots) {
        uint8_t* target = vnet ? superPacket->data() : payloadOf(batch->count);
        ssize_t n = ::read(fd, target, vnet ? kTunReadSize : capacity);
        if (n < 0) {
          if (errno == EINTR) continue;
          // The device is drained; the batch goes out with what it has.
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
    // Done in the reading thread, so counters are given out in the order the packets were read.
    routeOutbound(*batch);
    outbound_.submit(batch, batch->count <= kInlineBatchLimit);
  }
}

// Works in two passes: the first finds the peer of each packet under the configuration lock, the
// second gives each packet a keypair and counter or stages it with its peer.
void DataPath::routeOutbound(Batch& batch) {
  {
    // The segments of a super-packet, and most packets in a row, go to one address: one lookup
    // for each run.
    auto routes = host_.routes();
    LookupCache last;
    for (size_t i = 0; i < batch.count; ++i) {
      PacketSlot& slot = batch.packets[i];
      IpInfo ip = inspect(slot.data + sizeof(TransportHeader), slot.length, false);
      // The batch holds the peer, because the plain pointer in the slot is used long after the
      // lock is released.
      if (!last.hit(ip) && last.fill(ip, routes.table)) batch.holdPeer(*last.peer);
      slot.peer = last.peer;
    }
  }
  // Without the configuration lock from here on: staging may start a handshake, which reads it.
  Peer* lastPeer = nullptr;
  std::shared_ptr<Keypair> keypair;
  bool usable = false;
  std::vector<Peer*> waiting;
  auto now = host_.now();
  for (size_t i = 0; i < batch.count; ++i) {
    PacketSlot& slot = batch.packets[i];
    // Slots are used again by later batches, so an old verdict must not survive.
    slot.ok = false;
    Peer* peer = slot.peer;
    if (!peer) continue;
    if (peer != lastPeer) {
      if (lastPeer && keypair && usable) lastPeer->keepKeyFreshSending(*keypair);
      lastPeer = peer;
      keypair = peer->currentKeypair();
      // Packets queue behind staged ones so that a peer's packets keep their order.
      usable = peer->running.load() && keypair && !keypair->expiredForSending(now) && !peer->hasStaged();
      // The local pointer moves on to the next peer, while the slots of this run keep a plain
      // pointer to the keypair.
      if (usable) batch.holdKeypair(keypair);
    }
    if (usable) {
      // The counter becomes the nonce, so no two packets of a keypair may share one. Only the
      // atomic addition matters for that, hence the relaxed order.
      slot.counter = keypair->sendCounter.fetch_add(1, std::memory_order_relaxed);
      if (slot.counter < kRejectAfterMessages) {
        slot.keypair = keypair.get();
        slot.ok = true;
        continue;
      }
      // The counter limit is reached: this packet and the rest of the run are staged, so that none
      // overtakes another.
      usable = false;
    }
    peer->stagePacket(slot.data + sizeof(TransportHeader), slot.length);
    // Each peer is listed once, however many of its packets were staged.
    if (std::find(waiting.begin(), waiting.end(), peer) == waiting.end()) waiting.push_back(peer);
  }
  if (lastPeer && keypair && usable) lastPeer->keepKeyFreshSending(*keypair);
  // Only after the loop, so that each peer has all its packets of this batch staged first.
  for (Peer* peer : waiting) peer->sendStaged();
}

// Turns each packet into a complete datagram within its slot. A 100-byte packet is padded to 112
// and, with a 16-byte header and tag, leaves as 144 bytes.
void DataPath::encrypt(Batch& batch) {
  thread_local AeadContext aead;
  const int mtu = host_.mtu();
  for (size_t i = 0; i < batch.count; ++i) {
    PacketSlot& slot = batch.packets[i];
    if (!slot.ok) continue;
    size_t padded = paddedLength(slot.length, mtu);
    uint8_t* payload = slot.data + sizeof(TransportHeader);
    // The padding is sent along, so whatever an earlier packet left in the slot must be cleared.
    std::memset(payload + slot.length, 0, padded - slot.length);
    auto* header = reinterpret_cast<TransportHeader*>(slot.data);
    writeLe32(header->type, static_cast<uint32_t>(MessageType::Transport));
    writeLe32(header->receiver, slot.keypair->remoteIndex);
    writeLe64(header->counter, slot.counter);
    aead.seal(slot.keypair->sendKey, slot.counter, payload, padded);
    // From here on length is that of the whole datagram, which is what sendBatch sends.
    slot.length = static_cast<uint32_t>(sizeof(TransportHeader) + padded + kTagSize);
  }
}

// Works in three steps: group the datagrams into messages, add address and segment size to each
// message, then send. The messages point into the vectors and targets, which have a place for each
// slot and are not resized here.
void DataPath::sendBatch(Batch& batch) {
  // Only one thread drains a pipeline at a time, so the scratch space can be shared.
  std::vector<mmsghdr>& messages = sendMessages_;
  std::vector<iovec>& vectors = sendVectors_;
  std::vector<Endpoint>& targets = sendTargets_;
  const UdpBind& sockets = *sockets_;
  const bool gso = sockets.gso && gsoWorks_;

  // Messages: runs of datagrams to one address, glued into one GSO send when they have equal
  // sizes (the last may be shorter).
  size_t messageCount = 0;
  size_t vectorCount = 0;
  Peer* runPeer = nullptr;
  Endpoint target;
  size_t runBytes = 0;
  // Bytes and timers are brought up to date once for a run of one peer, before the send and
  // whatever its outcome. A peer without a valid endpoint has no bytes and is left alone.
  auto finishRun = [&] {
    if (!runPeer || runBytes == 0) return;
    runPeer->txBytes.fetch_add(runBytes, std::memory_order_relaxed);
    runPeer->timersAnyAuthenticatedPacketTraversal();
    runPeer->timersAnyAuthenticatedPacketSent();
    runPeer->timersDataSent();
  };
  size_t runStart = 0;   // the first vector of the last message
  size_t runTotal = 0;   // its bytes
  for (size_t i = 0; i < batch.count; ++i) {
    PacketSlot& slot = batch.packets[i];
    if (!slot.ok) continue;
    if (slot.peer != runPeer) {
      finishRun();
      runPeer = slot.peer;
      // Read once per run, so a change of address takes effect with the next run at the earliest.
      target = runPeer->endpoint();
      runBytes = 0;
    }
    if (!target.valid()) continue;
    runBytes += slot.length;
    // Written before it is known whether the datagram joins the last message. Either way it lands
    // right behind the previous vector, which keeps the vectors of a message adjacent.
    vectors[vectorCount] = {slot.data, slot.length};
    if (gso && messageCount > 0) {
      mmsghdr& last = messages[messageCount - 1];
      size_t segment = vectors[runStart].iov_len;
      // A shorter datagram may only end a message. Sizes 1452, 1452, 300, 1452 give one message of
      // three and a new one for the fourth.
      size_t previous = vectors[vectorCount - 1].iov_len;
      if (targets[messageCount - 1] == target && previous == segment && slot.length <= segment &&
          last.msg_hdr.msg_iovlen < kMaxGsoSegments && runTotal + slot.length <= kMaxGsoBytes) {
        ++last.msg_hdr.msg_iovlen;
        ++vectorCount;
        runTotal += slot.length;
        continue;
      }
    }
    targets[messageCount] = target;
    mmsghdr& message = messages[messageCount++];
    message = {};
    runStart = vectorCount;
    runTotal = slot.length;
    message.msg_hdr.msg_iov = &vectors[vectorCount++];
    message.msg_hdr.msg_iovlen = 1;
  }
  finishRun();

  for (size_t m = 0; m < messageCount; ++m) {
    msghdr& header = messages[m].msg_hdr;
    header.msg_name = &targets[m].address;
    header.msg_namelen = targets[m].length();
    // A single datagram needs no segment size, so it goes out without control data.
    if (header.msg_iovlen > 1) {
      header.msg_control = sendControl_[m].bytes;
      header.msg_controllen = sizeof(sendControl_[m].bytes);
      cmsghdr* control = CMSG_FIRSTHDR(&header);
      control->cmsg_level = SOL_UDP;
      control->cmsg_type = UDP_SEGMENT;
      control->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      // The kernel cuts the joined bytes at this size, which is that of all segments but possibly
      // the last.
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
    // Without a socket for this family the loop below does not run, and its messages are dropped.
    int fd = sockets.fdFor(family);
    size_t next = start;
    while (fd >= 0 && next < end) {
      // May send fewer messages than asked; the loop goes on after the last one that went out. An
      // error concerns the message at next.
      int sent = ::sendmmsg(fd, &messages[next], static_cast<unsigned>(end - next), 0);
      if (sent > 0) {
        next += static_cast<size_t>(sent);
        continue;
      }
      // The socket buffer is full: wait up to 100 ms for room and try the same message again.
      if (errno == EAGAIN) {
        pollfd writable{fd, POLLOUT, 0};
        ::poll(&writable, 1, 100);
        continue;
      }
      if (errno == EIO && messages[next].msg_hdr.msg_iovlen > 1) {
        // The route's device cannot segment: send one by one from now on.
        gsoWorks_ = false;
        // The copy keeps the address but not the control data, which would ask for segmentation
        // again. gso was read at the top, so further joined messages of this batch can still come
        // through here; the next batch no longer joins any.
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
  // Large enough for an IPv4 address as well; fromSockaddr gets the length the kernel filled in.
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
    // A cut datagram could not be authenticated. Its buffer still counts as used.
    if (messages[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
    // Without a GRO control message the whole datagram is a single segment.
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
  const UdpBind& sockets = *sockets_;
  // poll ignores a negative descriptor, so a missing socket simply reports nothing.
  pollfd fds[3] = {{sockets.fd4, POLLIN, 0}, {sockets.fd6, POLLIN, 0}, {stopFd_, POLLIN, 0}};
  while (Batch* batch = inbound_.acquire()) {
    // Goes round again when classifyInbound left no transport packet; the buffers are then filled
    // from the start.
    while (batch->count == 0) {
      if (!waitReadable(fds, inbound_, *batch, nullptr)) return;
      size_t used = 0;
      // Both sockets share the 32 buffers. IPv4 is read first, and what finds no room stays in its
      // socket for a later batch.
      for (int i = 0; i < 2; ++i)
        if (fds[i].revents & POLLIN)
          while (used < kReceiveMessages && receiveInto(*batch, fds[i].fd, used) > 0) {
          }
      classifyInbound(*batch);
    }
    inbound_.submit(batch, batch->count <= kInlineBatchLimit);
  }
}

// Handshake messages go to the host, packets of unknown type or session are dropped, and the
// others are moved to the front of the batch with their keypair, peer and counter filled in.
void DataPath::classifyInbound(Batch& batch) {
  size_t kept = 0;
  {
    auto sessions = host_.sessions();
    uint32_t lastIndex = 0;
    const IndexEntry* lastEntry = nullptr;
    for (size_t i = 0; i < batch.count; ++i) {
      PacketSlot& slot = batch.packets[i];
      uint32_t type = classifyMessage(slot.data, slot.length);
      if (type != static_cast<uint32_t>(MessageType::Transport)) {
        if (type != 0) host_.enqueueHandshake(slot.data, slot.length, slot.source);
        continue;
      }
      uint32_t index = readLe32(slot.data + 4);
      // The entry found last serves a run of packets of one session. The pointer is good only
      // under the sessions lock, so it stays within this block.
      if (!lastEntry || index != lastIndex) {
        auto it = sessions.table.find(index);
        lastEntry = it == sessions.table.end() || !it->second.keypair ? nullptr : &it->second;
        lastIndex = index;
        if (lastEntry) {
          // Held by the batch, because the session may leave the table before the batch is
          // through.
          batch.holdPeer(*lastEntry->peer);
          batch.holdKeypair(lastEntry->keypair);
        }
      }
      if (!lastEntry) continue;
      // Compact the batch: only transport packets of known sessions go on.
      PacketSlot& out = batch.packets[kept++];
      // kept never runs ahead of i, so no slot is overwritten before it was read.
      if (&out != &slot) {
        out.data = slot.data;
        out.length = slot.length;
        out.source = slot.source;
      }
      out.keypair = lastEntry->keypair.get();
      out.peer = lastEntry->peer.get();
      out.counter = readLe64(slot.data + 8);
    }
  }
  auto now = host_.now();
  batch.count = kept;
  for (size_t i = 0; i < kept; ++i) {
    PacketSlot& slot = batch.packets[i];
    // Sets the verdict afresh for each kept slot. A counter past the limit or an expired keypair
    // saves the decryption, but the slot keeps its place.
    slot.ok = slot.counter < kRejectAfterMessages && !slot.keypair->expiredForReceiving(now);
  }
}

// Without virtio headers each packet is one write, and a failed write loses only that packet. With
// them, TCP segments of one flow that follow each other are joined into one large packet, which
// the device takes in a single call.
void DataPath::writeToTun(Batch& batch) {
  TunPort& tun = host_.tun();
  const int fd = tun.fd();
  if (!tun.vnetHeader()) {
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
    // All zeros describes an ordinary packet without offloads, which is right when nothing gets
    // joined.
    VirtioNetHeader header{};
    size_t count = 1;
    TcpSegmentInfo firstInfo = inspectTcpSegment(packet, first.length);
    if (firstInfo.coalescable) {
      TcpSegmentInfo previous = firstInfo;
      size_t total = firstInfo.payloadLength;
      while (i < batch.count && count < kMaxGsoSegments) {
        // Rejected slots are passed over and do not end the flow. A packet that does not fit stays
        // at i and starts the next write.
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
        // Only the payload is added, since the headers of the first packet stand for all. With
        // 1400 payload bytes each, three segments give the whole first packet in vectors[0], 1400
        // bytes in each of the next two, and a total of 4200.
        vectors[count++] = {nextPacket + info.headerLength, info.payloadLength};
        total += info.payloadLength;
        previous = info;
        ++i;
      }
      // Only now is the total known that the headers must describe.
      if (count > 1) finishSuperPacket(packet, firstInfo, total, static_cast<uint16_t>(firstInfo.payloadLength), header);
    }
    std::memcpy(first.data + kHeaderRoom, &header, sizeof(header));
    vectors[0] = {first.data + kHeaderRoom, sizeof(header) + first.length};
    (void)!::writev(fd, vectors, static_cast<int>(count));
  }
}

// Opens each packet in place. Of a 144-byte datagram, 128 bytes are sealed and 112 remain, still
// with the padding that checkSources cuts off.
void DataPath::decrypt(Batch& batch) {
  thread_local AeadContext aead;
  for (size_t i = 0; i < batch.count; ++i) {
    PacketSlot& slot = batch.packets[i];
    if (!slot.ok) continue;
    uint8_t* payload = slot.data + sizeof(TransportHeader);
    size_t sealed = slot.length - sizeof(TransportHeader);
    // A packet that fails authentication is marked here, so the steps after this see only genuine
    // ones.
    slot.ok = aead.open(slot.keypair->receiveKey, slot.counter, payload, sealed);
    slot.length = static_cast<uint32_t>(sealed - kTagSize);
  }
}

// The replay check comes after decryption, so a packet that fails to authenticate cannot move the
// window. Timers are updated once for each run of packets from one peer.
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
      // The peer's address follows the source of its authenticated packets, which is how roaming
      // works.
      if (!(peer.endpoint() == slot.source)) peer.setEndpoint(slot.source);
    } else if (i > 0 && !(batch.packets[i - 1].source == slot.source)) {
      peer.setEndpoint(slot.source);
    }
    if (peer.confirmKeypair(&keypair)) {
      peer.timersHandshakeComplete();
      confirmed.push_back(&peer);
    }
    // Adds the overhead back, so that the count is in bytes of the datagram and not of its
    // content.
    peer.rxBytes.fetch_add(slot.length + kTransportOverhead, std::memory_order_relaxed);
    peer.keepKeyFreshReceiving(keypair);
    if (slot.length == 0) {
      slot.ok = false;  // a keepalive: nothing to deliver
      continue;
    }
    runData = true;
  }
  finishRun();
  // Comes after the loop above, so a packet with a source that is not allowed still counts for the
  // timers and the replay window, but is not written.
  checkSources(batch);
  writeToTun(batch);
  // The packets of this batch reach the device first; then whatever waited for the confirmed
  // keypair is sent.
  for (Peer* peer : confirmed) peer->sendStaged();
}

// A peer may only send from its allowed IPs. The packets of a TCP flow come in runs from one
// source: one lookup for each run.
void DataPath::checkSources(Batch& batch) {
  // The peers found here are only compared and only under this lock, so they need not be held.
  auto routes = host_.routes();
  LookupCache last;
  for (size_t i = 0; i < batch.count; ++i) {
    PacketSlot& slot = batch.packets[i];
    if (!slot.ok) continue;
    IpInfo ip = inspect(slot.data + sizeof(TransportHeader), slot.length, true);
    if (!last.hit(ip)) last.fill(ip, routes.table);
    // Without a route the peer is null, which never equals the peer of a slot, so the packet is
    // dropped.
    slot.ok = ip.family && last.peer == slot.peer;
    // Cuts the padding off: the 112 bytes from the example in decrypt go back to the 100 that the
    // IP header states.
    if (slot.ok) slot.length = static_cast<uint32_t>(ip.length);
  }
}

}  // namespace quorvel::engine
