/*
 * Keeps one host's certificate ready: GetCertificate answers from memory when it can and otherwise
 * queues the caller for obtain, which runs on the manager's own thread. obtain tries the cache,
 * orders through orderWithinBudget when needed, answers the queue and sets the renewal timer. mu_
 * guards the current certificate, the waiters, the flags, the budget and the challenge
 * certificates. It must not be held during an order, because the client calls Present and CleanUp
 * back on the same thread and both take it.
 */
#include "acme/manager.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <boost/asio/post.hpp>
#include <openssl/pem.h>

#include "util/ip.hpp"
#include "util/log.hpp"
#include "util/thread_guard.hpp"

namespace quorvel::acme {
namespace {

constexpr std::string_view kAccountKeyEntry = "acme_account.key";
// Followed by the host; '_' cannot occur in a host name, so no host's entry is ever this one.
constexpr std::string_view kBudgetEntryPrefix = "acme_orders_";

// Renew once less than a third of the lifetime, or less than 30 days, is left.
SystemTime renewalTime(const Certificate& certificate) {
  auto lifetime = certificate.notAfter - certificate.notBefore;
  // The smaller margin wins: 90 days of lifetime give 30 days, so renewal falls on day 60, while 6
  // days give 2, so it falls on day 4.
  auto margin = std::min<std::chrono::system_clock::duration>(lifetime / 3, std::chrono::hours(24 * 30));
  return certificate.notAfter - margin;
}

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// A host name a public authority can issue for: dot-separated labels of letters, digits and
// inner hyphens. It also names the host's cache entry.
bool isDnsName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t labelStart = 0;
  // Runs one step past the end so that the last label is checked like the others; "a.example." is
  // refused for its empty last label.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      std::string_view label = name.substr(labelStart, i - labelStart);
      if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
        return false;
      labelStart = i + 1;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (!std::isalnum(c) && c != '-') return false;
  }
  return true;
}

Status checkHost(const std::string& host) {
  if (host.empty()) return fail("no host is configured");
  if (util::ParseIP(host)) return fail("host {} is an IP address; no certificate is issued for it", host);
  if (!isDnsName(host)) return fail("host \"{}\" is not a valid DNS name", host);
  return {};
}

}  // namespace

std::string DirectoryUrlFromEnvironment() {
  const char* url = std::getenv("QUORVEL_ACME_DIRECTORY");
  return url && *url ? url : kDefaultDirectoryUrl;
}

// A bad host does not throw; the manager starts and refuses the names it is asked for. The thread
// starts last, so the budget saved by an earlier run is read without a lock.
CertificateManager::CertificateManager(ManagerSettings settings)
    : settings_(std::move(settings)),
      cache_(settings_.cacheDirectory),
      work_(io_.get_executor()),
      renewal_(io_) {
  settings_.host = lowerCase(settings_.host);
  hostUsable_ = checkHost(settings_.host);
  if (!hostUsable_) log::error("automatic TLS: {}", hostUsable_.error());
  if (hostUsable_) {
    auto saved = cache_.Read(std::string(kBudgetEntryPrefix) + settings_.host);
    if (!saved) log::error("automatic TLS: {}", saved.error());
    else if (*saved) budget_ = OrderBudget::Parse(**saved, settings_.now());
  }
  thread_ = std::thread([this] { util::RunIoContext(io_, "automatic TLS"); });
}

// stop() does not interrupt a handler that is running, so join() waits for an order in progress to
// end.
CertificateManager::~CertificateManager() {
  work_.reset();
  io_.stop();
  thread_.join();
}

Status CertificateManager::CheckName(std::string_view serverName) const {
  if (!hostUsable_) return hostUsable_;
  if (serverName.empty()) return fail("the client sent no server name");
  if (lowerCase(serverName) != settings_.host)
    return fail("host \"{}\" not configured", serverName);
  return {};
}

// Calls ready either at once on the caller's thread or later on the manager's, in both cases with
// mu_ released, so that it may call the manager again. A certificate due for renewal is still
// handed out until it expires.
void CertificateManager::GetCertificate(std::string_view serverName, Ready ready) {
  if (auto allowed = CheckName(serverName); !allowed) return ready(fail(allowed.error()));
  std::unique_lock lock(mu_);
  auto now = settings_.now();
  if (current_ && now < current_->notAfter) {
    CertificatePtr current = current_;
    lock.unlock();
    return ready(current);
  }
  // Answered here without the manager's thread, so a flood of handshakes costs no work.
  if (!obtaining_ && cacheRead_ && budget_.NextAllowed(now) > now) {
    // The cacheRead_ test holds this refusal back until obtain has run once: a budget saved as
    // paused says nothing about a good certificate in the cache.
    std::string why = pauseText(now);
    lock.unlock();
    return ready(fail("no certificate for {} yet: {}", settings_.host, why));
  }
  lock.unlock();
  requestObtain(std::move(ready));
}

