#include "util/connection_limiter.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace quorvel::util {
namespace {

constexpr std::size_t kFewest = 16;
// Each connection costs some 50 KB of buffers besides its descriptors; this bounds the memory a
// full listener holds whatever the descriptor limit.
constexpr std::size_t kMost = 4096;
// Enough for the users of one office behind one address, few enough that one address cannot take
// a listener's every place.
constexpr std::size_t kMostPerAddress = 64;

// The address a cap counts by: the IPv4 address itself (mapped or not), or the /64 network of an
// IPv6 address.
ConnectionLimiter::Key keyOf(const boost::asio::ip::address& client) {
  ConnectionLimiter::Key key{};
  if (client.is_v4()) {
    auto bytes = client.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
  }
  auto v6 = client.to_v6();
  if (v6.is_v4_mapped()) return keyOf(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  auto bytes = v6.to_bytes();
  key[15] = 6;  // apart from every IPv4 key, whose last bytes are zero
  std::copy(bytes.begin(), bytes.begin() + 8, key.begin());
  return key;
}

}  // namespace

ConnectionCaps CapsForDescriptorLimit(DescriptorShare share) {
  rlimit limit{};
  std::size_t descriptors = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                                ? static_cast<std::size_t>(limit.rlim_cur)
                                : 1024;
  std::size_t total = std::clamp(descriptors * share.percent / 100 / std::max<std::size_t>(share.descriptorsEach, 1),
                                 kFewest, kMost);
  return {total, std::min(total, kMostPerAddress)};
}

std::size_t ConnectionLimiter::KeyHash::operator()(const Key& key) const {
  return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

ConnectionLimiter::ConnectionLimiter(ConnectionCaps caps) : state_(std::make_shared<State>()) {
  state_->caps = caps;
}

std::optional<ConnectionLimiter::Ticket> ConnectionLimiter::Admit(const boost::asio::ip::address& client) {
  Key key = keyOf(client);
  std::lock_guard lock(state_->mu);
  if (state_->total >= state_->caps.total) return std::nullopt;
  std::size_t& fromClient = state_->perAddress[key];
  if (fromClient >= state_->caps.perAddress) return std::nullopt;
  ++fromClient;
  ++state_->total;
  return Ticket(state_, key);
}

std::size_t ConnectionLimiter::Count() const {
  std::lock_guard lock(state_->mu);
  return state_->total;
}

ConnectionLimiter::Ticket& ConnectionLimiter::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    key_ = other.key_;
  }
  return *this;
}

void ConnectionLimiter::Ticket::release() {
  if (!state_) return;  // moved from
  std::lock_guard lock(state_->mu);
  auto entry = state_->perAddress.find(key_);
  if (--entry->second == 0) state_->perAddress.erase(entry);
  --state_->total;
  state_.reset();
}

}  // namespace quorvel::util
