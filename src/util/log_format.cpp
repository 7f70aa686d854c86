/*
 * Turns a log entry into one finished line, either key=value text or a coloured terminal layout.
 * The key=value form passes the time, message and caller through AppendValue, which quotes
 * whatever is not plain, so a line break in a message cannot start a second line. The coloured
 * form inserts the message unquoted and pads it for reading by eye. The functions share no state,
 * so the caller's lock matters only for the output.
 */
#include "util/log_format.hpp"

#include <cctype>

#include <fmt/format.h>

#include "util/time.hpp"
#include "util/utf8.hpp"

namespace quorvel::log {
namespace {

// An empty value counts as bare, so an empty message yields "msg=" with no quotes. A time stamp
// contains ":" and is therefore quoted.
bool isBare(std::string_view value) {
  for (unsigned char c : value) {
    if (!std::isalnum(c) && c != '-' && c != '.' && c != '_' && c != '/' && c != '@' && c != '^' &&
        c != '+')
      return false;
  }
  return true;
}

// Quotes like Go's %q, which is what readers of these lines (logfmt parsers) expect.
void appendQuoted(std::string& out, std::string_view value) {
  out.push_back('"');
  for (std::size_t i = 0; i < value.size();) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    char32_t codePoint = 0;
    std::size_t length = util::DecodeUtf8(value.substr(i), codePoint);
    // A length of zero means the bytes here do not decode; one byte is escaped and decoding
    // resumes at the next, so 0xff becomes \xff.
    if (length == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (auto escape = util::CommonEscape(c); !escape.empty()) {
      out += escape;
    } else if (c == '\a' || c == '\v') {
      out += c == '\a' ? "\\a" : "\\v";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if ((codePoint >= 0x80 && codePoint < 0xA0) || codePoint == 0x2028 ||
               codePoint == 0x2029 || codePoint == 0xFEFF) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(codePoint));
    } else {
      out.append(value.substr(i, length));
    }
    i += length;
  }
  out.push_back('"');
}

std::string callerText(const std::source_location& location) {
  std::string_view file = location.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return fmt::format("{}:{}", file, location.line());
}

// ANSI foreground colours: 37 white, 33 yellow, 36 cyan and 31 red, the last for error, fatal and
// panic.
int colourOf(Level level) {
  switch (level) {
    case Level::Debug:
    case Level::Trace: return 37;
    case Level::Warn: return 33;
    case Level::Info: return 36;
    default: return 31;
  }
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warn: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  // Reached only by a value outside the enum, as the switch covers each named level.
  return "unknown";
}

void AppendValue(std::string& out, std::string_view value) {
  if (isBare(value)) out.append(value);
  else appendQuoted(out, value);
}

std::string FormatText(const Entry& entry) {
  std::string line = "time=";
  AppendValue(line, util::FormatRfc3339(entry.time));
  line += " level=";
  line += LevelName(entry.level);
  line += " msg=";
  AppendValue(line, entry.message);
  if (entry.location) {
    line += " file=";
    AppendValue(line, callerText(*entry.location));
  }
  line += '\n';
  return line;
}

std::string FormatColoured(const Entry& entry, bool fullTimestamp, std::chrono::seconds elapsed) {
  // Four letters keep the column even: "warning" becomes WARN and "debug" becomes DEBU.
  std::string levelText(LevelName(entry.level).substr(0, 4));
  for (auto& c : levelText) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The short form pads the seconds to four digits, so 7 prints as 0007.
  std::string stamp = fullTimestamp ? util::FormatRfc3339(entry.time)
                                    : fmt::format("{:04}", elapsed.count());
  std::string caller = entry.location ? " " + callerText(*entry.location) : "";
  std::string_view message = entry.message;
  while (message.ends_with('\n')) message.remove_suffix(1);
  return fmt::format("\x1b[{}m{}\x1b[0m[{}]{} {:<44} \n", colourOf(entry.level), levelText, stamp,
                     caller, message);
}

}  // namespace quorvel::log
