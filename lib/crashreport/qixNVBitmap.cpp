// The reporter's bitmap, its BMP and PNG writers, the Mitchell resampler and the .bmp reader.

#include "lib/crashreport/qixNVBitmap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>

#include "lib/crashreport/qixZip.h"

namespace qix {

namespace {

// One drawing callback for the whole process, stored by SetBitmapDrawer and read by
// TINVBitmap::Draw. It is atomic so that one thread may install it while another draws; while it
// is null, Draw just returns false.
std::atomic<TBitmapDrawer> gDrawer{nullptr};

// The integer writers shift bytes out one at a time, so the output does not depend on the host's
// byte order. Bits above the low 16 are dropped here.
void PutLE16(std::string& s, uint32_t v) {
  s += char(v & 0xFF);
  s += char((v >> 8) & 0xFF);
}
void PutLE32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xFF);
}
// PNG stores lengths, dimensions and checksums with the high byte first, unlike BMP, so the two
// sets of writers must not be mixed.
void PutBE32(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s += char((v >> (8 * i)) & 0xFF);
}

// Writes a new file with every byte or leaves none behind.
bool WriteNewFile(const std::string& file, const std::string& bytes) {
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // A cut file is removed; what is no plain file (a device such as /dev/full) is not this
  // writer's to remove.
  struct stat st {};
  const bool plain = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take only part of the buffer, so each round goes on from done. Zero or an error
    // ends the loop, and the short count then makes ok false.
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  // close must stay on the left of the test: with the operands swapped, a short write would skip
  // it and leak the descriptor. Its result counts too, because some file systems report a failed
  // write only on closing.
  const bool ok = close(fd) == 0 && done == bytes.size();
  if (!ok && plain) unlink(file.c_str());
  return ok;
}

void AppendPngChunk(std::string& png, const char type[4], std::string_view data) {
  PutBE32(png, uint32_t(data.size()));
  // The chunk's length counts the data alone, while its CRC covers type and data but not the
  // length. That is why start is taken between the two.
  const size_t start = png.size();
  png.append(type, 4);
  png.append(data);
  const uint32_t crc = ~AccumulateCrc32(0xFFFFFFFFu, png.data() + start, int64_t(png.size() - start));
  PutBE32(png, crc);
}

// ---- Wu's quantiser -------------------------------------------------------------------------
// Moments are kept in 64 bits: a screen of 8.4 million white pixels already overflows a 32-bit sum
// of one channel.
constexpr int kSide = 33;
constexpr int kCells = kSide * kSide * kSide;

// Blue varies fastest and red slowest; one step in red is kSide * kSide cells, which the
// cumulative pass in QuantizeColors relies on.
inline int Idx(int r, int g, int b) { return r * kSide * kSide + g * kSide + b; }

// A block of histogram cells with lower bounds exclusive and upper bounds inclusive: red runs over
// r0 + 1 to r1. Two halves of a split can therefore share the cut value without sharing a cell.
// vol counts cells, not pixels.
struct Box {
  int r0, r1, g0, g1, b0, b1, vol;
};

// Per cell: the pixel count, the sums of red, green and blue, and the sum of the squared channels.
// After the second step of QuantizeColors each entry holds the total from the origin up to that
// cell, and Vol, Bottom and Top need that form.
struct Moments {
  std::vector<int64_t> wt, mr, mg, mb;
  std::vector<double> m2;
};

enum Dir { kRed, kGreen, kBlue };

// Gets a box's total from eight lookups by inclusion and exclusion over its corners, whatever the
// size of the box. It is a template because the squares are doubles and the other tables are
// integers.
template <typename T>
T Vol(const Box& c, const std::vector<T>& m) {
  return m[Idx(c.r1, c.g1, c.b1)] - m[Idx(c.r1, c.g1, c.b0)] - m[Idx(c.r1, c.g0, c.b1)] + m[Idx(c.r1, c.g0, c.b0)] -
         m[Idx(c.r0, c.g1, c.b1)] + m[Idx(c.r0, c.g1, c.b0)] + m[Idx(c.r0, c.g0, c.b1)] - m[Idx(c.r0, c.g0, c.b0)];
}

// The part of Vol that does not depend on the cut position along `dir`.
int64_t Bottom(const Box& c, Dir dir, const std::vector<int64_t>& m) {
  switch (dir) {
    case kRed:
      return -m[Idx(c.r0, c.g1, c.b1)] + m[Idx(c.r0, c.g1, c.b0)] + m[Idx(c.r0, c.g0, c.b1)] - m[Idx(c.r0, c.g0, c.b0)];
    case kGreen:
      return -m[Idx(c.r1, c.g0, c.b1)] + m[Idx(c.r1, c.g0, c.b0)] + m[Idx(c.r0, c.g0, c.b1)] - m[Idx(c.r0, c.g0, c.b0)];
    default:
      return -m[Idx(c.r1, c.g1, c.b0)] + m[Idx(c.r1, c.g0, c.b0)] + m[Idx(c.r0, c.g1, c.b0)] - m[Idx(c.r0, c.g0, c.b0)];
  }
}

