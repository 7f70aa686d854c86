#include "config/config.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "config/defaults.hpp"
#include "config/fields.hpp"
#include "util/file.hpp"
#include "util/json.hpp"
#include "util/program_directory.hpp"

namespace quorvel::config {
namespace {

std::string directoryPath() { return util::ProgramDirectory() + "conf"; }
std::string filePath() { return util::ProgramDirectory() + "conf/config.json"; }

struct Decoded {
  Config config;
  std::set<std::string> present;  // keys the file sets (a null value sets nothing)
};

Result<Decoded> decode(std::string_view text) {
  auto value = util::json::Parse(text);
  if (!value) return fail(value.error());
  Decoded decoded;
  util::json::ObjectReader reader;
  for (const auto& field : kFields)
    std::visit([&](auto member) { reader.Field(field.key, &(decoded.config.*member)); }, field.member);
  if (auto status = reader.Read(*value, "config", &decoded.present); !status) return fail(status.error());
  return decoded;
}

Result<Config> create() {
  Config config;
  if (auto status = FillMissing(config, {}); !status) return fail(status.error());
  if (auto status = Save(config); !status) return fail(status.error());
  return config;
}

}  // namespace

Result<std::string> Encode(const Config& config) {
  util::json::Writer writer(1);
  writer.BeginObject();
  for (const auto& field : kFields) {
    writer.Key(field.key);
    std::visit(
        [&](auto member) {
          const auto& value = config.*member;
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, float>) writer.Float32(value);
          else if constexpr (std::is_same_v<T, std::string>) writer.String(value);
          else if constexpr (std::is_same_v<T, int64_t>) writer.Int(value);
          else writer.Bool(value);
        },
        field.member);
  }
  writer.EndObject();
  return writer.Finish();
}

Status Save(const Config& config) {
  auto text = Encode(config);
  if (!text) return fail(text.error());
  struct stat info {};
  if (::stat(directoryPath().c_str(), &info) != 0 && errno == ENOENT) {
    // A failure shows as the write error below.
    ::mkdir(directoryPath().c_str(), 0751);
  }
  return util::ReplaceFile(filePath(), *text, 0600);
}

Result<Config> LoadOrCreate() {
  auto text = util::ReadFileIfExists(filePath());
  if (!text) return fail(text.error());
  if (!*text) return create();

  auto decoded = decode(**text);
  if (!decoded) return fail(decoded.error());
  Config& config = decoded->config;
  if (config.Version != kVersion) {
    config.Version = kVersion;
    decoded->present.insert("version");
    if (auto status = FillMissing(config, decoded->present); !status) return fail(status.error());
    (void)Save(config);  // the upgraded record is good to run with even if it cannot be stored
  }
  return config;
}

}  // namespace quorvel::config
