// The reporter's bitmap: PNG files beside pngcheck, a Python decoder and ImageMagick; BMP files
// beside a Python struct writer and ImageMagick; the palette choice; the Mitchell zoom beside
// ImageMagick's; the .bmp reader on every cut and on seeded damage.

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cmath>
#include <cstring>
#include <set>
#include <random>

#include "lib/crashreport/qixNVBitmap.h"
#include "testsupport/Fuzz.h"
#include "testsupport/TestSupport.h"

namespace qix {
namespace {

using qmtest::ShellQuote;

std::string Peer() {
  return "/usr/bin/python3 " + ShellQuote((qmtest::SourceDir() / "lib/crashreport/tests/peers/bitmap_peer.py").string());
}

void Put(INVBitmap& bmp, int x, int y, uint8_t r, uint8_t g, uint8_t b) {
  uint8_t* p = bmp.ScanLine(y) + 4 * x;
  p[0] = b, p[1] = g, p[2] = r;
}

// Something like a desktop: a gradient background, flat windows with borders, lines of "text".
std::shared_ptr<TINVBitmap> DesktopLike(int w, int h, uint32_t seed, bool text = true, bool borders = true,
                                        int windows = 6) {
  auto bmp = CreateDib32(w, h);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) Put(*bmp, x, y, uint8_t(40 + 60 * y / h), uint8_t(80 + 100 * x / w), 160);
  for (int k = 0; k < windows; ++k) {
    const int x0 = int(rng() % unsigned(w)), y0 = int(rng() % unsigned(h));
    const int x1 = std::min(w, x0 + w / 3), y1 = std::min(h, y0 + h / 3);
    const uint8_t shade = uint8_t(200 + rng() % 50);
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        const bool border = x == x0 || y == y0 || x == x1 - 1 || y == y1 - 1;
        const bool letter = text && (y - y0) % 12 > 3 && (y - y0) % 12 < 9 && rng() % 3 == 0;
        if (border && borders)
          Put(*bmp, x, y, 0, 0, 128);
        else if (letter)
          Put(*bmp, x, y, 20, 20, 20);
        else
          Put(*bmp, x, y, shade, shade, shade);
      }
  }
  return bmp;
}

std::shared_ptr<TINVBitmap> Noise(int w, int h, uint32_t seed) {
  auto bmp = CreateDib32(w, h);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) Put(*bmp, x, y, uint8_t(rng()), uint8_t(rng()), uint8_t(rng()));
  return bmp;
}

// RGB bytes, top row first: what `convert x rgb:-` prints.
std::string Rgb(const INVBitmap& bmp) {
  std::string out;
  for (int y = 0; y < bmp.GetHeight(); ++y)
    for (int x = 0; x < bmp.GetWidth(); ++x) {
      const uint8_t* p = bmp.ScanLine(y) + 4 * x;
      out += char(p[2]), out += char(p[1]), out += char(p[0]);
    }
  return out;
}

double MeanDifference(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return 1e9;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int(uint8_t(a[i])) - int(uint8_t(b[i])));
  return sum / double(a.size());
}

int MaxDifference(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return 1000;
  int most = 0;
  for (size_t i = 0; i < a.size(); ++i) most = std::max(most, std::abs(int(uint8_t(a[i])) - int(uint8_t(b[i]))));
  return most;
}

class BitmapFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE_TOOL("pngcheck");
    QM_REQUIRE_TOOL("convert");
  }
  std::string Path(const std::string& name) { return (dir_ / name).string(); }
  qmtest::TempDir dir_;
};

