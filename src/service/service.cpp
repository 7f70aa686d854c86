/*
 * Stores typed options, works out the executable path, picks the init system and maps action words
 * to service calls. New needs a chosen system: unless ChooseSystem has already run, it runs it
 * over HostSystems, then lets the chosen entry build the service. The choice is one process-wide
 * value without a lock, so it should be settled before threads start.
 */
#include "service/service.hpp"

#include <unistd.h>

#include <filesystem>
#include <optional>

#include "service/backends.hpp"
#include "service/host.hpp"

namespace quorvel::service {

// ---- options -------------------------------------------------------------------------------

KeyValue::KeyValue(std::initializer_list<std::pair<const std::string, OptionValue>> values)
    : values_(values.begin(), values.end()) {}

void KeyValue::set(std::string name, OptionValue value) { values_[std::move(name)] = std::move(value); }

// Gives null both for a missing name and for a value of another type, so the typed getters fall
// back in either case: an option stored as the integer 1 does not read as true through boolean.
template <class T>
const T* KeyValue::find(std::string_view name) const {
  auto found = values_.find(name);
  return found == values_.end() ? nullptr : std::get_if<T>(&found->second);
}

bool KeyValue::boolean(std::string_view name, bool fallback) const {
  const bool* value = find<bool>(name);
  return value ? *value : fallback;
}

int KeyValue::integer(std::string_view name, int fallback) const {
  const int* value = find<int>(name);
  return value ? *value : fallback;
}

std::string KeyValue::string(std::string_view name, std::string fallback) const {
  const std::string* value = find<std::string>(name);
  return value ? *value : fallback;
}

std::function<void()> KeyValue::function(std::string_view name, std::function<void()> fallback) const {
  const auto* value = find<std::function<void()>>(name);
  // A stored but empty function also yields the fallback, since calling an empty std::function
  // throws.
  return value && *value ? *value : fallback;
}

// ---- the description -----------------------------------------------------------------------

Result<std::string> Config::execPath() const {
  std::error_code error;
  if (!Executable.empty()) {
    std::filesystem::path path(Executable);
    if (path.is_relative()) {
      auto cwd = std::filesystem::current_path(error);
      if (error) return fail("getwd: {}", error.message());
      path = cwd / path;
    }
    // This works on the text alone: from /srv, "bin/../agent" becomes "/srv/agent", with no link
    // resolved and no test that the file exists.
    return path.lexically_normal().string();
  }
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail("readlink /proc/self/exe: {}", error.message());
  return self.string();
}

// ---- the init systems ----------------------------------------------------------------------

namespace {

// Set at process start, before any thread runs, and read-only after.
struct Choice {
  // Kept apart from system so that a search which found nothing is remembered and New does not
  // probe the host again.
  bool made = false;
  std::optional<System> system;
};

Choice& choice() {
  static Choice instance;
  return instance;
}

// A failed test counts as not interactive.
bool interactiveNoError() { return isInteractive().value_or(false); }

}  // namespace

std::vector<System> HostSystems() {
  // Each probe looks at the host when it is asked, with the PATH of that moment.
  auto probe = [](bool (*test)(const Host&)) { return [test] { return test(Host::Real()); }; };
  // Order matters because the first match wins. The last entry accepts any host, so an entry
  // placed after it would not be reached.
  return {
      {"linux-systemd", probe(isSystemd), interactiveNoError, newSystemdService},
      {"linux-upstart", probe(isUpstart), interactiveNoError, newUpstartService},
      {"linux-openrc", probe(isOpenRC), interactiveNoError, newOpenRCService},
      {"linux-rcs", probe(isRCS), interactiveNoError, newRCSService},
      {"linux-procd", probe(isProcd), interactiveNoError, newProcdService},
      {"unix-systemv", [] { return true; }, interactiveNoError, newSystemVService},
  };
}

void ChooseSystem(std::vector<System> systems) {
  Choice& chosen = choice();
  chosen.made = true;
  // Clearing first means that a repeated call without a match leaves no system instead of the
  // earlier one.
  chosen.system.reset();
  for (System& system : systems) {
    if (system.Detect()) {
      // The list is the function's own copy, so the match can be moved out. Returning here also
      // spares the later probes, one of which may start a process.
      chosen.system = std::move(system);
      return;
    }
  }
}

const System* ChosenSystem() {
  Choice& chosen = choice();
  // The pointer refers to the shared choice, so a later ChooseSystem changes or clears what it
  // points to.
  return chosen.system ? &*chosen.system : nullptr;
}

Result<std::unique_ptr<Service>> New(Interface& program, const Config& config) {
  if (config.Name.empty()) return fail("Config.Name field is required.");
  if (!choice().made) ChooseSystem(HostSystems());
  const System* system = ChosenSystem();
  if (!system) return fail("No service system detected.");
  return system->New(program, config);
}

quorvel::Status Control(Service& service, std::string_view action) {
  using Operation = quorvel::Status (Service::*)();
  static constexpr std::pair<std::string_view, Operation> actions[] = {
      {"start", &Service::Start},
      {"stop", &Service::Stop},
      {"restart", &Service::Restart},
      {"install", &Service::Install},
      {"uninstall", &Service::Uninstall},
  };
  // Starting from the failure lets an unmatched word share the wrapping below: "reload" gives
  // "Failed to reload", the service's text, then "Unknown action reload". Words must match
  // exactly, including case.
  quorvel::Status result = fail("Unknown action {}", action);
  for (const auto& [name, operation] : actions) {
    if (name == action) {
      result = (service.*operation)();
      break;
    }
  }
  if (!result) return fail("Failed to {} {}: {}", action, service.String(), result.error());
  return {};
}

}  // namespace quorvel::service
