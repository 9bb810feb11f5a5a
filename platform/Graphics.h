#pragma once
// What the headless forms draw with: colours in the 0x00BBGGRR layout of stored settings and forms,
// points and rectangles, fonts, text widths, icons by name, and a canvas. A form class decides what
// is drawn where (boxes, texts, colours, icons) on a TCanvas; the Qt interface hands it a canvas that
// paints with QPainter, tests hand it a TRecordingCanvas and read back what was drawn. Nothing here
// needs a display.
//
// Threads: a canvas belongs to the thread that paints (the main thread). The text-width hook may be
// asked from any thread.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/typeinfo/TypeInfoFwd.h"

namespace plat {

// Colours as 0x00BBGGRR, the layout of the original platform (stored in settings and forms).
using TColor = uint32_t;
inline constexpr TColor clBlack = 0x000000;
inline constexpr TColor clMaroon = 0x000080;
inline constexpr TColor clGreen = 0x008000;
inline constexpr TColor clOlive = 0x008080;
inline constexpr TColor clNavy = 0x800000;
inline constexpr TColor clPurple = 0x800080;
inline constexpr TColor clTeal = 0x808000;
inline constexpr TColor clGray = 0x808080;
inline constexpr TColor clSilver = 0xC0C0C0;
inline constexpr TColor clRed = 0x0000FF;
inline constexpr TColor clLime = 0x00FF00;
inline constexpr TColor clYellow = 0x00FFFF;
inline constexpr TColor clBlue = 0xFF0000;
inline constexpr TColor clFuchsia = 0xFF00FF;
inline constexpr TColor clAqua = 0xFFFF00;
inline constexpr TColor clWhite = 0xFFFFFF;
inline constexpr TColor clMoneyGreen = 0xC0DCC0;
inline constexpr TColor clSkyBlue = 0xF0CAA6;
inline constexpr TColor clCream = 0xF0FBFF;
inline constexpr TColor clMedGray = 0xA4A0A0;
// System colours (0xFF000000 + the system colour number): resolved by the interface's style.
inline constexpr TColor clSystemColor = 0xFF000000;
inline constexpr TColor clInactiveCaption = 0xFF000003;
inline constexpr TColor clWindow = 0xFF000005;
inline constexpr TColor clWindowText = 0xFF000008;
inline constexpr TColor clHighlight = 0xFF00000D;
inline constexpr TColor clHighlightText = 0xFF00000E;
inline constexpr TColor clBtnFace = 0xFF00000F;
inline constexpr TColor clBtnShadow = 0xFF000010;
inline constexpr TColor clGrayText = 0xFF000011;
inline constexpr TColor clBtnText = 0xFF000012;
inline constexpr TColor clInactiveCaptionText = 0xFF000013;
inline constexpr TColor clBtnHighlight = 0xFF000014;
inline constexpr TColor clHotLight = 0xFF00001A;
inline constexpr TColor clNone = 0x1FFFFFFF;
inline constexpr TColor clDefault = 0x20000000;

inline constexpr bool IsSystemColor(TColor c) { return (c & 0xFF000000u) == clSystemColor; }
inline constexpr TColor RGB(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<TColor>(r) | (static_cast<TColor>(g) << 8) | (static_cast<TColor>(b) << 16);
}
inline constexpr uint8_t GetRValue(TColor c) { return static_cast<uint8_t>(c); }
inline constexpr uint8_t GetGValue(TColor c) { return static_cast<uint8_t>(c >> 8); }
inline constexpr uint8_t GetBValue(TColor c) { return static_cast<uint8_t>(c >> 16); }

struct TPoint {
  int X = 0, Y = 0;
  bool operator==(const TPoint&) const = default;
};

// Left and top inside, right and bottom outside, as the original platform counts them.
struct TRect {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
  static constexpr TRect Bounds(int left, int top, int width, int height) {
    return TRect{left, top, left + width, top + height};
  }
  constexpr int Width() const { return Right - Left; }
  constexpr int Height() const { return Bottom - Top; }
  constexpr bool Contains(TPoint p) const { return p.X >= Left && p.X < Right && p.Y >= Top && p.Y < Bottom; }
  constexpr bool IsEmpty() const { return Right <= Left || Bottom <= Top; }
  void Offset(int dx, int dy) { Left += dx, Right += dx, Top += dy, Bottom += dy; }
  void Inflate(int dx, int dy) { Left -= dx, Right += dx, Top -= dy, Bottom += dy; }
  bool operator==(const TRect&) const = default;
};

// Character sets of fonts (the original platform's numbers; Qt ignores them, the translation data
// names one per language).
inline constexpr int32_t ANSI_CHARSET = 0;
inline constexpr int32_t DEFAULT_CHARSET = 1;

// The font a control draws its text in. The interface resolves the name; the model only asks for
// text widths in it.
struct TFont {
  std::string Name = "Tahoma";
  int Size = 8;  // points
  bool Bold = false;
  bool Italic = false;
  bool Underline = false;
  bool StrikeOut = false;
  TColor Color = clWindowText;
  int32_t Charset = DEFAULT_CHARSET;
  bool operator==(const TFont&) const = default;
};
QM_DECLARE_TYPEINFO(TFont);

// How wide a text is drawn in a font, in pixels. The Qt interface installs one that asks the real
// font metrics; without one, an estimate from the character count and the point size is used so
// that headless runs still get widths that grow with the text. Install it on the main thread (or
// before other threads ask); tests install a fixed one.
using TTextWidthFunc = std::function<int(std::string_view text, const TFont& font)>;
// Installs `fn` (an empty function restores the estimate) and returns the one installed before.
TTextWidthFunc SetTextWidthHook(TTextWidthFunc fn);
int TextWidth(std::string_view text, const TFont& font);
// The text as it fits into `width` pixels in the font: whole when it fits, else its longest
// beginning (whole characters, trailing blanks dropped) followed by an ellipsis ("…").
std::string EllipsizedText(std::string_view text, const TFont& font, int width);

// Installs a text-width function for the lifetime of the object.
class TScopedTextWidthHook {
 public:
  explicit TScopedTextWidthHook(TTextWidthFunc fn) : previous_(SetTextWidthHook(std::move(fn))) {}
  ~TScopedTextWidthHook() { SetTextWidthHook(std::move(previous_)); }
  TScopedTextWidthHook(const TScopedTextWidthHook&) = delete;
  TScopedTextWidthHook& operator=(const TScopedTextWidthHook&) = delete;

