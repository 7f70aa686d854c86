#pragma once
// The init-system back-ends, made by the system table (service.cpp), and the renderings of
// their files, which tests compare with golden copies.

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "service/service.hpp"

namespace quorvel::service {

std::unique_ptr<Service> newSystemdService(Interface& program, std::string platform, const Config& config);
std::unique_ptr<Service> newUpstartService(Interface& program, std::string platform, const Config& config);
std::unique_ptr<Service> newOpenRCService(Interface& program, std::string platform, const Config& config);
std::unique_ptr<Service> newRCSService(Interface& program, std::string platform, const Config& config);
std::unique_ptr<Service> newProcdService(Interface& program, std::string platform, const Config& config);
std::unique_ptr<Service> newSystemVService(Interface& program, std::string platform, const Config& config);

// The files as Install writes them; Path is the description's execPath.
Result<std::string> renderSystemdUnit(const Config& config, bool hasOutputFileSupport);
Result<std::string> renderSysvScript(const Config& config);
Result<std::string> renderRCSScript(const Config& config);
Result<std::string> renderProcdScript(const Config& config);
Result<std::string> renderUpstartJob(const Config& config, bool hasKillStanza, bool hasSetUIDStanza);
Result<std::string> renderOpenRCScript(const Config& config);

// systemd's version from the output of "systemctl --version", -1 when it names none.
long long systemdVersionFrom(const std::string& output);
// Upstart's version from the output of "initctl --version".
std::optional<std::array<int, 3>> upstartVersionFrom(const std::string& output);

}  // namespace quorvel::service
