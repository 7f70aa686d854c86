// Run: Start, the wait, Stop; and the two loggers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <thread>

#include "helpers.hpp"
#include "service/backends.hpp"
#include "service/loggers.hpp"

namespace quorvel::service {
namespace {

class Program : public Interface {
 public:
  quorvel::Status Start(Service& service) override {
    events.push_back("start " + service.String());
    if (failStart) return fail("cannot start");
    if (signalFromWorker) {
      // The program's own thread: it inherits the blocked mask, so the signal waits for Run.
      worker = std::thread([] { ::kill(::getpid(), SIGTERM); });
    }
    return {};
  }
  quorvel::Status Stop(Service&) override {
    events.push_back("stop");
    if (worker.joinable()) worker.join();
    if (failStop) return fail("cannot stop");
    return {};
  }

  std::vector<std::string> events;
  bool failStart = false, failStop = false, signalFromWorker = false;
  std::thread worker;
};

// The text with every digit turned into 0, to compare lines that hold the time.
std::string masked(std::string text) {
  for (char& c : text) {
    if (std::isdigit(static_cast<unsigned char>(c))) c = '0';
  }
  return text;
}

Config describe() {
  Config config;
  config.Name = "quorvel";
  return config;
}

TEST(Run, CallsStartThenTheWaitThenStop) {
  Program program;
  Config config = describe();
  config.Option.set("RunWait", std::function<void()>([&] { program.events.push_back("wait"); }));
  auto service = newSystemVService(program, "unix-systemv", config);
  EXPECT_TRUE(service->Run());
  EXPECT_EQ(program.events, (std::vector<std::string>{"start quorvel", "wait", "stop"}));

  program.failStop = true;
  EXPECT_EQ(service->Run().error().message, "cannot stop");

  program.events.clear();
  program.failStart = true;
  EXPECT_EQ(service->Run().error().message, "cannot start");
  EXPECT_EQ(program.events, std::vector<std::string>{"start quorvel"});  // no wait, no Stop
}

TEST(Run, WaitsForTheTerminationSignalByDefault) {
  for (int signal : {SIGTERM, SIGINT}) {
    Program program;
    Config config = describe();
    auto service = newSystemdService(program, "linux-systemd", config);
    std::thread sender;
    if (signal == SIGTERM) {
      program.signalFromWorker = true;
    } else {
      // Sent to the process from a thread that exists before Run; the mask of the waiting
      // thread decides only where it may go, so block it here too.
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGINT);
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      sender = std::thread([] { ::kill(::getpid(), SIGINT); });
    }
    EXPECT_TRUE(service->Run());
    if (sender.joinable()) sender.join();
    EXPECT_EQ(program.events, (std::vector<std::string>{"start quorvel", "stop"}));
  }
}

TEST(Loggers, ConsoleLinesCarryPrefixAndTime) {
  EXPECT_EQ(masked(consoleLine("I: ", "ready")), "I: 00:00:00 ready\n");
  EXPECT_EQ(masked(consoleLine("E: ", "done\n")), "E: 00:00:00 done\n");
  EXPECT_TRUE(consoleLogger()->Infof("{} clients", 3));
}

TEST(Loggers, SyslogMessagesCarryFacilityZeroSeverityAndTag) {
  testing::TempDir dir;
  std::string socketPath = dir / "log";
  int receiver = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  std::vector<std::string> failures;
  auto logger = newSysLoggerAt({dir / "missing", socketPath}, "quorvel",
                               [&](const Error& error) { failures.push_back(error.message); });
  ASSERT_TRUE(logger) << logger.error().message;
  EXPECT_TRUE((*logger)->Error("broken"));
  EXPECT_TRUE((*logger)->Warningf("{} left", 2));
  EXPECT_TRUE((*logger)->Info("ready"));
  auto* sys = dynamic_cast<SysLogger*>(logger->get());
  ASSERT_NE(sys, nullptr);
  EXPECT_EQ(sys->Write("raw").value_or(0), 3u);
  EXPECT_TRUE(sys->Notice("note"));

  std::string pid = std::to_string(::getpid());
  for (auto [severity, text] : {std::pair{3, "broken"}, {4, "2 left"}, {6, "ready"}, {6, "raw"}, {5, "note"}}) {
    char buffer[512];
    ssize_t n = ::recv(receiver, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0);
    std::string message(buffer, static_cast<size_t>(n));
    // <PRI>Mmm dd hh:mm:ss TAG[PID]: MSG, the day padded with a space
    std::string head = "<" + std::to_string(severity) + ">";
    ASSERT_TRUE(message.starts_with(head)) << message;
    ASSERT_GT(message.size(), head.size() + 4);
    std::string rest = masked(message.substr(head.size() + 4));
    if (rest[0] == ' ') rest[0] = '0';
    EXPECT_EQ(rest, "00 00:00:00 quorvel[" + std::string(pid.size(), '0') + "]: " + masked(text) + "\n") << message;
  }

  // The syslog daemon goes away: the failure is returned and also handed to the sink.
  ::close(receiver);
  std::filesystem::remove(socketPath);
  EXPECT_FALSE((*logger)->Info("lost"));
  EXPECT_EQ(failures.size(), 1u);
  EXPECT_FALSE(newSysLoggerAt({dir / "missing"}, "quorvel", nullptr));
}

}  // namespace
}  // namespace quorvel::service
