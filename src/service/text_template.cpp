/*
 * Turns template text into a tree once and then fills that tree with data as often as needed.
 * Template::Parse cuts the text into literal and action items, splits each action into tokens, and
 * builds nodes whose pipelines are already parsed, so syntax errors and unknown function names
 * surface before any data exists. Template::Execute walks the nodes with the current element, the
 * dot, passed down as an argument, and appends to one output string. Later stages lean on earlier
 * checks: the tokenizer expects closed quotes and comments, the executor non-empty pipelines and
 * known functions.
 */
#include "service/text_template.hpp"

#include <cctype>
#include <charconv>
#include <optional>

namespace quorvel::service {

namespace detail {

using Value = std::variant<std::monostate, std::string, bool, std::int64_t, TemplateList,
                           TemplateMap, const TemplateData*>;

// Declared ahead because the types form a cycle: a pipeline holds commands, a command holds
// operands, and an operand in parentheses holds a pipeline again. The shared_ptr in Operand
// accepts the incomplete type and keeps operands copyable.
struct Pipeline;

// One operand of a command: a field chain (.A, $x.A, $), a literal, a function name or a
// parenthesised pipeline.
struct Operand {
  enum class Kind { Field, Literal, Function, Nested } kind = Kind::Literal;
  std::string variable;             // Field: "" for the dot, else "$" or "$name"
  std::vector<std::string> fields;  // Field: the names after it
  Value literal;                    // Literal
  std::string function;             // Function
  std::shared_ptr<Pipeline> nested;  // Nested
};

// The first operand is the head: if it is a function the rest are its arguments, otherwise it must
// stand alone. The parser refuses an empty command, so evaluate takes front() without a test.
struct Command {
  std::vector<Operand> operands;
};

struct Pipeline {
  // Filled for range only; one name receives the element, two receive the key and the element.
  std::vector<std::string> declarations;  // range $i, $e := ...
  std::vector<Command> commands;
};

struct TemplateNode {
  enum class Kind { List, Text, Action, If, Range } kind = Kind::List;
  std::string text;
  Pipeline pipeline;
  std::vector<TemplateNode> children;   // List: items; If/Range: the main branch
  std::vector<TemplateNode> otherwise;  // If/Range: the else branch
  // The line on which the action opens, for errors at execution; text nodes keep 0, as writing
  // them can't fail.
  int line = 0;
};

}  // namespace detail

namespace {

using detail::Command;
using detail::Operand;
using detail::Pipeline;
using detail::TemplateNode;
using detail::Value;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// ---- splitting the text into literal text and actions -------------------------------------

struct Item {
  bool action = false;
  std::string text;
  int line = 0;
};

// Works in rounds of one literal followed by one action. Trim markers are applied and removed
// here: "a {{- .X -}} b" gives the text "a", the action ".X " and the text "b".
Result<std::vector<Item>> splitItems(std::string_view text) {
  std::vector<Item> items;
  int line = 1;
  bool trimNext = false;
  size_t pos = 0;
  auto countLines = [](std::string_view s) {
    int n = 0;
    for (char c : s) n += c == '\n';
    return n;
  };
  while (pos <= text.size()) {
    size_t open = text.find("{{", pos);
    std::string_view literal = text.substr(pos, open == std::string_view::npos ? text.npos : open - pos);
    // Taken before the literal's own line breaks are counted, so a text item carries the line it
    // starts on and the action after it the line of its opening braces: in "a\nb{{.X}}" they are 1
    // and 2.
    int literalLine = line;
    line += countLines(literal);
    bool trimBefore = false;
    // White space must follow the dash, otherwise "{{-1}}" would lose its sign.
    if (open != std::string_view::npos && open + 3 < text.size() && text[open + 2] == '-' &&
        isSpace(text[open + 3])) {
      trimBefore = true;
    }
    std::string kept(literal);
    if (trimNext) {
      size_t first = 0;
      while (first < kept.size() && isSpace(kept[first])) ++first;
      kept.erase(0, first);
    }
    if (trimBefore) {
      while (!kept.empty() && isSpace(kept.back())) kept.pop_back();
    }
    if (!kept.empty()) items.push_back({false, std::move(kept), literalLine});
    if (open == std::string_view::npos) break;

    size_t start = open + 2 + (trimBefore ? 2 : 0);
    // The closing delimiter: skip over quoted literals and comments inside the action.
    size_t i = start;
    size_t close = std::string_view::npos;
    // Quotes and comments are tested before the closing braces, so "}}" inside either does not end
    // the action: {{"}}"}} is one action whose body is the quoted text.
    while (i < text.size()) {
      char c = text[i];
      if (c == '"' || c == '`') {
        size_t j = i + 1;
        while (j < text.size() && text[j] != c) {
          if (c == '"' && text[j] == '\\') ++j;
          // Double-quoted text must end on its own line, even behind a backslash; raw text in back
          // quotes may run over several lines.
          if (c == '"' && j < text.size() && text[j] == '\n') break;
          ++j;
        }
        if (j >= text.size() || text[j] != c) return fail("template: line {}: unterminated quoted text", line);
        i = j + 1;
        continue;
      }
      if (text.compare(i, 2, "/*") == 0) {
        size_t end = text.find("*/", i + 2);
        if (end == std::string_view::npos) return fail("template: line {}: unclosed comment", line);
        i = end + 2;
        continue;
      }
      if (text.compare(i, 2, "}}") == 0) {
        close = i;
        break;
      }
      ++i;
    }
    if (close == std::string_view::npos) return fail("template: line {}: unclosed action", line);
    size_t end = close;
    trimNext = false;
    // The dash is a trim marker only behind white space, with both characters inside the body.
    // Just the dash is cut off; the tokenizer skips the white space that stays.
    if (end >= start + 2 && text[end - 1] == '-' && isSpace(text[end - 2])) {
      trimNext = true;
      end -= 1;
    }
    std::string_view body = text.substr(start, end - start);
    items.push_back({true, std::string(body), line});
    line += countLines(body);
    pos = close + 2;
  }
  return items;
}

// ---- tokens inside one action --------------------------------------------------------------

struct Token {
  enum class Kind { Field, Variable, Dot, Pipe, Open, Close, Declare, Comma, String, Number, Word } kind;
  std::string text;
};

// Drops white space and comments, so an action holding only a comment gives an empty list.
// splitItems has already refused unclosed quotes and comments, which is why the searches for their
// ends are not tested for failure here.
Result<std::vector<Token>> tokenize(std::string_view body, int line) {
  std::vector<Token> tokens;
  size_t i = 0;
  // Gives the position after a run of letters, digits and underscores, or from itself when the run
  // is empty, which is how a lone dot is told from a field.
  auto identifierEnd = [&](size_t from) {
    while (from < body.size() && (std::isalnum(static_cast<unsigned char>(body[from])) || body[from] == '_')) ++from;
    return from;
  };
  while (i < body.size()) {
    char c = body[i];
    if (isSpace(c)) {
      ++i;
    } else if (body.compare(i, 2, "/*") == 0) {
      size_t end = body.find("*/", i + 2);
      i = end + 2;
    } else if (c == '|') {
      tokens.push_back({Token::Kind::Pipe, "|"});
      ++i;
    } else if (c == '(') {
      tokens.push_back({Token::Kind::Open, "("});
      ++i;
    } else if (c == ')') {
      tokens.push_back({Token::Kind::Close, ")"});
      ++i;
    } else if (c == ',') {
      tokens.push_back({Token::Kind::Comma, ","});
      ++i;
    } else if (body.compare(i, 2, ":=") == 0) {
      tokens.push_back({Token::Kind::Declare, ":="});
      i += 2;
    } else if (c == '.') {
      size_t end = identifierEnd(i + 1);
      if (end == i + 1) {
        tokens.push_back({Token::Kind::Dot, "."});
      } else {
        tokens.push_back({Token::Kind::Field, std::string(body.substr(i + 1, end - i - 1))});
      }
      i = end;
    } else if (c == '$') {
      size_t end = identifierEnd(i + 1);
      tokens.push_back({Token::Kind::Variable, std::string(body.substr(i, end - i))});
      i = end;
    } else if (c == '"') {
      std::string value;
      size_t j = i + 1;
      for (; j < body.size() && body[j] != '"'; ++j) {
        if (body[j] != '\\') {
          value += body[j];
          continue;
        }
        if (++j >= body.size()) break;
        switch (body[j]) {
          case 'n': value += '\n'; break;
          case 't': value += '\t'; break;
          case '\\': value += '\\'; break;
          case '"': value += '"'; break;
          default: return fail("template: line {}: unknown escape \\{} in quoted text", line, body[j]);
        }
      }
      tokens.push_back({Token::Kind::String, std::move(value)});
      i = j + 1;
    } else if (c == '`') {
      size_t end = body.find('`', i + 1);
      tokens.push_back({Token::Kind::String, std::string(body.substr(i + 1, end - i - 1))});
      i = end + 1;
    } else if (std::isdigit(static_cast<unsigned char>(c)) ||
               ((c == '-' || c == '+') && i + 1 < body.size() && std::isdigit(static_cast<unsigned char>(body[i + 1])))) {
      // Letters are taken in as well, so "12ab" stays one token and is refused as a bad number
      // instead of splitting into 12 and ab.
      size_t end = identifierEnd(i + 1);
      tokens.push_back({Token::Kind::Number, std::string(body.substr(i, end - i))});
      i = end;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t end = identifierEnd(i);
      tokens.push_back({Token::Kind::Word, std::string(body.substr(i, end - i))});
      i = end;
    } else {
      return fail("template: line {}: unexpected character {:?} in action", line, std::string(1, c));
    }
  }
  return tokens;
}

// ---- parsing -------------------------------------------------------------------------------

class PipelineParser {
 public:
  // Keeps references to the tokens and functions, so both must outlive the parser. start lets the
  // caller step over a leading if or range.
  PipelineParser(const std::vector<Token>& tokens, size_t start, int line, const TemplateFunctions& functions)
      : tokens_(tokens), pos_(start), line_(line), functions_(functions) {}

