/*
 * Loads, stores and compares the configuration record, with kFields as the one list that ties JSON
 * keys to members of Config. LoadOrCreate reads the file, creates it when missing and upgrades it
 * when its version differs. New values go through Save, which checks them and hands the accepted
 * record to Rewrite; an upgrade calls Rewrite directly. Reloader sits on top of LoadOrCreate and
 * falls back on the last record that loaded.
 */
#include "config/config.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <set>

#include "config/defaults.hpp"
#include "config/fields.hpp"
#include "config/settings.hpp"
#include "util/file.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/program_directory.hpp"

namespace quorvel::config {
namespace {

std::string directoryPath() { return util::ProgramDirectory() + "conf"; }

// The keys travel with the record because a value left at its default looks the same as one the
// file sets to that default; FillMissing needs to know the difference.
struct Decoded {
  Config config;
  std::set<std::string> present;  // keys the file sets (a null value sets nothing)
};

Result<Decoded> decodeValue(const util::json::Value& value) {
  Decoded decoded;
  util::json::ObjectReader reader;
  // Each field holds a pointer to a member of one of several types; visit picks the Field overload
  // for that type, so a new setting needs no code here.
  for (const auto& field : kFields)
    std::visit([&](auto member) { reader.Field(field.key, &(decoded.config.*member)); }, field.member);
  if (auto status = reader.Read(value, "config", &decoded.present); !status) return fail(status.error());
  return decoded;
}

Result<Decoded> decode(std::string_view text) {
  auto value = util::json::Parse(text);
  if (!value) return fail(value.error());
  return decodeValue(*value);
}

// Nothing counts as present, so FillMissing may fill every gap. A failed Save fails the whole
// call, unlike a failed write after an upgrade.
Result<Config> create() {
  Config config;
  if (auto status = FillMissing(config, {}); !status) return fail(status.error());
  if (auto status = Save(config); !status) return fail(status.error());
  return config;
}

}  // namespace

std::string FilePath() { return util::ProgramDirectory() + "conf/config.json"; }

void MakeDirectory() {
  struct stat info {};
  // Acts only when the folder is missing. A failed mkdir is not reported here.
  if (::stat(directoryPath().c_str(), &info) != 0 && errno == ENOENT) {
    ::mkdir(directoryPath().c_str(), 0751);
  }
}

Result<Config> Decode(std::string_view text) {
  auto decoded = decode(text);
  if (!decoded) return fail(decoded.error());
  return std::move(decoded->config);
}

void WriteObject(util::json::Writer& writer, const Config& config,
                 std::initializer_list<std::string_view> omit) {
  writer.BeginObject();
  for (const auto& field : kFields) {
    // Omitted keys are left out entirely rather than written as null or empty.
    if (std::find(omit.begin(), omit.end(), field.key) != omit.end()) continue;
    writer.Key(field.key);
    std::visit(
        [&](auto member) {
          const auto& value = config.*member;
          using T = std::decay_t<decltype(value)>;
          // The last branch takes whatever is not a float, string or int64_t as a bool, so a
          // member of a new type needs its own branch.
          if constexpr (std::is_same_v<T, float>) writer.Float32(value);
          else if constexpr (std::is_same_v<T, std::string>) writer.String(value);
          else if constexpr (std::is_same_v<T, int64_t>) writer.Int(value);
          else writer.Bool(value);
        },
        field.member);
  }
  writer.EndObject();
}

Result<std::string> Encode(const Config& config) {
  util::json::Writer writer(1);
  WriteObject(writer, config);
  return writer.Finish();
}

Result<Config> DecodeObject(const util::json::Value& value) {
  if (!value.is_object()) return fail("config is not an object");
  auto decoded = decodeValue(value);
  if (!decoded) return fail(decoded.error());
  return decoded->config;
}

std::vector<std::string> ChangedKeys(const Config& a, const Config& b) {
  std::vector<std::string> changed;
  for (const auto& field : kFields) {
    bool differs = std::visit([&](auto member) { return !(a.*member == b.*member); }, field.member);
    if (differs) changed.emplace_back(field.key);
  }
  return changed;
}

// The one write of new values, so the gate stands in front of it.
Status Save(const Config& config) {
  auto settings = Settings::parse(config);
  if (!settings) {
    // Only the first refusal is reported; nothing has been written at this point.
    const Refusal& first = settings.error().front();
    return fail("setting {} refused: {}", first.key, first.message);
  }
  return Rewrite(settings->record());
}

// Writes without checking the values, so new ones belong in Save.
Status Rewrite(const Config& config) {
  auto text = Encode(config);
  if (!text) return fail(text.error());
  MakeDirectory();
  return util::ReplaceFile(FilePath(), *text, 0600);
}

// Does not run the gate on a file it reads: values that Save would refuse can come back from here.
Result<Config> LoadOrCreate() {
  auto text = util::ReadFileIfExists(FilePath());
  if (!text) return fail(text.error());
  if (!*text) return create();

  auto decoded = decode(**text);
  if (!decoded) return fail(decoded.error());
  Config& config = decoded->config;
  // Any difference counts, a newer file's version as well as an older one's. With an equal
  // version, keys missing from the file keep the defaults of Config and FillMissing is not called.
  if (config.Version != kVersion) {
    config.Version = kVersion;
    // Marks the version just set as given, like the keys from the file.
    decoded->present.insert("version");
    if (auto status = FillMissing(config, decoded->present); !status) return fail(status.error());
    // Raised as it stands: a value the gate refuses is the start's to report, not the upgrade's.
    (void)Rewrite(config);  // the upgraded record is good to run with even if it cannot be stored
  }
  return config;
}

// Returns a reference to the stored record, so the next successful Load changes what an earlier
// caller still refers to; copy it to keep it.
const Config& Reloader::Load() {
  if (auto fresh = LoadOrCreate()) {
    lastGood_ = std::move(*fresh);
  } else {
    log::warn("cannot read {}, client operations go on with the last good settings: {}", FilePath(),
              fresh.error());
  }
  return lastGood_;
}

}  // namespace quorvel::config
