#pragma once
// The [Peer] sections of a wg-quick configuration file of another server, as clients to import.
// A section with no key or a public key that is no key is a problem of the file, not a client.
// Only what identifies a client is read: its public key, a private key where the file keeps one
// (a "PrivateKey" line in the section, commented out or not, as some tools write it), the
// preshared key, and its first IPv4 address of AllowedIPs. The name comes from a comment in or
// just before the section ("# Name = alice", "### Client alice", "# alice"), reduced to letters
// and digits; else it is made from the public key.

#include <string>
#include <string_view>
#include <vector>

#include "util/bounded_list.hpp"

namespace quorvel::wg {

struct QuickPeer {
  std::string name;
  std::string publicKey;   // as written; may be empty when a private key is given
  std::string privateKey;  // empty when the file has none
  std::string presharedKey;
  std::string address;  // without prefix; empty when AllowedIPs names no single IPv4 address
  int line = 0;         // of the [Peer] header
};

struct QuickFile {
  std::vector<QuickPeer> peers;
  util::BoundedList<std::string> problems;  // sections that could not be read, by line
};

QuickFile parseWgQuickPeers(std::string_view text);

}  // namespace quorvel::wg
