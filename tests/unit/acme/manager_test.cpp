/*
 * Checks the certificate manager with a directory address that no authority serves, so a request
 * ends either in a certificate from the cache folder or in an error. Each manager test takes a
 * fresh folder from the fixture, builds settings over it, constructs a manager and waits for the
 * answer to a request by name. The cache folder is what one manager leaves to the next, which is
 * how a restart is imitated. The last test needs no manager and checks how the directory address
 * is picked from the environment.
 */
#include "acme/manager.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace quorvel::acme {
namespace {

// No authority answers here: any order fails at once, so a test sees what came from the cache.
constexpr const char* kUnreachable = "https://127.0.0.1:1/directory";

class ManagerTest : public testing::ScratchFolderTest {
 protected:
  ManagerSettings settings(std::string host) {
    return {.host = std::move(host), .directoryUrl = kUnreachable,
            .cacheDirectory = root_ + "/cert", .limits = {}};
  }

  // Turns the callback interface into a blocking call. The callback has to run exactly once:
  // without a call the wait never ends, and a second set_value would throw.
  static Result<CertificateManager::CertificatePtr> get(CertificateManager& manager,
                                                         std::string_view name) {
    std::promise<Result<CertificateManager::CertificatePtr>> done;
    manager.GetCertificate(name, [&](Result<CertificateManager::CertificatePtr> result) {
      done.set_value(std::move(result));
    });
    return done.get_future().get();
  }

};

TEST_F(ManagerTest, AllowsOnlyTheConfiguredHostName) {
  struct Case {
    std::string host, serverName;
    bool allowed;
  };
  // Letter case is ignored on both sides, but a trailing dot is not. An address, an empty name or
  // a name with an underscore is refused even when host and server name are equal.
  for (const auto& c : {Case{"vpn.example.test", "vpn.example.test", true},
                        Case{"VPN.Example.test", "vpn.example.TEST", true},
                        Case{"vpn.example.test", "other.example.test", false},
                        Case{"vpn.example.test", "", false},
                        Case{"vpn.example.test", "vpn.example.test.", false},
                        Case{"203.0.113.7", "203.0.113.7", false},
                        Case{"2001:db8::1", "2001:db8::1", false},
                        Case{"", "", false},
                        Case{"bad_name.test", "bad_name.test", false}}) {
    CertificateManager manager(settings(c.host));
    EXPECT_EQ(static_cast<bool>(manager.CheckName(c.serverName)), c.allowed)
        << c.host << " / " << c.serverName;
  }
}

TEST_F(ManagerTest, ServesTheCachedCertificateWithoutAnOrder) {
  auto issued = makeChallengeCertificate("vpn.example.test", "stands in for an issued chain");
  ASSERT_TRUE(issued);
  // Written to the folder named in the settings before the manager exists, so it is found whenever
  // the manager reads its cache.
  ASSERT_TRUE(CertCache(root_ + "/cert").Write("vpn.example.test", cacheText(*issued)));

  CertificateManager manager(settings("vpn.example.test"));
  auto served = get(manager, "vpn.example.test");
  ASSERT_TRUE(served) << served.error().what();
  EXPECT_EQ(X509_cmp((*served)->chain.front().get(), issued->chain.front().get()), 0);
  EXPECT_FALSE(get(manager, "other.example.test"));
}

TEST_F(ManagerTest, HandshakesWaitingOnAFailedOrderAllHearOfItAndTheNextWaitsOut) {
  CertificateManager manager(settings("vpn.example.test"));
  std::vector<std::future<Result<CertificateManager::CertificatePtr>>> waiting;
  // Sized once and never grown, because each callback holds a reference to its element.
  std::vector<std::promise<Result<CertificateManager::CertificatePtr>>> promises(8);
  for (auto& promise : promises) {
    waiting.push_back(promise.get_future());
    manager.GetCertificate("vpn.example.test", [&promise](auto result) {
      promise.set_value(std::move(result));
    });
  }
  // Waits for all eight callbacks, so the request below is made after the order has failed.
  for (auto& result : waiting) EXPECT_FALSE(result.get());
  auto again = get(manager, "vpn.example.test");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().what().find("next in"), std::string::npos) << again.error().what();
  EXPECT_FALSE(std::filesystem::exists(root_ + "/cert/vpn.example.test"));
}

TEST_F(ManagerTest, FailedOrdersPauseOrderingEvenAcrossARestart) {
  std::atomic<int64_t> seconds{1'800'000'000};
  auto withClock = [&] {
    auto configured = settings("vpn.example.test");
    configured.now = [&] { return SystemTime(std::chrono::seconds(seconds.load())); };
    return configured;
  };
  // A success becomes a text too, so an unexpected certificate fails the substring check instead
  // of having its error read.
  auto errorOf = [](const Result<CertificateManager::CertificatePtr>& result) {
    return result ? std::string("a certificate") : result.error().what();
  };
  {
    CertificateManager manager(withClock());
    // The directory's address in the error shows that an order was really tried.
    EXPECT_THAT(errorOf(get(manager, "vpn.example.test")), ::testing::HasSubstr("127.0.0.1:1"));
    EXPECT_THAT(errorOf(get(manager, "vpn.example.test")),
                ::testing::HasSubstr("paused after 1 failed order in a row, next in 600 s"));
  }
  seconds += 60;
  {
    // A restart reads the pause from the cache and does not order.
    CertificateManager manager(withClock());
    // 60 of the 600 seconds have passed, which leaves 540.
    EXPECT_THAT(errorOf(get(manager, "vpn.example.test")), ::testing::HasSubstr("next in 540 s"));
    seconds += 540;
    // At 60 + 540 = 600 seconds the pause is over, so this orders again, and the second failure
    // doubles the pause to 1200.
    EXPECT_THAT(errorOf(get(manager, "vpn.example.test")), ::testing::HasSubstr("127.0.0.1:1"));
    EXPECT_THAT(errorOf(get(manager, "vpn.example.test")),
                ::testing::HasSubstr("paused after 2 failed orders in a row, next in 1200 s"));
  }
  struct stat saved {};
  ASSERT_EQ(::stat((root_ + "/cert/acme_orders_vpn.example.test").c_str(), &saved), 0);
  // The mask drops the file type bits; only the owner may read and write the saved state.
  EXPECT_EQ(saved.st_mode & 0777, 0600u);
}

TEST(DirectoryUrl, DefaultsToLetsEncryptAndYieldsToTheEnvironment) {
  ::unsetenv("QUORVEL_ACME_DIRECTORY");
  // The variable is cleared first, so a value set in the caller's shell cannot decide the result.
  EXPECT_EQ(DirectoryUrlFromEnvironment(), "https://acme-v02.api.letsencrypt.org/directory");
  ::setenv("QUORVEL_ACME_DIRECTORY", "https://localhost:14000/dir", 1);
  EXPECT_EQ(DirectoryUrlFromEnvironment(), "https://localhost:14000/dir");
  ::unsetenv("QUORVEL_ACME_DIRECTORY");
}

}  // namespace
}  // namespace quorvel::acme
