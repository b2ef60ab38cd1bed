#include "shell/pictures.h"

namespace qvmail {
namespace ui {
namespace {

constexpr int32_t kHimetricPerInch = 2540;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

void PutLe16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void PutLe32(std::string& out, uint32_t v) {
  PutLe16(out, v & 0xFFFF);
  PutLe16(out, v >> 16);
}

}  // namespace

const uint32_t kStandardPalette[16] = {
    0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0x808080,
    0xC0C0C0, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF,
};

const Picture kQVSMTPPicture = {1,
                                {
                                    "8888888888888888",
                                    "8777777777777788",
                                    "87FFFFFFFFFDD708",
                                    "87F000FFFFFDD708",
                                    "87FFFFFFFFFFF708",
                                    "87FFF000000FF708",
                                    "87FFFFFFFFFFF708",
                                    "87FFF000000FF708",
                                    "87FFFFFFFFFFF708",
                                    "8777777777777708",
                                    "8800000000000008",
                                    "8889888988898888",
                                    "8989898989898988",
                                    "8899989998999888",
                                    "8889888988898888",
                                }};

const Picture kQVPOPPicture = {2,
                               {
                                   "8888888888888888",
                                   "8777777777777788",
                                   "87FFFFFFFFFEE708",
                                   "87F000FFFFFEE708",
                                   "87FFFFFFFFFFF708",
                                   "87FFF000000FF708",
                                   "87FFFFFFFFFFF708",
                                   "87FFF000000FF708",
                                   "87FFFFFFFFFFF708",
                                   "8777777777777708",
                                   "8800000000000008",
                                   "8889888988898888",
                                   "8899989998999888",
                                   "8989898989898988",
                                   "8889888988898888",
                               }};

const Picture* const kPictures[2] = {&kQVSMTPPicture, &kQVPOPPicture};

int PixelIndex(const Picture& picture, int x, int y) { return HexDigit(picture.rows[y][x]); }

uint32_t PixelColor(const Picture& picture, int x, int y) {
  return kStandardPalette[PixelIndex(picture, x, y)];
}

std::string EncodeBitmapFile(const Picture& picture) {
  constexpr uint32_t kFileHeader = 14;
  constexpr uint32_t kInfoHeader = 40;
  constexpr uint32_t kPaletteBytes = 16 * 4;
  constexpr uint32_t kRowBytes = ((kPictureWidth * 4 + 31) / 32) * 4;  // rows padded to 32 bits
  constexpr uint32_t kPixelBytes = kRowBytes * kPictureHeight;
  constexpr uint32_t kOffBits = kFileHeader + kInfoHeader + kPaletteBytes;

  std::string out;
  out += "BM";
  PutLe32(out, kOffBits + kPixelBytes);
  PutLe32(out, 0);  // reserved
  PutLe32(out, kOffBits);
  PutLe32(out, kInfoHeader);
  PutLe32(out, kPictureWidth);
  PutLe32(out, kPictureHeight);  // positive: bottom-up rows
  PutLe16(out, 1);               // planes
  PutLe16(out, 4);               // bits per pixel
  PutLe32(out, 0);               // BI_RGB
  PutLe32(out, kPixelBytes);
  PutLe32(out, 0);  // no preferred resolution
  PutLe32(out, 0);
  PutLe32(out, 16);  // colours used
  PutLe32(out, 0);   // all important
  for (uint32_t rgb : kStandardPalette) {
    // RGBQUAD: blue, green, red, reserved.
    out += static_cast<char>(rgb & 0xFF);
    out += static_cast<char>((rgb >> 8) & 0xFF);
    out += static_cast<char>((rgb >> 16) & 0xFF);
    out += '\0';
  }
  for (int y = kPictureHeight - 1; y >= 0; --y) {
    std::string row;
    for (int x = 0; x < kPictureWidth; x += 2) {
      row += static_cast<char>((PixelIndex(picture, x, y) << 4) | PixelIndex(picture, x + 1, y));
    }
    row.resize(kRowBytes, '\0');
    out += row;
  }
  return out;
}

int32_t PixelsToHimetric(int32_t pixels, int32_t pixels_per_inch) {
  if (pixels_per_inch <= 0) return 0;
  const int64_t product = static_cast<int64_t>(pixels) * kHimetricPerInch;
  // Half away from zero, as MulDiv does.
  const int64_t half = pixels_per_inch / 2;
  const int64_t rounded =
      product >= 0 ? (product + half) / pixels_per_inch : (product - half) / pixels_per_inch;
  return static_cast<int32_t>(rounded);
}

}  // namespace ui
}  // namespace qvmail