// The part that does depend on the cut. Bottom plus Top at pos equals Vol of the box with its
// upper bound along dir lowered to pos, so Maximize computes Bottom once and only Top for each
// candidate.
int64_t Top(const Box& c, Dir dir, int pos, const std::vector<int64_t>& m) {
  switch (dir) {
    case kRed:
      return m[Idx(pos, c.g1, c.b1)] - m[Idx(pos, c.g1, c.b0)] - m[Idx(pos, c.g0, c.b1)] + m[Idx(pos, c.g0, c.b0)];
    case kGreen:
      return m[Idx(c.r1, pos, c.b1)] - m[Idx(c.r1, pos, c.b0)] - m[Idx(c.r0, pos, c.b1)] + m[Idx(c.r0, pos, c.b0)];
    default:
      return m[Idx(c.r1, c.g1, pos)] - m[Idx(c.r1, c.g0, pos)] - m[Idx(c.r0, c.g1, pos)] + m[Idx(c.r0, c.g0, pos)];
  }
}

// The total squared distance of the box's pixels from their mean, not divided by the count, so a
// crowded box outranks a sparse one with the same spread. Two pixels with red 10 and 20 and
// nothing else give 500 - 30 * 30 / 2 = 50.
double Variance(const Box& c, const Moments& m) {
  const double dr = double(Vol(c, m.mr)), dg = double(Vol(c, m.mg)), db = double(Vol(c, m.mb));
  const double w = double(Vol(c, m.wt));
  if (w <= 0) return 0;
  return Vol(c, m.m2) - (dr * dr + dg * dg + db * db) / w;
}

// Tries each cut from first up to but not including last and scores it by squared channel sums
// over weight, added for both halves. The box's sum of squares is the same for every cut, so the
// highest score leaves the least variance. cut stays -1 when no position has pixels on both sides.
double Maximize(const Box& c, Dir dir, int first, int last, int& cut, int64_t wholeR, int64_t wholeG,
                int64_t wholeB, int64_t wholeW, const Moments& m) {
  const int64_t baseR = Bottom(c, dir, m.mr), baseG = Bottom(c, dir, m.mg), baseB = Bottom(c, dir, m.mb);
  const int64_t baseW = Bottom(c, dir, m.wt);
  double best = 0;
  cut = -1;
  for (int i = first; i < last; ++i) {
    int64_t hr = baseR + Top(c, dir, i, m.mr), hg = baseG + Top(c, dir, i, m.mg), hb = baseB + Top(c, dir, i, m.mb);
    int64_t hw = baseW + Top(c, dir, i, m.wt);
    // A half without pixels is no split, and its zero weight would be a divisor. The same test
    // follows for the other half.
    if (hw == 0) continue;
    double sum = (double(hr) * double(hr) + double(hg) * double(hg) + double(hb) * double(hb)) / double(hw);
    hr = wholeR - hr, hg = wholeG - hg, hb = wholeB - hb, hw = wholeW - hw;
    if (hw == 0) continue;
    sum += (double(hr) * double(hr) + double(hg) * double(hg) + double(hb) * double(hb)) / double(hw);
    if (sum > best) best = sum, cut = i;
  }
  return best;
}

// Splits set1 along its best axis: set1 keeps the lower part and set2 receives the upper. When it
// returns false neither box has been changed.
bool Cut(Box& set1, Box& set2, const Moments& m) {
  const int64_t wr = Vol(set1, m.mr), wg = Vol(set1, m.mg), wb = Vol(set1, m.mb), ww = Vol(set1, m.wt);
  int cutR, cutG, cutB;
  const double maxR = Maximize(set1, kRed, set1.r0 + 1, set1.r1, cutR, wr, wg, wb, ww, m);
  const double maxG = Maximize(set1, kGreen, set1.g0 + 1, set1.g1, cutG, wr, wg, wb, ww, m);
  const double maxB = Maximize(set1, kBlue, set1.b0 + 1, set1.b1, cutB, wr, wg, wb, ww, m);
  Dir dir;
  // Testing cutR alone is enough. Red wins ties, so a missing red cut here means all three scores
  // are 0; if green or blue had a usable cut, its positive score would have led to the other
  // branch.
  if (maxR >= maxG && maxR >= maxB) {
    dir = kRed;
    if (cutR < 0) return false;
  } else {
    dir = maxG >= maxB ? kGreen : kBlue;
  }
  // The upper corner must be copied before the switch, which lowers one of set1's upper bounds to
  // the cut.
  set2.r1 = set1.r1, set2.g1 = set1.g1, set2.b1 = set1.b1;
  switch (dir) {
    case kRed:
      set2.r0 = set1.r1 = cutR, set2.g0 = set1.g0, set2.b0 = set1.b0;
      break;
    case kGreen:
      set2.g0 = set1.g1 = cutG, set2.r0 = set1.r0, set2.b0 = set1.b0;
      break;
    case kBlue:
      set2.b0 = set1.b1 = cutB, set2.r0 = set1.r0, set2.g0 = set1.g0;
      break;
  }
  set1.vol = (set1.r1 - set1.r0) * (set1.g1 - set1.g0) * (set1.b1 - set1.b0);
  set2.vol = (set2.r1 - set2.r0) * (set2.g1 - set2.g0) * (set2.b1 - set2.b0);
  return true;
}

