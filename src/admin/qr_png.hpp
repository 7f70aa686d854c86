#pragma once
// QR codes as PNG images: error-correction level M, a quiet zone of four modules, black on
// white, drawn into a square image `width` pixels wide (wider when the symbol needs more).

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace quorvel::admin {

// Errors: "no data to encode", "content too long to encode", or a PNG encoder failure.
Result<std::string> qrCodePng(std::string_view text, int width = 200);

}  // namespace quorvel::admin