  Result<Pipeline> parse(bool allowDeclarations) {
    Pipeline pipeline;
    // Outside range, names are not read here, and "$x := .A" fails in operand at the ":=" token.
    if (allowDeclarations) {
      if (auto declared = declarations(); !declared) return std::unexpected(declared.error());
      else pipeline.declarations = std::move(*declared);
    }
    auto parsed = commands(pipeline);
    if (!parsed) return std::unexpected(parsed.error());
    if (pos_ != tokens_.size()) return error("unexpected {:?}", tokens_[pos_].text);
    return pipeline;
  }

 private:
  template <class... Args>
  std::unexpected<Error> error(fmt::format_string<Args...> f, Args&&... args) const {
    return fail("template: line {}: {}", line_, fmt::format(f, std::forward<Args>(args)...));
  }

  // "$x :=" or "$i, $e :=" at the front; nothing otherwise.
  Result<std::vector<std::string>> declarations() {
    // pos_ moves only on a full match, so "range $x" without ":=" is read as a plain pipeline over
    // $x.
    auto at = [&](size_t i, Token::Kind kind) { return i < tokens_.size() && tokens_[i].kind == kind; };
    if (at(pos_, Token::Kind::Variable) && at(pos_ + 1, Token::Kind::Declare)) {
      std::vector<std::string> names{tokens_[pos_].text};
      pos_ += 2;
      return names;
    }
    if (at(pos_, Token::Kind::Variable) && at(pos_ + 1, Token::Kind::Comma) &&
        at(pos_ + 2, Token::Kind::Variable) && at(pos_ + 3, Token::Kind::Declare)) {
      std::vector<std::string> names{tokens_[pos_].text, tokens_[pos_ + 2].text};
      pos_ += 4;
      return names;
    }
    return std::vector<std::string>{};
  }