// Every PNG the writer makes: pngcheck accepts it, the Python decoder finds its checksums, zlib
// header, filters and pixel entries right, and reads the same pixels as ImageMagick.
TEST_F(BitmapFiles, PngFilesPassIndependentDecodersAndTheNearestEntryRule) {
  struct Case {
    const char* name;
    int w, h;
    TPngFormat format;
    const char* facts;  // what the Python decoder reports
  } cases[] = {
      {"one pixel, 256 colours", 1, 1, pf256Colors, "ok 1 1 depth=8 entries=256 row=2"},
      {"one pixel, 16 greys", 1, 1, pf16Grays, "ok 1 1 depth=4 entries=16 row=2"},
      {"odd width, 16 greys", 7, 3, pf16Grays, "ok 7 3 depth=4 entries=16 row=5"},
      {"odd width, 256 colours", 255, 31, pf256Colors, "ok 255 31 depth=8 entries=256 row=256"},
      {"desktop within 300 kB", 320, 200, pf300kb, "ok 320 200 depth=8 entries=256 row=321"},
      {"black and white only", 4, 1, pf256Colors, "ok 4 1 depth=8 entries=256 row=5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bmp = DesktopLike(c.w, c.h, 5);
    if (c.w == 1) Put(*bmp, 0, 0, 200, 100, 50);
    // Two colours make two boxes and keep their exact colours; the entries no box fills stay
    // black but come after the boxes, so the black pixels still take the black box's entry.
    const bool twoColours = c.w == 4;
    if (twoColours) {
      Put(*bmp, 0, 0, 0, 0, 0), Put(*bmp, 1, 0, 255, 255, 255);
      Put(*bmp, 2, 0, 255, 255, 255), Put(*bmp, 3, 0, 0, 0, 0);
    }
    const std::string png = Path("x.png");
    ASSERT_TRUE(bmp->SavePng(png, c.format));
    // The grey format turns the bitmap grey: what is left in it is the source of the entries.
    qmtest::WriteFile(Path("source.rgb"), Rgb(*bmp));
    auto check = qmtest::Run("pngcheck -v " + ShellQuote(png) + " 2>&1");
    EXPECT_EQ(check.exitCode, 0) << check.output;
    auto decoded = qmtest::Run(Peer() + " decode " + ShellQuote(png) + " " + ShellQuote(Path("py.rgb")) + " " +
                               ShellQuote(Path("source.rgb")));
    EXPECT_EQ(decoded.output, std::string(c.facts) + "\n");
    auto magick = qmtest::Run("convert " + ShellQuote(png) + " -depth 8 rgb:-");
    EXPECT_EQ(magick.exitCode, 0);
    EXPECT_EQ(magick.output, qmtest::ReadFile(Path("py.rgb")));
    if (twoColours) {
      EXPECT_EQ(magick.output, std::string("\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF\0\0\0", 12));
    }
    // Sixteen greys are at most half their widest step (28) from the grey pixel.
    if (c.format == pf16Grays) {
      EXPECT_LE(MaxDifference(magick.output, Rgb(*bmp)), 14);
    } else {
      EXPECT_LE(MeanDifference(magick.output, Rgb(*bmp)), 8.0);
    }
  }
}

// A busy full-HD screen is far beyond 50 kB in 256 colours: the grey PNG is smaller and taken,
// and the bitmap stays grey. Without a bound the colour PNG stands however large it is.
TEST_F(BitmapFiles, BoundedFormatFallsBackToGreyAndLeavesTheBitmapGrey) {
  auto busy = Noise(1920, 1080, 11);
  const std::string colour = busy->AsPngStr(pf256Colors);
  EXPECT_GT(colour.size(), 51200u);
  EXPECT_EQ(uint8_t(colour[24]), 8);  // IHDR bit depth
  qmtest::WriteFile(Path("colour.png"), colour);
  auto checkColour = qmtest::Run("pngcheck -v " + ShellQuote(Path("colour.png")) + " 2>&1");
  EXPECT_EQ(checkColour.exitCode, 0) << checkColour.output.substr(0, 2000);
  const std::string bounded = busy->AsPngStr(pf50kb);
  ASSERT_FALSE(bounded.empty());
  EXPECT_EQ(uint8_t(bounded[24]), 4);
  EXPECT_LT(bounded.size(), colour.size());
  qmtest::WriteFile(Path("grey.png"), bounded);
  auto check = qmtest::Run("pngcheck -v " + ShellQuote(Path("grey.png")) + " 2>&1");
  EXPECT_EQ(check.exitCode, 0) << check.output.substr(0, 2000);
  bool grey = true;
  for (int y = 0; y < 1080 && grey; y += 7) {
    const uint8_t* p = busy->ScanLine(y);
    for (int x = 0; x < 1920; ++x, p += 4) grey = grey && p[0] == p[1] && p[1] == p[2];
  }
  EXPECT_TRUE(grey);
  // A calm picture of the same size fits in 50 kB and keeps its colours.
  auto calm = DesktopLike(1920, 1080, 3, false);
  const std::string small = calm->AsPngStr(pf50kb);
  EXPECT_EQ(uint8_t(small[24]), 8);
  EXPECT_LE(small.size(), 51200u);
}

// Black and white only: both colours get an entry of their own, and a grey in between maps to the
// nearer of them by the sum of channel differences.
TEST(BitmapPalette, TwoColoursGetTheirOwnEntries) {
  uint8_t pixels[] = {0, 0, 0, 0, 255, 255, 255, 0, 255, 255, 255, 0};
  uint8_t palette[768] = {};
  const int made = QuantizeColors(pixels, 3, palette, 256);
  EXPECT_EQ(made, 2);
  std::set<std::array<uint8_t, 3>> colours{{palette[0], palette[1], palette[2]}, {palette[3], palette[4], palette[5]}};
  EXPECT_EQ(colours, (std::set<std::array<uint8_t, 3>>{{0, 0, 0}, {255, 255, 255}}));
}

// More than 8.4 million white pixels: a 32-bit moment of one channel overflows and the mean colour
// comes out wrong; it must stay white.
TEST(BitmapPalette, MomentsOfALargeWhiteScreenDoNotOverflow) {
  const size_t count = 4096 * 2100;
  std::vector<uint8_t> pixels(count * 4, 255);
  for (size_t i = 0; i < 1000; ++i) pixels[4 * i] = pixels[4 * i + 1] = pixels[4 * i + 2] = 0;
  uint8_t palette[768] = {};
  ASSERT_EQ(QuantizeColors(pixels.data(), count, palette, 256), 2);
  std::set<std::array<uint8_t, 3>> colours{{palette[0], palette[1], palette[2]}, {palette[3], palette[4], palette[5]}};
  EXPECT_EQ(colours, (std::set<std::array<uint8_t, 3>>{{0, 0, 0}, {255, 255, 255}}));
}

TEST(BitmapPng, Adler32MatchesTheKnownValues) {
  const std::string wiki = "Wikipedia";
  EXPECT_EQ(Adler32(1, reinterpret_cast<const uint8_t*>(wiki.data()), wiki.size()), 0x11E60398u);
  // Long runs of 0xFF: the sums must be reduced in time.
  std::string ff(100000, '\xFF');
  uint32_t a = 1, b = 0;
  for (unsigned char c : ff) a = (a + c) % 65521, b = (b + a) % 65521;
  EXPECT_EQ(Adler32(1, reinterpret_cast<const uint8_t*>(ff.data()), ff.size()), b << 16 | a);
}

TEST_F(BitmapFiles, SaveFailsCleanly) {
  auto bmp = DesktopLike(8, 8, 1);
  EXPECT_FALSE(bmp->SavePng(Path("missing/x.png"), pf256Colors));
  EXPECT_FALSE(bmp->SaveBmp(Path("missing/x.bmp")));
  // A full disk: nothing is left behind, and the device stays (before, the superuser's run
  // removed /dev/full from the machine).
  if (access("/dev/full", W_OK) == 0) {
    EXPECT_FALSE(bmp->SaveBmp("/dev/full"));
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
  }
  EXPECT_FALSE(std::filesystem::exists(Path("missing")));
}

// The BMP writer gives exactly what a Python struct writer gives, and the reader takes it back.
TEST_F(BitmapFiles, BmpWriterMatchesPythonAndReadsBack) {
  auto bmp = DesktopLike(13, 7, 2);
  qmtest::WriteFile(Path("in.rgb"), Rgb(*bmp));
  auto py = qmtest::Run(Peer() + " bmp dib32 " + ShellQuote(Path("in.rgb")) + " 13 7 " + ShellQuote(Path("py.bmp")));
  ASSERT_EQ(py.exitCode, 0) << py.output;
  EXPECT_EQ(bmp->AsBmpStr(), qmtest::ReadFile(Path("py.bmp")));
  ASSERT_TRUE(bmp->SaveBmp(Path("ours.bmp")));
  auto back = LoadBitmapFile(Path("ours.bmp"));
  ASSERT_TRUE(back);
  EXPECT_EQ(Rgb(*back), Rgb(*bmp));
  auto magick = qmtest::Run("convert " + ShellQuote(Path("ours.bmp")) + " -depth 8 rgb:-");
  EXPECT_EQ(magick.output, Rgb(*bmp));
}

// BMP files of other writers load as they look: Python's of every depth and header, and
// ImageMagick's own.
TEST_F(BitmapFiles, BmpFilesOfOtherWritersLoadAlike) {
  auto source = DesktopLike(21, 9, 4);  // odd width: every row is padded
  // Few colours, so that the palette kinds hold the whole image.
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 21; ++x) Put(*source, x, y, x % 2 ? 255 : 0, y % 2 ? 255 : 0, x < 10 ? 255 : 0);
  auto twoColours = CreateDib32(21, 9);
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 21; ++x) Put(*twoColours, x, y, (x + y) % 3 ? 255 : 0, (x + y) % 3 ? 255 : 0, (x + y) % 3 ? 255 : 0);
  const std::string rgb = Rgb(*source), rgb2 = Rgb(*twoColours);
  qmtest::WriteFile(Path("in.rgb"), rgb);
  qmtest::WriteFile(Path("two.rgb"), rgb2);
  struct Case {
    const char* name;
    std::string command;  // writes out.bmp
    const std::string* expected;
  } cases[] = {
      {"python 24", Peer() + " bmp 24 in.rgb 21 9 out.bmp", &rgb},
      {"python 24 top-down", Peer() + " bmp 24td in.rgb 21 9 out.bmp", &rgb},
      {"python 8-bit palette", Peer() + " bmp 8pal in.rgb 21 9 out.bmp", &rgb},
      {"python 4-bit palette, colours used", Peer() + " bmp 4pal in.rgb 21 9 out.bmp", &rgb},
      {"python 1-bit palette", Peer() + " bmp 1pal two.rgb 21 9 out.bmp", &rgb2},
      {"python 16-bit", Peer() + " bmp 16 in.rgb 21 9 out.bmp", &rgb},
      {"python 32-bit bit fields", Peer() + " bmp 32bf in.rgb 21 9 out.bmp", &rgb},
      {"python 32-bit bit fields, v5 header", Peer() + " bmp 32v5 in.rgb 21 9 out.bmp", &rgb},
      {"python core header", Peer() + " bmp core in.rgb 21 9 out.bmp", &rgb},
      {"magick 24", "convert -size 21x9 -depth 8 rgb:in.rgb -type truecolor BMP3:out.bmp", &rgb},
      {"magick 8-bit palette", "convert -size 21x9 -depth 8 rgb:in.rgb -type palette BMP3:out.bmp", &rgb},
      {"magick v5 with alpha (bit fields)", "convert -size 21x9 -depth 8 rgb:in.rgb -alpha on BMP:out.bmp", &rgb},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(Path("out.bmp"));
    auto made = qmtest::Run("cd " + ShellQuote(dir_.str()) + " && " + c.command + " 2>&1");
    ASSERT_EQ(made.exitCode, 0) << made.output;
    auto bmp = LoadBitmapFile(Path("out.bmp"));
    ASSERT_TRUE(bmp);
    EXPECT_EQ(bmp->GetWidth(), 21);
    EXPECT_EQ(bmp->GetHeight(), 9);
    const std::string got = Rgb(*bmp);
    if (std::string(c.name) == "python 16-bit") {
      EXPECT_LE(MeanDifference(got, *c.expected), 4.0);  // five bits a channel
    } else {
      EXPECT_EQ(got, *c.expected);
    }
  }
}

