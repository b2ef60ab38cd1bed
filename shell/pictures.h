// The controls' design-time pictures (also their toolbox bitmaps) and the module's icon as
// data, their bitmap-file and icon-file forms, and the rule that turns the controls' fixed size
// in pixels into HIMETRIC units.
#ifndef QVMAIL_SHELL_PICTURES_H_
#define QVMAIL_SHELL_PICTURES_H_

#include <cstdint>
#include <string>

namespace qvmail {
namespace ui {

constexpr int kPictureWidth = 16;
constexpr int kPictureHeight = 15;

// The standard 16-colour palette, as 0xRRGGBB, by palette index.
extern const uint32_t kStandardPalette[16];

// One 16 x 15 picture with 4 bits per pixel: rows top first, one hexadecimal palette index per
// pixel.
struct Picture {
  int bitmap_id;  // bitmap resource number
  const char* rows[kPictureHeight];
};

extern const Picture kQVSMTPPicture;  // bitmap 1: magenta stamp, arrows down
extern const Picture kQVPOPPicture;   // bitmap 2: cyan stamp, arrows up
extern const Picture* const kPictures[2];

// The palette index of pixel (x, y), 0 <= x < 16, 0 <= y < 15, with y = 0 the top row.
int PixelIndex(const Picture& picture, int x, int y);
// Its colour as 0xRRGGBB.
uint32_t PixelColor(const Picture& picture, int x, int y);

// The picture as the bytes of a bitmap file: file header, 40-byte info header, the 16-entry
// palette and the rows bottom-up, 4 bits per pixel.
std::string EncodeBitmapFile(const Picture& picture);

// The module's icon (icon group 1): one 16 x 16 picture, rows top first, one hexadecimal palette
// index per pixel or '.' for a transparent pixel. The icon file holds it at 32 x 32 (every pixel
// doubled) and at 16 x 16, both with 4 bits per pixel.
constexpr int kIconSize = 16;
constexpr int kIconGroupId = 1;
struct IconPicture {
  const char* rows[kIconSize];
};
extern const IconPicture kModuleIcon;

// The palette index of pixel (x, y) of the icon drawn `scale` times its size (1 or 2), and
// whether that pixel is transparent (then its index is 0, black, as the icon's mask expects).
int IconPixelIndex(const IconPicture& icon, int scale, int x, int y);
bool IconPixelTransparent(const IconPicture& icon, int scale, int x, int y);

// The icon as the bytes of an icon file: the directory with its two entries (32 x 32 first,
// then 16 x 16), each image a 40-byte info header of twice its height, the 16-entry palette,
// the colour rows and then the mask rows (1 = transparent), both bottom-up.
std::string EncodeIconFile(const IconPicture& icon);

// The controls' fixed size: 32 x 30 pixels (twice the picture) of the display.
constexpr int kControlWidthPixels = 32;
constexpr int kControlHeightPixels = 30;

// `pixels` at `pixels_per_inch` in HIMETRIC units (0.01 mm), rounded to the nearest unit as
// the system's MulDiv rounds: 32 at 96 dpi is 847, 30 is 794. 0 for a resolution of 0 or less.
int32_t PixelsToHimetric(int32_t pixels, int32_t pixels_per_inch);

}  // namespace ui
}  // namespace qvmail

#endif  // QVMAIL_SHELL_PICTURES_H_
