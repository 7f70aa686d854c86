#pragma once
// A client's status as the API writes it.

#include "admin/http_names.hpp"
#include "http/json_answer.hpp"
#include "wg/peer.hpp"

namespace quorvel::admin {

void writePeerStatus(JsonWriter& json, const wg::PeerStatus& status);

}  // namespace quorvel::admin