// Callers that arrive while obtaining_ is set join the run under way, so a hundred handshakes
// start one run. Adding the waiter and testing the flag share one lock, as do obtain's swap and
// reset, so no waiter slips between them. The timer passes a null ready, which queues nobody.
void CertificateManager::requestObtain(Ready ready) {
  std::lock_guard lock(mu_);
  if (ready) waiters_.push_back(std::move(ready));
  if (obtaining_) return;
  obtaining_ = true;
  boost::asio::post(io_, [this] { obtain(); });
}

// On the manager's thread: the cached certificate when it is still good, else a new order.
void CertificateManager::obtain() {
  CertificatePtr current;
  {
    std::lock_guard lock(mu_);
    current = current_;
  }
  if (!current) {
    if (auto cached = loadCached(); cached) current = *cached;
    else log::info("{}", cached.error());
  }

  Result<CertificatePtr> result = current;
  bool failed = false;
  auto now = settings_.now();
  if (!current || now >= renewalTime(*current)) {
    result = orderWithinBudget(now);
    if (!result) {
      failed = true;
      // A failed renewal still serves the old certificate; failed stays set so that the next try
      // follows the budget.
      if (current && now < current->notAfter) result = current;
    }
  }

  std::vector<Ready> waiters;
  CertificatePtr usable = result ? *result : nullptr;
  {
    std::lock_guard lock(mu_);
    if (usable) current_ = usable;
    cacheRead_ = true;
    obtaining_ = false;
    waiters.swap(waiters_);
  }
  for (auto& ready : waiters) ready(result);
  // Without a usable certificate no timer is set; the next GetCertificate that the budget lets
  // through starts a new run.
  if (usable) scheduleRenewal(usable, failed);
}

// An order when the budget allows one now; the budget is saved before and after, so that a
// crash during the order still counts it.
Result<CertificateManager::CertificatePtr> CertificateManager::orderWithinBudget(SystemTime now) {
  {
    std::lock_guard lock(mu_);
    if (budget_.NextAllowed(now) > now) return fail("automatic TLS: {}", pauseText(now));
    budget_.OrderStarted(now);
  }
  saveBudget();
  // The authority's answers pass through JSON, HTTP and OpenSSL code; an exception there fails
  // this order like any other error instead of ending the manager's thread.
  Result<CertificatePtr> result = [this]() -> Result<CertificatePtr> {
    try {
      return order();
    } catch (const std::exception& error) {
      return fail("unexpected error: {}", error.what());
    }
  }();
  std::string pause;
  {
    std::lock_guard lock(mu_);
    auto ended = settings_.now();
    budget_.OrderEnded(static_cast<bool>(result), ended);
    if (!result) pause = pauseText(ended);
  }
  saveBudget();
  if (!result) {
    log::error("automatic TLS: failed to obtain a certificate for {}: {}", settings_.host,
               result.error());
    log::warn("automatic TLS: {}", pause);
  }
  return result;
}

// Why no order may start now and until when. Called with mu_ held.
std::string CertificateManager::pauseText(SystemTime now) const {
  // Rounded up so that the time named is not too early: 90.2 s is given as 91.
  auto wait = std::chrono::ceil<std::chrono::seconds>(budget_.NextAllowed(now) - now);
  if (budget_.failures() > 0)
    return fmt::format("ordering paused after {} failed order{} in a row, next in {} s",
                       budget_.failures(), budget_.failures() == 1 ? "" : "s", wait.count());
  return fmt::format("{} orders within the hour, next in {} s", OrderBudget::kOrdersPerHour,
                     wait.count());
}

void CertificateManager::saveBudget() {
  std::string text;
  {
    // The text is copied under the lock and written without it, so handshakes do not wait for the
    // disk.
    std::lock_guard lock(mu_);
    text = budget_.Serialize();
  }
  if (auto saved = cache_.Write(std::string(kBudgetEntryPrefix) + settings_.host, text); !saved)
    log::error("automatic TLS: cannot keep the order budget: {}", saved.error());
}

