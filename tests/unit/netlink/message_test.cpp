/*
 * Checks how netlink messages are built and read back, byte for byte where the layout matters. The
 * tests fill a Message, copy it out with wire and walk the copy with the attribute readers, or
 * hand the readers broken bytes directly. The remaining cases cover size limits, generic netlink
 * requests and errors that carry an errno.
 */
#include "netlink/message.hpp"

#include <linux/genetlink.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netlink/error.hpp"
#include "netlink/genl.hpp"

namespace quorvel::netlink {
namespace {

// A received message is the same bytes a Message holds; copy them so the reader sees only bytes.
std::vector<uint8_t> wire(const Message& message) {
  auto bytes = message.bytes();
  return {bytes.begin(), bytes.end()};
}

// The result points into the vector, so the vector must outlive it; the tests therefore keep the
// copy in a named variable.
const nlmsghdr* asMessage(const std::vector<uint8_t>& bytes) {
  return reinterpret_cast<const nlmsghdr*>(bytes.data());
}

TEST(NetlinkMessage, BuildsTheBytesTheKernelExpects) {
  // Only NLM_F_CREATE is passed, yet the expected bytes hold REQUEST too: Message adds that flag
  // itself.
  Message message(RTM_NEWLINK, NLM_F_CREATE);
  message.putHeader<ifinfomsg>().ifi_index = 7;
  ASSERT_TRUE(message.putU32(IFLA_MTU, 1420));
  ASSERT_TRUE(message.putString(IFLA_IFNAME, "wg0"));

  // Numbers are in little-endian order, so 1420 = 0x058c appears as 8c 05. The total is 16 + 16 +
  // 8 + 8 = 48, and the name's length of 8 counts its 4-byte header and the closing NUL.
  const std::vector<uint8_t> expected = {
      // nlmsghdr: length 48, type 16, flags REQUEST|CREATE, seq 0, pid 0
      48, 0, 0, 0, 16, 0, 0x01, 0x04, 0, 0, 0, 0, 0, 0, 0, 0,
      // ifinfomsg: family, pad, type, index 7, flags, change
      0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      // IFLA_MTU (4) = 1420
      8, 0, 4, 0, 0x8c, 0x05, 0, 0,
      // IFLA_IFNAME (3) = "wg0\0"
      8, 0, 3, 0, 'w', 'g', '0', 0};
  EXPECT_EQ(wire(message), expected);
}

TEST(NetlinkMessage, ReadsBackNestedAttributes) {
  Message message(RTM_NEWLINK);
  message.putHeader<ifinfomsg>();
  nlattr* outer = message.beginNest(IFLA_LINKINFO);
  ASSERT_NE(outer, nullptr);
  message.putString(IFLA_INFO_KIND, "wireguard");
  // Closing the nest makes the attributes that follow siblings of IFLA_LINKINFO instead of
  // children.
  message.endNest(outer);
  // Two bytes of payload give a length of 6, which is padded to 8 so that the next attribute
  // starts aligned.
  message.putU16(100, 0xbeef);
  message.putU64(101, 0x0123456789abcdefULL);

  const auto bytes = wire(message);
  std::vector<std::string> seen;
  // The second argument skips the family header, which sits between the netlink header and the
  // first attribute.
  auto status = forEachAttribute(asMessage(bytes), sizeof(ifinfomsg), [&](const nlattr* a) -> Status {
    switch (attributeType(a)) {
      case IFLA_LINKINFO:
        return forEachNested(a, [&](const nlattr* inner) -> Status {
          seen.push_back(fmt::format("kind={}", readString(inner).value_or("?")));
          return {};
        });
      case 100:
        seen.push_back(fmt::format("u16={:x}", readU16(a).value_or(0)));
        EXPECT_FALSE(readU32(a)) << "a u16 attribute is no u32";
        return {};
      case 101:
        seen.push_back(fmt::format("u64={:x}", readU64(a).value_or(0)));
        return {};
    }
    // An unknown type becomes a failed status, so the assertion below reports it by number.
    return fail("unexpected attribute {}", attributeType(a));
  });
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(seen, (std::vector<std::string>{"kind=wireguard", "u16=beef", "u64=123456789abcdef"}));
}

TEST(NetlinkMessage, RefusesToOverflowAndCancelsNests) {
  // The limit is 64 bytes. The nest header brings the length from 32 to 36, and big would need
  // another 4 + 40, so it is refused. The u32 takes 8 and still fits, which shows that a refused
  // put leaves the message usable.
  Message message(RTM_NEWLINK, 0, 64);
  message.putHeader<ifinfomsg>();  // 32 bytes used
  nlattr* nest = message.beginNest(IFLA_LINKINFO);
  ASSERT_NE(nest, nullptr);
  const std::vector<uint8_t> big(40, 0xaa);
  EXPECT_FALSE(message.put(1, big));
  EXPECT_TRUE(message.putU32(1, 5));
  // Cancelling drops the nest header together with the u32 inside it, back to 32 bytes.
  message.cancelNest(nest);
  EXPECT_EQ(message.header()->nlmsg_len, 32u);
  // 4 + 28 = 32 bytes fill the message to exactly 64, so even a single further byte must be
  // refused without changing the length.
  EXPECT_TRUE(message.put(1, std::vector<uint8_t>(28, 0)));
  EXPECT_FALSE(message.putU8(2, 0));
  EXPECT_EQ(message.header()->nlmsg_len, 64u);
}

TEST(NetlinkMessage, RejectsMalformedAttributes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> attributes;
  };
  // The first entry claims 12 bytes where 8 exist, the second claims 2 although the header alone
  // takes 4, and the third leaves 2 bytes after a valid attribute, too few for another header.
  const std::vector<Case> cases = {
      {"length beyond the buffer", {12, 0, 1, 0, 1, 2, 3, 4}},
      {"length shorter than a header", {2, 0, 1, 0}},
      {"trailing bytes", {8, 0, 1, 0, 1, 2, 3, 4, 9, 9}},
  };
  for (const auto& c : cases) {
    int visited = 0;
    auto status = forEachAttributeIn(c.attributes, [&](const nlattr*) -> Status {
      ++visited;
      return {};
    });
    EXPECT_FALSE(status) << c.name;
  }
}

TEST(NetlinkMessage, StringsMustNotHoldNul) {
  Message message(RTM_NEWLINK);
  // The NUL after 'a' is followed by more text, so this value is refused. The next one has no
  // closing NUL and still reads as "ab".
  message.put(1, std::vector<uint8_t>{'a', 0, 'b', 0});
  message.put(2, std::vector<uint8_t>{'a', 'b'});
  const auto bytes = wire(message);
  std::vector<std::optional<std::string>> read;
  auto status = forEachAttribute(asMessage(bytes), 0, [&](const nlattr* a) -> Status {
    auto text = readString(a);
    read.push_back(text ? std::optional<std::string>(*text) : std::nullopt);
    return {};
  });
  ASSERT_TRUE(status);
  EXPECT_EQ(read, (std::vector<std::optional<std::string>>{std::nullopt, "ab"}));
}

TEST(NetlinkMessage, ShortMessageHasNoFamilyHeader) {
  // Just the 16-byte netlink header is present, so both the header lookup and the walk must fail
  // instead of reading past the end.
  Message message(RTM_NEWLINK);
  const auto bytes = wire(message);
  EXPECT_EQ(familyHeader<ifinfomsg>(asMessage(bytes)), nullptr);
  EXPECT_FALSE(forEachAttribute(asMessage(bytes), sizeof(ifinfomsg), [](const nlattr*) -> Status {
    return {};
  }));
}

TEST(NetlinkMessage, GenericRequestCarriesCommandAndVersion) {
  auto message = genericRequest(0x1c, 1, 1);
  const auto bytes = wire(message);
  // Length 20 is the 16-byte netlink header plus the generic one: command, version and two
  // reserved bytes.
  const std::vector<uint8_t> expected = {20, 0, 0, 0, 0x1c, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                         1, 1, 0, 0};
  EXPECT_EQ(bytes, expected);
}

TEST(NetlinkError, TextsFollowTheKernelsErrno) {
  EXPECT_EQ(errnoText(EEXIST), "file exists");
  EXPECT_EQ(errnoText(ENODEV), "no such device");
  EXPECT_TRUE(hasErrno(errnoError(EINVAL), EINVAL));
  // hasErrno goes by the code an error carries, so similar wording in the message does not count.
  EXPECT_FALSE(hasErrno(Error("invalid argument while adding"), EINVAL));
}

}  // namespace
}  // namespace quorvel::netlink
