/*
 * Writes JSON text piece by piece and binds parsed JSON to C++ fields. Writer appends to one
 * string; each key, value and opening bracket passes through beforeValue, which adds the comma and
 * line break that the innermost container's count calls for. Callers must make balanced calls in
 * document order, as the nesting is not checked. For reading, Parse checks the depth and builds a
 * Value, which ObjectReader and ReadArray then walk, calling back into the caller for nested
 * parts.
 */
#include "util/json.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace quorvel::util::json {
namespace {

// The numbers follow the order of the alternatives in ObjectReader::Target, so a change there must
// be repeated here. A Reader also lands in the default, but Read does not ask for its type because
// a Reader makes its own errors.
std::string_view jsonTypeOfField(const ObjectReader::Target& target) {
  switch (target.index()) {
    case 0: return "string";
    case 1: return "int64";
    case 2: return "bool";
    case 3: return "float32";
    default: return "time";
  }
}

// Folds only A to Z, whatever the locale; other bytes must be equal.
bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Whether arrays and objects nest deeper than `limit` anywhere in `text` (brackets inside strings
// do not count). Malformed text is left to the parser.
bool nestsDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // Skips the escaped character, so that \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view value) {
  out.push_back('"');
  for (std::size_t i = 0; i < value.size();) {
    char32_t codePoint = 0;
    std::size_t length = DecodeUtf8(value.substr(i), codePoint);
    // One undecodable byte is replaced and decoding resumes at the next, so two such bytes in a
    // row give two replacements.
    if (length == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (auto escape = CommonEscape(static_cast<unsigned char>(value[i])); !escape.empty()) {
      out += escape;
    } else if (codePoint < 0x20 || codePoint == '<' || codePoint == '>' || codePoint == '&' ||
               codePoint == 0x2028 || codePoint == 0x2029) {
      // <, > and & keep the text safe inside HTML; U+2028 and U+2029 end lines in JavaScript.
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(codePoint));
    } else {
      out.append(value.substr(i, length));
    }
    i += length;
  }
  out.push_back('"');
}

void Writer::newline() {
  // With indent 0 no line break is written at all, which keeps the text on one line.
  if (indent_ <= 0) return;
  out_.push_back('\n');
  out_.append(counts_.size() * static_cast<std::size_t>(indent_), ' ');
}

void Writer::beforeValue() {
  // Key has already written the comma and counted the member, so its value adds neither.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  // A value at the top level has nothing to be separated from.
  if (counts_.empty()) return;
  // The count is raised as it is tested: the first element sees 0 and gets no comma, the second
  // sees 1 and gets one.
  if (counts_.back()++ > 0) out_.push_back(',');
  newline();
}

void Writer::open(char bracket) {
  // Counts the new container as an element of its parent, so it must run before the container's
  // own count is pushed.
  beforeValue();
  out_.push_back(bracket);
  counts_.push_back(0);
}

// Needs an open container, since back() and pop_back() are undefined on an empty vector. The
// bracket is not compared with the one that was opened.
void Writer::close(char bracket) {
  bool empty = counts_.back() == 0;
  // Popped before the line break, so that the closing bracket is indented like the line that
  // opened the container. With indent 1, members of the outermost object get one space and its "}"
  // none.
  counts_.pop_back();
  if (!empty) newline();
  out_.push_back(bracket);
}

Writer& Writer::BeginObject() { return open('{'), *this; }
Writer& Writer::EndObject() { return close('}'), *this; }
Writer& Writer::BeginArray() { return open('['), *this; }
Writer& Writer::EndArray() { return close(']'), *this; }

Writer& Writer::Key(std::string_view key) {
  beforeValue();
  AppendQuoted(out_, key);
  out_ += indent_ > 0 ? ": " : ":";
  afterKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view value) {
  beforeValue();
  AppendQuoted(out_, value);
  return *this;
}

Writer& Writer::Int(std::int64_t value) {
  beforeValue();
  out_ += fmt::to_string(value);
  return *this;
}

Writer& Writer::Bool(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::Float32(float value) {
  beforeValue();
  if (!std::isfinite(value)) {
    // Only the first error is kept. Writing goes on with null so that calls can still be chained,
    // and Finish returns the error instead of the text.
    if (!error_) error_ = Error(fmt::format("json: unsupported value: {}", value));
    out_ += "null";
    return *this;
  }
  // {fmt} writes the shortest text that reads back as the same float. Negative zero is written as
  // 0: "-0" reads back as an integer zero, so the text would change at the next rewrite.
  out_ += fmt::to_string(value == 0.0f ? 0.0f : value);
  return *this;
}

Writer& Writer::Time(TimePoint value) {
  beforeValue();
  AppendQuoted(out_, FormatRfc3339Nano(value));
  return *this;
}

Writer& Writer::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

// Meant to be called once, after the last container is closed: on success the text is moved out of
// the Writer.
Result<std::string> Writer::Finish() {
  if (error_) return fail(*error_);
  return std::move(out_);
}

Result<Value> Parse(std::string_view text, int maxDepth) {
  if (nestsDeeperThan(text, maxDepth))
    return fail("invalid JSON: nested deeper than {} levels", maxDepth);
  try {
    return Value::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // nlohmann prefixes its texts with "[json.exception.parse_error.101] ".
    std::string_view message = e.what();
    if (auto end = message.find("] "); message.starts_with("[json.exception") && end != message.npos)
      message.remove_prefix(end + 2);
    return fail("invalid JSON: {}", message);
  }
}

std::string_view TypeName(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::object: return "object";
    case Value::value_t::array: return "array";
    case Value::value_t::string: return "string";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    default: return "value";
  }
}

ObjectReader& ObjectReader::Field(std::string_view name, Target target) {
  // For the pointer targets only the address is stored, so the fields must outlive every Read.
  bindings_.push_back({std::string(name), std::move(target)});
  return *this;
}

const ObjectReader::Binding* ObjectReader::find(std::string_view key) const {
  // The exact pass runs over all bindings first. With "Name" and "name" both bound, the key "name"
  // reaches the second, although the first would match when case is ignored.
  for (const auto& binding : bindings_)
    if (binding.name == key) return &binding;
  for (const auto& binding : bindings_)
    if (asciiEqualFold(binding.name, key)) return &binding;
  return nullptr;
}

Status ObjectReader::Read(const Value& object, std::string_view what,
                          std::set<std::string>* present) const {
  if (object.is_null()) return {};
  if (!object.is_object())
    return fail("json: cannot unmarshal {} into {} of type object", TypeName(object), what);

  for (const auto& [key, value] : object.items()) {
    const Binding* binding = find(key);
    if (!binding || value.is_null()) continue;
    auto wrongType = [&] {
      return fail("json: cannot unmarshal {} into {} field \"{}\" of type {}", TypeName(value), what,
                  binding->name, jsonTypeOfField(binding->target));
    };
    auto outOfRange = [&] {
      return fail("json: cannot unmarshal number {} into {} field \"{}\" of type {}", value.dump(),
                  what, binding->name, jsonTypeOfField(binding->target));
    };

    // The visitor takes the target by value so that T is the plain pointer type the is_same_v
    // tests name; with a reference parameter none of them would match.
    Status status = std::visit(
        [&](auto target) -> Status {
          using T = decltype(target);
          if constexpr (std::is_same_v<T, std::string*>) {
            if (!value.is_string()) return wrongType();
            *target = value.template get<std::string>();
          } else if constexpr (std::is_same_v<T, std::int64_t*>) {
            // is_number_integer is also true for unsigned values, so the second test leaves only
            // signed ones to this branch.
            if (value.is_number_integer() && !value.is_number_unsigned()) {
              *target = value.template get<std::int64_t>();
            } else if (value.is_number_unsigned()) {
              auto n = value.template get<std::uint64_t>();
              // 9223372036854775807 still fits; 9223372036854775808 is refused instead of turning
              // negative in the cast.
              if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return outOfRange();
              *target = static_cast<std::int64_t>(n);
            } else if (value.is_number_float()) {
              return outOfRange();  // a fraction or exponent never names an integer
            } else {
              return wrongType();
            }
          } else if constexpr (std::is_same_v<T, bool*>) {
            if (!value.is_boolean()) return wrongType();
            *target = value.template get<bool>();
          } else if constexpr (std::is_same_v<T, float*>) {
            if (!value.is_number()) return wrongType();
            double n = value.template get<double>();
            // Checked while still a double, because converting a value beyond float's range is
            // undefined. 1e39 is refused here.
            if (!std::isfinite(n) || std::fabs(n) > std::numeric_limits<float>::max())
              return outOfRange();
            *target = static_cast<float>(n);
          } else if constexpr (std::is_same_v<T, TimePoint*> ||
                               std::is_same_v<T, std::optional<TimePoint>*>) {
            if (!value.is_string()) return wrongType();
            auto time = ParseRfc3339(value.template get_ref<const std::string&>());
            if (!time) return fail(time.error());
            *target = *time;
          } else {
            // A Reader checks the type itself and reports its own errors. It is not called for
            // null, which was skipped above.
            return target(value);
          }
          return {};
        },
        binding->target);
    // Stops at the first bad member. Fields set by earlier members keep their new values, so a
    // failed Read can leave the targets partly changed.
    if (!status) return status;
    // Records the name as bound, not as spelled in the document: a member "NAME" read into the
    // field "name" is reported as "name".
    if (present) present->insert(binding->name);
  }
  return {};
}

Status ReadArray(const Value& value, std::string_view what,
                 const std::function<Status(const Value&)>& element) {
  if (value.is_null()) return {};
  if (!value.is_array())
    return fail("json: cannot unmarshal {} into {} of type array", TypeName(value), what);
  // Null items are passed to element too, unlike null members in ObjectReader::Read. The first
  // error ends the walk, with the earlier items already handled.
  for (const auto& item : value)
    if (auto status = element(item); !status) return status;
  return {};
}

}  // namespace quorvel::util::json
