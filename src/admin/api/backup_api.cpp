// GET /api/backup, POST /api/restore, POST /api/import.

#include <algorithm>
#include <ctime>
#include <set>

#include "admin/api/api.hpp"
#include "admin/auth/access.hpp"
#include "admin/backup.hpp"
#include "http/json_answer.hpp"
#include "util/bounded_list.hpp"
#include "util/key.hpp"
#include "wg/wg_quick.hpp"

namespace quorvel::admin {
namespace {

// Names the file by the UTC day, so a backup taken on 5 March 2024 becomes
// quorvel-backup-20240305.json whatever the server's time zone.
std::string backupFileName(util::TimePoint now) {
  std::time_t t = now.seconds.time_since_epoch().count();
  std::tm utc{};
  // The reentrant form fills a local buffer, so handlers running at the same time cannot overwrite
  // each other's date.
  gmtime_r(&t, &utc);
  char date[16];
  std::strftime(date, sizeof date, "%Y%m%d", &utc);
  return fmt::format("quorvel-backup-{}.json", date);
}

// Sends the stored state as a file to save. One reading of the clock serves both the file name and
// the encoded backup, so the two agree even around midnight.
void download(Exchange& exchange, wg::PeerAdministration& peers) {
  auto state = peers.Stored();
  if (!state) return answerError(exchange, http::status::internal_server_error, state.error().what());
  auto now = std::chrono::system_clock::now();
  locals(exchange).auditTarget = fmt::format("{} clients", state->peers.size());
  exchange.response.headers.set(http::field::content_type, "application/json; charset=UTF-8");
  exchange.response.headers.set(http::field::content_disposition,
                                fmt::format("attachment; filename=\"{}\"", backupFileName(now)));
  // The answer holds the whole stored state, which must not stay behind in a browser or proxy
  // cache.
  exchange.response.headers.set(http::field::cache_control, "no-store");
  exchange.response.setBody(encodeBackup(*state, now));
}

// Answers 400 with each problem as an entry of "details". The message promises that nothing was
// changed, so call this only for a backup that failed to decode or that the restore refused.
void answerNotRestored(Exchange& exchange, const std::vector<std::string>& problems) {
  answerJson(exchange, http::status::bad_request, [&](JsonWriter& json) {
    json.BeginObject().Key("error").String("The backup was not restored: nothing was changed");
    json.Key("details").BeginArray();
    for (const std::string& problem : problems) json.String(problem);
    json.EndArray().EndObject();
  });
}

// Decodes the whole backup before touching anything, then restores the peers from within the
// settings rewrite, so that a failed restore is reported to the rewrite as a failed step. The
// answer tells how many clients came back and which settings need a restart.
void restore(Exchange& exchange, wg::PeerAdministration& peers, LiveSettings& settings) {
  auto state = decodeBackup(exchange.request.body);
  if (!state) return answerNotRestored(exchange, state.error());
  // A refusal (a network this host routes elsewhere) is known only once the interface is asked.
  std::optional<std::string> refused;
  // The callback's Status carries only the error and loses the kind of fault, so a refusal's text
  // is kept aside in `refused`. That variable is read right after this call, so the callback must
  // have run by the time rewrite returns.
  auto restored = settings.rewrite([&]() -> Status {
    auto done = peers.Restore(*state);
    if (done) return {};
    if (done.error().fault == wg::Fault::Refused) refused = done.error().what();
    return fail(done.error().error);
  });
  // Tested before `restored`, because a refusal also makes the callback fail and would otherwise
  // be answered as a 500 instead of a 400 with its reason.
  if (refused) return answerNotRestored(exchange, {*refused});
  if (!restored) return answerError(exchange, http::status::internal_server_error, restored.error().what());
  locals(exchange).auditTarget = fmt::format("{} clients", state->peers.size());
  answerJson(exchange, http::status::ok, [&](JsonWriter& json) {
    json.BeginObject().Key("clients").Int(static_cast<int64_t>(state->peers.size()));
    json.Key("restartRequired").BeginArray();
    for (const std::string& key : settings.restartRequired(state->settings)) json.String(key);
    json.EndArray().EndObject();
  });
}

// What prepare hands to import: the clients fit to be added, and what the answer must say about
// the others.
struct Prepared {
  std::vector<wg::IncomingPeer> incoming;
  std::set<std::string> newKeys;  // names of the clients given a key of their own here
  // Bounded, so a file full of bad sections cannot blow up the answer; entries past the bound are
  // only counted.
  util::BoundedList<wg::SkippedPeer> skipped;
};

// The file's clients with their keys checked; one without a private key gets a new one (its
// device then needs its new document, as it does anyway for this server's key and endpoint).
Result<Prepared> prepare(const wg::QuickFile& file) {
  Prepared prepared;
  // Problems the reader found belong to no named client, so they are listed with an empty name.
  for (const std::string& problem : file.problems.first()) prepared.skipped.add({"", problem});
  // Carries over the problems the reader had counted but not kept, so the total stays right.
  prepared.skipped.countMore(file.problems.more());
  for (const wg::QuickPeer& peer : file.peers) {
    auto skip = [&](std::string reason) { prepared.skipped.add({peer.name, std::move(reason)}); };
    std::optional<util::Key> given;  // the reader gives only public keys that are keys
    if (!peer.publicKey.empty()) given = util::Key::Parse(peer.publicKey).value_or(util::Key());
    wg::IncomingPeer incoming{peer.name, peer.privateKey, peer.publicKey, peer.address, ""};
    // A preshared key that does not parse leaves the field empty; the client itself is not skipped
    // for it.
    if (auto psk = util::Key::Parse(peer.presharedKey)) incoming.preSharedKey = peer.presharedKey;
    if (!peer.privateKey.empty()) {
      auto key = util::Key::Parse(peer.privateKey);
      // Folds a key that does not parse and a key whose public half cannot be derived into one
      // failure, so both are skipped with the same reason.
      auto derived = key ? key->PublicKey() : Result<util::Key>(fail(key.error()));
      if (!derived) {
        skip("invalid private key");
        continue;
      }
      // Compared only when the file gave both keys; a private key alone is accepted as it is.
      if (given && *given != *derived) {
        skip("private key does not match the public key");
        continue;
      }
    } else {
      auto key = util::Key::GeneratePrivate();
      // Failing to generate a key is the system's fault and not the file's, so it ends the whole
      // import instead of skipping one client. Nothing has been added at this point.
      if (!key) return fail(key.error());
      incoming.privateKey = key->ToBase64();
      prepared.newKeys.insert(peer.name);
    }
    prepared.incoming.push_back(std::move(incoming));
  }
  return prepared;
}

// Parses the file, checks or creates the keys, then adds the clients. Bad entries do not stop the
// good ones: the answer is 200 with both lists, even when every client was skipped.
void import(Exchange& exchange, wg::PeerAdministration& peers) {
  wg::QuickFile file = wg::parseWgQuickPeers(exchange.request.body);
  // A file with problems but no usable client goes on, so that its problems reach the user in the
  // "skipped" list.
  if (file.peers.empty() && file.problems.empty())
    return answerError(exchange, http::status::bad_request, "No [Peer] section found");
  auto prepared = prepare(file);
  if (!prepared) return answerError(exchange, http::status::internal_server_error, prepared.error().what());
  auto outcome = peers.ImportPeers(prepared->incoming);
  if (!outcome) return answerError(exchange, http::status::internal_server_error, outcome.error().what());
  auto& skipped = prepared->skipped;
  // Joins the clients that ImportPeers turned down to those skipped earlier, so the audit entry
  // and the answer cover both stages.
  for (wg::SkippedPeer& peer : outcome->skipped) skipped.add(std::move(peer));
  // The total adds the entries kept and those only counted: 20 kept and 5 more are logged as 25
  // skipped.
  locals(exchange).auditTarget = fmt::format("{} imported, {} skipped", outcome->imported.size(),
                                             skipped.first().size() + skipped.more());
  answerJson(exchange, http::status::ok, [&](JsonWriter& json) {
    json.BeginObject().Key("imported").BeginArray();
    for (const wg::Peer& peer : outcome->imported) {
      json.BeginObject()
          .Key("id").String(peer.Id)
          .Key("name").String(peer.Name)
          .Key("address").String(peer.Address)
          .Key("newKey").Bool(prepared->newKeys.contains(peer.Name))
          .EndObject();
    }
    json.EndArray().Key("skipped").BeginArray();
    for (const wg::SkippedPeer& peer : skipped.first())
      json.BeginObject().Key("name").String(peer.name).Key("reason").String(peer.reason).EndObject();
    // Tells the reader of the answer how many skipped entries the list above leaves out.
    json.EndArray().Key("skippedMore").Int(static_cast<int64_t>(skipped.more())).EndObject();
  });
}

}  // namespace

// The handlers hold references to `peers` and `settings`, so both must outlive the router. All
// three routes are given `queue`, as they encode, decode or rewrite whole states.
void addBackupRoutes(Router& router, wg::PeerAdministration& peers, LiveSettings& settings,
                     WorkQueue& queue) {
  router.add(http::verb::get, "/api/backup",
             forAdministrator([&peers](Exchange& exchange) { download(exchange, peers); }), &queue);
  router.add(http::verb::post, "/api/restore", forAdministrator([&peers, &settings](Exchange& exchange) {
               restore(exchange, peers, settings);
             }),
             &queue);
  router.add(http::verb::post, "/api/import",
             forAdministrator([&peers](Exchange& exchange) { import(exchange, peers); }), &queue);
}

// Looks only at the method and path. The paths repeat those registered above, so a renamed route
// must be changed here too.
bool isLargeBodyRoute(const Request& head) {
  return head.method == http::verb::post && (head.path == "/api/restore" || head.path == "/api/import");
}

}  // namespace quorvel::admin
