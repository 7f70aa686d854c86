// Placeholder until the file logger lands: everything goes to standard error.
#include "util/log.hpp"

#include <cstdio>
#include <cstdlib>

namespace quorvel::log {

void write(Level, std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
}
bool enabled(Level) { return true; }
Status InitLog(std::string_view, std::string_view) { return {}; }
void fatalMessage(std::string_view message) {
  write(Level::Fatal, message);
  std::exit(1);
}

}  // namespace quorvel::log
