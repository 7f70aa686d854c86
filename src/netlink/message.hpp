#pragma once
// Building and reading netlink messages. A Message owns one request buffer of fixed capacity; its
// put functions report false instead of overflowing, so a caller that must split a long request
// (as the WireGuard set command does) can start a new message and go on. The readers walk the
// attributes of a received message with bounds checks on every length, since every byte comes
// from another process or the kernel.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <libmnl/libmnl.h>

#include "util/error.hpp"

namespace quorvel::netlink {

// The buffer size the kernel and wg use for one request: one page, at most 8 KiB.
size_t defaultMessageCapacity();

class Message {
 public:
  // A message of `type` with NLM_F_REQUEST and `flags` set; sequence and port are set by Socket.
  explicit Message(uint16_t type, uint16_t flags = 0, size_t capacity = defaultMessageCapacity());

  // Appends the zeroed family header (ifinfomsg, ifaddrmsg, rtmsg, genlmsghdr) right after the
  // netlink header and returns it to be filled. Call once, before any attribute.
  template <class Header>
  Header& putHeader() {
    return *static_cast<Header*>(mnl_nlmsg_put_extra_header(header(), sizeof(Header)));
  }

  // Each put appends one attribute; false (and nothing appended) when the message is full.
  bool put(uint16_t type, std::span<const uint8_t> payload);
  bool putU8(uint16_t type, uint8_t value);
  bool putU16(uint16_t type, uint16_t value);
  bool putU32(uint16_t type, uint32_t value);
  bool putU64(uint16_t type, uint64_t value);
  bool putString(uint16_t type, std::string_view value);  // NUL-terminated, as the kernel wants

  // Opens a nested attribute; nullptr when full. Close it with endNest, or drop it and all it
  // holds with cancelNest.
  nlattr* beginNest(uint16_t type);
  void endNest(nlattr* nest);
  void cancelNest(nlattr* nest);

  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buffer_.data()); }
  const nlmsghdr* header() const { return reinterpret_cast<const nlmsghdr*>(buffer_.data()); }
  // The message as it goes on the wire.
  std::span<const uint8_t> bytes() const { return {buffer_.data(), header()->nlmsg_len}; }
  size_t capacity() const { return buffer_.size(); }

 private:
  std::vector<uint8_t> buffer_;
};

// Payload readers: nullopt when the attribute's length does not match the type.
std::span<const uint8_t> payload(const nlattr* attribute);
std::optional<uint8_t> readU8(const nlattr* attribute);
std::optional<uint16_t> readU16(const nlattr* attribute);
std::optional<uint32_t> readU32(const nlattr* attribute);
std::optional<uint64_t> readU64(const nlattr* attribute);
// A string attribute, with or without its terminating NUL; nullopt if a NUL sits inside.
std::optional<std::string_view> readString(const nlattr* attribute);

// The attribute type without the nested and byte-order flags.
uint16_t attributeType(const nlattr* attribute);

using AttributeVisitor = std::function<Status(const nlattr*)>;

// Calls `visit` for each attribute after the message's family header of `headerSize` bytes.
// Fails on a message too short for its header or an attribute that overruns the message, and
// stops at the first error `visit` returns.
Status forEachAttribute(const nlmsghdr* message, size_t headerSize, const AttributeVisitor& visit);

// The same for the attributes nested in `nest`.
Status forEachNested(const nlattr* nest, const AttributeVisitor& visit);

// Calls `visit` for each attribute of a raw attribute stream.
Status forEachAttributeIn(std::span<const uint8_t> bytes, const AttributeVisitor& visit);

// The family header of a received message, or nullptr when the message is too short for it.
template <class Header>
const Header* familyHeader(const nlmsghdr* message) {
  if (message->nlmsg_len < mnl_nlmsg_size(sizeof(Header))) return nullptr;
  return static_cast<const Header*>(mnl_nlmsg_get_payload(message));
}

}  // namespace quorvel::netlink
