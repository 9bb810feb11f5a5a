/*
 * Turns 32-bit bitmap resources into pictures and computes the button colours with integer
 * arithmetic, free of Qt. LoadQeiBitmap builds the resource name and passes the bytes to
 * DecodeQeiBitmap, which answers unfit bytes with an empty picture. The colour functions keep no
 * state and return packed values.
 */
#include "lib/crashreport/qt/QEBoxButtons.h"

#include <algorithm>
#include <cstring>

#include "lib/crashreport/qixTools.h"

namespace qix {

namespace {

uint32_t Le32(const std::string& b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

}  // namespace

TQEPicture DecodeQeiBitmap(const std::string& bytes, int size) {
  TQEPicture out;
  if (size <= 0 || bytes.size() != 40 + 4 * size_t(size) * size_t(size)) return out;
  const int32_t height = int32_t(Le32(bytes, 8));
  const bool topDown = height < 0;
  out.size = size;
  out.pixels.resize(size_t(size) * size_t(size));
  for (int row = 0; row < size; ++row) {
    // The first stored row is the lowest one unless the height is negative: at size 16, row 0
    // lands in y 15.
    const int y = topDown ? row : size - 1 - row;
    for (int x = 0; x < size; ++x) {
      const size_t at = 40 + 4 * (size_t(row) * size_t(size) + size_t(x));
      const uint32_t b = uint8_t(bytes[at]), g = uint8_t(bytes[at + 1]), r = uint8_t(bytes[at + 2]),
                     a = uint8_t(bytes[at + 3]);
      out.pixels[size_t(y) * size_t(size) + size_t(x)] = a << 24 | r << 16 | g << 8 | b;
    }
  }
  return out;
}

TQEPicture LoadQeiBitmap(const std::u16string& name, int size) {
  std::string upper;
  for (char16_t c : name) upper += char(c >= u'a' && c <= u'z' ? c - 32 : c < 128 ? c : '_');
  if (upper.rfind("QEI", 0) != 0) upper = "QEI" + upper;
  return DecodeQeiBitmap(ResourceToString(ProgramModule(), "BITMAP", upper), size);
}

uint32_t BlendPixel(uint32_t background, uint32_t argb) {
  // The + 1 makes alpha 255 weigh 256, so an opaque pixel replaces the background exactly.
  const uint32_t l = (argb >> 24) + 1;
  uint32_t out = 0;
  for (int shift = 0; shift <= 16; shift += 8) {
    const uint32_t bg = (background >> shift) & 0xFF, px = (argb >> shift) & 0xFF;
    out |= ((bg * (256 - l) + px * l) / 256) << shift;
  }
  return out;
}

uint32_t ShiftColor(uint32_t rgb, uint32_t dec, int bitsPerPixel) {
  if (dec == 0 || bitsPerPixel < 15) return rgb & 0xFFFFFF;
  // A sum of exactly 256 does not count: 0xF0F0F0 with 0x101010 is clamped to 0xFFFFFF, while
  // 0xF8F8F8 goes over in three channels and becomes 0xE8E8E8.
  int over = 0;
  for (int shift = 0; shift <= 16; shift += 8)
    if (((rgb >> shift) & 0xFF) + ((dec >> shift) & 0xFF) > 256) ++over;
  uint32_t out = 0;
  for (int shift = 0; shift <= 16; shift += 8) {
    const int c = int((rgb >> shift) & 0xFF), d = int((dec >> shift) & 0xFF);
    out |= uint32_t(over <= 1 ? std::min(255, c + d) : std::max(0, c - d)) << shift;
  }
  return out;
}

uint32_t FadeColor(uint32_t from, uint32_t to, int frame) {
  // Frame 0 gives from and frame 8 gives to; frame 4 from black to white is 0x7F7F7F.
  frame = std::clamp(frame, 0, kFlashFrames);
  // Red and blue in one product, green in another: no channel spills into the next.
  const uint32_t rb = (((from & 0xFF00FF) * uint32_t(kFlashFrames - frame) + (to & 0xFF00FF) * uint32_t(frame)) /
                       kFlashFrames) & 0xFF00FF;
  const uint32_t g = (((from & 0x00FF00) * uint32_t(kFlashFrames - frame) + (to & 0x00FF00) * uint32_t(frame)) /
                      kFlashFrames) & 0x00FF00;
  return rb | g;
}

}  // namespace qix
