/*
 * Answers requests from a table of built-in files, with redirects to one canonical URL per file
 * and support for byte ranges. The constructor indexes the files and derives their folders; serve
 * cleans the path, decides between folder and file, and redirects or passes the bytes to
 * serveFile. That method settles the content type and sends the whole file, one slice, several
 * slices as multipart, or a 416. The raw path is kept beside the cleaned one, because cleaning
 * loses the trailing slash that the redirects depend on.
 */
#include "http/static_files.hpp"

#include <openssl/rand.h>

#include <array>
#include <cctype>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "http/byte_ranges.hpp"

namespace quorvel::http {
namespace {

// Resolves "." and ".." and doubled slashes; the result starts with "/" and never leaves it.
std::string cleanPath(std::string_view path) {
  // For "/a/./b//../c" the list grows to a, b, then ".." removes b and c follows, giving "/a/c". A
  // ".." with nothing left to remove is ignored, which keeps the result under the root.
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string clean = "/";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) clean += '/';
    clean += parts[i];
  }
  return clean;
}

void redirect(Exchange& exchange, std::string location) {
  // The query is carried along, so "./" with the query "v=1" becomes "./?v=1".
  if (!exchange.request.query.empty()) location += "?" + exchange.request.query;
  exchange.response.status = http::status::moved_permanently;
  exchange.response.headers.set(http::field::location, location);
}

void answerPlainText(Exchange& exchange, http::status status, std::string_view text) {
  exchange.response.status = status;
  exchange.response.headers.set(http::field::content_type, "text/plain; charset=utf-8");
  exchange.response.setBody(std::string(text) + "\n");
}

void answerNotFound(Exchange& exchange) {
  answerPlainText(exchange, http::status::not_found, "404 page not found");
}

// A control byte other than tab, line feed, carriage return or form feed within the first 512
// bytes marks the data as binary. Bytes from 0x80 up pass, so UTF-8 counts as text, and so does an
// empty file.
std::string_view sniffContentType(std::string_view bytes) {
  for (unsigned char c : bytes.substr(0, 512)) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f')
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::string randomBoundary() {
  // Written as hex, 30 bytes make 60 characters, within the 70 that a multipart boundary may have.
  std::array<unsigned char, 30> bytes{};
  RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
  std::string boundary;
  for (unsigned char b : bytes) boundary += fmt::format("{:02x}", b);
  return boundary;
}

}  // namespace

std::string_view contentTypeForPath(std::string_view path) {
  static const std::unordered_map<std::string_view, std::string_view> types = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".xml", "text/xml; charset=utf-8"},
      {".webmanifest", "application/manifest+json"},
  };
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder name: "v1.2/readme" has no extension. The
  // empty result makes serveFile look at the content instead.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  // Only the last extension counts, so "app.js.map" is looked up as ".map". The copy is lowercased
  // to let ".PNG" match.
  std::string extension(path.substr(dot));
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto found = types.find(extension);
  return found == types.end() ? std::string_view{} : found->second;
}

StaticFiles::StaticFiles(std::span<const EmbeddedFile> files) {
  for (const EmbeddedFile& file : files) {
    files_.emplace(file.path, file.bytes);
    // Each slash ends one folder name: "assets/js/app.js" adds "assets" and "assets/js". The paths
    // carry no leading slash, which is why serve strips it before a lookup.
    for (auto slash = file.path.find('/'); slash != std::string_view::npos;
         slash = file.path.find('/', slash + 1)) {
      folders_.emplace(file.path.substr(0, slash));
    }
  }
}