  // Reads commands separated by "|" up to the end of the tokens or a closing parenthesis, which it
  // leaves for the caller. On success the pipeline has at least one command and none is empty:
  // "{{.A |}}", "{{()}}" and "{{if}}" all fail here.
  Status commands(Pipeline& pipeline) {
    while (true) {
      Command command;
      while (pos_ < tokens_.size() && tokens_[pos_].kind != Token::Kind::Pipe &&
             tokens_[pos_].kind != Token::Kind::Close) {
        auto operand = this->operand();
        if (!operand) return std::unexpected(operand.error());
        command.operands.push_back(std::move(*operand));
      }
      if (command.operands.empty()) return error("missing value in pipeline");
      pipeline.commands.push_back(std::move(command));
      if (pos_ < tokens_.size() && tokens_[pos_].kind == Token::Kind::Pipe) {
        ++pos_;
        continue;
      }
      return {};
    }
  }

  Result<Operand> operand() {
    const Token& token = tokens_[pos_++];
    Operand operand;
    switch (token.kind) {
      case Token::Kind::Dot:
        operand.kind = Operand::Kind::Field;
        break;
      case Token::Kind::Field:
        operand.kind = Operand::Kind::Field;
        operand.fields.push_back(token.text);
        break;
      case Token::Kind::Variable:
        operand.kind = Operand::Kind::Field;
        operand.variable = token.text;
        break;
      case Token::Kind::String:
        operand.literal = token.text;
        break;
      case Token::Kind::Number: {
        std::int64_t number = 0;
        // from_chars accepts a minus but no plus, so a leading plus is stepped over. The error
        // code catches values beyond 64 bits, the end position leftovers as in "12ab".
        const char* first = token.text.data() + (token.text[0] == '+');
        auto [end, ec] = std::from_chars(first, token.text.data() + token.text.size(), number);
        if (ec != std::errc() || end != token.text.data() + token.text.size()) {
          return error("bad number {}", token.text);
        }
        operand.literal = number;
        break;
      }
      case Token::Kind::Word:
        if (token.text == "true" || token.text == "false") {
          operand.literal = token.text == "true";
        } else if (isBuiltin(token.text) || functions_.contains(token.text)) {
          operand.kind = Operand::Kind::Function;
          operand.function = token.text;
        } else {
          // Refusing unknown names here lets Executor::call use its lookup result without a test.
          return error("function {:?} not defined", token.text);
        }
        break;
      case Token::Kind::Open: {
        Pipeline nested;
        if (auto parsed = commands(nested); !parsed) return std::unexpected(parsed.error());
        if (pos_ >= tokens_.size() || tokens_[pos_].kind != Token::Kind::Close) return error("unclosed left paren");
        ++pos_;
        operand.kind = Operand::Kind::Nested;
        operand.nested = std::make_shared<Pipeline>(std::move(nested));
        break;
      }
      default:
        return error("unexpected {:?}", token.text);
    }
    // Field chains after a variable or a parenthesised pipeline: $.Name, $x.Name.
    while (pos_ < tokens_.size() && tokens_[pos_].kind == Token::Kind::Field &&
           operand.kind == Operand::Kind::Field && !operand.variable.empty()) {
      operand.fields.push_back(tokens_[pos_++].text);
    }
    return operand;
  }