void CertificateManager::scheduleRenewal(const CertificatePtr& current, bool failed) {
  auto now = settings_.now();
  SystemTime due = renewalTime(*current);
  // After a failed renewal the renewal time has already passed; using it would start the next try
  // at once.
  if (failed) {
    std::lock_guard lock(mu_);
    due = budget_.NextAllowed(now);
  }
  // A due time in the past becomes a wait of zero. Setting the timer again cancels an earlier
  // wait, whose handler then gets an error and does nothing.
  renewal_.expires_after(std::max(due - now, std::chrono::system_clock::duration::zero()));
  renewal_.async_wait([this](boost::system::error_code error) {
    if (!error) requestObtain(nullptr);
  });
}

Result<CertificateManager::CertificatePtr> CertificateManager::loadCached() {
  auto text = cache_.Read(settings_.host);
  if (!text) return fail("automatic TLS: cannot read the cached certificate: {}", text.error());
  if (!*text) return fail("automatic TLS: no cached certificate for {}", settings_.host);
  auto certificate = parseCacheText(**text, settings_.host);
  if (!certificate) return fail("automatic TLS: cached certificate unusable: {}", certificate.error());
  if (settings_.now() >= certificate->notAfter)
    return fail("automatic TLS: cached certificate for {} has expired", settings_.host);
  log::info("automatic TLS: using the cached certificate for {}", settings_.host);
  return std::make_shared<const Certificate>(std::move(*certificate));
}

Result<std::shared_ptr<EVP_PKEY>> CertificateManager::accountKey() {
  auto text = cache_.Read(kAccountKeyEntry);
  if (!text) return fail(text.error());
  if (*text) {
    BioPtr bio(BIO_new_mem_buf((*text)->data(), static_cast<int>((*text)->size())));
    PKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    // An unreadable key is an error and is not replaced, since a new key would mean a new account.
    if (!key) return fail("the cached ACME account key is unreadable: {}", opensslError());
    return std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free);
  }
  PKeyPtr key = generateP256Key();
  if (!key) return fail("cannot generate the ACME account key: {}", opensslError());
  // Saved before first use: when that fails the order fails too, so no account is registered under
  // a key that would be lost on restart.
  if (auto saved = cache_.Write(kAccountKeyEntry, privateKeyPem(key.get())); !saved)
    return fail(saved.error());
  return std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free);
}

Result<CertificateManager::CertificatePtr> CertificateManager::order() {
  log::info("automatic TLS: ordering a certificate for {} from {}", settings_.host,
            settings_.directoryUrl);
  if (!client_) {
    auto key = accountKey();
    if (!key) return fail(key.error());
    client_ = std::make_unique<AcmeClient>(settings_.directoryUrl, std::move(*key), settings_.limits);
  }
  PKeyPtr key = generateP256Key();
  if (!key) return fail("cannot generate a certificate key: {}", opensslError());
  auto csr = makeCsr(key.get(), settings_.host);
  if (!csr) return fail(csr.error());
  auto chain = client_->ObtainCertificate(settings_.host, *csr, *this);
  if (!chain) return fail(chain.error());
  auto certificate = certificateFromChain(std::move(key), *chain, settings_.host);
  if (!certificate) return fail("the issued certificate is unusable: {}", certificate.error());
  // A failed write is just logged, as the certificate can be served from memory; after a restart
  // it would have to be ordered again.
  if (auto saved = cache_.Write(settings_.host, cacheText(*certificate)); !saved)
    log::error("automatic TLS: cannot cache the certificate: {}", saved.error());
  log::info("automatic TLS: obtained a certificate for {}", settings_.host);
  return std::make_shared<const Certificate>(std::move(*certificate));
}

Status CertificateManager::Present(std::string_view name, std::string_view keyAuthorization) {
  auto certificate = makeChallengeCertificate(name, keyAuthorization);
  if (!certificate) return fail(certificate.error());
  // Taken after the certificate is made, so the lock covers the map alone. The lower-case key lets
  // ChallengeCertificate match a name in whatever case the client sends.
  std::lock_guard lock(mu_);
  challenges_[lowerCase(name)] = std::make_shared<const Certificate>(std::move(*certificate));
  return {};
}

void CertificateManager::CleanUp(std::string_view name) {
  std::lock_guard lock(mu_);
  challenges_.erase(lowerCase(name));
}

// The shared pointer keeps a certificate alive for a handshake that is using it when CleanUp
// removes the entry. Null means that no challenge is open for the name.
CertificateManager::CertificatePtr CertificateManager::ChallengeCertificate(
    std::string_view serverName) const {
  std::lock_guard lock(mu_);
  auto found = challenges_.find(lowerCase(serverName));
  return found == challenges_.end() ? nullptr : found->second;
}

}  // namespace quorvel::acme
