#pragma once
// The text templates behind every unit, script and job file, built in or given through the
// "SystemdScript", "UpstartScript", "OpenRCScript", "RCSScript" and "SysvScript" options.
//
// The syntax is a subset of Go's text/template, so templates written for that engine keep working:
//
//   {{.Name}}                 a field of the data; {{.}} the current element inside a range
//   {{$}} {{$.Name}}          the whole data record, from anywhere
//   {{.Path | cmdEscape}}     a pipeline: the value on the left becomes the last argument
//   {{cmd .Path}}             a function call; functions: cmd, cmdEscape, and, or, not,
//                             eq, ne, lt, le, gt, ge (comparisons of integers or of texts)
//   {{if COND}}..{{else if COND}}..{{else}}..{{end}}
//   {{range .Arguments}}..{{end}}              . is each element in turn
//   {{range $i, $e := .Arguments}}..{{end}}    with the index (0-based) and the element
//   {{range $k, $v := .EnvVars}}..{{end}}      maps are visited in ascending key order
//   {{range ..}}..{{else}}..{{end}}            the else part runs when there is nothing to visit
//   {{- ...}} / {{... -}}     trim all white space (spaces, tabs, line breaks) before / after
//   {{/* comment */}}
//   literals: "text" with \" \\ \n \t escapes, `raw text`, integers such as -1, true, false
//
// A value is true unless it is false, 0, or an empty text, list or map. Values are written
// verbatim: nothing is escaped unless the template pipes it through cmd or cmdEscape.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.hpp"

namespace quorvel::service {

using TemplateList = std::vector<std::string>;
using TemplateMap = std::map<std::string, std::string>;
using TemplateValue = std::variant<std::string, bool, std::int64_t, TemplateList, TemplateMap>;
using TemplateData = std::map<std::string, TemplateValue, std::less<>>;
using TemplateFunction = std::function<std::string(const std::string&)>;
using TemplateFunctions = std::map<std::string, TemplateFunction, std::less<>>;

namespace detail {
struct TemplateNode;
}

class Template {
 public:
  // Parses `text`; `functions` are the one-argument text functions it may call besides the
  // built-in ones. A parse error names the line.
  static Result<Template> Parse(std::string_view text, TemplateFunctions functions);

  Result<std::string> Execute(const TemplateData& data) const;

 private:
  std::shared_ptr<const detail::TemplateNode> root_;
  TemplateFunctions functions_;
};

}  // namespace quorvel::service