// The reader never reads past its data: every cut of a valid file is refused (ASan watches the
// reads), and so are headers whose lengths do not add up.
TEST_F(BitmapFiles, EveryCutAndBadLengthGivesNil) {
  std::vector<std::string> files;
  auto source = DesktopLike(5, 3, 8);
  qmtest::WriteFile(Path("in.rgb"), Rgb(*source));
  for (const char* kind : {"24", "8pal", "32bf", "32v5", "core", "16", "1pal"}) {
    auto made = qmtest::Run("cd " + ShellQuote(dir_.str()) + " && " + Peer() + " bmp " + kind + " in.rgb 5 3 out.bmp");
    ASSERT_EQ(made.exitCode, 0);
    files.push_back(qmtest::ReadFile(Path("out.bmp")));
  }
  files.push_back(source->AsBmpStr());
  for (const std::string& file : files) {
    ASSERT_TRUE(LoadBitmapBytes(file));
    for (size_t n = 0; n < file.size(); ++n) {
      // The copy has exactly n bytes, so a read past them is a heap overflow under ASan.
      std::unique_ptr<char[]> cut(new char[n ? n : 1]);
      std::memcpy(cut.get(), file.data(), n);
      EXPECT_FALSE(LoadBitmapBytes(std::string_view(cut.get(), n))) << n << " of " << file.size();
    }
  }
  auto with = [&](size_t at, uint32_t value) {
    std::string s = source->AsBmpStr();
    for (int i = 0; i < 4; ++i) s[at + size_t(i)] = char(value >> (8 * i));
    return LoadBitmapBytes(s);
  };
  struct Bad {
    const char* name;
    size_t at;
    uint32_t value;
  } bad[] = {
      {"pixel offset past the end", 10, 0x7FFFFFF0u}, {"pixel offset inside the header", 10, 20},
      {"header longer than the file", 14, 0xFFFFFF00u}, {"header of 30 bytes", 14, 30},
      {"width 0", 18, 0},  {"huge width", 18, 0x7FFFFFFFu}, {"height -2^31", 22, 0x80000000u},
      {"run-length compression", 30, 1}, {"2 bits a pixel", 28, 0x00010002u},
  };
  for (const Bad& b : bad) EXPECT_FALSE(with(b.at, b.value)) << b.name;
  EXPECT_FALSE(LoadBitmapFile(Path("no such file.bmp")));
}

