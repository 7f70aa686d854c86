// route_probe DESTINATION [SOURCE [INPUT-MAC]]: takes a snapshot of the kernel's routes and prints
// "interface gateway preferred-source" ("-" for an absent part), or "error: TEXT" and exits 1.
#include <cstdio>
#include <string>
#include <vector>

#include "util/ip.hpp"
#include "util/route.hpp"

namespace {

std::string orDash(const std::string& text) { return text.empty() ? "-" : text; }
std::string addressText(const quorvel::util::IP& ip) {
  return ip.empty() ? "-" : quorvel::util::IPToString(ip);
}

std::vector<std::uint8_t> parseMac(const std::string& text) {
  std::vector<std::uint8_t> mac;
  for (std::size_t at = 0; at < text.size(); at += 3) mac.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(at, 2), nullptr, 16)));
  return mac;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: route_probe DESTINATION [SOURCE [INPUT-MAC]]\n");
    return 2;
  }
  auto parse = [](const char* text) {
    if (auto ip = quorvel::util::ParseIP(text)) return *ip;
    // Anything that is not an address is taken as raw bytes, to probe the length check.
    return quorvel::util::IP(text, text + std::char_traits<char>::length(text));
  };
  auto router = quorvel::util::NewRouter();
  if (!router) {
    std::printf("error: %s\n", router.error().what().c_str());
    return 1;
  }
  auto route = router->RouteWithSrc(argc > 3 ? parseMac(argv[3]) : std::vector<std::uint8_t>{},
                                    argc > 2 ? parse(argv[2]) : quorvel::util::IP{}, parse(argv[1]));
  if (!route) {
    std::printf("error: %s\n", route.error().what().c_str());
    return 1;
  }
  std::printf("%s %s %s\n", orDash(route->iface.Name).c_str(), addressText(route->gateway).c_str(),
              addressText(route->preferredSrc).c_str());
  return 0;
}
