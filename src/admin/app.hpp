#pragma once
// The whole web application behind any transport: middleware, route table, handlers, and the
// work queues of the routes that may block.

#include <functional>
#include <memory>
#include <string>

#include "admin/audit_log.hpp"
#include "admin/auth/api_tokens.hpp"
#include "admin/auth/login_throttle.hpp"
#include "admin/auth/session.hpp"
#include "admin/auth/totp.hpp"
#include "admin/housekeeping.hpp"
#include "admin/http_names.hpp"
#include "admin/live_settings.hpp"
#include "admin/one_time_links.hpp"
#include "admin/restart.hpp"
#include "admin/warnings.hpp"
#include "config/config.hpp"
#include "http/middleware.hpp"
#include "http/router.hpp"
#include "http/work_queue.hpp"
#include "wg/peer_administration.hpp"

namespace quorvel::admin {

class App {
 public:
  // `signingKey` signs the session cookies; a new one each start ends every older session. The
  // API tokens, one-time links, second login factor and audit log live in files of the program
  // directory. `restarter`, when given, lets the page restart the server; it must outlive the
  // application.
  App(const config::Config& config, wg::PeerAdministration& peers, const Warnings& warnings,
      std::string signingKey, Restarter* restarter = nullptr);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Handles the request and calls `answer` exactly once. Quick routes (files, settings, session
  // status) answer at once on the calling thread. Routes that may block (client operations, which
  // wait on the interface lock and the WireGuard control socket; the login, whose password check
  // is slow on purpose) run on a work queue of their own, and `answer` is called on its thread;
  // when that queue is full the answer is 503 at once. A request cancelled while it waits in the
  // queue is not run, and its answer is empty. Thread-safe.
  void handle(Request request, Answer answer, Cancelled cancelled = nullptr) const;

  // Whether a request, by its head, may send a body larger than usual: a logged-in browser or a
  // valid API token on a route that takes one (a backup to restore, a file to import).
  bool acceptsLargeBody(const Request& head) const;

  // The application as the server's connections call it; the application must outlive it.
  Responder responder() const {
    return [this](Request request, Answer answer, Cancelled cancelled) {
      handle(std::move(request), std::move(answer), std::move(cancelled));
    };
  }

  // Every route, as registered.
  std::vector<Router::Entry> routes() const { return router_.table(); }

 private:
  Response run(const Request& request, const Handler& chain) const;
  void keepHouse();

  LiveSettings settings_;
  wg::PeerAdministration& peers_;
  SessionStore sessions_;
  LoginThrottle loginThrottle_;
  // Apart from the logins', so that guessing codes with a stolen session does not hold up the
  // administrator's next login.
  LoginThrottle codeThrottle_;
  ApiTokens tokens_;
  OneTimeLinks links_;
  SecondFactor secondFactor_;
  AuditLog audit_;
  GzipCache gzipCache_;
  Router router_;
  Handler chain_;
  Handler busyChain_;  // the same stages around a 503 answer
  // Last, so that their threads have stopped before anything their jobs use goes away. Client
  // operations serialise on the interface lock: a second thread only keeps the queue moving when
  // one operation fails fast while another waits.
  WorkQueue operations_{2, 32};
  WorkQueue logins_{2, 16};
  Housekeeping housekeeping_;
};

}  // namespace quorvel::admin