TEST_F(BitmapFiles, FuzzedFilesLoadOrAreRefusedWithoutHarm) {
  qmtest::WriteFile(Path("in.rgb"), Rgb(*DesktopLike(9, 4, 6)));
  std::vector<std::string> seeds;
  for (const char* kind : {"8pal", "32bf", "4pal", "24td"}) {
    qmtest::Run("cd " + ShellQuote(dir_.str()) + " && " + Peer() + " bmp " + kind + " in.rgb 9 4 out.bmp");
    seeds.push_back(qmtest::ReadFile(Path("out.bmp")));
  }
  std::mt19937 rng(qmtest::FuzzSeed(0xB17A9));
  int loaded = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string input = qmtest::Mutate(seeds[size_t(i) % seeds.size()], rng, std::string("\0\xFF\x03\x28", 4));
    std::unique_ptr<char[]> exact(new char[input.size() + 1]);
    std::memcpy(exact.get(), input.data(), input.size());
    auto bmp = LoadBitmapBytes(std::string_view(exact.get(), input.size()));
    if (bmp) {
      ++loaded;
      EXPECT_GT(bmp->GetWidth(), 0);
      EXPECT_GT(bmp->GetHeight(), 0);
    }
  }
  EXPECT_GT(loaded, 0);
}

// Zoom fits the image into the box; a box with no room gives nil rather than dividing by zero.
TEST(BitmapZoom, FitsTheBoxKeepingTheAspectRatio) {
  struct Case {
    int w, h, boxW, boxH, wantW, wantH;  // 0 x 0: nil
  } cases[] = {
      {400, 200, 100, 100, 100, 50}, {200, 400, 100, 100, 50, 100}, {400, 200, 800, 800, 800, 400},
      {400, 200, 1, 1, 0, 0},        {400, 200, 0, 100, 0, 0},      {400, 200, 100, -5, 0, 0},
      {1, 1, 5, 5, 5, 5},            {2, 1, 1, 1, 1, 0},            {3, 2, 300, 200, 300, 200},
  };
  for (const Case& c : cases) {
    auto zoomed = DesktopLike(c.w, c.h, 9)->Zoom(c.boxW, c.boxH);
    if (c.wantW == 0 || c.wantH == 0) {
      EXPECT_FALSE(zoomed) << c.w << "x" << c.h << " into " << c.boxW << "x" << c.boxH;
    } else {
      ASSERT_TRUE(zoomed);
      EXPECT_EQ(zoomed->GetWidth(), c.wantW);
      EXPECT_EQ(zoomed->GetHeight(), c.wantH);
    }
  }
  // A flat colour stays that colour through the filter, at the edges too (each pass may lose one
  // to the rounded fixed-point weights).
  auto flat = CreateDib32(37, 23);
  for (int y = 0; y < 23; ++y)
    for (int x = 0; x < 37; ++x) Put(*flat, x, y, 90, 180, 30);
  for (auto [w, h] : {std::pair{10, 10}, std::pair{200, 200}}) {
    auto z = flat->Zoom(w, h);
    ASSERT_TRUE(z);
    const std::string rgb = Rgb(*z);
    for (size_t i = 0; i < rgb.size(); i += 3)
      ASSERT_TRUE(std::abs(uint8_t(rgb[i]) - 90) <= 2 && std::abs(uint8_t(rgb[i + 1]) - 180) <= 2 &&
                  std::abs(uint8_t(rgb[i + 2]) - 30) <= 2)
          << i;
  }
}