void StaticFiles::serve(Exchange& exchange) const {
  const std::string& requested = exchange.request.path;
  // Sends "/docs/index.html" to "./", which the client resolves to "/docs/", so an index page has
  // a single URL.
  if (requested.ends_with("/index.html")) {
    redirect(exchange, "./");
    return;
  }
  std::string clean = cleanPath(requested);
  std::string_view relative = std::string_view(clean).substr(1);

  bool isFolder = relative.empty() || folders_.contains(relative);
  if (isFolder) {
    // Without the final slash the client would resolve the page's relative links against the
    // parent folder.
    if (!requested.ends_with('/')) {
      // For a top-level folder rfind returns npos, and npos + 1 wraps to 0, so the whole name is
      // taken. "/a/docs" is redirected to "docs/", which resolves to "/a/docs/".
      auto base = relative.substr(relative.rfind('/') + 1);
      redirect(exchange, std::string(base) + "/");
      return;
    }
    std::string index = relative.empty() ? "index.html" : std::string(relative) + "/index.html";
    auto found = files_.find(index);
    // A folder without an index page is answered 404; its content is not listed.
    if (found == files_.end()) return answerNotFound(exchange);
    return serveFile(exchange, index, found->second);
  }

  auto found = files_.find(relative);
  if (found == files_.end()) return answerNotFound(exchange);
  // Checked after the lookup, so only existing files redirect. "/a/app.js/" gets "../app.js",
  // which resolves to "/a/app.js".
  if (requested.ends_with('/')) {
    redirect(exchange, "../" + std::string(relative.substr(relative.rfind('/') + 1)));
    return;
  }
  serveFile(exchange, relative, found->second);
}

void StaticFiles::serveFile(Exchange& exchange, std::string_view path,
                            std::string_view bytes) const {
  Response& response = exchange.response;
  std::string_view type = contentTypeForPath(path);
  if (type.empty()) type = sniffContentType(bytes);
  response.headers.set(http::field::accept_ranges, "bytes");

  auto rangeHeader = headerValue(exchange.request.headers, http::field::range);
  // Without a validator (no modification time, no entity tag) an If-Range never matches.
  bool rangesApply =
      !rangeHeader.empty() && headerValue(exchange.request.headers, http::field::if_range).empty();
  // Stays as constructed when no range applies, and the switch below reads its answer in that case
  // too.
  RangePlan plan;
  if (rangesApply) plan = planByteRanges(rangeHeader, bytes.size());

  switch (plan.answer) {
    case RangePlan::Answer::whole:
      response.headers.set(http::field::content_type, std::string(type));
      response.setStaticBody(bytes);
      // GzipCache identifies a body by its start address alone. Only the whole file gets this
      // mark, since a slice from byte 0 would share its key.
      response.reusableBody = true;
      return;
    case RangePlan::Answer::unsatisfiable:
    case RangePlan::Answer::invalid:
      // The star stands in for a range, and the number tells the client the real size to ask
      // within.
      response.headers.set(http::field::content_range, fmt::format("bytes */{}", bytes.size()));
      answerPlainText(exchange, http::status::range_not_satisfiable,
                      plan.answer == RangePlan::Answer::unsatisfiable
                          ? "invalid range: failed to overlap"
                          : "invalid range");
      return;
    case RangePlan::Answer::partial:
      break;
  }

  response.status = http::status::partial_content;
  if (plan.ranges.size() == 1) {
    const ByteRange& range = plan.ranges.front();
    response.headers.set(http::field::content_type, std::string(type));
    // Content-Range names the last byte, not the one after it: start 100 with length 50 reads
    // "100-149".
    response.headers.set(
        http::field::content_range,
        fmt::format("bytes {}-{}/{}", range.start, range.start + range.length - 1, bytes.size()));
    response.setStaticBody(bytes.substr(range.start, range.length));
    return;
  }
  // The parts' bytes are slices of the built-in file; only their headers are made here.
  std::string boundary = randomBoundary();
  BodyBuilder body;
  for (size_t i = 0; i < plan.ranges.size(); ++i) {
    const ByteRange& range = plan.ranges[i];
    // Every part but the first starts with a line break, because the file bytes before it end
    // without one. The header text is temporary and so is copied into the body.
    body.appendCopy(fmt::format("{}--{}\r\nContent-Range: bytes {}-{}/{}\r\nContent-Type: {}\r\n\r\n",
                                i == 0 ? "" : "\r\n", boundary, range.start,
                                range.start + range.length - 1, bytes.size(), type));
    body.appendStatic(bytes.substr(range.start, range.length));
  }
  // The two dashes after the boundary mark the end of the last part.
  body.appendCopy(fmt::format("\r\n--{}--\r\n", boundary));
  response.headers.set(http::field::content_type, "multipart/byteranges; boundary=" + boundary);
  response.setBody(std::move(body));
}

}  // namespace quorvel::http