// ---- the Mitchell filter ----------------------------------------------------------------------
double Mitchell(double x) {
  // A cubic kernel that reaches two pixels to each side. The pieces meet at 1, where both give
  // 1/18, and the second falls to 0 at 2. Part of the outer piece is negative, about -0.035 at
  // 1.5, which sharpens edges and is why sums need clamping later.
  x = std::fabs(x);
  if (x < 1) return (7.0 / 6.0) * x * x * x - 2 * x * x + 8.0 / 9.0;
  if (x < 2) return -(7.0 / 18.0) * x * x * x + 2 * x * x - (10.0 / 3.0) * x + 16.0 / 9.0;
  return 0;
}

// One source pixel's share in a destination pixel. A weight of 65536 stands for 1.0, and weights
// can be negative.
struct Contributor {
  int pixel;
  int32_t weight;  // 16.16
};

// For each destination position, the source positions that feed it and their weights. Mirrored
// positions are clamped too, so a source of one or two pixels is never read outside.
std::vector<std::vector<Contributor>> BuildContributors(int source, int dest) {
  std::vector<std::vector<Contributor>> list(static_cast<size_t>(dest));
  const int64_t s = source, d = dest;
  // Folds positions outside the source back in. With ten pixels, -2 becomes 2, 10 becomes 9 and 11
  // becomes 8. With one pixel, -2 becomes 2, then -1, and the clamp brings it to 0.
  auto place = [source](int64_t j) {
    if (j < 0) j = -j;
    if (j >= source) j = 2 * int64_t(source) - 1 - j;
    return int(std::clamp<int64_t>(j, 0, source - 1));
  };
  for (int64_t i = 0; i < d; ++i) {
    auto& out = list[size_t(i)];
    // When shrinking, the kernel is stretched over more source pixels and each weight is
    // multiplied by scale to keep the sum near 1. From 400 to 100, position 10 scans 31 to 48, and
    // the distance test keeps 33 to 47; pixel 40 in the middle gets 8/9 * 0.25, stored as 14564.
    if (d < s) {
      const float scale = float(d) / float(s);
      const int64_t lo = (s * (i - 2) - d + 1) / d, hi = (s * (i + 2) + d - 1) / d;
      for (int64_t j = lo; j <= hi; ++j) {
        const double x = std::fabs(double(i) - double(float(j) * scale));
        if (x >= 2) continue;
        const double w = Mitchell(x) * scale;
        out.push_back({place(j), int32_t(std::lround(w * 65536.0))});
      }
    } else {
      // When enlarging, the kernel keeps its width of two source pixels to each side. Equal sizes
      // come here too: a pixel then takes 8/9 of itself and 1/18 of each neighbour along an axis,
      // so even a one-to-one resample softens slightly.
      const float factor = float(s) / float(d);
      const int64_t lo = (s * i - 3 * d + 1) / d, hi = (s * i + 3 * d - 1) / d;
      for (int64_t j = lo; j <= hi; ++j) {
        const double x = std::fabs(double(float(i) * factor) - double(j));
        if (x >= 2) continue;
        out.push_back({place(j), int32_t(std::lround(Mitchell(x) * 65536.0))});
      }
    }
  }
  return list;
}

// Turns a 16.16 sum into a byte, dropping the fraction. The negative weights can push a sum below
// 0 or above 255, and a plain cast would wrap such values around.
inline uint8_t Clamp16(int64_t sum) {
  if (sum < 0) return 0;
  if (sum >= 0xFF0001) return 255;
  return uint8_t(sum >> 16);
}

// ---- the .bmp reader ------------------------------------------------------------------------
uint32_t LE16(std::string_view d, size_t at) { return uint8_t(d[at]) | uint32_t(uint8_t(d[at + 1])) << 8; }
// Neither reader checks at against the end of the data, so callers must compare sizes first. The
// casts to uint8_t keep bytes above 127 from being sign-extended.
uint32_t LE32(std::string_view d, size_t at) { return LE16(d, at) | LE16(d, at + 2) << 16; }

// One colour channel of a 16- or 32-bit pixel: where its bits lie and the largest value they can
// hold.
struct Field {
  uint32_t mask = 0;
  int shift = 0;
  uint32_t max = 0;
  uint8_t Take(uint32_t pixel) const {
    if (!max) return 0;
    // Scales the channel to 0..255 with rounding. For mask 0x7C00 the shift is 10 and max is 31,
    // so 16 gives (16 * 255 + 15) / 31 = 132 and 31 gives 255. The product is 64 bits wide because
    // a mask may cover up to 32 bits.
    return uint8_t((uint64_t((pixel & mask) >> shift) * 255 + max / 2) / max);
  }
};

Field FieldOf(uint32_t mask) {
  Field f;
  f.mask = mask;
  // __builtin_ctz is undefined for zero. An absent mask keeps max at 0, and Take then returns 0
  // for that channel.
  if (!mask) return f;
  f.shift = __builtin_ctz(mask);
  f.max = mask >> f.shift;
  return f;
}

constexpr int64_t kMaxPixels = int64_t(1) << 28;  // a 16k x 16k screen; larger files are refused

}  // namespace

