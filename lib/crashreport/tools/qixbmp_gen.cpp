// qixbmp_gen OUTPUT.cpp: draws the pictures of the exception dialog and the please-wait box and
// writes a C++ source that puts each into an ELF section ".qixres.BITMAP.<NAME>" of the program it
// is compiled into: a 40-byte bitmap header (bottom-up rows, 32 bits a pixel) followed by n times n
// pixels as blue, green, red, alpha (alpha not premultiplied). Buttons are 16 pixels square, the
// big icon and the please-wait picture 32.
//
// The pictures are made of a few shapes (rectangles, discs, rings, strokes, polygons), each
// covering a pixel by the share of 8x8 samples inside it, painted one over the other.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Rgba {
  double r = 0, g = 0, b = 0, a = 0;
};

Rgba Col(unsigned rgb, double alpha = 1.0) {
  return {double((rgb >> 16) & 0xFF), double((rgb >> 8) & 0xFF), double(rgb & 0xFF), alpha};
}

using Inside = std::function<bool(double x, double y)>;

class Canvas {
 public:
  explicit Canvas(int n) : n_(n), px_(size_t(n * n)) {}
  int Size() const { return n_; }

  // Paints `colour` over the pixels by their share of samples inside the shape.
  void Fill(const Inside& inside, Rgba colour) {
    constexpr int kSub = 8;
    for (int y = 0; y < n_; ++y)
      for (int x = 0; x < n_; ++x) {
        int hits = 0;
        for (int sy = 0; sy < kSub; ++sy)
          for (int sx = 0; sx < kSub; ++sx)
            if (inside(x + (sx + 0.5) / kSub, y + (sy + 0.5) / kSub)) ++hits;
        if (hits == 0) continue;
        const double a = colour.a * hits / (kSub * kSub);
        Rgba& d = px_[size_t(y * n_ + x)];
        const double outA = a + d.a * (1 - a);
        auto mix = [&](double s, double t) { return outA > 0 ? (s * a + t * d.a * (1 - a)) / outA : 0; };
        d = {mix(colour.r, d.r), mix(colour.g, d.g), mix(colour.b, d.b), outA};
      }
  }

  // The header and the pixels, bottom row first.
  std::string Bytes() const {
    std::string out;
    auto put = [&](uint32_t v, int bytes) {
      for (int i = 0; i < bytes; ++i) out += char((v >> (8 * i)) & 0xFF);
    };
    put(40, 4);                          // header size
    put(uint32_t(n_), 4);                // width
    put(uint32_t(n_), 4);                // height (positive: bottom-up)
    put(1, 2);                           // planes
    put(32, 2);                          // bits a pixel
    put(0, 4);                           // no compression
    put(uint32_t(4 * n_ * n_), 4);       // image size
    put(2835, 4);                        // 72 dpi
    put(2835, 4);
    put(0, 4);
    put(0, 4);
    for (int y = n_ - 1; y >= 0; --y)
      for (int x = 0; x < n_; ++x) {
        const Rgba& p = px_[size_t(y * n_ + x)];
        auto byte = [](double v) { return char(std::clamp(int(std::lround(v)), 0, 255)); };
        out += byte(p.b);
        out += byte(p.g);
        out += byte(p.r);
        out += byte(p.a * 255);
      }
    return out;
  }

 private:
  int n_;
  std::vector<Rgba> px_;
};

Inside Rect(double x0, double y0, double x1, double y1) {
  return [=](double x, double y) { return x >= x0 && x < x1 && y >= y0 && y < y1; };
}

Inside Disc(double cx, double cy, double r) {
  return [=](double x, double y) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r; };
}

// A ring between radii r0 and r1, optionally only between two angles (degrees, clockwise from
// the right, y downwards).
Inside Ring(double cx, double cy, double r0, double r1, double from = 0, double to = 360) {
  return [=](double x, double y) {
    const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
    if (d2 < r0 * r0 || d2 > r1 * r1) return false;
    double a = std::atan2(y - cy, x - cx) * 180 / M_PI;
    if (a < 0) a += 360;
    return from <= to ? a >= from && a <= to : a >= from || a <= to;
  };
}

