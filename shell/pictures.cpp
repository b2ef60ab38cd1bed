/*
 * Turns pictures kept as strings of hexadecimal digits into the bytes of a bitmap file and an icon
 * file, and converts pixel counts to HIMETRIC units. Both encoders append to a std::string through
 * the same helpers: little-endian writers, one routine for the info header with its palette, and
 * one that packs rows from a callback returning each pixel's value. The callbacks look pixels up
 * through the functions that other code can call too, so a file and a direct lookup agree. The
 * shared tables are constant, and no function depends on an earlier call.
 */
#include "shell/pictures.h"

namespace qvmail {
namespace ui {
namespace {

constexpr int32_t kHimetricPerInch = 2540;

// Any other character gives 0, the index of black, without an error, so a mistyped digit in a
// picture turns into a black pixel.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

// Shifting the bytes out makes the result little-endian on every host, as both file formats
// require: 0x0102 goes out as 02 01. Bits above the low 16 are dropped.
void PutLe16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void PutLe32(std::string& out, uint32_t v) {
  PutLe16(out, v & 0xFFFF);
  PutLe16(out, v >> 16);
}

constexpr uint32_t kInfoHeader = 40;
constexpr uint32_t kPaletteBytes = 16 * 4;

// Bytes of one row of `bits`-bit pixels, padded to 32 bits.
uint32_t RowBytes(int width, int bits) { return ((width * bits + 31) / 32) * 4; }

}  // namespace

const uint32_t kStandardPalette[16] = {
    0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0x808080,
    0xC0C0C0, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF,
};

namespace {

// The 40-byte info header of an uncompressed 4-bit image and the standard palette.
void PutInfoHeaderAndPalette(std::string& out, int width, int height, uint32_t image_bytes) {
  PutLe32(out, kInfoHeader);
  PutLe32(out, static_cast<uint32_t>(width));
  PutLe32(out, static_cast<uint32_t>(height));  // positive: bottom-up rows
  PutLe16(out, 1);                              // planes
  PutLe16(out, 4);                              // bits per pixel
  PutLe32(out, 0);                              // BI_RGB
  PutLe32(out, image_bytes);
  PutLe32(out, 0);  // no preferred resolution
  PutLe32(out, 0);
  PutLe32(out, 16);  // colours used
  PutLe32(out, 0);   // all important
  // Entries go out in index order because pixels refer to them by position; 0x800000 at index 1
  // becomes the bytes 00 00 80 00.
  for (uint32_t rgb : kStandardPalette) {
    // RGBQUAD: blue, green, red, reserved.
    out += static_cast<char>(rgb & 0xFF);
    out += static_cast<char>((rgb >> 8) & 0xFF);
    out += static_cast<char>((rgb >> 16) & 0xFF);
    out += '\0';
  }
}

// Rows of `bits` (4 or 1) bits per pixel, bottom-up, each padded to 32 bits, most significant
// bits first; `value(x, y)` with y = 0 the top row.
template <class PixelValue>
void PutRows(std::string& out, int width, int height, int bits, PixelValue value) {
  const int per_byte = 8 / bits;
  for (int y = height - 1; y >= 0; --y) {
    // Each row starts zeroed because pixels are ORed in and the padding has to stay zero. Sixteen
    // pixels take 8 bytes at 4 bits, and 4 bytes at 1 bit, two of them padding.
    std::string row(RowBytes(width, bits), '\0');
    for (int x = 0; x < width; ++x) {
      // The leftmost pixel gets the highest bits: at 4 bits the shifts for x = 0 and 1 are 4 and
      // 0, at 1 bit they run from 7 down to 0.
      const int shift = 8 - bits * (x % per_byte + 1);
      row[x / per_byte] = static_cast<char>(row[x / per_byte] | (value(x, y) << shift));
    }
    out += row;
  }
}

}  // namespace

// Every row must hold 16 digits, as the lookups check no length. D (index 13) is the stamp's
// magenta and 9 the red of the arrows.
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
  // Pixels start after 14 + 40 + 64 = 118 bytes; with 15 rows of 8 bytes the whole file is 238
  // bytes.
  constexpr uint32_t kOffBits = kFileHeader + kInfoHeader + kPaletteBytes;
  const uint32_t pixel_bytes = RowBytes(kPictureWidth, 4) * kPictureHeight;

