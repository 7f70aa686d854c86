// The device's side of the configuration protocol: get and set requests over a control
// connection, answered the way wireguard-go answers them.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "engine/detail/device_impl.hpp"
#include "engine/detail/uapi_protocol.hpp"

namespace quorvel::engine {
namespace {

// A request larger than this is refused; a full `wg setconf` of ten thousand peers fits.
constexpr size_t kMaxRequestSize = 16 << 20;

void appendLine(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += '=';
  out += value;
  out += '\n';
}

// The standard Curve25519 clamping: clears the low three bits and the top bit, and sets bit 254.
Key clampPrivateKey(Key key) {
  key[0] &= 248;
  key[31] = (key[31] & 127) | 64;
  return key;
}

// send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a peer that hung up into
// an error return instead of a SIGPIPE that could end the process.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string DeviceImpl::ipcGet() {
  std::string out;
  std::shared_lock lock(configMutex_);
  if (identity_.present) {
    out += "private_key=";
    appendHexKey(out, identity_.privateKey);
    out += '\n';
  }
  uint16_t port = listenPort_;
  if (up_.load()) {
    // While the device is up the bound port is reported, which tells the caller what a configured
    // port 0 turned into.
    if (auto bind = sockets()) port = bind->port;
  }
  if (port != 0) appendLine(out, "listen_port", std::to_string(port));
  if (fwmark_ != 0) appendLine(out, "fwmark", std::to_string(fwmark_));
  for (auto& peer : peerOrder_) {
    out += "public_key=";
    appendHexKey(out, peer->publicKey);
    out += "\npreshared_key=";
    appendHexKey(out, peer->presharedKey);
    out += "\nprotocol_version=1\n";
    Endpoint endpoint = peer->endpoint();
    if (endpoint.valid()) appendLine(out, "endpoint", endpoint.toString());
    int64_t handshake = peer->lastHandshakeNanos.load();
    // One count of nanoseconds split in two: 1'500'000'000 gives 1 second and 500'000'000
    // nanoseconds.
    appendLine(out, "last_handshake_time_sec", std::to_string(handshake / 1'000'000'000));
    appendLine(out, "last_handshake_time_nsec", std::to_string(handshake % 1'000'000'000));
    appendLine(out, "tx_bytes", std::to_string(peer->txBytes.load()));
    appendLine(out, "rx_bytes", std::to_string(peer->rxBytes.load()));
    appendLine(out, "persistent_keepalive_interval", std::to_string(peer->persistentKeepalive.load()));
    for (const IpNetwork& network : allowedIps_.networksOf(peer.get())) appendLine(out, "allowed_ip", formatNetwork(network));
  }
  return out;
}

// Returns 0 or a negative errno. It takes configMutex_ itself, so the caller must not hold it;
// ipcSet calls it holding stateMutex_.
int DeviceImpl::setListenPort(uint16_t port) {
  if (!up_.load()) {
    std::unique_lock config(configMutex_);
    listenPort_ = port;
    return 0;
  }
  auto bound = sockets();
  // The port already in use needs no rebinding. Port 0 does not take this way out: it asks for a
  // newly chosen port.
  if (port != 0 && bound && port == bound->port) {
    std::unique_lock config(configMutex_);
    listenPort_ = port;
    return 0;
  }
  int error = 0;
  uint32_t fwmark;
  {
    std::shared_lock config(configMutex_);
    fwmark = fwmark_;
  }
  // The new sockets are opened before the old ones are given up, so a port that is taken leaves
  // the device running as it was.
  auto bind = UdpBind::open(port, fwmark, error);
  if (!bind) {
    log(Logger::Level::Error, bind.error().message);
    return error == EADDRINUSE ? -EADDRINUSE : -EINVAL;
  }
  // Drops this function's own hold on the old sockets, then stops the threads, so that bind_ is
  // replaced while none of them is running.
  bound.reset();
  stopThreads();
  {
    std::unique_lock bindLock(bindMutex_);
    bind_ = *bind;
  }
  {
    std::unique_lock config(configMutex_);
    listenPort_ = port;
  }
  if (auto started = startThreads(); !started) {
    // With no threads the device cannot stay up: it goes down, as a failed Up leaves it.
    log(Logger::Level::Error, started.error().message);
    up_.store(false);
    releasePeersAndBind();
    return -EAGAIN;
  }
  return 0;
}

// The whole body is parsed before anything changes, so a malformed request has no effect. Locks
// are taken in the order stateMutex_, configMutex_, bindMutex_.
int DeviceImpl::ipcSet(std::string_view body) {
  auto request = parseSetRequest(body);
  if (!request) return -EINVAL;
  std::lock_guard state(stateMutex_);
  if (closed_.load()) return -EIO;
  if (request->listenPort) {
    // Done before configMutex_ is taken below, because setListenPort locks that mutex too and
    // would deadlock.
    if (int error = setListenPort(*request->listenPort); error != 0) return error;
  }
  // Peers to send a keepalive to once configMutex_ has been released.
  std::vector<std::shared_ptr<Peer>> kick;
  {
    std::unique_lock config(configMutex_);
    // The key comes before the peers: the check for our own key and the static-static secrets of
    // new peers below must use the new identity.
    if (request->privateKey) setPrivateKeyLocked(clampPrivateKey(*request->privateKey));
    if (request->fwmark) {
      fwmark_ = *request->fwmark;
      std::shared_lock bindLock(bindMutex_);
      if (bind_ && !bind_->setMark(fwmark_)) return -EADDRINUSE;
    }
    if (request->replacePeers) removeAllPeersLocked();

    for (PeerChange& change : request->peers) {
      // Our own key as a peer is ignored, as the protocol says.
      if (identity_.present && equalBytes(change.publicKey, identity_.publicKey)) continue;
      auto it = peers_.find(change.publicKey);
      std::shared_ptr<Peer> peer = it == peers_.end() ? nullptr : it->second;
      if (change.remove) {
        if (peer) removePeerLocked(peer);
        continue;
      }
      if (!peer) {
        // An update-only change to an unknown peer is skipped and does not create it.
        if (change.updateOnly) continue;
        peer = std::make_shared<Peer>(*this, change.publicKey);
        {
          std::lock_guard lock(peer->handshakeMutex);
          // Without a private key, or when x25519 reports failure, the secret is marked as not
          // valid.
          peer->staticStaticValid =
              identity_.present && x25519(identity_.privateKey, peer->publicKey, peer->staticStatic);
        }
        peer->running.store(up_.load());
        peers_.emplace(change.publicKey, peer);
        peerOrder_.push_back(peer);
      }
      if (change.presharedKey) peer->presharedKey = *change.presharedKey;
      if (change.endpoint) peer->setEndpoint(*change.endpoint);
      // Removal comes before insertion, so the networks in this same change survive the
      // replacement.
      if (change.replaceAllowedIps) allowedIps_.removePeer(peer.get());
      for (const IpNetwork& network : change.allowedIps) allowedIps_.insert(network, peer);
      if (change.persistentKeepalive) {
        // exchange returns the old interval: going from 0 to 25 triggers a keepalive, going from
        // 25 to 30 does not.
        uint16_t previous = peer->persistentKeepalive.exchange(*change.persistentKeepalive);
        // Turning it on starts it at once: a peer behind NAT becomes reachable right away.
        if (previous == 0 && *change.persistentKeepalive > 0 && up_.load()) kick.push_back(peer);
      }
    }
  }
  for (auto& peer : kick) peer->sendKeepalive();
  return 0;
}

// Serves requests on one connection until it ends or fails. Bytes past the end of a request stay
// in the buffer, so several requests sent together are answered in order. The descriptor is left
// open for the caller.
void DeviceImpl::serveUapi(int fd) {
  std::string buffer;
  char chunk[4096];
  size_t scanned = 0;
  for (;;) {
    // A request ends with an empty line.
    size_t end = buffer.find("\n\n", scanned > 0 ? scanned - 1 : 0);
    // A lone newline is an empty request. It matches no operation below and is answered with an
    // error.
    if (end == std::string::npos && buffer == "\n") end = 0;
    if (end == std::string::npos) {
      // The next search starts one byte before this point, as the pair may be split between reads:
      // with "get=1\n" buffered and "\n" arriving, the match is at 5, not 6.
      scanned = buffer.size();
      // Checked while the request is incomplete, which bounds how much a client can make the
      // buffer hold.
      if (buffer.size() > kMaxRequestSize) {
        writeAll(fd, "errno=" + std::to_string(-EINVAL) + "\n\n");
        return;
      }
      ssize_t n = ::read(fd, chunk, sizeof(chunk));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      buffer.append(chunk, static_cast<size_t>(n));
      continue;
    }
    // For "get=1\n\n", end is 5: the request is the first 6 bytes, and 7 are erased.
    std::string request = buffer.substr(0, end + 1);  // every line with its '\n'
    buffer.erase(0, end + 2);
    scanned = 0;

    std::string reply;
    int error = 0;
    if (request == "get=1\n") {
      reply = ipcGet();
    } else if (request.starts_with("set=1\n")) {
      // Skips the 6 bytes of "set=1\n", leaving the settings alone.
      error = ipcSet(std::string_view(request).substr(6));
    } else {
      error = -EINVAL;  // unknown operation: answered, and the connection goes on
    }
    // The errno line and an empty line close both kinds of reply; for a get they follow the
    // configuration.
    reply += "errno=" + std::to_string(error) + "\n\n";
    if (!writeAll(fd, reply)) return;
  }
}

}  // namespace quorvel::engine