// A stroke of half width w from (x0, y0) to (x1, y1) with round ends.
Inside Stroke(double x0, double y0, double x1, double y1, double w) {
  return [=](double x, double y) {
    const double dx = x1 - x0, dy = y1 - y0;
    double t = ((x - x0) * dx + (y - y0) * dy) / (dx * dx + dy * dy);
    t = std::clamp(t, 0.0, 1.0);
    const double px = x0 + t * dx - x, py = y0 + t * dy - y;
    return px * px + py * py <= w * w;
  };
}

// A polygon by the even-odd rule.
Inside Polygon(std::vector<std::pair<double, double>> pts) {
  return [pts](double x, double y) {
    bool in = false;
    for (size_t i = 0, j = pts.size() - 1; i < pts.size(); j = i++) {
      const auto [xi, yi] = pts[i];
      const auto [xj, yj] = pts[j];
      if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) in = !in;
    }
    return in;
  };
}

// A right-pointing arrow: shaft and head.
void Arrow(Canvas& c, Rgba fill, Rgba edge) {
  const auto shape = Polygon({{2, 6}, {8, 6}, {8, 2.5}, {14.5, 8}, {8, 13.5}, {8, 10}, {2, 10}});
  c.Fill(Polygon({{1.3, 5.3}, {7.3, 5.3}, {7.3, 1}, {15.5, 8}, {7.3, 15}, {7.3, 10.7}, {1.3, 10.7}}), edge);
  c.Fill(shape, fill);
}

// Two strokes crossing as an X over the square from (lo, lo) to (hi, hi), the falling one first.
void Cross(Canvas& c, double lo, double hi, double w, Rgba colour) {
  c.Fill(Stroke(lo, lo, hi, hi, w), colour);
  c.Fill(Stroke(hi, lo, lo, hi, w), colour);
}

void Send(Canvas& c) {
  c.Fill(Rect(1, 3, 15, 13), Col(0x35507A));
  c.Fill(Rect(2, 4, 14, 12), Col(0xFFFFFF));
  c.Fill(Stroke(2, 4.5, 8, 9, 0.7), Col(0x35507A));
  c.Fill(Stroke(14, 4.5, 8, 9, 0.7), Col(0x35507A));
  c.Fill(Stroke(2, 11.5, 6.5, 7.8, 0.5), Col(0x8CA0C0));
  c.Fill(Stroke(14, 11.5, 9.5, 7.8, 0.5), Col(0x8CA0C0));
}

void Save(Canvas& c) {
  c.Fill(Polygon({{1, 1}, {13, 1}, {15, 3}, {15, 15}, {1, 15}}), Col(0x1F3F8F));
  c.Fill(Rect(4, 1, 12, 6), Col(0xD8D8D8));
  c.Fill(Rect(9, 2, 11, 5), Col(0x1F3F8F));
  c.Fill(Rect(3, 8.5, 13, 15), Col(0xFFFFFF));
  c.Fill(Rect(4.5, 10, 11.5, 11), Col(0xA0A0A0));
  c.Fill(Rect(4.5, 12.5, 11.5, 13.5), Col(0xA0A0A0));
}

void Print(Canvas& c) {
  c.Fill(Rect(4, 1, 12, 7), Col(0x707070));
  c.Fill(Rect(5, 2, 11, 7), Col(0xFFFFFF));
  c.Fill(Polygon({{1, 6}, {15, 6}, {15, 12}, {1, 12}}), Col(0x505050));
  c.Fill(Rect(2, 7, 14, 11), Col(0xB8B8B8));
  c.Fill(Disc(12.5, 8.5, 0.8), Col(0x20C020));
  c.Fill(Rect(4, 10, 12, 15), Col(0x707070));
  c.Fill(Rect(5, 10, 11, 14), Col(0xFFFFFF));
  c.Fill(Rect(6, 11.5, 10, 12.2), Col(0x404040));
}

void Show(Canvas& c) {
  c.Fill(Polygon({{2, 0.5}, {10, 0.5}, {13, 3.5}, {13, 15.5}, {2, 15.5}}), Col(0x606060));
  c.Fill(Polygon({{3, 1.5}, {9.5, 1.5}, {12, 4}, {12, 14.5}, {3, 14.5}}), Col(0xFFFFFF));
  for (double y : {5.0, 7.5, 10.0, 12.5}) c.Fill(Rect(4.5, y, y < 6 ? 8 : 10.5, y + 1), Col(0x3060B0));
  c.Fill(Ring(10, 10, 2.3, 3.5), Col(0x303030));
  c.Fill(Disc(10, 10, 2.3), Col(0xC8E0FF, 0.7));
  c.Fill(Stroke(12.5, 12.5, 15, 15, 1.0), Col(0x303030));
}

