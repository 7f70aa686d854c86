/*
 * Checks the JSON layer from both sides: Writer builds text through chained calls, while Parse
 * produces a value that ObjectReader or ReadArray copies into typed variables. Between them sit
 * the RFC 3339 time functions, whose output depends on the process-wide time zone, so tests that
 * format local times pin it with a scoped object. Errors are compared as exact text in most
 * places, which makes the messages part of what these tests hold fixed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "util/json.hpp"

namespace quorvel::util::json {
namespace {

using namespace std::chrono;

// Runs the body with the local zone set to a POSIX TZ rule, restoring the zone afterwards.
class LocalZone {
 public:
  explicit LocalZone(const char* rule) {
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may not outlive that change.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", rule, 1);
    tzset();
  }
  ~LocalZone() {
    // A variable that was unset is removed, not set to empty, since the two can select different
    // zones. tzset then makes the C library read the restored rule.
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// The fields are UTC. ns is the fraction within the second, passed separately from the whole
// seconds: 120000000 stands for .12.
TimePoint at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns = 0) {
  return TimePoint(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s),
                   static_cast<std::int32_t>(ns));
}

TEST(JsonWriter, LaysOutFilesWithOneSpacePerLevelAndNoFinalNewline) {
  Writer w(1);
  // Each value in an object needs its Key first, and each Begin its End. 4.4f must print in the
  // shortest form that suits a float; widened to double it would show as 4.400000095367432. The
  // characters <, > and & are escaped as well, and empty containers stay on one line.
  w.BeginObject()
      .Key("version").Float32(4.4f)
      .Key("host").String("a<b>&\"c\"\\")
      .Key("port").Int(-5)
      .Key("auto_ssl").Bool(false)
      .Key("list").BeginArray().Int(1).BeginObject().Key("x").Null().EndObject().EndArray()
      .Key("empty_object").BeginObject().EndObject()
      .Key("empty_list").BeginArray().EndArray()
      .EndObject();
  EXPECT_EQ(*w.Finish(),
            "{\n"
            " \"version\": 4.4,\n"
            " \"host\": \"a\\u003cb\\u003e\\u0026\\\"c\\\"\\\\\",\n"
            " \"port\": -5,\n"
            " \"auto_ssl\": false,\n"
            " \"list\": [\n"
            "  1,\n"
            "  {\n"
            "   \"x\": null\n"
            "  }\n"
            " ],\n"
            " \"empty_object\": {},\n"
            " \"empty_list\": []\n"
            "}");
}

TEST(JsonWriter, EscapesLikeTheStandardEncoder) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"tab\tnew\nret\r", "\"tab\\tnew\\nret\\r\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"bad \xff \xc3", "\"bad \\ufffd \\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // an encoded surrogate is not UTF-8
  };
  for (const auto& c : cases) {
    std::string out;
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.out);
    // Parsing must undo every escape, so no backslash may remain. This holds because no input in
    // the table contains one; a new case with a backslash would need a different check.
    EXPECT_EQ(Parse(out)->get<std::string>().find('\\'), std::string::npos) << c.out;
  }
}

TEST(JsonWriter, CompactFormAndEncodingErrors) {
  Writer compact(0);
  compact.BeginArray().String("a").BeginObject().Key("b").Bool(true).EndObject().EndArray();
  EXPECT_EQ(*compact.Finish(), "[\"a\",{\"b\":true}]");

  Writer nan(1);
  // JSON has no form for NaN. The chain still runs to its end, and the error comes out of Finish,
  // so callers need to check just that one result.
  nan.BeginArray().Float32(std::numeric_limits<float>::quiet_NaN()).EndArray();
  EXPECT_EQ(nan.Finish().error().what(), "json: unsupported value: nan");
}

// Found by fuzzing the configuration file: {"version": -0e4} was written back as "-0", which reads
// as a different number from the one written.
TEST(JsonWriter, NegativeZeroIsWrittenAsZero) {
  Writer out(0);
  out.BeginArray().Float32(-0.0f).Float32(4.4f).EndArray();
  EXPECT_EQ(*out.Finish(), "[0,4.4]");
}

TEST(JsonTime, WritesRfc3339WithTrimmedFractionAndLocalOffset) {
  // POSIX rules count the offset westward: XYZ-1 is one hour east of UTC and prints +01:00, while
  // XYZ+5:30 prints -05:30. In the last case 02:00 UTC on 1 January minus 5:30 is 20:30 on 31
  // December of the year before.
  struct Case {
    const char* zone;
    TimePoint time;
    const char* text;
  } cases[] = {
      {"UTC0", at(2026, 3, 1, 13, 5, 9), "2026-03-01T13:05:09Z"},
      {"UTC0", at(2026, 3, 1, 13, 5, 9, 120000000), "2026-03-01T13:05:09.12Z"},
      {"UTC0", at(2026, 3, 1, 13, 5, 9, 1), "2026-03-01T13:05:09.000000001Z"},
      {"XYZ-1", at(2026, 3, 1, 13, 5, 9), "2026-03-01T14:05:09+01:00"},
      {"XYZ+5:30", at(2026, 1, 1, 2, 0, 0, 500000000), "2025-12-31T20:30:00.5-05:30"},
  };
  for (const auto& c : cases) {
    LocalZone zone(c.zone);
    EXPECT_EQ(FormatRfc3339Nano(c.time), c.text);
    EXPECT_EQ(*ParseRfc3339(c.text), c.time) << c.text;
  }
}

// Every year a file can carry, at both ends of a nanosecond clock's range and far beyond it,
// reads and writes back as the same text.
TEST(JsonTime, EveryYearFrom1To9999RoundTripsUnchanged) {
  LocalZone zone("UTC0");
  // A signed 64-bit count of nanoseconds from 1970 runs from 1677-09-21T00:12:43.145224192Z to
  // 2262-04-11T23:47:16.854775807Z. The list has both limits and the instants one nanosecond
  // outside them, which such a count could not hold.
  for (const char* text : {"0001-01-01T00:00:00Z", "0001-12-31T23:59:59.999999999Z", "0099-02-28T12:00:00Z",
                           "1000-03-01T00:00:00.5Z", "1677-09-21T00:12:43.145224191Z",
                           "1677-09-21T00:12:43.145224192Z", "1969-12-31T23:59:59.000000001Z",
                           "2024-02-29T23:59:59.123Z", "2262-04-11T23:47:16.854775807Z",
                           "2262-04-11T23:47:16.854775808Z", "4000-02-29T01:02:03Z",
                           "9999-12-31T23:59:59.999999999Z"}) {
    auto parsed = ParseRfc3339(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(FormatRfc3339Nano(*parsed), text);
  }
  // The offset is taken away exactly, also across the first instant of the year 1.
  EXPECT_EQ(FormatRfc3339Nano(*ParseRfc3339("0001-01-01T05:30:00+05:30")), "0001-01-01T00:00:00Z");
  // The order must hold although the year 1 lies outside the range of a 64-bit nanosecond clock.
  EXPECT_LT(*ParseRfc3339("0001-01-01T00:00:00Z"), TimePoint(std::chrono::system_clock::now()));
  // Where local time would leave those years, the time is written in UTC instead.
  LocalZone east("XXX-05");
  // Five hours east, 22:00 on the last day of 9999 would be 03:00 in the year 10000, which four
  // digits cannot hold.
  EXPECT_EQ(FormatRfc3339(*ParseRfc3339("9999-12-31T22:00:00Z")), "9999-12-31T22:00:00Z");
  EXPECT_EQ(FormatRfc3339(*ParseRfc3339("2026-03-01T00:00:00Z")), "2026-03-01T05:00:00+05:00");
  // Both zones live to the end of the test. They are destroyed in reverse order, so west first
  // puts back the rule of east, and east then restores the zone from before the test. Here 02:00
  // minus five hours would fall in the year 0.
  LocalZone west("XXX+05");
  EXPECT_EQ(FormatRfc3339(*ParseRfc3339("0001-01-01T02:00:00Z")), "0001-01-01T02:00:00Z");
}

TEST(JsonTime, RefusesTextThatIsNotAnRfc3339Time) {
  // The last two are well formed but name instants out of range: 23:59:59.96-01:00 is 00:59:59.96
  // UTC in the year 10000, and 00:30+01:00 is 23:30 UTC on the day before the year 1 begins. A
  // fraction may have at most nine digits.
  for (const char* text : {"", "2026-03-01", "2026-03-01 13:05:09Z", "2026-03-01T13:05:09",
                           "2026-02-30T13:05:09Z", "2026-03-01T24:00:00Z", "2026-03-01T13:05:09.Z",
                           "2026-03-01T13:05:09.1234567891Z", "2026-03-01T13:05:09+0100",
                           "2026-03-01T13:05:09+01:00x", "x026-03-01T13:05:09Z",
                           // instants that an offset carries outside the years 0001-9999
                           "9999-12-31T23:59:59.96-01:00", "0001-01-01T00:30:00+01:00"}) {
    EXPECT_FALSE(ParseRfc3339(text)) << text;
  }
  EXPECT_EQ(*ParseRfc3339("2026-03-01T14:05:09.5+01:00"), at(2026, 3, 1, 13, 5, 9, 500000000));
}

// Has one member for each kind of target that the reader tests use, including a time that may be
// absent.
struct Record {
  float Version = 0;
  std::string Host;
  std::int64_t Port = 0;
  bool AutoSSL = false;
  TimePoint CreatedAt;
  std::optional<TimePoint> SeenAt;
};

// The record comes in by value and supplies the defaults: members that the text does not mention
// keep what the caller put there. On failure the partly filled copy is dropped and just the error
// goes back.
Result<Record> read(std::string_view text, Record record = {}) {
  auto value = Parse(text);
  if (!value) return fail(value.error());
  auto status = ObjectReader()
                    .Field("version", &record.Version)
                    .Field("host", &record.Host)
                    .Field("port", &record.Port)
                    .Field("auto_ssl", &record.AutoSSL)
                    .Field("createdAt", &record.CreatedAt)
                    .Field("seenAt", &record.SeenAt)
                    .Read(*value, "record");
  if (!status) return fail(status.error());
  return record;
}

TEST(JsonReader, MatchesKeysWithoutCaseAndIgnoresUnknownOnes) {
  auto record = read(R"({"VERSION": 4.4, "Host": "h", "pOrT": 7, "extra": {"deep": [1]},
                         "createdat": "2026-03-01T13:05:09Z", "SeenAt": "2026-03-01T13:05:10Z"})");
  ASSERT_TRUE(record) << record.error().what();
  EXPECT_EQ(record->Version, 4.4f);
  EXPECT_EQ(record->Host, "h");
  EXPECT_EQ(record->Port, 7);
  EXPECT_EQ(record->CreatedAt, at(2026, 3, 1, 13, 5, 9));
  EXPECT_EQ(record->SeenAt, at(2026, 3, 1, 13, 5, 10));

  // Members apply in document order, so a later spelling wins; null changes nothing.
  Record start;
  start.Host = "kept";
  auto later = read(R"({"port": 1, "PORT": 2, "host": null})", start);
  EXPECT_EQ(later->Port, 2);
  EXPECT_EQ(later->Host, "kept");
  EXPECT_TRUE(read("null"));
}

TEST(JsonReader, RefusesWrongTypesAndNumbersOutOfRange) {
  // 9223372036854775808 is one more than an int64 can hold, and 1e39 is above the largest float,
  // about 3.4e38. A number of the wrong size or form is quoted in the message, while a wrong type
  // is named without its value.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"version": "4.4"})",
       "json: cannot unmarshal string into record field \"version\" of type float32"},
      {R"({"host": 5})", "json: cannot unmarshal number into record field \"host\" of type string"},
      {R"({"port": "50121"})",
       "json: cannot unmarshal string into record field \"port\" of type int64"},
      {R"({"port": 1.5})",
       "json: cannot unmarshal number 1.5 into record field \"port\" of type int64"},
      {R"({"port": 9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into record field \"port\" of type int64"},
      {R"({"auto_ssl": "true"})",
       "json: cannot unmarshal string into record field \"auto_ssl\" of type bool"},
      {R"({"version": 1e39})",
       "json: cannot unmarshal number 1e+39 into record field \"version\" of type float32"},
      {R"({"createdAt": 5})",
       "json: cannot unmarshal number into record field \"createdAt\" of type time"},
      {R"({"createdAt": "yesterday"})", "parsing time \"yesterday\": not an RFC 3339 time"},
      {R"([1])", "json: cannot unmarshal array into record of type object"},
  };
  for (const auto& c : cases) {
    auto record = read(c.text);
    ASSERT_FALSE(record) << c.text;
    EXPECT_EQ(record.error().what(), c.error);
  }
  // The smallest int64 is still in range, so its sign must be taken into account before the limit
  // is checked.
  EXPECT_EQ(read(R"({"port": -9223372036854775808})")->Port, INT64_MIN);
}

TEST(JsonReader, RefusesTextThatIsNotJson) {
  for (const char* text : {"", "{", "{\"a\":1} x", "{'a':1}", "{\"a\":1,}", "\"\xff\""}) {
    auto value = Parse(text);
    ASSERT_FALSE(value) << text;
    // Just the prefix is compared, so the wording after it may change without breaking this test.
    EXPECT_TRUE(value.error().what().starts_with("invalid JSON: ")) << value.error().what();
  }
}

TEST(JsonReader, ReadsArraysElementByElement) {
  std::vector<std::int64_t> seen;
  // A failed Status from the callback becomes the result of ReadArray as it stands, with no "list"
  // added. A null array counts as empty: were the callback given the null, it would answer "not an
  // integer".
  auto collect = [&](const Value& v) -> Status {
    if (!v.is_number_integer()) return fail("not an integer");
    seen.push_back(v.get<std::int64_t>());
    return {};
  };
  EXPECT_TRUE(ReadArray(*Parse("[3, 1, 2]"), "list", collect));
  EXPECT_EQ(seen, (std::vector<std::int64_t>{3, 1, 2}));
  EXPECT_TRUE(ReadArray(*Parse("null"), "list", collect));
  EXPECT_EQ(ReadArray(*Parse("{}"), "list", collect).error().what(),
            "json: cannot unmarshal object into list of type array");
  EXPECT_EQ(ReadArray(*Parse("[1, \"x\"]"), "list", collect).error().what(), "not an integer");
}

TEST(JsonParse, RefusesNestingDeeperThanTheLimitWithoutParsing) {
  // 64 is the limit when no second argument is given.
  EXPECT_TRUE(Parse(std::string(64, '[') + std::string(64, ']')));
  EXPECT_FALSE(Parse(std::string(65, '[') + std::string(65, ']')));
  // A megabyte of "[" is refused by the depth scan, not by running the parser out of memory.
  auto flood = Parse(std::string(1 << 20, '['));
  ASSERT_FALSE(flood);
  EXPECT_EQ(flood.error().what(), "invalid JSON: nested deeper than 64 levels");
  // Brackets inside strings are text, an escaped quote does not end the string.
  EXPECT_TRUE(Parse(R"({"a": "[[[[\"[[[["})", 2));
  // Objects and arrays count alike: {, [, [ and { make four levels, so a limit of 3 refuses this
  // text and 4 accepts it.
  EXPECT_FALSE(Parse(R"({"a": [[{}]]})", 3));
  EXPECT_TRUE(Parse(R"({"a": [[{}]]})", 4));
}

}  // namespace
}  // namespace quorvel::util::json
