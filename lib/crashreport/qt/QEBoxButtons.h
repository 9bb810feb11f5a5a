#pragma once
// The pictures and colours of the exception dialog's own buttons, kept apart from Qt: the program's
// 32-bit pictures, their blending over what is already drawn, the lighter or darker face of a
// button, the fade between two looks and the pause that keeps a click from flashing right after a
// focus change. Colours are 0xRRGGBB.

#include <cstdint>
#include <string>
#include <vector>

namespace qix {

// A square picture of side n, rows top first, pixels 0xAARRGGBB (alpha not premultiplied).
struct TQEPicture {
  int size = 0;
  std::vector<uint32_t> pixels;
  bool Empty() const { return pixels.empty(); }
};

// The picture in a resource's bytes: a 40-byte bitmap header and n times n pixels (blue, green,
// red, alpha), rows bottom first unless the header's height is negative. Empty unless the bytes
// are exactly that much for the size asked for.
TQEPicture DecodeQeiBitmap(const std::string& bytes, int size);
// The program's picture "QEI<NAME>" (the name without regard to case, "QEI" added unless it is
// there), or empty.
TQEPicture LoadQeiBitmap(const std::u16string& name, int size);

// A pixel over a background: weight a + 1 of 256.
uint32_t BlendPixel(uint32_t background, uint32_t argb);

// A background shifted by dec per channel: lighter unless more than one channel would overflow,
// then darker. Screens below 15 bits a pixel get no shift.
uint32_t ShiftColor(uint32_t rgb, uint32_t dec, int bitsPerPixel);

// Frame k (1 .. kFlashFrames) of a fade from one colour to another.
inline constexpr int kFlashFrames = 8;
inline constexpr int kFlashFrameMs = 10;
uint32_t FadeColor(uint32_t from, uint32_t to, int frame);

// A click animates a flat button only this long after the last animation ended, so a click that
// also moved the focus shows only the focus's fade.
inline constexpr uint64_t kClickFlashPauseMs = 200;
class TQEFlashGate {
 public:
  void AnimationDone(uint64_t nowMs) { last_ = nowMs; }
  bool ClickAnimates(uint64_t nowMs) const { return nowMs - last_ > kClickFlashPauseMs; }

 private:
  uint64_t last_ = 0;
};

}  // namespace qix
