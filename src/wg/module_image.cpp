/*
 * Picks a decoder from a module file's first bytes and unpacks the whole file in memory with
 * liblzma, zstd or zlib. The three decoders follow one pattern: grow the image by a chunk, let the
 * library write into the new tail, then trim the tail to what was written. They go on until the
 * stream ends, the library reports an error or the image reaches the size limit. An image is
 * handed back only when the library has reported the end of the stream.
 */
#include "wg/module_image.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

namespace quorvel::wg {
namespace {

constexpr std::array<uint8_t, 6> kXzMagic{0xFD, '7', 'z', 'X', 'Z', 0x00};
constexpr std::array<uint8_t, 4> kZstdMagic{0x28, 0xB5, 0x2F, 0xFD};
constexpr std::array<uint8_t, 2> kGzipMagic{0x1F, 0x8B};

// Modules are a few MiB at most; anything that inflates beyond this is not a module.
constexpr size_t kMaxImage = size_t{1} << 30;
constexpr size_t kChunk = size_t{1} << 20;

// The size is tested first, so an empty file or one shorter than the magic simply doesn't match
// and nothing is read past its end.
template <size_t N>
bool startsWith(std::span<const std::byte> data, const std::array<uint8_t, N>& magic) {
  return data.size() >= N && std::equal(magic.begin(), magic.end(), data.begin(),
                                        [](uint8_t m, std::byte b) { return std::byte{m} == b; });
}

Result<std::vector<std::byte>> inflateXz(std::span<const std::byte> file) {
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&stream, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK) {
    return fail("couldn't start xz decoder");
  }
  std::vector<std::byte> image;
  stream.next_in = reinterpret_cast<const uint8_t*>(file.data());
  stream.avail_in = file.size();
  lzma_ret ret = LZMA_OK;
  while (ret == LZMA_OK && image.size() < kMaxImage) {
    size_t used = image.size();
    image.resize(used + kChunk);
    // Set again on each round, because the resize may have moved the image to new storage.
    stream.next_out = reinterpret_cast<uint8_t*>(image.data() + used);
    stream.avail_out = kChunk;
    // With LZMA_CONCATENATED the decoder can't know that no further stream follows until it is
    // told LZMA_FINISH; without it LZMA_STREAM_END would never come.
    ret = lzma_code(&stream, stream.avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
    image.resize(used + kChunk - stream.avail_out);
  }
  lzma_end(&stream);
  // Also reached when the size limit ended the loop: ret is then still LZMA_OK, so an oversized
  // image is refused as corrupt.
  if (ret != LZMA_STREAM_END) return fail("corrupt xz module file (xz error {})", int(ret));
  return image;
}

Result<std::vector<std::byte>> inflateZstd(std::span<const std::byte> file) {
  ZSTD_DStream* stream = ZSTD_createDStream();
  if (stream == nullptr) return fail("couldn't start zstd decoder");
  std::vector<std::byte> image;
  ZSTD_inBuffer in{file.data(), file.size(), 0};
  // Zero from ZSTD_decompressStream means a frame is fully decoded and flushed, so ret starts at 1
  // to enter the loop.
  size_t ret = 1;
  while (ret != 0 && image.size() < kMaxImage) {
    size_t used = image.size();
    image.resize(used + kChunk);
    ZSTD_outBuffer out{image.data() + used, kChunk, 0};
    ret = ZSTD_decompressStream(stream, &out, &in);
    image.resize(used + out.pos);
    if (ZSTD_isError(ret)) break;
    // Without this break a cut-off file would loop forever, as each call would ask for more input
    // and add nothing to the image.
    if (ret != 0 && in.pos == in.size && out.pos == 0) break;  // truncated input
  }
  ZSTD_freeDStream(stream);
  if (ret != 0) {
    return fail("corrupt zstd module file ({})",
                ZSTD_isError(ret) ? ZSTD_getErrorName(ret) : "truncated");
  }
  return image;
}

Result<std::vector<std::byte>> inflateGzip(std::span<const std::byte> file) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // format.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return fail("couldn't start gzip decoder");
  std::vector<std::byte> image;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(file.data()));
  stream.avail_in = static_cast<uInt>(file.size());
  int ret = Z_OK;
  while (ret == Z_OK && image.size() < kMaxImage) {
    size_t used = image.size();
    image.resize(used + kChunk);
    stream.next_out = reinterpret_cast<Bytef*>(image.data() + used);
    stream.avail_out = static_cast<uInt>(kChunk);
    ret = inflate(&stream, Z_NO_FLUSH);
    image.resize(used + kChunk - stream.avail_out);
    if (ret == Z_BUF_ERROR && stream.avail_in == 0) break;  // truncated input
  }
  inflateEnd(&stream);
  if (ret != Z_STREAM_END) return fail("corrupt gzip module file (zlib error {})", ret);
  return image;
}

}  // namespace

ModuleCompression compressionOf(std::span<const std::byte> head) {
  if (startsWith(head, kXzMagic)) return ModuleCompression::Xz;
  if (startsWith(head, kZstdMagic)) return ModuleCompression::Zstd;
  if (startsWith(head, kGzipMagic)) return ModuleCompression::Gzip;
  return ModuleCompression::None;
}

Result<std::vector<std::byte>> decompressModule(std::span<const std::byte> file) {
  switch (compressionOf(file)) {
    case ModuleCompression::Xz:
      return inflateXz(file);
    case ModuleCompression::Zstd:
      return inflateZstd(file);
    case ModuleCompression::Gzip:
      return inflateGzip(file);
    case ModuleCompression::None:
      break;
  }
  return std::vector<std::byte>(file.begin(), file.end());
}

}  // namespace quorvel::wg
