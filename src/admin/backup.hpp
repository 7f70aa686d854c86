#pragma once
// The backup document: one JSON object with the settings (the configuration file's keys, less the
// password) and every client record, private keys included.
//
//   {"format": "quorvel-backup", "version": 1, "createdAt": "...", "settings": {...},
//    "clients": [...]}

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "util/time.hpp"
#include "wg/peer_administration.hpp"

namespace quorvel::admin {

inline constexpr std::string_view kBackupFormat = "quorvel-backup";
inline constexpr int kBackupVersion = 1;

std::string encodeBackup(const wg::StoredState& state, util::TimePoint createdAt);

// Reads and checks a whole backup before anything is applied: the format, the settings through
// their gate (every rule the settings page and the start apply), every client through the client
// record's gate, and what holds between them (addresses inside the network and not the server's;
// identifiers, addresses and keys unique). The first problems found are named, the rest counted
// in a last line.
std::expected<wg::StoredState, std::vector<std::string>> decodeBackup(std::string_view text);

}  // namespace quorvel::admin