// The largest colour image in bytes that AsPngStr accepts for a format before it tries grey. 0
// means no bound; pf16Grays also lands there, but AsPngStr skips the colour image for it.
int64_t PngFormatLimit(TPngFormat format) {
  switch (format) {
    case pf50kb: return 51200;
    case pf100kb: return 102400;
    case pf200kb: return 204800;
    case pf300kb: return 307200;
    default: return 0;
  }
}

// Maps a plain number to a format: 4 selects the greys, a byte limit selects the matching bounded
// format, and everything else, 8 included, becomes 256 colours.
TPngFormat PngFormatOfDepth(int depth) {
  switch (depth) {
    case 4: return pf16Grays;
    case 51200: return pf50kb;
    case 102400: return pf100kb;
    case 204800: return pf200kb;
    case 307200: return pf300kb;
    default: return pf256Colors;
  }
}

void SetBitmapDrawer(TBitmapDrawer drawer) { gDrawer.store(drawer); }

// Creates a 32-bit bitmap of tightly packed rows. Null means a side that is not positive, too many
// bytes or no memory, so callers must test the result.
std::shared_ptr<TINVBitmap> CreateDib32(int width, int height) {
  if (width <= 0 || height <= 0) return nullptr;
  const int64_t bytes = int64_t(width) * height * 4;
  // The 54 bytes are the BMP headers that AsBmpStr puts in front, so the whole file's size still
  // fits a signed 32-bit number.
  if (bytes > std::numeric_limits<int32_t>::max() - 54) return nullptr;
  // The trailing parentheses zero the pixels. The resampler and the .bmp reader write only three
  // bytes of each pixel and rely on this for the fourth.
  std::unique_ptr<uint8_t[]> bits(new (std::nothrow) uint8_t[size_t(bytes)]());
  if (!bits) return nullptr;
  TBitmapInfoHeader bih;
  bih.biWidth = width;
  bih.biHeight = height;
  bih.biSizeImage = uint32_t(bytes);
  return std::make_shared<TINVBitmap>(bih, std::move(bits));
}

// Takes ownership of the pixels. They must span biSizeImage bytes, which AsBmpStr copies, and four
// bytes for each pixel, which AsPngStr reads.
TINVBitmap::TINVBitmap(const TBitmapInfoHeader& bih, std::unique_ptr<uint8_t[]> bits)
    : FBIH(bih), FBits(std::move(bits)) {}

bool TINVBitmap::Draw(uintptr_t dc, int x, int y) {
  // The pointer is loaded once, so a change made between the test and the call cannot lead to
  // calling null.
  const TBitmapDrawer drawer = gDrawer.load();
  return drawer && drawer(dc, x, y, *this);
}

// The fields go out one by one, so struct padding cannot leak into the file. 54 is the 14-byte
// file header plus a 40-byte info header, and it serves both as the pixel offset and as the
// surplus over the image size.
std::string TINVBitmap::AsBmpStr() {
  std::string s;
  s.reserve(size_t(FBIH.biSizeImage) + 54);
  s += "BM";
  PutLE32(s, FBIH.biSizeImage + 54);
  PutLE16(s, 0);
  PutLE16(s, 0);
  PutLE32(s, 54);
  PutLE32(s, FBIH.biSize);
  PutLE32(s, uint32_t(FBIH.biWidth));
  PutLE32(s, uint32_t(FBIH.biHeight));
  PutLE16(s, FBIH.biPlanes);
  PutLE16(s, FBIH.biBitCount);
  PutLE32(s, FBIH.biCompression);
  PutLE32(s, FBIH.biSizeImage);
  PutLE32(s, uint32_t(FBIH.biXPelsPerMeter));
  PutLE32(s, uint32_t(FBIH.biYPelsPerMeter));
  PutLE32(s, FBIH.biClrUsed);
  PutLE32(s, FBIH.biClrImportant);
  s.append(reinterpret_cast<const char*>(FBits.get()), FBIH.biSizeImage);
  return s;
}

bool TINVBitmap::SaveBmp(const std::string& bmpFile) { return WriteNewFile(bmpFile, AsBmpStr()); }

// An empty string from AsPngStr means failure, and then no file is touched. The encoding can turn
// this bitmap grey, so a colour copy has to be saved first.
bool TINVBitmap::SavePng(const std::string& pngFile, TPngFormat format) {
  const std::string png = AsPngStr(format);
  return !png.empty() && WriteNewFile(pngFile, png);
}

// Continues a running Adler-32, which starts at 1: the low half sums the bytes, the high half sums
// the low half after each byte. The single byte 97 gives 98 in both halves, or 0x00620062.
uint32_t Adler32(uint32_t adler, const uint8_t* data, size_t length) {
  uint32_t a = adler & 0xFFFF, b = adler >> 16;
  while (length > 0) {
    // 3854 bytes keep both sums far below 2^32 before they are reduced.
    const size_t n = std::min<size_t>(length, 3854);
    for (size_t i = 0; i < n; ++i) {
      a += data[i];
      b += a;
    }
    a %= 65521;
    b %= 65521;
    data += n;
    length -= n;
  }
  return b << 16 | a;
}

