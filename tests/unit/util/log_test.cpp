/*
 * Checks logging from the level names and line layout up to the files on disk. InitLog sets a
 * process-wide level and destination that the free logging functions then use, so each test that
 * logs calls it first with its own path. RotatingFile is tested directly with small size limits:
 * it sets a full file aside, compresses it and thins out old backups. The last test runs in a
 * child process, because it uses up every file descriptor there.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "descriptor_exhaustion.hpp"
#include "util/log.hpp"
#include "util/log_format.hpp"
#include "util/rotating_file.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// The process id keeps test runs at the same time apart. Removing the folder first clears what an
// earlier process with the same id may have left, so tests can count files from zero.
fs::path freshDirectory(const std::string& name) {
  fs::path dir = fs::path(::testing::TempDir()) / ("log_test_" + name + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string gunzip(const fs::path& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  std::string out;
  char buffer[4096];
  // gzread returns 0 at the end and a negative number on an error. Both end the loop, so a damaged
  // file yields short text and fails the comparison in the caller.
  for (int n; (n = gzread(gz, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  gzclose(gz);
  return out;
}

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  // Directory order is unspecified, while the tests pick names by position.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(LogLevel, ParsesNamesWithoutRegardToCase) {
  struct Case {
    const char* name;
    log::Level level;
  } cases[] = {{"panic", log::Level::Panic}, {"FATAL", log::Level::Fatal},
               {"error", log::Level::Error}, {"warn", log::Level::Warn},
               {"Warning", log::Level::Warn}, {"info", log::Level::Info},
               {"DEBUG", log::Level::Debug}, {"debug", log::Level::Debug},
               {"trace", log::Level::Trace}};
  for (const auto& c : cases) EXPECT_EQ(log::ParseLevel(c.name).value(), c.level) << c.name;
  // Names must match in full: neither a longer word nor a leading blank is accepted.
  for (const char* bad : {"verbose", "", "warnings", " info"})
    EXPECT_EQ(log::ParseLevel(bad).error().what(), fmt::format("not a valid log level: \"{}\"", bad));
}

TEST(LogFormat, WritesKeyValueLinesQuotingWhereNeeded) {
  // XYZ-1 means one hour east of UTC, so 13:05:09 UTC is expected as 14:05:09+01:00.
  setenv("TZ", "XYZ-1", 1);
  tzset();
  auto time = sys_days(year(2026) / 3 / 1) + hours(13) + minutes(5) + seconds(9);
  // The record points to this object, so the expected text takes its line number from here and
  // survives edits above. A null pointer leaves the file field out.
  std::source_location here = std::source_location::current();
  EXPECT_EQ(log::FormatText({log::Level::Info, time, "using kernel WireGuard", nullptr}),
            "time=\"2026-03-01T14:05:09+01:00\" level=info msg=\"using kernel WireGuard\"\n");
  EXPECT_EQ(log::FormatText({log::Level::Warn, time, "ready", &here}),
            fmt::format("time=\"2026-03-01T14:05:09+01:00\" level=warning msg=ready "
                        "file=\"log_test.cpp:{}\"\n",
                        here.line()));
  unsetenv("TZ");
  tzset();

  // Text made up of the plain characters in the first case stays bare, and so does an empty value.
  // Anything else is quoted: valid UTF-8 is kept as it is, while a byte that is not UTF-8 is
  // written as \x and two digits.
  struct Case {
    const char* in;
    const char* out;
  } values[] = {
      {"bare-value_1.2/x@y^z+", "bare-value_1.2/x@y^z+"},
      {"", ""},
      {"two words", "\"two words\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"line\nnext\ttab\x01", "\"line\\nnext\\ttab\\x01\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\xff\""},
  };
  for (const auto& c : values) {
    std::string out;
    log::AppendValue(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(LogFormat, ColouredLayoutIsForTerminalsOnly) {
  auto time = sys_days(year(2026) / 3 / 1);
  // The three seconds appear as [0003], and the message is padded to 44 columns.
  std::string line = log::FormatColoured({log::Level::Error, time, "boom", nullptr}, false, seconds(3));
  EXPECT_EQ(line, fmt::format("\x1b[31mERRO\x1b[0m[0003] {:<44} \n", "boom"));
}

TEST(InitLog, SendsLinesToTheFileWithCallerOnlyAtDebug) {
  fs::path dir = freshDirectory("levels");
  fs::path path = dir / "sub" / "quorvel.log";

  // The folder "sub" does not exist yet and must be created. The later calls name the same path
  // and have to append, since the lines of all three levels are expected in one file.
  ASSERT_TRUE(log::InitLog("DEBUG", path.string()));
  log::debug("first {}", 1);
  // Must stay directly below the debug call, whose line number it works out.
  int debugLine = __LINE__ - 1;
  ASSERT_TRUE(log::InitLog("trace", path.string()));
  log::trace("second");
  ASSERT_TRUE(log::InitLog("error", path.string()));
  log::info("hidden");
  log::error("third");

  std::string text = readAll(path);
  EXPECT_THAT(text, MatchesRegex(fmt::format(
                        "time=\"[-0-9T:+Z]+\" level=debug msg=\"first 1\" file=\"log_test.cpp:{}\"\n"
                        "time=\"[-0-9T:+Z]+\" level=trace msg=second\n"
                        "time=\"[-0-9T:+Z]+\" level=error msg=third\n",
                        debugLine)));
  // The log file is for its owner alone (0600), while the folder made for it can be listed by
  // others (0755).
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir / "sub").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);
}

// A failure that repeats as fast as accept can fail writes one line per interval, not one each.
TEST(RateLimitedLine, WritesOnceWithinItsIntervalAndOnlyAtAnEnabledLevel) {
  fs::path dir = freshDirectory("limited");
  fs::path path = dir / "quorvel.log";
  ASSERT_TRUE(log::InitLog("warn", path.string()));
  EXPECT_TRUE(fs::exists(path)) << "the file is opened by InitLog, before descriptors may run out";
  // With an interval of an hour, the thousand writes below fall within one interval and leave one
  // line. The other line has no waiting time, so the level is the only thing that can hold it
  // back.
  log::RateLimitedLine paused(log::Level::Error, hours(1));
  log::RateLimitedLine chatty(log::Level::Info, hours(0));
  for (int i = 0; i < 1000; ++i) {
    paused.write("accept paused: too many open files");
    chatty.write("not at this level");
  }
  // Moves the process-wide output off the file before its content is compared.
  ASSERT_TRUE(log::InitLog("info", "console"));
  EXPECT_THAT(readAll(path), MatchesRegex("time=\"[-0-9T:+Z]+\" level=error msg=\"accept paused: too many open files\"\n"));
}

TEST(InitLog, RefusesAnUnknownLevelAndChangesNothing) {
  fs::path dir = freshDirectory("refused");
  ASSERT_TRUE(log::InitLog("warn", (dir / "kept.log").string()));
  ::testing::internal::CaptureStderr();
  fs::path refused = dir / "refused.log";
  // The refusal is itself logged, through the settings still in force, which is why its text is
  // expected in kept.log and the new file is never created.
  auto status = log::InitLog("verbose", refused.string());
  std::string stderrText = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().what(), "not a valid log level: \"verbose\"");
  log::warn("still here");
  log::info("below the level");
  EXPECT_FALSE(fs::exists(refused));
  EXPECT_THAT(readAll(dir / "kept.log"),
              HasSubstr("level=error msg=\"Failed parsing log-level verbose: not a valid log level: "
                        "\\\"verbose\\\"\""));
  EXPECT_THAT(readAll(dir / "kept.log"), HasSubstr("msg=\"still here\""));
  EXPECT_THAT(readAll(dir / "kept.log"), Not(HasSubstr("below the level")));
}

TEST(InitLog, ConsoleLeavesTheOutputOnStandardError) {
  fs::path dir = freshDirectory("console");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(log::InitLog("info", "console"));
  log::info("to the console");
  std::string text = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(text, HasSubstr("level=info msg=\"to the console\""));
  ASSERT_TRUE(log::InitLog("info", ""));
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST(RotatingFile, RotatesBeforeAWriteThatWouldNotFitAndCompressesTheOldFile) {
  fs::path dir = freshDirectory("rotate");
  fs::path path = dir / "quorvel.log";
  {
    // The limit is 10 bytes. 5 + 5 fills the file exactly and stays, while "abc" would make 13, so
    // the file is set aside first. The 16 bytes of the last write could not fit even an empty
    // file, so it fails and leaves "abc" as the content. The block ends the object before the
    // folder is listed, and by then the backup has to be compressed.
    util::RotatingFile file(path.string(), {.maxSize = 10, .maxBackups = 10, .maxAge = hours(24)});
    ASSERT_TRUE(file.Write("12345"));
    ASSERT_TRUE(file.Write("67890"));  // exactly full: still one file
    ASSERT_TRUE(file.Write("abc"));
    EXPECT_EQ(file.Write("this is too long").error().what(),
              "write length 16 exceeds maximum file size 10");
  }
  // '-' sorts before '.', so backups come ahead of quorvel.log.
  auto names = namesIn(dir);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_THAT(names[0], MatchesRegex("quorvel-[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}"
                                     "\\.[0-9]{3}\\.log\\.gz"));
  EXPECT_EQ(names[1], "quorvel.log");
  EXPECT_EQ(gunzip(dir / names[0]), "1234567890");
  EXPECT_EQ(readAll(path), "abc");
}

TEST(RotatingFile, KeepsTenBackupsAndDropsOnesOlderThanTheLimit) {
  fs::path dir = freshDirectory("backups");
  fs::path path = dir / "quorvel.log";
  std::ofstream(dir / "quorvel-2000-01-01T00-00-00.000.log") << "ancient";
  // Has the same date form but another base name, so the clean-up must leave it alone.
  std::ofstream(dir / "other-2000-01-01T00-00-00.000.log") << "not ours";
  {
    util::RotatingFile file(path.string(), {.maxSize = 4, .maxBackups = 10, .maxAge = hours(24)});
    // Each write fills the file, so each one after the first rotates: twelve writes make eleven
    // backups, 0000 to 0010, with 0011 in the current file. The positions checked below rely on
    // backup names that stay distinct and sort in writing order even when rotations follow each
    // other this quickly.
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(file.Write(fmt::format("{:04}", i)));
  }
  auto names = namesIn(dir);
  ASSERT_EQ(names.size(), 12u);  // ten backups, the current file, the foreign file
  EXPECT_EQ(names.front(), "other-2000-01-01T00-00-00.000.log");
  EXPECT_EQ(names.back(), "quorvel.log");
  EXPECT_EQ(readAll(path), "0011");
  // The newest ten survive: 0001 to 0010; 0000 and the ancient file are gone.
  EXPECT_EQ(gunzip(dir / names[1]), "0001");
  EXPECT_EQ(gunzip(dir / names[10]), "0010");
}

TEST(RotatingFile, AppendsToAnExistingFileAndRotatesOneThatIsFull) {
  fs::path dir = freshDirectory("existing");
  fs::path path = dir / "quorvel.log";
  std::ofstream(path) << "old\n";
  ::chmod(path.c_str(), 0640);
  {
    util::RotatingFile file(path.string());
    ASSERT_TRUE(file.Write("new\n"));
  }
  EXPECT_EQ(readAll(path), "old\nnew\n");

  // A file that has just reached 100 MiB is set aside before the next line; the new file
  // takes its permission bits.
  fs::resize_file(path, 100ull * 1024 * 1024);
  {
    // A new object must count what is already on disk: 104857600 bytes plus the six of "fresh\n"
    // pass the limit.
    util::RotatingFile file(path.string());
    ASSERT_TRUE(file.Write("fresh\n"));
  }
  EXPECT_EQ(readAll(path), "fresh\n");
  // 0640 was set by hand above and differs from the 0600 of a new log, so finding it here shows
  // that the bits were carried over.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(namesIn(dir).size(), 2u);
}

// The moment a flood is worth logging is the moment the process has no descriptor left: the file
// opened beforehand takes every line, and a rotation that cannot open its new file leaves the
// current one in use instead of losing the line.
[[noreturn]] void writeWithoutAFreeDescriptor(const fs::path& path) {
  util::RotatingFile file(path.string(), {.maxSize = 10, .maxBackups = 10, .maxAge = hours(24)});
  if (!file.Open()) std::_Exit(2);
  // Descriptor numbers from 64 up are refused from here on, so the loop below needs few calls to
  // use up the rest. Those already open keep working.
  rlimit few{64, 64};
  if (::setrlimit(RLIMIT_NOFILE, &few) != 0) std::_Exit(3);
  // Open starts a maintenance pass that holds a directory descriptor for a moment; whatever it
  // gives back while we wait is taken too, so the writes below really find none free.
  for (int round = 0; round < 20; ++round) {
    // Duplicates standard error until no number is left. Twenty rounds with a pause of 25 ms give
    // the maintenance pass about half a second to finish.
    while (::dup(STDERR_FILENO) >= 0) {
    }
    ::usleep(25'000);
  }
  // 6 + 7 bytes exceed the limit of 10, so the second write asks for a rotation that cannot open
  // its new file. It must still succeed by adding to the current one.
  bool written = file.Write("first.") && file.Write("second.");
  std::_Exit(written ? 0 : 4);
}

TEST(RotatingFile, WritesOnWithoutAFreeDescriptor) {
  SKIP_UNDER_SANITIZERS();
  fs::path dir = freshDirectory("exhausted");
  fs::path path = dir / "quorvel.log";
  EXPECT_EXIT(writeWithoutAFreeDescriptor(path), ::testing::ExitedWithCode(0), "");
  // Both pieces in one file show that the failed rotation left the original under its own name.
  EXPECT_EQ(readAll(path), "first.second.");
}

}  // namespace
}  // namespace quorvel
