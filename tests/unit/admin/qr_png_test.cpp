/*
 * Tests the drawing of QR codes by reading the size straight from the PNG header, and the errors
 * for content that cannot be encoded.
 */
#include "admin/qr_png.hpp"

#include <gtest/gtest.h>

namespace quorvel::admin {
namespace {

// Bytes 00 00 00 C8 give 200; as signed char, C8 would turn negative and spoil the sum.
uint32_t bigEndian(std::string_view bytes) {
  uint32_t value = 0;
  for (unsigned char c : bytes.substr(0, 4)) value = value << 8 | c;
  return value;
}

TEST(QrPng, DrawsASquarePngOfTheAskedWidth) {
  auto png = qrCodePng(std::string(300, 'x'));
  ASSERT_TRUE(png);
  ASSERT_GT(png->size(), 33u);
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png->substr(12, 4), "IHDR");
  // Signature, chunk length and chunk type take 16 bytes; the width follows, then the height at
  // 20.
  EXPECT_EQ(bigEndian(std::string_view(*png).substr(16)), 200u);
  EXPECT_EQ(bigEndian(std::string_view(*png).substr(20)), 200u);
}

TEST(QrPng, GrowsPastTheWidthWhenTheSymbolNeedsMorePixels) {
  // 2000 bytes need version 37 or so at level M: 165 modules plus the quiet zone.
  auto png = qrCodePng(std::string(2000, 'x'), 100);
  ASSERT_TRUE(png);
  EXPECT_GT(bigEndian(std::string_view(*png).substr(16)), 100u);
}

TEST(QrPng, ReportsTheEncoderErrors) {
  EXPECT_EQ(qrCodePng("").error().what(), "no data to encode");
  EXPECT_EQ(qrCodePng(std::string(3000, 'x')).error().what(), "content too long to encode");
}

}  // namespace
}  // namespace quorvel::admin