std::string BuildPng(int width, int height, std::string_view palette, std::string_view scanlines) {
  // Leaves a tenth and 12 bytes of room for data that does not compress. The sizes are passed to
  // DeflateBuffer as 32-bit integers, hence the upper bound.
  const int64_t capacity = int64_t(scanlines.size()) * 11 / 10 + 12;
  if (width <= 0 || height <= 0 || capacity > std::numeric_limits<int32_t>::max()) return {};
  std::string png("\x89PNG\r\n\x1A\n", 8);
  std::string ihdr;
  PutBE32(ihdr, uint32_t(width));
  PutBE32(ihdr, uint32_t(height));
  // The palette's size decides the bit depth: 768 bytes are 256 entries and mean 8 bits a pixel,
  // anything else means 4. The scanlines must already be packed that way, with a filter byte in
  // front of each row.
  ihdr += char(palette.size() == 768 ? 8 : 4);
  // Colour type 3 is a palette image. The three zeros after it are the compression method, the
  // filter method and no interlacing.
  ihdr += char(3);
  ihdr += '\0';
  ihdr += '\0';
  ihdr += '\0';
  AppendPngChunk(png, "IHDR", ihdr);
  if (!palette.empty()) AppendPngChunk(png, "PLTE", palette);
  // PNG wants a zlib stream around the deflated data: these two header bytes, the data, then the
  // Adler-32 of the uncompressed scanlines. The buffer is cut to the packed length before the
  // checksum is appended, or the checksum would land behind unused space.
  std::string idat("\x78\x01", 2);
  idat.resize(2 + size_t(capacity));
  const int64_t packed =
      DeflateBuffer(scanlines.data(), idat.data() + 2, int32_t(scanlines.size()), int32_t(capacity));
  if (packed <= 0) return {};
  idat.resize(2 + size_t(packed));
  PutBE32(idat, Adler32(1, reinterpret_cast<const uint8_t*>(scanlines.data()), scanlines.size()));
  AppendPngChunk(png, "IDAT", idat);
  AppendPngChunk(png, "IEND", {});
  return png;
}

