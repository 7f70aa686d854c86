/*
 * Logs exceptions that escaped a thread's work and keeps an Asio loop running after them.
 */
#include "util/thread_guard.hpp"

namespace quorvel::util {

void LogEscapedException(std::string_view thread, std::exception_ptr exception) noexcept {
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& error) {
    // Logging can throw too, and an exception leaving a noexcept function would end the process.
    try {
      log::error("{}: unexpected error: {}", thread, error.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      log::error("{}: unexpected error of unknown kind", thread);
    } catch (...) {
    }
  }
}

void RunIoContext(boost::asio::io_context& io, std::string_view thread) noexcept {
  for (;;) {
    try {
      // After an exception, run may be called again without restart().
      io.run();
      return;
    } catch (...) {
      LogEscapedException(thread, std::current_exception());
    }
  }
}

}  // namespace quorvel::util
