#pragma once
// The crash reporter's own bitmap: 32-bit pixels in memory (rows bottom-up, 4 bytes a pixel in the
// order blue, green, red, unused), written as a BMP file or as an indexed PNG whose size can be
// bounded, resampled to a new size with the Mitchell filter, or read from a .bmp file. Screenshots
// come from the window side (IQEWindowSide::TakeScreenShot), which fills a bitmap of CreateDib32;
// drawing one on a window is the window side's too (SetBitmapDrawer).
//
// A bitmap belongs to whoever holds its reference; it is not locked. One thread at a time may use
// it: AsPngStr with the grey fallback turns its pixels grey for good. The free routines keep no
// state between calls and may run on any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qix {

enum TPngFormat { pf256Colors, pf16Grays, pf50kb, pf100kb, pf200kb, pf300kb };

// The byte limit of a bounded format; 0 for pf256Colors and pf16Grays.
int64_t PngFormatLimit(TPngFormat format);
// The format that a "ScrShotDepth" setting asks for (0 takes no screenshot at all: the caller's
// business; here it gives pf256Colors like any other value).
TPngFormat PngFormatOfDepth(int depth);

// The 40-byte information header of a bitmap, as the BMP file stores it (little-endian fields).
struct TBitmapInfoHeader {
  uint32_t biSize = 40;
  int32_t biWidth = 0;
  int32_t biHeight = 0;  // positive: rows bottom-up
  uint16_t biPlanes = 1;
  uint16_t biBitCount = 32;
  uint32_t biCompression = 0;
  uint32_t biSizeImage = 0;  // width x height x 4
  int32_t biXPelsPerMeter = 0;
  int32_t biYPelsPerMeter = 0;
  uint32_t biClrUsed = 0;
  uint32_t biClrImportant = 0;
};

class INVBitmap {
 public:
  virtual ~INVBitmap() = default;
  virtual int GetWidth() const = 0;
  virtual int GetHeight() const = 0;
  // Copies the whole bitmap to a window side's drawing surface at (x, y); false when no drawer
  // is installed or it failed.
  virtual bool Draw(uintptr_t dc, int x, int y) = 0;
  // A BMP file image: 14-byte file header, the information header, the pixels as stored.
  virtual std::string AsBmpStr() = 0;
  // An indexed PNG file image; empty when it could not be built.
  virtual std::string AsPngStr(TPngFormat format) = 0;
  // Write a new file (replacing an old one); false, and no file left, when a byte was not written.
  virtual bool SaveBmp(const std::string& bmpFile) = 0;
  virtual bool SavePng(const std::string& pngFile, TPngFormat format) = 0;
  // A new bitmap that fits the image into width x height keeping its aspect ratio; nullptr when
  // the box or the result is empty or memory is short.
  virtual std::shared_ptr<INVBitmap> Zoom(int width, int height) = 0;
  // The pixels: GetHeight() rows of GetWidth() x 4 bytes, the bottom row first.
  virtual uint8_t* Bits() = 0;
  virtual const uint8_t* Bits() const = 0;
  // Row y counted from the top.
  uint8_t* ScanLine(int y) { return Bits() + size_t(GetHeight() - 1 - y) * size_t(GetWidth()) * 4; }
  const uint8_t* ScanLine(int y) const {
    return Bits() + size_t(GetHeight() - 1 - y) * size_t(GetWidth()) * 4;
  }
};

class TINVBitmap : public INVBitmap {
 public:
  // Takes over a header and its pixel buffer (header.biWidth x header.biHeight x 4 bytes).
  TINVBitmap(const TBitmapInfoHeader& bih, std::unique_ptr<uint8_t[]> bits);

  int GetWidth() const override { return FBIH.biWidth; }
  int GetHeight() const override { return FBIH.biHeight; }
  bool Draw(uintptr_t dc, int x, int y) override;
  std::string AsBmpStr() override;
  std::string AsPngStr(TPngFormat format) override;
  bool SaveBmp(const std::string& bmpFile) override;
  bool SavePng(const std::string& pngFile, TPngFormat format) override;
  std::shared_ptr<INVBitmap> Zoom(int width, int height) override;
  uint8_t* Bits() override { return FBits.get(); }
  const uint8_t* Bits() const override { return FBits.get(); }

  const TBitmapInfoHeader& Header() const { return FBIH; }

 private:
  TBitmapInfoHeader FBIH;
  std::unique_ptr<uint8_t[]> FBits;
};

// A new black bitmap of that size; nullptr when a side is not positive, the image would not fit
// the header's 32-bit size, or memory is short.
std::shared_ptr<TINVBitmap> CreateDib32(int width, int height);

// The image of a .bmp file (1, 4, 8, 16, 24 or 32 bits, palettes, bit fields, rows either way up)
// as a new 32-bit bitmap; nullptr for anything else, a short or damaged file, or a missing one.
std::shared_ptr<INVBitmap> LoadBitmapFile(const std::string& file);
// The same from the bytes of a file.
std::shared_ptr<INVBitmap> LoadBitmapBytes(std::string_view data);

// The window side's drawing of a bitmap on its surface `dc` (a painter of its own kind).
using TBitmapDrawer = bool (*)(uintptr_t dc, int x, int y, const INVBitmap& bitmap);
void SetBitmapDrawer(TBitmapDrawer drawer);

// Building blocks of the PNG writer, open for the tests and the benchmark.
// RFC 1950 checksum of `data`, continuing from `adler` (start with 1).
uint32_t Adler32(uint32_t adler, const uint8_t* data, size_t length);
// A PNG file image of width x height with a palette of 256 (8-bit) or fewer (4-bit) colours, three
// bytes each, and the filtered scanlines; empty when compression failed or the data is too large.
std::string BuildPng(int width, int height, std::string_view palette, std::string_view scanlines);
// Chooses up to `colours` colours for `count` pixels (4 bytes each, blue, green, red, unused) by
// variance-minimising box splits; palette holds 3 x 256 bytes (red, green, blue) and entries no box
// fills stay as they were. Returns the number of colours made.
int QuantizeColors(const uint8_t* pixels, size_t count, uint8_t* palette, int colours);
// Resamples `source` (sw x sh pixels) into `dest` (dw x dh), both in the bitmap's row order.
void ResampleMitchell(const uint8_t* source, int sw, int sh, uint8_t* dest, int dw, int dh);

}  // namespace qix