// Picks up to colours palette entries for pixels stored as blue, green, red and one ignored byte,
// and writes them as red, green, blue. The palette needs room for three bytes per colour; entries
// past the returned count are left as they were. Returns 0 when the tables cannot be allocated.
int QuantizeColors(const uint8_t* pixels, size_t count, uint8_t* palette, int colours) {
  colours = std::clamp(colours, 1, 256);
  Moments m;
  try {
    m.wt.assign(kCells, 0), m.mr.assign(kCells, 0), m.mg.assign(kCells, 0), m.mb.assign(kCells, 0);
    m.m2.assign(kCells, 0.0);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  // 1. Histogram.
  for (size_t i = 0; i < count; ++i) {
    const int b = pixels[4 * i], g = pixels[4 * i + 1], r = pixels[4 * i + 2];
    // Dropping three bits leaves 32 levels, and the added 1 skips the empty border: 0 goes to cell
    // 1 and 255 to cell 32. The sums still take the full values, so the averages keep their
    // precision.
    const int at = Idx((r >> 3) + 1, (g >> 3) + 1, (b >> 3) + 1);
    m.wt[at] += 1;
    m.mr[at] += r, m.mg[at] += g, m.mb[at] += b;
    m.m2[at] += double(r * r + g * g + b * b);
  }
  // 2. Cumulative moments.
  for (int r = 1; r < kSide; ++r) {
    int64_t area[kSide] = {}, areaR[kSide] = {}, areaG[kSide] = {}, areaB[kSide] = {};
    double area2[kSide] = {};
    for (int g = 1; g < kSide; ++g) {
      int64_t line = 0, lineR = 0, lineG = 0, lineB = 0;
      double line2 = 0;
      for (int b = 1; b < kSide; ++b) {
        const int i1 = Idx(r, g, b), i2 = i1 - kSide * kSide;
        // Works in place: the raw cell is read here before the lines below overwrite it. line sums
        // along blue, area adds the lines over green, and the finished plane at i2 adds the lower
        // reds, so the loops must run upwards.
        line += m.wt[i1], lineR += m.mr[i1], lineG += m.mg[i1], lineB += m.mb[i1], line2 += m.m2[i1];
        area[b] += line, areaR[b] += lineR, areaG[b] += lineG, areaB[b] += lineB, area2[b] += line2;
        m.wt[i1] = m.wt[i2] + area[b];
        m.mr[i1] = m.mr[i2] + areaR[b];
        m.mg[i1] = m.mg[i2] + areaG[b];
        m.mb[i1] = m.mb[i2] + areaB[b];
        m.m2[i1] = m.m2[i2] + area2[b];
      }
    }
  }
  // 3. Box splits.
  std::vector<Box> cube(256);
  std::vector<double> vv(256, 0.0);
  cube[0] = {0, 32, 0, 32, 0, 32, 32 * 32 * 32};
  int made = colours;
  int next = 0;
  for (int i = 1; i < colours; ++i) {
    if (Cut(cube[size_t(next)], cube[size_t(i)], m)) {
      // A box of one cell cannot be cut any further, so it gets 0 even if its pixels differ in the
      // low three bits.
      vv[size_t(next)] = cube[size_t(next)].vol > 1 ? Variance(cube[size_t(next)], m) : 0;
      vv[size_t(i)] = cube[size_t(i)].vol > 1 ? Variance(cube[size_t(i)], m) : 0;
    } else {
      // The box could not be split: a variance of 0 keeps it from being chosen again, and stepping
      // i back reuses the slot that stayed empty. With a single-colour image this happens at once,
      // best is 0 and made becomes 1.
      vv[size_t(next)] = 0;
      --i;
    }
    next = 0;
    double best = vv[0];
    for (int k = 1; k <= i; ++k)
      if (vv[size_t(k)] > best) best = vv[size_t(k)], next = k;
    if (best <= 0) {
      made = i + 1;
      break;
    }
  }
  // 4. The palette: each box's mean colour.
  for (int k = 0; k < made; ++k) {
    const int64_t w = Vol(cube[size_t(k)], m.wt);
    // Guards the division when count is 0; the palette then stays untouched although 1 is
    // returned.
    if (w <= 0) continue;
    palette[3 * k] = uint8_t(Vol(cube[size_t(k)], m.mr) / w);
    palette[3 * k + 1] = uint8_t(Vol(cube[size_t(k)], m.mg) / w);
    palette[3 * k + 2] = uint8_t(Vol(cube[size_t(k)], m.mb) / w);
  }
  return made;
}

// Builds the colour image first and returns it if it meets the format's limit. Otherwise the
// bitmap's own pixels are turned grey for good, a 16-level image is built and the smaller of the
// two is returned. The limit only triggers the grey attempt: the result can still exceed it.
std::string TINVBitmap::AsPngStr(TPngFormat format) {
  const int w = FBIH.biWidth, h = FBIH.biHeight;
  if (w <= 0 || h <= 0 || !FBits) return {};
  const size_t count = size_t(w) * size_t(h);
  std::string result;
  // 1. 256 colours.
  if (format != pf16Grays) {
    uint8_t palette[768] = {};
    try {
      if (QuantizeColors(FBits.get(), count, palette, 256) > 0) {
        // Remembers the palette index for each 5-bit-per-channel colour, with -1 for not yet
        // searched. Pixels that differ only in the low three bits share the index found for the
        // first of them, which saves a search of 256 entries per pixel.
        std::vector<int16_t> cache(32768, -1);
        std::string lines;
        lines.resize((size_t(w) + 1) * size_t(h));
        size_t at = 0;
        for (int y = 0; y < h; ++y) {
          const uint8_t* row = ScanLine(y);
          // Each PNG row starts with its filter type; 0 means the bytes are stored unfiltered.
          lines[at++] = 0;
          for (int x = 0; x < w; ++x) {
            const int b = row[4 * x], g = row[4 * x + 1], r = row[4 * x + 2];
            int16_t& entry = cache[size_t((r >> 3) + (g >> 3) * 32 + (b >> 3) * 1024)];
            if (entry < 0) {
              int best = std::numeric_limits<int>::max();
              // Covers entries the quantiser did not fill as well. They are black and are written
              // with the rest of the palette, so a match with one still shows the right colour. On
              // a tie the lower index wins.
              for (int k = 0; k < 256; ++k) {
                const int d = std::abs(palette[3 * k] - r) + std::abs(palette[3 * k + 1] - g) +
                              std::abs(palette[3 * k + 2] - b);
                if (d < best) best = d, entry = int16_t(k);
              }
            }
            lines[at++] = char(entry);
          }
        }
        result = BuildPng(w, h, std::string_view(reinterpret_cast<const char*>(palette), sizeof palette), lines);
      }
    } catch (const std::bad_alloc&) {
      result.clear();
    }
    // 2. Bounded formats fall back to grey only when the colour image is too large.
    const int64_t limit = PngFormatLimit(format);
    if (!result.empty() && (limit == 0 || int64_t(result.size()) <= limit)) return result;
  }
  // 3. The bitmap itself turns grey.
  uint8_t* p = FBits.get();
  for (size_t i = 0; i < count; ++i, p += 4) {
    // The weights add up to 256, so white stays 255; pure green becomes 255 * 151 >> 8 = 150.
    const uint8_t grey = uint8_t((p[2] * 77 + p[1] * 151 + p[0] * 28) >> 8);
    p[0] = p[1] = p[2] = grey;
  }
  // 4. and 5. Sixteen levels, four bits a pixel.
  static constexpr uint8_t kLevels[16] = {0, 28, 52, 73, 92, 109, 125, 140, 155, 170, 185, 199, 213, 227, 241, 255};
  std::string palette;
  for (uint8_t level : kLevels) palette.append(3, char(level));
  int16_t cache[256];
  std::fill(std::begin(cache), std::end(cache), int16_t(-1));
  std::string grey;
  try {
    // One filter byte plus half a byte per pixel, rounded up: a width of 5 takes 4 bytes. The
    // buffer must start zeroed, since the filter bytes are never set and the pixels are merged in
    // with OR.
    const size_t rowBytes = 1 + (size_t(w) + 1) / 2;
    std::string lines(rowBytes * size_t(h), '\0');
    for (int y = 0; y < h; ++y) {
      const uint8_t* row = ScanLine(y);
      char* out = lines.data() + rowBytes * size_t(y) + 1;
      for (int x = 0; x < w; ++x) {
        const uint8_t v = row[4 * x];
        if (cache[v] < 0) {
          int best = 256;
          for (int k = 0; k < 16; ++k)
            if (std::abs(kLevels[k] - v) < best) best = std::abs(kLevels[k] - v), cache[v] = int16_t(k);
        }
        // The left pixel of a pair goes into the high four bits, as PNG requires.
        out[x / 2] = char(uint8_t(out[x / 2]) | (x % 2 ? cache[v] : cache[v] << 4));
      }
    }
    grey = BuildPng(w, h, palette, lines);
  } catch (const std::bad_alloc&) {
    grey.clear();
  }
  // 6. The smaller of the two.
  if (result.empty() || (!grey.empty() && grey.size() < result.size())) return grey;
  return result;
}

// Works one destination column at a time: each source row is first reduced to a single pixel in
// column, then that strip is resampled vertically. This needs only one strip of scratch memory.
// The source is still read after output begins, so the two buffers must not overlap. The fourth
// byte of each pixel is not written.
void ResampleMitchell(const uint8_t* source, int sw, int sh, uint8_t* dest, int dw, int dh) {
  if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return;
  const auto columns = BuildContributors(sw, dw);
  const auto rows = BuildContributors(sh, dh);
  std::vector<uint8_t> column(size_t(sh) * 4);
  for (int x = 0; x < dw; ++x) {
    const auto& cx = columns[size_t(x)];
    for (int y = 0; y < sh; ++y) {
      const uint8_t* row = source + size_t(y) * size_t(sw) * 4;
      int64_t b = 0, g = 0, r = 0;
      for (const Contributor& c : cx) {
        const uint8_t* p = row + size_t(c.pixel) * 4;
        b += int64_t(p[0]) * c.weight, g += int64_t(p[1]) * c.weight, r += int64_t(p[2]) * c.weight;
      }
      uint8_t* q = &column[size_t(y) * 4];
      q[0] = Clamp16(b), q[1] = Clamp16(g), q[2] = Clamp16(r);
    }
    for (int y = 0; y < dh; ++y) {
      int64_t b = 0, g = 0, r = 0;
      for (const Contributor& c : rows[size_t(y)]) {
        const uint8_t* p = &column[size_t(c.pixel) * 4];
        b += int64_t(p[0]) * c.weight, g += int64_t(p[1]) * c.weight, r += int64_t(p[2]) * c.weight;
      }
      uint8_t* q = dest + (size_t(y) * size_t(dw) + size_t(x)) * 4;
      q[0] = Clamp16(b), q[1] = Clamp16(g), q[2] = Clamp16(r);
    }
  }
}

std::shared_ptr<INVBitmap> TINVBitmap::Zoom(int width, int height) {
  const int64_t W = FBIH.biWidth, H = FBIH.biHeight;
  // A box (or a fitted side) under one pixel has no room for the image, and the ratios below would
  // divide by it.
  if (width <= 0 || height <= 0 || W <= 0 || H <= 0) return nullptr;
  int64_t w = width, h = height;
  // The height that suits the full width, and the width that suits the full height. For 1920 x
  // 1080 in a 200 x 200 box they are 112 and 355; 200 is less than 355, and the height has the
  // smaller reduction ratio, so it drops to 112 and the result is 200 x 112.
  const int64_t hFit = w * H / W, wFit = h * W / H;
  if (h < hFit || w < wFit) {
    if (H * 65536 / h < W * 65536 / w)
      h = hFit;
    else
      w = wFit;
  }
  // Very long, thin images end here: 1000 x 1 in a 100 x 100 box would get a height of 0.
  if (w <= 0 || h <= 0) return nullptr;
  auto zoomed = CreateDib32(int(w), int(h));
  if (!zoomed) return nullptr;
  try {
    ResampleMitchell(FBits.get(), int(W), int(H), zoomed->Bits(), int(w), int(h));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return zoomed;
}

std::shared_ptr<INVBitmap> LoadBitmapBytes(std::string_view d) {
  // File header: "BM", size, two reserved words, pixel offset.
  if (d.size() < 14 + 12 || d[0] != 'B' || d[1] != 'M') return nullptr;
  const uint64_t offBits = LE32(d, 10);
  const uint32_t headerSize = LE32(d, 14);
  // Once the declared header is known to lie inside the data, the fixed-offset reads below need no
  // checks of their own.
  if (headerSize < 12 || 14 + uint64_t(headerSize) > d.size()) return nullptr;
  int64_t width, height;
  uint32_t bits, compression = 0, clrUsed = 0;
  size_t paletteAt = 14 + headerSize, entrySize = 4;
  // The old 12-byte header has 16-bit dimensions, no compression field and three-byte palette
  // entries.
  if (headerSize == 12) {
    width = LE16(d, 18), height = int16_t(LE16(d, 20));
    if (LE16(d, 22) != 1) return nullptr;
    bits = LE16(d, 24);
    entrySize = 3;
  } else if (headerSize >= 40) {
    width = int32_t(LE32(d, 18)), height = int32_t(LE32(d, 22));
    if (LE16(d, 26) != 1) return nullptr;
    bits = LE16(d, 28);
    compression = LE32(d, 30);
    clrUsed = LE32(d, 46);
  } else {
    return nullptr;
  }
  // A negative height marks rows stored from the top down. The value is held in 64 bits, so even
  // the lowest 32-bit height can be negated.
  const bool topDown = height < 0;
  if (topDown) height = -height;
  if (width <= 0 || height <= 0 || width * height > kMaxPixels) return nullptr;
  // Bit fields: inside the larger headers, else three masks after the 40-byte header.
  Field red, green, blue;
  if (compression == 3 || compression == 6) {
    if (bits != 16 && bits != 32) return nullptr;
    // The masks start at byte 54 in both layouts, right after a 40-byte header or within a longer
    // one. A fourth mask, for alpha, is skipped over and not used.
    size_t masksAt = 14 + 40;
    if (headerSize == 40) {
      const size_t masks = compression == 6 ? 16 : 12;
      if (masksAt + masks > d.size()) return nullptr;
      paletteAt += masks;
    }
    if (masksAt + 12 > d.size()) return nullptr;
    red = FieldOf(LE32(d, masksAt)), green = FieldOf(LE32(d, masksAt + 4)), blue = FieldOf(LE32(d, masksAt + 8));
  } else if (compression != 0) {
    return nullptr;  // run-length and embedded JPEG or PNG images are not ours to read
  } else if (bits == 16) {
    red = FieldOf(0x7C00), green = FieldOf(0x03E0), blue = FieldOf(0x001F);
  } else if (bits == 32) {
    red = FieldOf(0xFF0000), green = FieldOf(0xFF00), blue = FieldOf(0xFF);
  }
  // The palette.
  uint8_t palette[256][3] = {};
  if (bits == 1 || bits == 4 || bits == 8) {
    // Zero means a full table. A count beyond what the bits can address is refused, as it could
    // overrun the array; with a shorter table, pixels that use a missing index come out black.
    uint64_t entries = clrUsed ? clrUsed : (uint64_t(1) << bits);
    if (entries > (uint64_t(1) << bits)) return nullptr;
    if (paletteAt + entries * entrySize > d.size()) return nullptr;
    for (uint64_t k = 0; k < entries; ++k) {
      const size_t at = paletteAt + size_t(k) * entrySize;
      palette[k][0] = uint8_t(d[at]), palette[k][1] = uint8_t(d[at + 1]), palette[k][2] = uint8_t(d[at + 2]);
    }
  } else if (bits != 16 && bits != 24 && bits != 32) {
    return nullptr;
  }
  // The pixels: rows padded to four bytes, all of them inside the file.
  const uint64_t rowBytes = (uint64_t(width) * bits + 31) / 32 * 4;
  // offBits is compared with the size before it is subtracted; in unsigned arithmetic a larger
  // offset would wrap to a huge remainder and pass.
  if (offBits < 14 + uint64_t(headerSize) || offBits > d.size() || rowBytes * uint64_t(height) > d.size() - offBits)
    return nullptr;
  auto bmp = CreateDib32(int(width), int(height));
  if (!bmp) return nullptr;
  for (int64_t y = 0; y < height; ++y) {
    // Stored row y; our rows run bottom-up like an upright file.
    const size_t in = size_t(offBits + rowBytes * uint64_t(y));
    uint8_t* out = bmp->Bits() + size_t(topDown ? height - 1 - y : y) * size_t(width) * 4;
    for (int64_t x = 0; x < width; ++x, out += 4) {
      switch (bits) {
        case 1: case 4: case 8: {
          const uint64_t bit = uint64_t(x) * bits;
          const uint8_t byte = uint8_t(d[in + size_t(bit / 8)]);
          // The leftmost pixel sits in the highest bits. At 4 bits, x = 3 starts at bit 12, so
          // byte 1 is shifted by 8 - 4 - 4 = 0 and its low half is the index.
          const unsigned k = (byte >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
          out[0] = palette[k][0], out[1] = palette[k][1], out[2] = palette[k][2];
          break;
        }
        case 24: {
          const size_t at = in + size_t(x) * 3;
          out[0] = uint8_t(d[at]), out[1] = uint8_t(d[at + 1]), out[2] = uint8_t(d[at + 2]);
          break;
        }
        default: {
          const uint32_t v = bits == 16 ? LE16(d, in + size_t(x) * 2) : LE32(d, in + size_t(x) * 4);
          out[0] = blue.Take(v), out[1] = green.Take(v), out[2] = red.Take(v);
          break;
        }
      }
    }
  }
  return bmp;
}

std::shared_ptr<INVBitmap> LoadBitmapFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return nullptr;
  in.seekg(0, std::ios::end);
  // tellg gives -1 on failure, which the test for a positive size below catches together with an
  // empty file.
  const std::streamoff size = in.tellg();
  // A screen-sized bitmap is far below this; a larger "bitmap" is not read into memory at all.
  if (size <= 0 || size > (std::streamoff(1) << 31)) return nullptr;
  in.seekg(0);
  std::string data;
  try {
    data.resize(size_t(size));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  // A file that yields fewer bytes than its measured size is refused as a whole. The parser copies
  // the pixels into the new bitmap, so data may go away on return.
  if (!in.read(data.data(), size)) return nullptr;
  return LoadBitmapBytes(data);
}

}  // namespace qix