TEST_F(BitmapFiles, ZoomIsCloseToImageMagicksMitchell) {
  struct Case {
    int w, h, boxW, boxH;
  } cases[] = {{640, 360, 160, 90}, {400, 200, 100, 100}, {120, 80, 300, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    // Without text and one-pixel borders: a pattern finer than the filter would measure where
    // each resampler puts its pixel centres rather than the filter.
    auto bmp = DesktopLike(c.w, c.h, 12, false, false, 3);
    auto zoomed = bmp->Zoom(c.boxW, c.boxH);
    ASSERT_TRUE(zoomed);
    qmtest::WriteFile(Path("in.rgb"), Rgb(*bmp));
    const std::string size = std::to_string(zoomed->GetWidth()) + "x" + std::to_string(zoomed->GetHeight());
    auto magick = qmtest::Run("convert -size " + std::to_string(c.w) + "x" + std::to_string(c.h) + " -depth 8 rgb:" +
                              ShellQuote(Path("in.rgb")) + " -filter Mitchell -resize " + size + "! -depth 8 rgb:-");
    EXPECT_LE(MeanDifference(Rgb(*zoomed), magick.output), 2.0);
  }
}

TEST(BitmapFormats, DepthSettingChoosesTheFormat) {
  const std::pair<int, TPngFormat> cases[] = {{4, pf16Grays},     {51200, pf50kb},   {102400, pf100kb},
                                              {204800, pf200kb},  {307200, pf300kb}, {8, pf256Colors},
                                              {24, pf256Colors}};
  for (auto [depth, format] : cases) EXPECT_EQ(PngFormatOfDepth(depth), format) << depth;
}

}  // namespace
}  // namespace qix