  // Executor::call handles these by name before it looks at the caller's functions, so a name
  // added here needs a branch there, and a caller's function of the same name is never reached.
  static bool isBuiltin(std::string_view name) {
    for (std::string_view builtin : {"and", "or", "not", "eq", "ne", "lt", "le", "gt", "ge"}) {
      if (name == builtin) return true;
    }
    return false;
  }

  const std::vector<Token>& tokens_;
  size_t pos_;
  int line_;
  const TemplateFunctions& functions_;
};

// Builds the tree by recursive descent: list gathers siblings, action handles one opening tag and
// calls list for its branches. Both share pos_, so when a branch returns, reading continues behind
// the tag that ended it.
class TreeParser {
 public:
  TreeParser(std::vector<Item> items, const TemplateFunctions& functions)
      : items_(std::move(items)), functions_(functions) {}

  Result<TemplateNode> parse() {
    TemplateNode root;
    auto end = list(root.children);
    if (!end) return std::unexpected(end.error());
    // The top level has to end with the text, marked by the empty string; a tag coming back means
    // an end or else with nothing open.
    if (!end->empty()) return fail("template: line {}: unexpected {{{{{}}}}}", lastLine_, *end);
    return root;
  }

 private:
  // Parses nodes into `out` until {{end}} or {{else...}} (returned, with "else if" keeping its
  // condition in pendingElse_) or the end of the text (returns "").
  Result<std::string> list(std::vector<TemplateNode>& out) {
    while (pos_ < items_.size()) {
      Item& item = items_[pos_++];
      lastLine_ = item.line;
      if (!item.action) {
        TemplateNode text;
        text.kind = TemplateNode::Kind::Text;
        text.text = std::move(item.text);
        out.push_back(std::move(text));
        continue;
      }
      auto tokens = tokenize(item.text, item.line);
      if (!tokens) return std::unexpected(tokens.error());
      if (tokens->empty()) continue;  // a comment
      const Token& first = tokens->front();
      // These tags are returned, not stored, so that the action which opened the block decides
      // whether the tag fits.
      if (first.kind == Token::Kind::Word && (first.text == "end" || first.text == "else")) {
        if (first.text == "end" && tokens->size() != 1) return fail("template: line {}: unexpected words after end", item.line);
        if (first.text == "else" && tokens->size() > 1) {
          if ((*tokens)[1].kind != Token::Kind::Word || (*tokens)[1].text != "if") {
            return fail("template: line {}: unexpected words after else", item.line);
          }
          pendingElseIf_ = std::move(*tokens);
          elseIfLine_ = item.line;
          return std::string("else if");
        }
        return first.text;
      }
      auto node = action(*tokens, item.line);
      if (!node) return std::unexpected(node.error());
      out.push_back(std::move(*node));
    }
    return std::string();
  }

