#pragma once
// Caps on the connections a listener holds: in all, and per client address (per /64 network for
// IPv6, where one client has many addresses). A connection beyond either cap is to be closed
// right after accept, before it costs anything more.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

namespace quorvel::util {

struct ConnectionCaps {
  std::size_t total = 0;
  std::size_t perAddress = 0;
};

// What a listener may take of the descriptor limit in force: `percent` of it, each of its
// connections holding `descriptorsEach`.
struct DescriptorShare {
  std::size_t percent = 25;
  std::size_t descriptorsEach = 1;
};

// Caps that leave room for the rest of the process: the listener's share of the descriptor
// limit, and at most 4096 connections in all and 64 from one address.
ConnectionCaps CapsForDescriptorLimit(DescriptorShare share);

class ConnectionLimiter {
  struct State;

 public:
  using Key = std::array<std::uint8_t, 16>;

  // Holds one place until it is destroyed. An empty one holds nothing.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(std::shared_ptr<State> state, Key key) : state_(std::move(state)), key_(key) {}
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket() { release(); }

   private:
    void release();

    std::shared_ptr<State> state_;
    Key key_{};
  };

  explicit ConnectionLimiter(ConnectionCaps caps);

  // A place for a connection from `client`, or nothing when a cap is reached. Thread-safe.
  std::optional<Ticket> Admit(const boost::asio::ip::address& client);

  std::size_t Count() const;

 private:
  struct KeyHash {
    std::size_t operator()(const Key& key) const;
  };
  struct State {
    ConnectionCaps caps;
    mutable std::mutex mu;
    std::size_t total = 0;
    std::unordered_map<Key, std::size_t, KeyHash> perAddress;
  };
  std::shared_ptr<State> state_;
};

}  // namespace quorvel::util
