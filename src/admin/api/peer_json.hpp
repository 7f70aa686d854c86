#pragma once
// A client's status as the API writes it.

#include "web/json_answer.hpp"
#include "wg/peer.hpp"

namespace quorvel::web {

void writePeerStatus(JsonWriter& json, const wg::PeerStatus& status);

}  // namespace quorvel::web