  Result<TemplateNode> action(const std::vector<Token>& tokens, int line) {
    TemplateNode node;
    node.line = line;
    const Token& first = tokens.front();
    bool isIf = first.kind == Token::Kind::Word && first.text == "if";
    bool isRange = first.kind == Token::Kind::Word && first.text == "range";
    PipelineParser parser(tokens, isIf || isRange ? 1 : 0, line, functions_);
    auto pipeline = parser.parse(isRange);
    if (!pipeline) return std::unexpected(pipeline.error());
    node.pipeline = std::move(*pipeline);
    if (!isIf && !isRange) {
      node.kind = TemplateNode::Kind::Action;
      return node;
    }
    node.kind = isIf ? TemplateNode::Kind::If : TemplateNode::Kind::Range;
    auto end = list(node.children);
    if (!end) return std::unexpected(end.error());
    if (*end == "else if" && isIf) {
      // {{else if C}} is an {{if C}} nested in the else branch, sharing the one {{end}}.
      std::vector<Token> nestedTokens(pendingElseIf_.begin() + 1, pendingElseIf_.end());
      auto nested = action(nestedTokens, elseIfLine_);
      if (!nested) return std::unexpected(nested.error());
      node.otherwise.push_back(std::move(*nested));
      // The nested action has already consumed the shared end; looking for another here would
      // swallow the tag of an enclosing block.
      return node;
    }
    if (*end == "else") {
      end = list(node.otherwise);
      if (!end) return std::unexpected(end.error());
    }
    // Also reached when the text runs out, when a second else follows the first, and when a range
    // meets an else if.
    if (*end != "end") return fail("template: line {}: missing {{{{end}}}}", line);
    return node;
  }