 private:
  TTextWidthFunc previous_;
};

// How high a line of text is drawn in a font, in pixels (the font's line height). The same rules as
// for widths: the Qt interface installs the real metrics, tests a fixed one; without one the point
// size at 96 dots per inch plus two pixels of leading.
using TTextHeightFunc = std::function<int(std::string_view text, const TFont& font)>;
TTextHeightFunc SetTextHeightHook(TTextHeightFunc fn);
int TextHeight(std::string_view text, const TFont& font);

class TScopedTextHeightHook {
 public:
  explicit TScopedTextHeightHook(TTextHeightFunc fn) : previous_(SetTextHeightHook(std::move(fn))) {}
  ~TScopedTextHeightHook() { SetTextHeightHook(std::move(previous_)); }
  TScopedTextHeightHook(const TScopedTextHeightHook&) = delete;
  TScopedTextHeightHook& operator=(const TScopedTextHeightHook&) = delete;

 private:
  TTextHeightFunc previous_;
};

// An icon is a picture by name: the names an image list holds ("status-green") or the system's own
// pictures ("system-information", "system-warning"). The interface draws each name; an icon without
// a name is empty.
struct TIcon {
  std::string Image;
  bool Empty() const { return Image.empty(); }
  void Clear() { Image.clear(); }
  bool operator==(const TIcon&) const = default;
};
inline constexpr const char* kSystemInformationIcon = "system-information";
inline constexpr const char* kSystemWarningIcon = "system-warning";

// DrawText's format flags (the original platform's values). As there, DT_VCENTER and DT_BOTTOM act
// only together with DT_SINGLELINE; otherwise the text starts at the top of its box.
inline constexpr unsigned DT_TOP = 0x0;
inline constexpr unsigned DT_LEFT = 0x0;
inline constexpr unsigned DT_CENTER = 0x1;
inline constexpr unsigned DT_RIGHT = 0x2;
inline constexpr unsigned DT_VCENTER = 0x4;
inline constexpr unsigned DT_BOTTOM = 0x8;
inline constexpr unsigned DT_WORDBREAK = 0x10;
inline constexpr unsigned DT_SINGLELINE = 0x20;
inline constexpr unsigned DT_EXPANDTABS = 0x40;
inline constexpr unsigned DT_NOCLIP = 0x100;
inline constexpr unsigned DT_NOPREFIX = 0x800;
inline constexpr unsigned DT_END_ELLIPSIS = 0x8000;
inline constexpr unsigned DT_RTLREADING = 0x20000;

enum TBrushStyle { bsSolid, bsClear };
struct TBrush {
  TColor Color = clWhite;
  TBrushStyle Style = bsSolid;
};

// A surface to draw on. Texts are drawn in Font; FillRect fills with Brush.Color; a text drawn with
// Brush.Style bsSolid gets its box filled first, with bsClear it is transparent.
class TCanvas {
 public:
  virtual ~TCanvas() = default;
  TFont Font;
  TBrush Brush;
  // Whether what is drawn here is what the screen shows. A picture of a window taken elsewhere (the
  // texts a test records) runs the same drawing: a control that remembers what it showed, so as to
  // repaint only what changes, remembers nothing of such a drawing.
  bool ReachesScreen = true;

  virtual void FillRect(const TRect& r) = 0;
  // Draws the icon with its top-left corner at (x, y); an empty icon draws nothing.
  virtual void Draw(int x, int y, const TIcon& icon) = 0;
  virtual void DrawText(std::string_view text, const TRect& r, unsigned flags) = 0;
  // A line from one point to the other (the end point excluded), in `color`.
  virtual void Line(TPoint from, TPoint to, TColor color) = 0;
  int TextWidth(std::string_view text) const { return plat::TextWidth(text, Font); }
  int TextHeight(std::string_view text) const { return plat::TextHeight(text, Font); }
};

// A canvas that records what is drawn on it, for tests and for layouts that only need the boxes.
class TRecordingCanvas final : public TCanvas {
 public:
  enum TKind { okFill, okIcon, okText, okLine };
  struct TOp {
    TKind Kind;
    TRect Rect;           // the filled or text box; an icon's or line's corner points
    TColor Color = 0;     // fill or line colour, text colour
    std::string Text;     // text, or the icon's name
    TFont Font;           // a text's font
    TBrushStyle Brush = bsSolid;
    unsigned Flags = 0;   // DrawText flags
  };
  std::vector<TOp> Ops;

  void FillRect(const TRect& r) override;
  void Draw(int x, int y, const TIcon& icon) override;
  void DrawText(std::string_view text, const TRect& r, unsigned flags) override;
  void Line(TPoint from, TPoint to, TColor color) override;
  // The recorded texts, icons and fills in drawing order.
  std::vector<const TOp*> OfKind(TKind kind) const;
};

}  // namespace plat