  std::string out;
  out += "BM";
  PutLe32(out, kOffBits + pixel_bytes);
  PutLe32(out, 0);  // reserved
  PutLe32(out, kOffBits);
  PutInfoHeaderAndPalette(out, kPictureWidth, kPictureHeight, pixel_bytes);
  PutRows(out, kPictureWidth, kPictureHeight, 4,
          [&](int x, int y) { return PixelIndex(picture, x, y); });
  return out;
}

const IconPicture kModuleIcon = {{
    "................",
    "................",
    "0000000000000000",
    "077FFFFFFFFFF770",
    "0F77FFFFFFFF77F0",
    "0FF77FFFFFF77FF0",
    "0FFF77FFFF77FFF0",
    "0FFFF77FF77FFFF0",
    "0FFFFF7777FFFFF0",
    "0FFFFFF77FFFFFF0",
    "0FFFFFFFFFFDDEF0",
    "0FFFFFFFFFFDEEF0",
    "0FFFFFFFFFFFFFF0",
    "0000000000000000",
    "................",
    "................",
}};

// Integer division lets neighbouring pixels share a cell: at scale 2, x = 4 and 5 both read column
// 2.
bool IconPixelTransparent(const IconPicture& icon, int scale, int x, int y) {
  return icon.rows[y / scale][x / scale] == '.';
}

int IconPixelIndex(const IconPicture& icon, int scale, int x, int y) {
  // Windows ANDs the screen with the mask and then XORs the colour in, so only black leaves the
  // background unchanged under a transparent pixel.
  return IconPixelTransparent(icon, scale, x, y) ? 0 : HexDigit(icon.rows[y / scale][x / scale]);
}

std::string EncodeIconFile(const IconPicture& icon) {
  constexpr int kScales[] = {2, 1};  // 32 x 32, then 16 x 16
  constexpr uint32_t kDirectory = 6, kEntry = 16;
  std::string images;
  std::string entries;
  // Offsets count from the start of the file: the first image lies at 6 + 32 = 38 and is 40 + 64 +
  // 512 + 128 = 744 bytes long, so the second lies at 782.
  uint32_t offset = kDirectory + kEntry * 2;
  for (int scale : kScales) {
    const int size = kIconSize * scale;
    const uint32_t color_bytes = RowBytes(size, 4) * size;
    const uint32_t mask_bytes = RowBytes(size, 1) * size;
    std::string image;
    // The height of an icon image counts the colour rows and the mask rows.
    PutInfoHeaderAndPalette(image, size, 2 * size, color_bytes + mask_bytes);
    PutRows(image, size, size, 4, [&](int x, int y) { return IconPixelIndex(icon, scale, x, y); });
    PutRows(image, size, size, 1,
            [&](int x, int y) { return IconPixelTransparent(icon, scale, x, y) ? 1 : 0; });
    entries += static_cast<char>(size);
    // The directory entry gives the visible height, 32 or 16, not the doubled one of the info
    // header.
    entries += static_cast<char>(size);
    entries += static_cast<char>(16);  // colours
    entries += '\0';                   // reserved
    PutLe16(entries, 1);               // planes
    PutLe16(entries, 4);               // bits per pixel
    PutLe32(entries, static_cast<uint32_t>(image.size()));
    PutLe32(entries, offset);
    offset += static_cast<uint32_t>(image.size());
    images += image;
  }
  std::string out;
  PutLe16(out, 0);  // reserved
  PutLe16(out, 1);  // an icon
  PutLe16(out, 2);  // images
  return out + entries + images;
}

int32_t PixelsToHimetric(int32_t pixels, int32_t pixels_per_inch) {
  if (pixels_per_inch <= 0) return 0;
  // The product is formed in 64 bits because 32 bits would overflow from 845466 pixels on.
  const int64_t product = static_cast<int64_t>(pixels) * kHimetricPerInch;
  // Half away from zero, as MulDiv does.
  const int64_t half = pixels_per_inch / 2;
  // Division truncates toward zero, so the half takes the sign of the product: 32 pixels at 96 dpi
  // give (81280 + 48) / 96 = 847, and -32 give -847.
  const int64_t rounded =
      product >= 0 ? (product + half) / pixels_per_inch : (product - half) / pixels_per_inch;
  return static_cast<int32_t>(rounded);
}

}  // namespace ui
}  // namespace qvmail