  std::vector<Item> items_;
  const TemplateFunctions& functions_;
  size_t pos_ = 0;
  int lastLine_ = 0;
  std::vector<Token> pendingElseIf_;
  int elseIfLine_ = 0;
};

// ---- execution -----------------------------------------------------------------------------

bool truth(const Value& value) {
  struct Visitor {
    bool operator()(std::monostate) const { return false; }
    bool operator()(const std::string& s) const { return !s.empty(); }
    bool operator()(bool b) const { return b; }
    bool operator()(std::int64_t i) const { return i != 0; }
    bool operator()(const TemplateList& l) const { return !l.empty(); }
    bool operator()(const TemplateMap& m) const { return !m.empty(); }
    bool operator()(const TemplateData* d) const { return d && !d->empty(); }
  };
  return std::visit(Visitor{}, value);
}

// The table is indexed by the variant's position, so its order must match the alternatives of
// Value: index 3 is std::int64_t and reads "integer".
std::string_view typeName(const Value& value) {
  static constexpr std::string_view names[] = {"nil", "text", "bool", "integer", "list", "map", "record"};
  return names[value.index()];
}

Value fromData(const TemplateValue& value) {
  return std::visit([](const auto& v) -> Value { return v; }, value);
}

// Holds the state of a single Execute call: the range variables in scope and the line for errors.
// The data, functions and output are references and must outlive it.
class Executor {
 public:
  Executor(const TemplateData& data, const TemplateFunctions& functions, std::string& out)
      : data_(data), functions_(functions), out_(out) {}

  Status run(const std::vector<TemplateNode>& nodes, const Value& dot) {
    for (const TemplateNode& node : nodes) {
      if (auto done = run(node, dot); !done) return done;
    }
    return {};
  }

 private:
  template <class... Args>
  std::unexpected<Error> error(fmt::format_string<Args...> f, Args&&... args) const {
    return fail("template: line {}: {}", line_, fmt::format(f, std::forward<Args>(args)...));
  }

  Status run(const TemplateNode& node, const Value& dot) {
    // Set before anything is evaluated, so an error raised deeper down names the line of this
    // node.
    line_ = node.line;
    switch (node.kind) {
      case TemplateNode::Kind::List:
        return run(node.children, dot);
      case TemplateNode::Kind::Text:
        out_ += node.text;
        return {};
      case TemplateNode::Kind::Action: {
        auto value = evaluate(node.pipeline, dot);
        if (!value) return std::unexpected(value.error());
        return print(*value);
      }
      case TemplateNode::Kind::If: {
        auto value = evaluate(node.pipeline, dot);
        if (!value) return std::unexpected(value.error());
        return run(truth(*value) ? node.children : node.otherwise, dot);
      }
      case TemplateNode::Kind::Range:
        return range(node, dot);
    }
    return {};
  }

  // Runs the body once per element, with the element as the new dot. Lists give their index as
  // key, maps their key text. Other values take the else branch, with the outer dot, when they are
  // false, such as 0, and are an error otherwise.
  Status range(const TemplateNode& node, const Value& dot) {
    auto value = evaluate(node.pipeline, dot);
    if (!value) return std::unexpected(value.error());
    // Everything above this mark belongs to the loop. Cutting back to it around each element
    // removes the names of the previous round and ends their scope with the loop, also when the
    // body fails.
    size_t mark = variables_.size();
    auto visit = [&](Value key, Value element) -> Status {
      variables_.resize(mark);
      const auto& names = node.pipeline.declarations;
      if (names.size() == 1) variables_.emplace_back(names[0], element);
      if (names.size() == 2) {
        variables_.emplace_back(names[0], std::move(key));
        variables_.emplace_back(names[1], element);
      }
      auto done = run(node.children, element);
      variables_.resize(mark);
      return done;
    };
    if (const auto* list = std::get_if<TemplateList>(&*value)) {
      if (list->empty()) return run(node.otherwise, dot);
      for (size_t i = 0; i < list->size(); ++i) {
        if (auto done = visit(static_cast<std::int64_t>(i), (*list)[i]); !done) return done;
      }
      return {};
    }
    if (const auto* map = std::get_if<TemplateMap>(&*value)) {
      if (map->empty()) return run(node.otherwise, dot);
      for (const auto& [key, element] : *map) {
        if (auto done = visit(key, element); !done) return done;
      }
      return {};
    }
    if (!truth(*value)) return run(node.otherwise, dot);
    return error("range can't iterate over {}", typeName(*value));
  }

