/*
 * Filters, formats and writes log lines through one process-wide logger. The free functions test
 * the level without a lock, then the logger formats and writes the entry under its mutex, to
 * standard error or to a rotating file. InitLog parses the level name and reconfigures the logger
 * while other threads may be using it. RateLimitedLine sits in front and holds back repeats, and
 * the fatal functions write their line and end the process.
 */
#include "util/log.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "util/log_format.hpp"
#include "util/rotating_file.hpp"

namespace quorvel::log {
namespace {

using Clock = std::chrono::system_clock;

class ProcessLogger {
 public:
  bool enabled(Level level) const {
    // Severity falls as the enum value rises: at Info (4), Warn (3) passes and Debug (5) does not.
    return static_cast<int>(level) <= level_.load(std::memory_order_acquire);
  }

  void write(Level level, std::string_view message, const std::source_location* location) {
    // The entry only borrows the message and the location, which is enough because the line is
    // built before this call returns.
    Entry entry{level, Clock::now(), message,
                reportCaller_.load(std::memory_order_relaxed) ? location : nullptr};
    std::lock_guard lock(mu_);
    if (!file_) {
      std::string line = ::isatty(STDERR_FILENO)
                             ? FormatColoured(entry, fullTimestamp_,
                                              std::chrono::floor<std::chrono::seconds>(entry.time - start_))
                             : FormatText(entry);
      std::fwrite(line.data(), 1, line.size(), stderr);
      return;
    }
    if (auto status = file_->Write(FormatText(entry)); !status)
      std::fprintf(stderr, "Failed to write to log, %s\n", status.error().what().c_str());
  }

  void configure(Level level, std::string_view path) {
    {
      std::lock_guard lock(mu_);
      bool console = path.empty() || path == "console";
      // Replacing the file under the mutex means that no writer can be using the old one when it
      // is destroyed.
      file_ = console ? nullptr : std::make_unique<util::RotatingFile>(std::string(path));
      // Opened now, while descriptors are plenty; a failure shows at the first message instead.
      if (file_) (void)file_->Open();
      fullTimestamp_ = true;
    }
    // Stored before the level: the release store below pairs with the acquire load in enabled(),
    // so a thread that sees the new level also sees this setting.
    reportCaller_.store(level == Level::Debug, std::memory_order_relaxed);
    // Last, in one store: other threads may already be logging.
    level_.store(static_cast<int>(level), std::memory_order_release);
  }

 private:
  std::atomic<int> level_{static_cast<int>(Level::Info)};
  std::atomic<bool> reportCaller_{false};
  std::mutex mu_;
  std::unique_ptr<util::RotatingFile> file_;
  bool fullTimestamp_ = false;
  const Clock::time_point start_ = Clock::now();
};

// Never destroyed: threads may still log while the process exits.
ProcessLogger& logger() {
  static ProcessLogger* instance = new ProcessLogger();
  return *instance;
}

}  // namespace

bool enabled(Level level) { return logger().enabled(level); }

void write(Level level, std::string_view message) {
  if (enabled(level)) logger().write(level, message, nullptr);
}

void write(Level level, std::string_view message, const std::source_location& location) {
  if (enabled(level)) logger().write(level, message, &location);
}

void RateLimitedLine::write(std::string_view message, const std::source_location& location) {
  if (!enabled(level_)) return;
  std::uint64_t held;
  {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    // next_ starts at the clock's epoch, which lets the first call through. With a 10 s interval,
    // a line at 0 s and 500 calls before 10 s, the next call after that reports "500 more". The
    // count waits for that call; no timer writes it.
    if (now < next_) {
      ++held_;
      return;
    }
    next_ = now + interval_;
    held = std::exchange(held_, 0);
  }
  // Written after mu_ is released, so callers being held back do not wait for the disk or
  // terminal.
  if (held == 0) {
    logger().write(level_, message, &location);
  } else {
    logger().write(level_, fmt::format("{} ({} more since the last report)", message, held), &location);
  }
}

Result<Level> ParseLevel(std::string_view name) {
  std::string lower(name);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::pair<std::string_view, Level> names[] = {
      {"panic", Level::Panic}, {"fatal", Level::Fatal}, {"error", Level::Error},
      {"warn", Level::Warn},   {"warning", Level::Warn}, {"info", Level::Info},
      {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  for (const auto& [text, level] : names)
    if (lower == text) return level;
  return fail("not a valid log level: \"{}\"", name);
}

Status InitLog(std::string_view levelName, std::string_view path) {
  auto level = ParseLevel(levelName);
  if (!level) {
    // Goes to the logger as it was configured before this call, because configure() has not run.
    error("Failed parsing log-level {}: {}", levelName, level.error());
    return fail(level.error());
  }
  logger().configure(*level, path);
  return {};
}

namespace {

// Fatal lines can come from any thread while others still run, so the process ends without
// running destructors that those threads may depend on.
[[noreturn]] void endProcess() {
  // _Exit does not promise to flush stdio buffers, so pending output is flushed first.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

void fatalMessage(std::string_view message) {
  // Skips the enabled() test, so the last message appears even at level panic.
  logger().write(Level::Fatal, message, nullptr);
  endProcess();
}

void fatalMessage(std::string_view message, const std::source_location& location) {
  logger().write(Level::Fatal, message, &location);
  endProcess();
}

}  // namespace quorvel::log
