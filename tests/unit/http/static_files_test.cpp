/*
 * Runs a small in-memory tree through StaticFiles and checks the answers it gives. Both tests go
 * through get, which builds a GET request, lets serve fill the exchange and hands back its
 * response. The first test covers paths, redirects and content types; the second asks for parts of
 * one 26-byte script, so its offsets can be checked by hand.
 */
#include "http/static_files.hpp"

#include <gtest/gtest.h>

#include "request_support.hpp"

namespace quorvel::http {
namespace {

using testing::header;
using testing::makeRequest;

// The icon's length is spelled out because its first byte is zero: a view made from the bare
// literal would be empty.
const EmbeddedFile tree[] = {
    {"index.html", "<!doctype html>"},
    {"js/app.js", "console.log('0123456789');"},
    {"img/logo.png", "\x89PNG\r\n\x1a\n"},
    {"css/app.css", "body{}"},
    {"img/favicon.ico", std::string_view("\0\0\1\0", 4)},
    {"docs/index.html", "docs"},
    {"notes", "plain words"},
};

// An empty range leaves the Range header out altogether. ifRange adds a validator, "x", that
// stands for a stale copy of the file.
Response get(const StaticFiles& files, std::string_view target, std::string range = "",
             bool ifRange = false) {
  Request request = makeRequest(http::verb::get, target);
  if (!range.empty()) request.headers.set(http::field::range, range);
  if (ifRange) request.headers.set(http::field::if_range, "\"x\"");
  Exchange exchange(request);
  files.serve(exchange);
  return std::move(exchange.response);
}

TEST(StaticFiles, ServesTheTreeWithIndexesRedirectsAndContentTypes) {
  // Locations are relative to the request path: "docs/" from /docs leads to /docs/, and
  // "../app.js" from /js/app.js/ leads back to /js/app.js.
  struct Case {
    const char* target;
    int status;
    const char* contentType;
    const char* location;
    const char* body;
  };
  // A directory without its slash is redirected before its index matters: /js goes to js/, and
  // /js/ is then 404 because the tree has no js/index.html.
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8", "", "<!doctype html>"},
      {"/index.html", 301, "", "./", ""},
      {"/index.html?x=1", 301, "", "./?x=1", ""},
      {"/docs/index.html", 301, "", "./", ""},
      {"/docs/", 200, "text/html; charset=utf-8", "", "docs"},
      {"/docs", 301, "", "docs/", ""},
      {"/js", 301, "", "js/", ""},
      {"/js/", 404, "text/plain; charset=utf-8", "", "404 page not found\n"},
      {"/js/app.js", 200, "text/javascript; charset=utf-8", "", "console.log('0123456789');"},
      {"/js/app.js/", 301, "", "../app.js", ""},
      {"/js/../js/./app.js", 200, "text/javascript; charset=utf-8", "",
       "console.log('0123456789');"},
      {"/../../etc/passwd", 404, "text/plain; charset=utf-8", "", "404 page not found\n"},
      {"/img/logo.png", 200, "image/png", "", "\x89PNG\r\n\x1a\n"},
      {"/css/app.css", 200, "text/css; charset=utf-8", "", "body{}"},
      {"/notes", 200, "text/plain; charset=utf-8", "", "plain words"},
      {"/api/nothing", 404, "text/plain; charset=utf-8", "", "404 page not found\n"},
  };
  StaticFiles files(tree);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Response response = get(files, c.target);
    EXPECT_EQ(static_cast<int>(response.status), c.status);
    EXPECT_EQ(header(response, http::field::content_type), c.contentType);
    EXPECT_EQ(header(response, http::field::location), c.location);
    EXPECT_EQ(response.body(), c.body);
    // Tree entries give a path and bytes but no time, so not even a 200 may carry Last-Modified.
    EXPECT_EQ(header(response, http::field::last_modified), "");
  }
  // Checked outside the table because Case::body is a C string and would end at the icon's first
  // zero byte.
  Response icon = get(files, "/img/favicon.ico");
  EXPECT_EQ(icon.body().size(), 4u);
  EXPECT_EQ(header(icon, http::field::content_type), "image/vnd.microsoft.icon");
}

TEST(StaticFiles, AnswersByteRanges) {
  StaticFiles files(tree);
  const std::string script = "console.log('0123456789');";  // 26 bytes

  Response first = get(files, "/js/app.js", "bytes=0-6");
  EXPECT_EQ(first.status, http::status::partial_content);
  EXPECT_EQ(first.body(), "console");
  EXPECT_EQ(header(first, http::field::content_range), "bytes 0-6/26");
  EXPECT_EQ(header(first, http::field::accept_ranges), "bytes");

  // A suffix range counts from the end: 26 - 3 = 23, so bytes 23 to 25 come back.
  Response tail = get(files, "/js/app.js", "bytes=-3");
  EXPECT_EQ(tail.body(), "');");
  EXPECT_EQ(header(tail, http::field::content_range), "bytes 23-25/26");

  // The last valid offset is 25, so a range starting at 26 has nothing to send; the 416 answer
  // still tells the size.
  Response beyond = get(files, "/js/app.js", "bytes=26-");
  EXPECT_EQ(beyond.status, http::status::range_not_satisfiable);
  EXPECT_EQ(header(beyond, http::field::content_range), "bytes */26");

  EXPECT_EQ(get(files, "/js/app.js", "bytes=x").status, http::status::range_not_satisfiable);
  // The If-Range validator does not match, so the range is ignored and the whole script is sent.
  EXPECT_EQ(get(files, "/js/app.js", "bytes=0-6", true).body(), script);
  // Each range covers 21 bytes, 42 together against a file of 26.
  EXPECT_EQ(get(files, "/js/app.js", "bytes=0-20,5-25").body(), script);  // more than the whole

  // These two ranges add up to 7 + 10 = 17 bytes, less than the file, so they are sent as separate
  // parts.
  Response parts = get(files, "/js/app.js", "bytes=0-6,13-22");
  EXPECT_EQ(parts.status, http::status::partial_content);
  std::string type = header(parts, http::field::content_type);
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary="));
  // The boundary is read from the header, so the check holds for whatever value was chosen and
  // proves that the body uses the announced one.
  std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(parts.body(),
            "--" + boundary +
                "\r\nContent-Range: bytes 0-6/26\r\nContent-Type: text/javascript; "
                "charset=utf-8\r\n\r\nconsole\r\n--" +
                boundary +
                "\r\nContent-Range: bytes 13-22/26\r\nContent-Type: text/javascript; charset=utf-8"
                "\r\n\r\n0123456789\r\n--" +
                boundary + "--\r\n");
}

}  // namespace
}  // namespace quorvel::http
