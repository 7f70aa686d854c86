/*
 * Encodes a text as a QR symbol with libqrencode, samples the symbol's modules into a packed 1-bit
 * bitmap and has libpng compress that bitmap into a string. qrCodePng owns the symbol, the bitmap
 * and the output; writeGreyPng gets plain pointers to them and reports failure through a static
 * message, which qrCodePng turns into an error result.
 */
#include "admin/qr_png.hpp"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace quorvel::admin {
namespace {

constexpr int quietZone = 4;

struct QrDeleter {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

// libpng calls this with each piece of output; the io pointer is the string that writeGreyPng
// registered with png_set_write_fn.
void appendToString(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))
      ->append(reinterpret_cast<const char*>(data), length);
}

// libpng reports failures by longjmp, so this frame holds nothing that needs a destructor.
// Rows are 1-bit grey: 0 is black, 1 is white.
bool writeGreyPng(std::string* out, const unsigned char* rows, int width, size_t rowBytes,
                  const char** error) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) {
    *error = "cannot create the PNG encoder";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // An error in a libpng call further down jumps back here with a non-zero value, so this one
  // branch frees both structures for them all. Neither pointer changes after setjmp, so both are
  // still defined after the jump.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    *error = "PNG encoding failed";
    return false;
  }
  png_set_write_fn(png, out, appendToString, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(width), 1,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < width; ++y) png_write_row(png, rows + static_cast<size_t>(y) * rowBytes);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Result<std::string> qrCodePng(std::string_view text, int width) {
  if (text.empty()) return fail("no data to encode");
  std::string data(text);
  // Cleared first, so that an ERANGE seen below comes from this encoding and not from an earlier
  // call.
  errno = 0;
  // With no NUL byte the encoder may mix modes for the smallest symbol; otherwise bytes only.
  std::unique_ptr<QRcode, QrDeleter> code(
      data.find('\0') == std::string::npos
          ? QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1)
          : QRcode_encodeData(static_cast<int>(data.size()),
                              reinterpret_cast<const unsigned char*>(data.data()), 0,
                              QR_ECLEVEL_M));
  if (!code) {
    if (errno == ERANGE) return fail("content too long to encode");
    return fail("QR encoding failed: {}", std::strerror(errno));
  }

  // A symbol of 21 modules needs 21 + 2 * 4 = 29 pixels at least, so a requested width of 10
  // becomes 29.
  const int modules = code->width + 2 * quietZone;
  if (width < modules) width = modules;
  // Each pixel takes the colour of the module under it.
  const double modulesPerPixel = static_cast<double>(modules) / static_cast<double>(width);
  // Rows are padded to whole bytes: 200 pixels take 25 bytes, 201 take 26.
  const size_t rowBytes = (static_cast<size_t>(width) + 7) / 8;
  // Starts all white, so the loop clears bits for dark modules and the quiet zone needs no
  // drawing.
  std::vector<unsigned char> rows(rowBytes * static_cast<size_t>(width), 0xff);
  for (int y = 0; y < width; ++y) {
    // With 29 modules in 200 pixels, row 27 falls in module 3 and gives -1, still quiet zone; row
    // 28 falls in module 4 and gives 0, the symbol's first row.
    int moduleY = static_cast<int>(y * modulesPerPixel) - quietZone;
    for (int x = 0; x < width; ++x) {
      int moduleX = static_cast<int>(x * modulesPerPixel) - quietZone;
      bool inside = moduleX >= 0 && moduleY >= 0 && moduleX < code->width && moduleY < code->width;
      // libqrencode keeps the colour in the lowest bit of each module, 1 being dark; the other
      // bits must be masked off.
      if (inside && (code->data[moduleY * code->width + moduleX] & 1)) {
        // The leftmost pixel is the highest bit of its byte: x = 10 clears 0x20 in byte 1.
        rows[static_cast<size_t>(y) * rowBytes + static_cast<size_t>(x) / 8] &=
            static_cast<unsigned char>(~(0x80u >> (x % 8)));
      }
    }
  }

  std::string png;
  const char* error = nullptr;
  if (!writeGreyPng(&png, rows.data(), width, rowBytes, &error)) return fail("{}", error);
  return png;
}

}  // namespace quorvel::admin
