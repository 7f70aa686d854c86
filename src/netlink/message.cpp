#include "netlink/message.hpp"

#include <unistd.h>

#include <cstring>

namespace quorvel::netlink {

size_t defaultMessageCapacity() { return static_cast<size_t>(MNL_SOCKET_BUFFER_SIZE); }

Message::Message(uint16_t type, uint16_t flags, size_t capacity) : buffer_(capacity) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buffer_.data());
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
}

bool Message::put(uint16_t type, std::span<const uint8_t> payload) {
  return mnl_attr_put_check(header(), buffer_.size(), type, payload.size(), payload.data());
}
bool Message::putU8(uint16_t type, uint8_t value) {
  return mnl_attr_put_u8_check(header(), buffer_.size(), type, value);
}
bool Message::putU16(uint16_t type, uint16_t value) {
  return mnl_attr_put_u16_check(header(), buffer_.size(), type, value);
}
bool Message::putU32(uint16_t type, uint32_t value) {
  return mnl_attr_put_u32_check(header(), buffer_.size(), type, value);
}
bool Message::putU64(uint16_t type, uint64_t value) {
  return mnl_attr_put_u64_check(header(), buffer_.size(), type, value);
}
bool Message::putString(uint16_t type, std::string_view value) {
  // mnl_attr_put_strz_check wants a C string; the view may not be terminated.
  std::vector<uint8_t> terminated(value.begin(), value.end());
  terminated.push_back(0);
  return put(type, terminated);
}

nlattr* Message::beginNest(uint16_t type) {
  return mnl_attr_nest_start_check(header(), buffer_.size(), type);
}
void Message::endNest(nlattr* nest) { mnl_attr_nest_end(header(), nest); }
void Message::cancelNest(nlattr* nest) { mnl_attr_nest_cancel(header(), nest); }

std::span<const uint8_t> payload(const nlattr* attribute) {
  return {static_cast<const uint8_t*>(mnl_attr_get_payload(attribute)),
          mnl_attr_get_payload_len(attribute)};
}

namespace {
template <class T>
std::optional<T> readExact(const nlattr* attribute) {
  auto bytes = payload(attribute);
  if (bytes.size() != sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}
}  // namespace

std::optional<uint8_t> readU8(const nlattr* attribute) { return readExact<uint8_t>(attribute); }
std::optional<uint16_t> readU16(const nlattr* attribute) { return readExact<uint16_t>(attribute); }
std::optional<uint32_t> readU32(const nlattr* attribute) { return readExact<uint32_t>(attribute); }
std::optional<uint64_t> readU64(const nlattr* attribute) { return readExact<uint64_t>(attribute); }

std::optional<std::string_view> readString(const nlattr* attribute) {
  auto bytes = payload(attribute);
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  return text;
}

uint16_t attributeType(const nlattr* attribute) { return mnl_attr_get_type(attribute); }

Status forEachAttributeIn(std::span<const uint8_t> bytes, const AttributeVisitor& visit) {
  const auto* attribute = reinterpret_cast<const nlattr*>(bytes.data());
  int remaining = static_cast<int>(bytes.size());
  while (remaining >= static_cast<int>(sizeof(nlattr))) {
    if (!mnl_attr_ok(attribute, remaining)) return fail("malformed netlink attribute");
    if (auto status = visit(attribute); !status) return status;
    const int step = static_cast<int>(MNL_ALIGN(attribute->nla_len));
    remaining -= step;
    attribute = reinterpret_cast<const nlattr*>(reinterpret_cast<const uint8_t*>(attribute) + step);
  }
  if (remaining > 0) return fail("malformed netlink attribute");
  return {};
}

Status forEachAttribute(const nlmsghdr* message, size_t headerSize, const AttributeVisitor& visit) {
  const size_t start = MNL_NLMSG_HDRLEN + MNL_ALIGN(headerSize);
  if (message->nlmsg_len < start) return fail("netlink message too short");
  const auto* base = reinterpret_cast<const uint8_t*>(message);
  return forEachAttributeIn({base + start, message->nlmsg_len - start}, visit);
}

Status forEachNested(const nlattr* nest, const AttributeVisitor& visit) {
  return forEachAttributeIn(payload(nest), visit);
}

}  // namespace quorvel::netlink
