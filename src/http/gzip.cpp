/*
 * Compresses the input with a single deflate call into a buffer sized beforehand for the worst
 * case, so no output loop is needed.
 */
#include "http/gzip.hpp"

#include <zlib.h>

namespace quorvel::http {

Result<std::string> gzipCompress(std::string_view bytes) {
  z_stream stream{};
  // 15 is zlib's largest window; adding 16 makes it write a gzip header and trailer instead of its
  // own.
  constexpr int gzipWindowBits = 15 + 16;
  if (deflateInit2(&stream, 6, Z_DEFLATED, gzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return fail("gzip: {}", stream.msg ? stream.msg : "cannot start the compressor");
  }
  std::string out(deflateBound(&stream, bytes.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int result = deflate(&stream, Z_FINISH);
  // Cuts the buffer to the bytes written. deflateEnd comes before the result is checked, so the
  // failure path frees the compressor too.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) return fail("gzip: compression did not finish");
  return out;
}

}  // namespace quorvel::http
