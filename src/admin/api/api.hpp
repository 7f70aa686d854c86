#pragma once
// The API's routes, registered by the application in the order of the route table.

#include "admin/audit_log.hpp"
#include "admin/auth/api_tokens.hpp"
#include "admin/auth/login_throttle.hpp"
#include "admin/auth/session.hpp"
#include "admin/auth/totp.hpp"
#include "admin/http_names.hpp"
#include "admin/live_settings.hpp"
#include "admin/one_time_links.hpp"
#include "admin/request_locals.hpp"
#include "admin/restart.hpp"
#include "admin/warnings.hpp"
#include "config/config.hpp"
#include "http/json_answer.hpp"
#include "http/router.hpp"
#include "http/work_queue.hpp"
#include "wg/peer_administration.hpp"
#include "wg/peer_operations.hpp"

namespace quorvel::admin {

// GET /api/version, /api/lang, /api/ui-traffic-stats, /api/ui-chart-type: no login needed; the
// version as loaded at start, the others as the settings page last left them.
void addSettingsRoutes(Router& router, const LiveSettings& settings);

// For the administrator (a logged-in browser or an API token), all run on `slow` (file work,
// password hashing): GET and PUT /api/settings (every setting but the password and the server
// key), PUT /api/settings/password (a logged-in browser only, as the login is what a token must
// not change; wrong old passwords are throttled like logins) and POST /api/restart (through
// `restarter`, when given).
void addSettingsEditRoutes(Router& router, LiveSettings& settings, LoginThrottle& throttle,
                           WorkQueue& slow, Restarter* restarter);

// GET, POST and DELETE /api/session: login status, login (throttled by `throttle`, with the
// second factor's code when it is on; run on `logins`), logout (which ends every session when a
// logged-in browser sends it); the password is the one in `settings`.
void addSessionRoutes(Router& router, const LiveSettings& settings, LoginThrottle& throttle,
                      SecondFactor& factor, WorkQueue& logins);

// GET /api/totp, POST /api/totp/enroll and /api/totp/confirm, DELETE /api/totp, for a logged-in
// browser only; wrong codes are throttled by `throttle` as wrong passwords are, and turning the
// factor on or off ends every other session. `host` names the account in authenticator apps.
void addSecondFactorRoutes(Router& router, SecondFactor& factor, LoginThrottle& throttle,
                           const std::string& host, WorkQueue& writes);

// /api/wireguard/client...: the client operations, for a logged-in browser only. Deleting a
// client ends its one-time links.
void addClientRoutes(Router& router, wg::PeerOperations& peers, OneTimeLinks& links);

// GET /api/warnings: the server's warnings as [{"id", "message"}], for a logged-in browser only.
void addWarningRoutes(Router& router, const Warnings& warnings);

// GET, POST /api/tokens and DELETE /api/tokens/:tokenId, for a logged-in browser only; the
// changes run on `writes`.
void addTokenRoutes(Router& router, ApiTokens& tokens, WorkQueue& writes);

// GET /api/audit?limit=N: the newest audit entries first.
void addAuditRoutes(Router& router, const AuditLog& audit);

// PUT /api/wireguard/client/:clientId/expiry.
void addExpiryRoutes(Router& router, wg::PeerAdministration& peers);

// Disables the clients whose expiry has passed, and logs and audits each.
void disableExpiredClients(wg::PeerAdministration& peers, AuditLog& audit);

// POST /api/wireguard/client/:clientId/links, and the public /link/:secret page with its /info
// and the three forms of the document, /qrcode.png, /configuration and /bundle (both for the
// page), the first of which spends the link (audited as actor "link"). A link of a deleted client
// is gone.
void addLinkRoutes(Router& router, wg::PeerOperations& peers, OneTimeLinks& links, AuditLog& audit,
                   WorkQueue& queue);

// GET /api/backup, POST /api/restore (a backup) and POST /api/import (a wg-quick file). A restore
// writes the configuration file through `settings`, which then tells which restored settings need
// a restart.
void addBackupRoutes(Router& router, wg::PeerAdministration& peers, LiveSettings& settings,
                     WorkQueue& queue);
// The routes that take bodies larger than the API's usual ones (restore, import).
bool isLargeBodyRoute(const Request& head);

// Whether the request carries a valid API token or the session cookie of a logged-in browser.
bool verify(const Exchange& exchange);
// Whether the request carries the session cookie of a logged-in browser (and no token).
bool verifySession(const Exchange& exchange);

// Gives the browser a cookie of a logged-in session.
void openSession(Exchange& exchange);

// Ends every session but this browser's, which gets a fresh cookie: for a change of what a login
// needs (the password, the second factor), which sessions opened before must not outlive.
void endOtherSessions(Exchange& exchange);

// Starts an attempt of a throttled check (a password, a code); when the address must wait,
// answers 429 with Retry-After and `text`, and gives true.
bool answerIfThrottled(Exchange& exchange, LoginThrottle& throttle, std::string_view text);

}  // namespace quorvel::admin
