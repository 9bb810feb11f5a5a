// The screenshot's way into a report: AsPngStr(pf256Colors) of a full-HD and a 4K desktop-like
// picture beside pngquant and ImageMagick's `convert -colors 256 png8:` on the same picture, and
// Zoom of full HD to 640 x 360 beside `convert -filter Mitchell -resize`. The tools run as child
// processes from a true-colour PNG (their times include reading it and starting up, which the
// reporter does not pay). The "bytes" counter is the size of the indexed PNG.
// Goals: full HD under 1 s, the zoom under 30 ms.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench/BenchFolder.h"
#include "lib/crashreport/qixNVBitmap.h"

namespace {

namespace fs = std::filesystem;
using qix::INVBitmap;

void Put(INVBitmap& bmp, int x, int y, uint8_t r, uint8_t g, uint8_t b) {
  uint8_t* p = bmp.ScanLine(y) + 4 * x;
  p[0] = b, p[1] = g, p[2] = r;
}

// A desktop: a gradient wallpaper, a dozen windows with title bars, borders and lines of text.
std::shared_ptr<qix::TINVBitmap> Desktop(int w, int h) {
  auto bmp = qix::CreateDib32(w, h);
  std::mt19937 rng(1080);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) Put(*bmp, x, y, uint8_t(20 + 80 * y / h), uint8_t(60 + 120 * x / w), 150);
  for (int k = 0; k < 12; ++k) {
    const int x0 = int(rng() % unsigned(w - w / 4)), y0 = int(rng() % unsigned(h - h / 4));
    const int x1 = x0 + w / 5 + int(rng() % unsigned(w / 8)), y1 = y0 + h / 5 + int(rng() % unsigned(h / 8));
    const uint8_t shade = uint8_t(220 + rng() % 30);
    for (int y = y0; y < std::min(y1, h); ++y)
      for (int x = x0; x < std::min(x1, w); ++x) {
        if (y - y0 < 24)
          Put(*bmp, x, y, 30, uint8_t(60 + 100 * (x - x0) / (x1 - x0)), 180);  // title bar
        else if (x == x0 || x == x1 - 1 || y == y1 - 1)
          Put(*bmp, x, y, 90, 90, 90);
        else if ((y - y0) % 16 > 4 && (y - y0) % 16 < 13 && (x - x0) % 90 < 70 && rng() % 3 == 0)
          Put(*bmp, x, y, 10, 10, 10);  // text
        else
          Put(*bmp, x, y, shade, shade, shade);
      }
  }
  return bmp;
}

struct Picture {
  std::shared_ptr<qix::TINVBitmap> bmp;
  std::string rgbFile, pngFile;
};

const Picture& Get(int height) {
  static Picture pictures[2];
  Picture& p = pictures[height == 1080 ? 0 : 1];
  if (!p.bmp) {
    const int width = height == 1080 ? 1920 : 3840;
    p.bmp = Desktop(width, height);
    const fs::path dir = qmbench::BenchFolder("crash_png_bench.");
    p.rgbFile = (dir / ("desk" + std::to_string(height) + ".rgb")).string();
    p.pngFile = (dir / ("desk" + std::to_string(height) + ".png")).string();
    std::ofstream out(p.rgbFile, std::ios::binary);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const uint8_t* q = p.bmp->ScanLine(y) + 4 * x;
        const char rgb[3] = {char(q[2]), char(q[1]), char(q[0])};
        out.write(rgb, 3);
      }
    out.close();
    const std::string cmd = "convert -size " + std::to_string(width) + "x" + std::to_string(height) + " -depth 8 rgb:" +
                            p.rgbFile + " " + p.pngFile;
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "convert failed: %s\n", cmd.c_str());
  }
  return p;
}

void BM_AsPngStr256(benchmark::State& state) {
  const Picture& p = Get(int(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string png = p.bmp->AsPngStr(qix::pf256Colors);
    bytes = png.size();
    benchmark::DoNotOptimize(png.data());
  }
  state.counters["bytes"] = double(bytes);
}

void RunTool(benchmark::State& state, const std::string& command, const std::string& output) {
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError(("failed: " + command).c_str());
  std::error_code ec;
  state.counters["bytes"] = double(fs::file_size(output, ec));
}

void BM_Pngquant256(benchmark::State& state) {
  const Picture& p = Get(int(state.range(0)));
  const std::string out = p.pngFile + ".pngquant.png";
  RunTool(state, "pngquant --force --speed 3 --output " + out + " 256 " + p.pngFile, out);
}

void BM_ConvertPng8(benchmark::State& state) {
  const Picture& p = Get(int(state.range(0)));
  const std::string out = p.pngFile + ".png8.png";
  RunTool(state, "convert " + p.pngFile + " -colors 256 png8:" + out, out);
}

void BM_ZoomTo640x360(benchmark::State& state) {
  const Picture& p = Get(1080);
  for (auto _ : state) {
    auto z = p.bmp->Zoom(640, 360);
    if (!z || z->GetWidth() != 640 || z->GetHeight() != 360) state.SkipWithError("zoom failed");
    benchmark::DoNotOptimize(z.get());
  }
}

void BM_ConvertMitchell640x360(benchmark::State& state) {
  const Picture& p = Get(1080);
  const std::string out = p.rgbFile + ".640.rgb";
  RunTool(state, "convert -size 1920x1080 -depth 8 rgb:" + p.rgbFile + " -filter Mitchell -resize 640x360! -depth 8 rgb:" + out,
          out);
}

BENCHMARK(BM_AsPngStr256)->Arg(1080)->Arg(2160)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pngquant256)->Arg(1080)->Arg(2160)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertPng8)->Arg(1080)->Arg(2160)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZoomTo640x360)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertMitchell640x360)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
