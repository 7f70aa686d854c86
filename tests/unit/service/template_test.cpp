/*
 * Renders small template texts against one shared constant set of data and compares the output. A
 * text goes through Template::Parse with the functions from templateFunctions(), and the parsed
 * template is then run with Execute. renderText joins the two steps for texts that must succeed.
 * The error test calls them apart, because some mistakes are found while parsing and others only
 * once the data is known.
 */
#include "service/text_template.hpp"

#include <gtest/gtest.h>

#include "service/backend.hpp"

namespace quorvel::service {
namespace {

// A failure in either step is recorded with its message and yields an empty string, so the
// caller's comparison still runs and never reads a missing result.
std::string renderText(std::string_view text, const TemplateData& data) {
  auto parsed = Template::Parse(text, templateFunctions());
  EXPECT_TRUE(parsed) << parsed.error().message;
  if (!parsed) return {};
  auto out = parsed->Execute(data);
  EXPECT_TRUE(out) << out.error().message;
  return out.value_or("");
}

// Env lists B before A, so output that starts with A cannot come from the order written here.
const TemplateData data{
    {"Name", std::string("quorvel")},
    {"Empty", std::string()},
    {"Path", std::string("/opt/my app/q")},
    {"Yes", true},
    {"No", false},
    {"Limit", std::int64_t{-1}},
    {"Zero", std::int64_t{0}},
    {"Args", TemplateList{"a\"b", "c"}},
    {"None", TemplateList{}},
    {"Env", TemplateMap{{"B", "2"}, {"A", "1"}}},
};

// A pipeline passes its value from left to right, so .Path | cmd and cmd .Path give the same
// quoted text.
TEST(Template, SubstitutesFieldsPipelinesAndCalls) {
  struct Case {
    std::string_view text;
    std::string expected;
  } cases[] = {
      {"x{{.Name}}y", "xquorvely"},
      {"{{.Path|cmdEscape}}", "/opt/my\\x20app/q"},
      {"{{.Path | cmd}}", "\"/opt/my app/q\""},
      {"{{cmd .Path}}", "\"/opt/my app/q\""},
      {"{{.Name | cmd | cmdEscape}}", "\"quorvel\""},
      {"{{$.Name}}", "quorvel"},
      {"{{.Limit}} {{.Yes}} {{\"lit\\\"eral\"}} {{`raw`}} {{-3}}", "-1 true lit\"eral raw -3"},
      {"{{/* a comment */}}z", "z"},
      {"{{.Args}}", "[a\"b c]"},
  };
  for (const auto& c : cases) EXPECT_EQ(renderText(c.text, data), c.expected) << c.text;
}

// Zero, false, the empty string and the empty list count as false. With Limit at -1, gt .Limit -1
// fails, while gt .Zero -1 holds, so that case prints only b.
TEST(Template, ConditionsFollowTruthAndComparisons) {
  struct Case {
    std::string_view text;
    std::string expected;
  } cases[] = {
      {"{{if .Name}}a{{end}}|{{if .Empty}}b{{end}}", "a|"},
      {"{{if .Zero}}a{{else}}b{{end}}", "b"},
      {"{{if .None}}a{{else if .Yes}}b{{else}}c{{end}}", "b"},
      {"{{if .No}}a{{else if .Zero}}b{{else}}c{{end}}", "c"},
      {"{{if and .Yes .Name}}a{{end}}{{if and .Yes .No}}b{{end}}", "a"},
      {"{{if or .No .Empty}}a{{else}}b{{end}}", "b"},
      {"{{if and .Name (not .No)}}a{{end}}", "a"},
      {"{{if gt .Limit -1}}a{{end}}{{if gt .Zero -1}}b{{end}}", "b"},
      {"{{if eq .Name \"quorvel\"}}a{{end}}{{if ne .Zero 0}}b{{end}}{{if le .Limit 0}}c{{end}}", "ac"},
  };
  for (const auto& c : cases) EXPECT_EQ(renderText(c.text, data), c.expected) << c.text;
}

TEST(Template, RangesOverListsAndMapsInNameOrder) {
  EXPECT_EQ(renderText("{{range .Args}}<{{.}}>{{end}}", data), "<a\"b><c>");
  EXPECT_EQ(renderText("{{range $i, $a := .Args}}{{$i}}={{$a|cmd}};{{end}}", data), "0=\"a\\\"b\";1=\"c\";");
  // Inside the range the dot is the element, so the root's Name is reached through $.
  EXPECT_EQ(renderText("{{range $a := .Args}}{{$a}}{{$.Name}} {{end}}", data), "a\"bquorvel cquorvel ");
  EXPECT_EQ(renderText("{{range $k, $v := .Env}}{{$k}}={{$v}},{{end}}", data), "A=1,B=2,");
  EXPECT_EQ(renderText("{{range .None}}x{{else}}empty{{end}}", data), "empty");
}

TEST(Template, TrimMarkersEatWhiteSpaceOnTheirSide) {
  EXPECT_EQ(renderText("a \n\t {{- .Name -}} \n b", data), "aquorvelb");
  // The newline after a stays, the range marker eats the one before each element, and the newline
  // after each element stays. The end marker eats both newlines before z.
  EXPECT_EQ(renderText("a\n{{range .Args -}}\n{{.}}\n{{end -}}\n\nz", data), "a\na\"b\nc\nz");
  // A dash that is not followed by a space is a negative number, not a trim marker.
  EXPECT_EQ(renderText("a {{-1}} b", data), "a -1 b");
}

TEST(Template, ReportsErrorsWithTheLine) {
  // All of these must fail in Parse, before there is any data: open blocks, actions and strings, a
  // stray end or else, an unknown function and a missing variable name.
  for (std::string_view text : {"{{if .Name}}x", "x\n{{end}}", "{{.Name", "{{nosuch .Name}}", "{{\"open}}",
                                "{{else}}", "{{range $i, := .Args}}{{end}}"}) {
    auto parsed = Template::Parse(text, templateFunctions());
    EXPECT_FALSE(parsed) << text;
  }
  auto parsed = Template::Parse("a\nb\n{{nosuch}}", templateFunctions());
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message, "template: line 3: function \"nosuch\" not defined");

  // These are well formed and fail only in Execute, where the missing field, the wrong kind of
  // value or the unset variable shows.
  for (std::string_view text : {"{{.Missing}}", "{{range .Name}}{{end}}", "{{gt .Name 1}}", "{{cmd .Args}}",
                                "{{.Name.Deeper}}", "{{$nope}}"}) {
    auto parsed = Template::Parse(text, templateFunctions());
    ASSERT_TRUE(parsed) << text;
    EXPECT_FALSE(parsed->Execute(data)) << text;
  }
}

}  // namespace
}  // namespace quorvel::service
