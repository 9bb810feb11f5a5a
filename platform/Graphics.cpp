/*
 * Measures text and records drawing without a display. TextWidth and TextHeight ask the installed
 * hook and otherwise estimate from the point size; both hooks share one mutex, held just while a
 * function is copied or swapped. EllipsizedText builds on TextWidth, and TRecordingCanvas turns
 * draw calls into entries appended to Ops.
 */
#include "platform/Graphics.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Format.h"
#include "platform/typeinfo/Describe.h"

namespace plat {

BOOST_DESCRIBE_STRUCT(TFont, (), (Name, Size, Bold, Italic, Underline, StrikeOut, Color, Charset))
QM_TYPEINFO_RECORD(TFont)

// -----------------------------------------------------------------------------------------------
// Text widths

namespace {
std::mutex g_textWidthMutex;
TTextWidthFunc g_textWidth;
TTextHeightFunc g_textHeight;

// About half the em width per character at 96 dots per inch, one pixel more in bold.
int EstimateTextWidth(std::string_view text, const TFont& font) {
  // Size 8 gives 768 / 72 = 10 pixels of em, so (10 + 1) / 2 = 5 per character and 6 in bold. The
  // lower bound of 1 keeps a width for tiny or zero sizes.
  const int perChar = std::max(1, (font.Size * 96 / 72 + 1) / 2) + (font.Bold ? 1 : 0);
  return static_cast<int>(Utf8Length(text)) * perChar;
}
}  // namespace

TTextWidthFunc SetTextWidthHook(TTextWidthFunc fn) {
  std::lock_guard lock(g_textWidthMutex);
  std::swap(g_textWidth, fn);
  return fn;
}

int TextWidth(std::string_view text, const TFont& font) {
  TTextWidthFunc fn;
  {
    std::lock_guard lock(g_textWidthMutex);
    // The copy lets the hook run unlocked, so it may call back into these functions without a
    // deadlock.
    fn = g_textWidth;
  }
  return fn ? fn(text, font) : EstimateTextWidth(text, font);
}

std::string EllipsizedText(std::string_view text, const TFont& font, int width) {
  if (TextWidth(text, font) <= width) return std::string(text);
  static constexpr std::string_view kEllipsis = "\u2026";
  // The character boundaries of UTF-8: every byte that is not a continuation byte.
  std::vector<size_t> ends;
  for (size_t i = 1; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ends.push_back(i);
  const auto fits = [&](size_t aEnd) {
    std::string_view head = text.substr(0, aEnd);
    while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
    return TextWidth(std::string(head) + std::string(kEllipsis), font) <= width;
  };
  // Widths grow with the characters taken: the longest beginning that fits, by halves.
  size_t lo = 0, hi = ends.size();
  while (lo < hi) {
    // Rounding up keeps mid at 1 or more, so the index mid - 1 is valid and lo = mid makes
    // progress.
    const size_t mid = (lo + hi + 1) / 2;
    if (fits(ends[mid - 1])) lo = mid;
    else hi = mid - 1;
  }
  // With lo at 0 the result is the ellipsis alone, even if that is wider than the width.
  std::string_view head = text.substr(0, lo == 0 ? 0 : ends[lo - 1]);
  while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
  return std::string(head) + std::string(kEllipsis);
}

TTextHeightFunc SetTextHeightHook(TTextHeightFunc fn) {
  std::lock_guard lock(g_textWidthMutex);
  std::swap(g_textHeight, fn);
  return fn;
}

int TextHeight(std::string_view text, const TFont& font) {
  TTextHeightFunc fn;
  {
    std::lock_guard lock(g_textWidthMutex);
    fn = g_textHeight;
  }
  // Adding 36, half of 72, rounds to the nearest pixel: size 8 gives 804 / 72 = 11, plus 2 is 13.
  return fn ? fn(text, font) : (font.Size * 96 + 36) / 72 + 2;
}

// -----------------------------------------------------------------------------------------------
// Recording canvas

void TRecordingCanvas::FillRect(const TRect& r) { Ops.push_back({okFill, r, Brush.Color, {}, {}, bsSolid, 0}); }

void TRecordingCanvas::Draw(int x, int y, const TIcon& icon) {
  if (icon.Empty()) return;
  Ops.push_back({okIcon, TRect{x, y, x, y}, 0, icon.Image, {}, bsSolid, 0});
}

void TRecordingCanvas::DrawText(std::string_view text, const TRect& r, unsigned flags) {
  Ops.push_back({okText, r, Font.Color, std::string(text), Font, Brush.Style, flags});
}

void TRecordingCanvas::Line(TPoint from, TPoint to, TColor color) {
  Ops.push_back({okLine, TRect{from.X, from.Y, to.X, to.Y}, color, {}, {}, bsSolid, 0});
}

// The pointers lead into Ops, so a later draw call can invalidate them.
std::vector<const TRecordingCanvas::TOp*> TRecordingCanvas::OfKind(TKind kind) const {
  std::vector<const TOp*> out;
  for (const TOp& op : Ops)
    if (op.Kind == kind) out.push_back(&op);
  return out;
}

}  // namespace plat
