#pragma once
// The last line at the root of a thread. Work reports its errors through Result; an exception
// that still escapes (a library that throws where nobody expected it) would otherwise end the
// whole process through std::terminate, and with it the VPN, the relay and the page. These log
// it instead and keep the process up.

#include <exception>
#include <string_view>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "util/log.hpp"

namespace quorvel::util {

void LogEscapedException(std::string_view thread, std::exception_ptr exception) noexcept;

// Runs `work`; an exception it lets escape is logged as an error of `thread` and goes no further.
template <class Work>
void RunGuarded(std::string_view thread, Work&& work) noexcept {
  try {
    std::forward<Work>(work)();
  } catch (...) {
    LogEscapedException(thread, std::current_exception());
  }
}

// io.run() until it returns. A handler that throws is logged and the loop goes on with the next
// one, as Asio expects of a thread that wants to keep serving.
void RunIoContext(boost::asio::io_context& io, std::string_view thread) noexcept;

}  // namespace quorvel::util
