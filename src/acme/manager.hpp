#pragma once
// The certificate manager: keeps the one certificate the server's configured host needs, from
// the cache or from the ACME authority, renews it before it expires, and holds the TLS-ALPN-01
// answers while the authority validates an order.
//
// Orders run on the manager's own thread, never on the caller's: a TLS listener asks for the
// certificate and is called back when it is there, while its io threads stay free to answer the
// authority's validation handshakes on the same port. One order is in flight at a time; every
// handshake that needs the certificate meanwhile waits for that order's result. Orders are paced
// by an OrderBudget kept in the cache: a few an hour, and hours of pause after failures in a row.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "acme/cache.hpp"
#include "acme/certificate.hpp"
#include "acme/client.hpp"
#include "acme/order_budget.hpp"

namespace quorvel::acme {

inline constexpr const char* kDefaultDirectoryUrl = "https://acme-v02.api.letsencrypt.org/directory";

// QUORVEL_ACME_DIRECTORY when it is set (tests, private authorities), else Let's Encrypt.
std::string DirectoryUrlFromEnvironment();

struct ManagerSettings {
  std::string host;            // the one name certificates are obtained for
  std::string directoryUrl;
  std::string cacheDirectory;  // created 0700 when first written
  ClientLimits limits;
  // The wall clock: certificate lifetimes and the order budget are read against it.
  std::function<SystemTime()> now = [] { return std::chrono::system_clock::now(); };
};

class CertificateManager : private ChallengeResponder {
 public:
  using CertificatePtr = std::shared_ptr<const Certificate>;
  using Ready = std::function<void(Result<CertificatePtr>)>;

  explicit CertificateManager(ManagerSettings settings);
  ~CertificateManager() override;
  CertificateManager(const CertificateManager&) = delete;
  CertificateManager& operator=(const CertificateManager&) = delete;

  // The host policy: only the configured host, as a DNS name; never an address, never no name.
  Status CheckName(std::string_view serverName) const;

  // Calls `ready` with the certificate for `serverName`, or with why there is none. It may run
  // at once on the calling thread or later on the manager's thread.
  void GetCertificate(std::string_view serverName, Ready ready);

  // The TLS-ALPN-01 answer for `serverName` while a validation for it is under way.
  CertificatePtr ChallengeCertificate(std::string_view serverName) const;

 private:
  Status Present(std::string_view name, std::string_view keyAuthorization) override;
  void CleanUp(std::string_view name) override;

  void requestObtain(Ready ready);
  void obtain();
  Result<CertificatePtr> loadCached();
  Result<CertificatePtr> order();
  Result<CertificatePtr> orderWithinBudget(SystemTime now);
  std::string pauseText(SystemTime now) const;
  void saveBudget();
  Result<std::shared_ptr<EVP_PKEY>> accountKey();
  void scheduleRenewal(const CertificatePtr& current, bool failed);

  ManagerSettings settings_;
  Status hostUsable_;
  CertCache cache_;

  mutable std::mutex mu_;
  CertificatePtr current_;
  std::vector<Ready> waiters_;
  bool obtaining_ = false;
  bool cacheRead_ = false;  // the cache was looked at once: a paused budget can refuse at once
  OrderBudget budget_;
  std::map<std::string, CertificatePtr, std::less<>> challenges_;

  // Used on the manager's thread only.
  std::unique_ptr<AcmeClient> client_;

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::steady_timer renewal_;
  std::thread thread_;
};

}  // namespace quorvel::acme