  // A list of a and b prints as "[a b]". Maps and the data record have no printed form, so {{.}}
  // outside a range is an error.
  Status print(const Value& value) {
    if (const auto* s = std::get_if<std::string>(&value)) {
      out_ += *s;
    } else if (const auto* b = std::get_if<bool>(&value)) {
      out_ += *b ? "true" : "false";
    } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
      out_ += std::to_string(*i);
    } else if (const auto* l = std::get_if<TemplateList>(&value)) {
      out_ += fmt::format("[{}]", fmt::join(*l, " "));
    } else if (std::holds_alternative<std::monostate>(value)) {
      out_ += "<no value>";
    } else {
      return error("can't print a {}", typeName(value));
    }
    return {};
  }

  // Each result becomes the last argument of the next command: "5 | lt 3" calls lt with 3 and 5
  // and gives true. The parser lets no pipeline through without a command, so piped is set after
  // the loop.
  Result<Value> evaluate(const Pipeline& pipeline, const Value& dot) {
    std::optional<Value> piped;
    for (const Command& command : pipeline.commands) {
      auto value = evaluate(command, dot, std::move(piped));
      if (!value) return value;
      piped = std::move(*value);
    }
    return std::move(*piped);
  }

  // A head that is no function can start a pipeline but neither take arguments nor receive a piped
  // value, so ".A | .B" fails.
  Result<Value> evaluate(const Command& command, const Value& dot, std::optional<Value> piped) {
    const Operand& head = command.operands.front();
    if (head.kind != Operand::Kind::Function) {
      if (command.operands.size() > 1 || piped) return error("can't give arguments to a non-function");
      return operand(head, dot);
    }
    std::vector<Value> arguments;
    // All arguments are evaluated before the call, so "and" and "or" do not cut evaluation short:
    // a missing field fails even when an earlier argument would have decided.
    for (size_t i = 1; i < command.operands.size(); ++i) {
      auto value = operand(command.operands[i], dot);
      if (!value) return value;
      arguments.push_back(std::move(*value));
    }
    if (piped) arguments.push_back(std::move(*piped));
    return call(head.function, arguments);
  }

  Result<Value> operand(const Operand& op, const Value& dot) {
    switch (op.kind) {
      case Operand::Kind::Literal:
        return op.literal;
      case Operand::Kind::Function:
        // A bare function name used as an argument is called with nothing, which call refuses for
        // every function; a call inside a call needs parentheses, as in "and .A (not .B)".
        return call(op.function, {});
      case Operand::Kind::Nested:
        return evaluate(*op.nested, dot);
      case Operand::Kind::Field:
        break;
    }
    Value base = dot;
    if (op.variable == "$") {
      base = &data_;
    } else if (!op.variable.empty()) {
      // Searched from the newest entry, so an inner range hides an outer variable with the same
      // name.
      auto found = std::find_if(variables_.rbegin(), variables_.rend(),
                                [&](const auto& v) { return v.first == op.variable; });
      if (found == variables_.rend()) return error("undefined variable {}", op.variable);
      base = found->second;
    }
    for (const std::string& field : op.fields) {
      // Names can only be looked up in the record, and its values are never records. So "$.A.B"
      // fails at B, and ".Name" fails inside a range, where the dot is a text; "$.Name" works
      // there.
      const auto* record = std::get_if<const TemplateData*>(&base);
      if (!record) return error("can't evaluate field {} in a {}", field, typeName(base));
      auto found = (*record)->find(field);
      // A missing name is an error, not an empty value, so even a field that is only tested with
      // if must be in the data.
      if (found == (*record)->end()) return error("no field {} in the data", field);
      base = fromData(found->second);
    }
    return base;
  }