void Continue(Canvas& c) {
  Arrow(c, Col(0x30B030), Col(0x186018));
}

void CantContinue(Canvas& c) {
  Arrow(c, Col(0xB0B0B0), Col(0x707070));
  c.Fill(Ring(8, 8, 5.2, 7), Col(0xD02020));
  c.Fill(Stroke(4.2, 4.2, 11.8, 11.8, 0.9), Col(0xD02020));
}

void Restart(Canvas& c) {
  c.Fill(Ring(8, 8.5, 3.8, 6.2, 330, 250), Col(0x1F6FC0));
  // The arrow head at the open end of the ring, pointing clockwise.
  c.Fill(Polygon({{7.5, 0.3}, {12.5, 2.6}, {7.5, 5.7}}), Col(0x1F6FC0));
}

void Close(Canvas& c) {
  Cross(c, 3, 13, 2.0, Col(0x901010));
  Cross(c, 3, 13, 1.2, Col(0xE03030));
}

void Big(Canvas& c) {
  c.Fill(Disc(16.5, 17.5, 14), Col(0x000000, 0.25));  // shadow
  c.Fill(Disc(16, 16, 14), Col(0xA01010));
  c.Fill(Disc(16, 16, 12.6), Col(0xE23A3A));
  Cross(c, 10.5, 21.5, 2.2, Col(0xFFFFFF));
}

void PleaseWait(Canvas& c) {
  const Rgba frame = Col(0x6A4A20), glass = Col(0xE8F0FF, 0.8), sand = Col(0xE0B040);
  c.Fill(Polygon({{8, 5}, {24, 5}, {24, 7}, {17.3, 16}, {24, 25}, {24, 27}, {8, 27}, {8, 25}, {14.7, 16}, {8, 7}}),
         glass);
  c.Fill(Polygon({{11, 9}, {21, 9}, {16, 15.5}}), sand);
  c.Fill(Polygon({{16, 18}, {22, 25.5}, {10, 25.5}}), sand);
  c.Fill(Stroke(16, 15, 16, 20, 0.4), sand);
  c.Fill(Stroke(8, 7, 14.7, 16, 0.6), frame);
  c.Fill(Stroke(24, 7, 17.3, 16, 0.6), frame);
  c.Fill(Stroke(14.7, 16, 8, 25, 0.6), frame);
  c.Fill(Stroke(17.3, 16, 24, 25, 0.6), frame);
  c.Fill(Rect(5, 3, 27, 6), frame);
  c.Fill(Rect(5, 26, 27, 29), frame);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qixbmp_gen OUTPUT.cpp\n");
    return 2;
  }
  // Buttons 16 pixels square, the big icon and the please-wait picture 32.
  const struct {
    const char* name;
    int size;
    void (*draw)(Canvas&);
  } pictures[] = {
      {"QEISEND", 16, Send},         {"QEISAVE", 16, Save},       {"QEIPRINT", 16, Print},
      {"QEISHOW", 16, Show},         {"QEICONTINUE", 16, Continue}, {"QEIRESTART", 16, Restart},
      {"QEICLOSE", 16, Close},       {"QEICANTCONTINUE", 16, CantContinue},
      {"QEIBIG", 32, Big},           {"QEIPLWAIT", 32, PleaseWait},
  };
  std::ostringstream out;
  out << "// Generated by qixbmp_gen: the pictures of the crash reporter's windows.\n";
  for (const auto& picture : pictures) {
    Canvas canvas(picture.size);
    picture.draw(canvas);
    const std::string bytes = canvas.Bytes();
    const char* name = picture.name;
    out << "__attribute__((section(\".qixres.BITMAP." << name << "\"), used, aligned(1)))\n"
        << "static const unsigned char qixres_BITMAP_" << name << "[" << bytes.size() << "] = {";
    for (size_t i = 0; i < bytes.size(); ++i)
      out << (i % 24 == 0 ? "\n    " : " ") << unsigned(uint8_t(bytes[i])) << ",";
    out << "\n};\n";
  }
  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << out.str();
  if (!file.flush()) {
    std::fprintf(stderr, "qixbmp_gen: %s cannot be written\n", argv[1]);
    return 1;
  }
  return 0;
}
