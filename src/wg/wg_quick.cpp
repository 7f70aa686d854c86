/*
 * Walks the text of a configuration once, line by line, holding the open [Peer] section in
 * `current`. The next section header or the end of the text closes it through `finish`, which
 * turns it into a peer or a problem of the file. Comments feed the same state, so whether a name
 * belongs to the open section or to the next one depends on where it stands.
 */
#include "wg/wg_quick.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include <fmt/format.h>

#include "util/ip.hpp"
#include "util/key.hpp"

namespace quorvel::wg {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lettersAndDigits(std::string_view text) {
  std::string out;
  std::ranges::copy_if(text, std::back_inserter(out), [](unsigned char c) { return std::isalnum(c) != 0; });
  return out.substr(0, 64);
}

// "Key = value" as a pair; nothing for a line of another shape.
std::optional<std::pair<std::string_view, std::string_view>> keyValue(std::string_view line) {
  // Splits at the first '=' only, so the '=' that pads a base64 key stays in the value.
  auto equals = line.find('=');
  if (equals == std::string_view::npos || equals == 0) return std::nullopt;
  return std::pair{trim(line.substr(0, equals)), trim(line.substr(equals + 1))};
}

// The name a comment gives, if it gives one.
std::string nameFromComment(std::string_view comment) {
  while (!comment.empty() && comment.front() == '#') comment.remove_prefix(1);
  comment = trim(comment);
  if (auto pair = keyValue(comment); pair && equalsIgnoringCase(pair->first, "name"))
    return lettersAndDigits(pair->second);
  // More than 7 characters means a name follows; a bare "# Client" falls through to the
  // single-word rule and gives the name "Client".
  if (comment.size() > 7 && equalsIgnoringCase(comment.substr(0, 7), "client "))
    return lettersAndDigits(comment.substr(7));
  // Free text is no name: "# added by hand" yields nothing, while "# alice" yields "alice".
  if (comment.find_first_of(" =:") == std::string_view::npos) return lettersAndDigits(comment);
  return {};
}

std::string firstIPv4(std::string_view allowedIPs) {
  while (!allowedIPs.empty()) {
    auto comma = allowedIPs.find(',');
    std::string_view entry = trim(allowedIPs.substr(0, comma));
    allowedIPs = comma == std::string_view::npos ? std::string_view{} : allowedIPs.substr(comma + 1);
    auto slash = entry.find('/');
    std::string_view address = entry.substr(0, slash);
    bool host = slash == std::string_view::npos || entry.substr(slash + 1) == "32";
    auto ip = util::ParseIP(address);
    if (host && ip && util::IsIPv4(*ip)) return util::IPToString(*ip);
  }
  return {};
}

bool usablePublicKey(std::string_view text) {
  auto key = util::Key::Parse(text);
  return key && !key->IsZero();
}

}  // namespace

QuickFile parseWgQuickPeers(std::string_view text) {
  QuickFile file;
  std::optional<QuickPeer> current;
  std::string pendingName;  // from a comment since the last section header
  bool sectionHasKeys = false;  // a name comment after a key line is the next section's
  auto finish = [&] {
    if (!current) return;
    if (current->publicKey.empty() && current->privateKey.empty()) {
      file.problems.add(fmt::format("the [Peer] section at line {} has no key", current->line));
    } else if (!current->publicKey.empty() && !usablePublicKey(current->publicKey)) {
      // A problem of the file, kept within its bound, rather than a client that is only skipped.
      file.problems.add(fmt::format("the [Peer] section at line {} has an invalid public key", current->line));
    } else {
      // The key part is cut after 8 characters; a section with only a private key has nothing to
      // cut and is named plain "peer".
      if (current->name.empty()) current->name = "peer" + lettersAndDigits(current->publicKey).substr(0, 8);
      file.peers.push_back(std::move(*current));
    }
    // The moved-from peer must not stay open, or the next header would finish it again.
    current.reset();
  };

  int number = 0;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // Counted before blank lines are skipped, so that the line given in a problem matches the
    // file.
    ++number;
    if (line.empty()) continue;
    if (line.front() == '[') {
      finish();
      if (equalsIgnoringCase(line, "[Peer]")) {
        current = QuickPeer{};
        current->line = number;
        current->name = std::move(pendingName);
      }
      // A name before a header of another kind, such as [Interface], is dropped here and does not
      // reach a later peer.
      pendingName.clear();
      sectionHasKeys = false;
      continue;
    }
    if (line.front() == '#') {
      std::string_view comment = trim(line.substr(1));
      auto pair = keyValue(comment);
      if (current && pair && equalsIgnoringCase(pair->first, "PrivateKey")) {
        // Leaves `sectionHasKeys` alone, so a name comment below a commented-out private key can
        // still name this peer.
        current->privateKey = pair->second;
      } else if (std::string name = nameFromComment(line); !name.empty()) {
        (current && !sectionHasKeys && current->name.empty() ? current->name : pendingName) = name;
      }
      continue;
    }
    auto pair = keyValue(line);
    // Skips keys outside a [Peer] section, so the private key of [Interface] is not taken for a
    // peer's.
    if (!current || !pair) continue;
    auto [key, value] = *pair;
    sectionHasKeys = true;
    if (equalsIgnoringCase(key, "PublicKey")) current->publicKey = value;
    else if (equalsIgnoringCase(key, "PrivateKey")) current->privateKey = value;
    else if (equalsIgnoringCase(key, "PresharedKey")) current->presharedKey = value;
    else if (equalsIgnoringCase(key, "AllowedIPs")) current->address = firstIPv4(value);
  }
  finish();
  return file;
}

}  // namespace quorvel::wg