  Result<Value> call(const std::string& name, const std::vector<Value>& arguments) {
    if (name == "and" || name == "or") {
      if (arguments.empty()) return error("{} needs at least one argument", name);
      // Like Go: the first argument that decides, else the last one.
      for (const Value& argument : arguments) {
        // The argument itself is returned, not a bool: "or .A .B" with an empty A and B set to "x"
        // gives "x".
        if (truth(argument) != (name == "and")) return argument;
      }
      return arguments.back();
    }
    if (name == "not") {
      if (arguments.size() != 1) return error("not needs one argument");
      return !truth(arguments[0]);
    }
    if (name == "eq" || name == "ne" || name == "lt" || name == "le" || name == "gt" || name == "ge") {
      if (arguments.size() != 2) return error("{} needs two arguments", name);
      auto order = compare(arguments[0], arguments[1]);
      if (!order) return std::unexpected(order.error());
      int c = *order;
      if (name == "eq") return c == 0;
      if (name == "ne") return c != 0;
      if (name == "lt") return c < 0;
      if (name == "le") return c <= 0;
      if (name == "gt") return c > 0;
      return c >= 0;
    }
    // Not tested against end(): the parser admitted only built-in names and names in this same
    // map.
    auto function = functions_.find(name);
    if (arguments.size() != 1) return error("{} needs one argument", name);
    const auto* text = std::get_if<std::string>(&arguments[0]);
    if (!text) return error("{} needs a text, not a {}", name, typeName(arguments[0]));
    return function->second(*text);
  }

  // Gives a negative, zero or positive result for integers and texts. Values of different types
  // are an error even for eq, so comparing 1 with "1" does not yield false.
  Result<int> compare(const Value& a, const Value& b) {
    if (a.index() != b.index()) return error("can't compare a {} with a {}", typeName(a), typeName(b));
    if (const auto* x = std::get_if<std::int64_t>(&a)) {
      std::int64_t y = std::get<std::int64_t>(b);
      // Compared rather than subtracted, as a difference could overflow.
      return *x < y ? -1 : *x > y ? 1 : 0;
    }
    if (const auto* x = std::get_if<std::string>(&a)) return x->compare(std::get<std::string>(b));
    if (const auto* x = std::get_if<bool>(&a)) return *x == std::get<bool>(b) ? 0 : 1;
    return error("can't compare values of type {}", typeName(a));
  }

  const TemplateData& data_;
  const TemplateFunctions& functions_;
  std::string& out_;
  std::vector<std::pair<std::string, Value>> variables_;
  int line_ = 0;
};

}  // namespace

Result<Template> Template::Parse(std::string_view text, TemplateFunctions functions) {
  auto items = splitItems(text);
  if (!items) return std::unexpected(items.error());
  TreeParser parser(std::move(*items), functions);
  auto root = parser.parse();
  if (!root) return std::unexpected(root.error());
  Template parsed;
  parsed.root_ = std::make_shared<const TemplateNode>(std::move(*root));
  // The parser holds a reference to functions, so they may be moved away only once the tree is
  // complete.
  parsed.functions_ = std::move(functions);
  return parsed;
}

Result<std::string> Template::Execute(const TemplateData& data) const {
  std::string out;
  Executor executor(data, functions_, out);
  // The record is the first dot. Value stores a pointer to it, so data has to stay in place during
  // the run.
  auto done = executor.run(root_->children, Value(&data));
  if (!done) return std::unexpected(done.error());
  return out;
}

}  // namespace quorvel::service
