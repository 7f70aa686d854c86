#pragma once
// The shared JSON codec for the system's own files (conf/config.json, conf/peers.json).
//
// Writing goes through Writer, which keeps the files' layout: members in the order the caller
// writes them, one member or element per line indented by `indent` spaces per level, ": " after
// keys, "{}" and "[]" for empty containers, no line break at the end, and <, > and & escaped as
// \u003c, \u003e and \u0026 so the text is safe inside HTML. Float32 values are written in their
// shortest round-tripping form (4.4, not 4.400000095367432).
//
// Reading parses with nlohmann-json and binds object members to fields with ObjectReader: names
// match without regard to ASCII letter case (an exact match wins), unknown members are ignored,
// members are applied in document order so a later duplicate wins, null leaves a field as it is,
// and a value of the wrong JSON type is an error.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"
#include "util/time.hpp"

namespace quorvel::util::json {

using Value = nlohmann::ordered_json;

class Writer {
 public:
  // indent: spaces per nesting level; 0 writes everything on one line.
  explicit Writer(int indent = 1) : indent_(indent) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);

  Writer& String(std::string_view value);
  Writer& Int(std::int64_t value);
  Writer& Bool(bool value);
  Writer& Float32(float value);
  Writer& Time(TimePoint value);
  Writer& Null();

  // The text, or the first encoding error (a NaN or infinite number).
  Result<std::string> Finish();

 private:
  void beforeValue();
  void newline();
  void open(char bracket);
  void close(char bracket);

  int indent_;
  std::string out_;
  // One entry per open container: how many members or elements it has so far.
  std::vector<int> counts_;
  bool afterKey_ = false;
  std::optional<Error> error_;
};

// Appends `value` as a quoted JSON string with the escaping described above; invalid UTF-8
// becomes U+FFFD.
void AppendQuoted(std::string& out, std::string_view value);

// Deepest nesting of arrays and objects accepted by Parse. The system's own files nest three
// levels; the limit keeps a hostile document from costing time and memory in proportion to its
// depth.
inline constexpr int kMaxDepth = 64;

// Parses a whole document (no trailing content). A document nested deeper than `maxDepth` is
// refused before it is parsed.
Result<Value> Parse(std::string_view text, int maxDepth = kMaxDepth);

class ObjectReader {
 public:
  using Reader = std::function<Status(const Value&)>;
  using Target = std::variant<std::string*, std::int64_t*, bool*, float*, TimePoint*,
                              std::optional<TimePoint>*, Reader>;

  // Binds a member name to a field; `name` is also used in error texts.
  ObjectReader& Field(std::string_view name, Target target);

  // Reads an object into the bound fields. null is accepted and changes nothing; any other
  // non-object value is an error. `present`, when given, receives the names of the bound fields
  // the object set (a member holding null sets nothing).
  Status Read(const Value& value, std::string_view what,
              std::set<std::string>* present = nullptr) const;

 private:
  struct Binding {
    std::string name;
    Target target;
  };
  const Binding* find(std::string_view key) const;

  std::vector<Binding> bindings_;
};

// Reads an array, calling `element` for each value in order; null gives no elements.
Status ReadArray(const Value& value, std::string_view what,
                 const std::function<Status(const Value&)>& element);

// Name of a value's JSON type, as used in error texts ("string", "number", "object", ...).
std::string_view TypeName(const Value& value);

}  // namespace quorvel::util::json
