/* surface_bench.cpp - the runtime's surface routines against peers, in one run.
 *
 * Every case is a pair of benchmarks, "<case>/gauge" (our routine) and
 * "<case>/<peer>" (memset, memcpy, SDL2's surface fill, SDL2's software
 * renderer or SDL2_gfx), which draw the same figures into the same pixel memory. A time of
 * this program means nothing alone: bench/run-all divides the two times of a
 * pair. Each benchmark also reports "stored", the number of words one pass
 * changes, so run-all can refuse a ratio whose two sides did different work.
 *
 * Run: gauge-bench [Google Benchmark flags]. Needs no display: SDL draws into
 * memory through SDL_CreateSoftwareRenderer and no video subsystem is started.
 */
#include <benchmark/benchmark.h>

#include <SDL.h>
#include <SDL2_gfxPrimitives.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/host.h"
#include "formats/bitmap_file.h"
#include "formats/font_file.h"
#include "formats/pixel_rows.h"
#include "gauge/surface.h"

namespace {

/* Pixel memory seen both as our Surface and as an SDL surface with a software
 * renderer on it, so both sides of a pair write the very same bytes. */
struct Canvas {
  std::vector<uint32_t> words;
  Surface surface{};
  SDL_Surface* sdlSurface = nullptr;
  SDL_Renderer* renderer = nullptr;

  Canvas(uint32_t width, uint32_t height, uint32_t pitch) : words(size_t(pitch) * height) {
    surface = Surface{words.data(), width, height, pitch};
    /* RGB888 is 0x00RRGGBB in a 32-bit word, the layout MakeRGB packs. */
    sdlSurface = SDL_CreateRGBSurfaceWithFormatFrom(words.data(), int(width), int(height), 32, int(pitch * 4),
                                                    SDL_PIXELFORMAT_RGB888);
    renderer = sdlSurface != nullptr ? SDL_CreateSoftwareRenderer(sdlSurface) : nullptr;
    if (renderer == nullptr) {
      std::fprintf(stderr, "gauge-bench: SDL software renderer: %s\n", SDL_GetError());
      std::exit(1);
    }
    SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_NONE);
    SDL_SetRenderDrawColor(renderer, 255, 0, 0, 255); /* kRed; circleColor sets the same again */
  }
  ~Canvas() {
    SDL_DestroyRenderer(renderer);
    SDL_FreeSurface(sdlSurface);
  }
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  size_t Bytes() const { return words.size() * sizeof(uint32_t); }
};

/* A full-HD picture in rows padded to 2048 words, and a gauge-sized one. */
Canvas& Large() {
  static Canvas canvas(1920, 1080, 2048);
  return canvas;
}
Canvas& Small() {
  static Canvas canvas(100, 60, 100);
  return canvas;
}
/* A panel picture's layout: no padding, a row is width words. */
Canvas& Panel() {
  static Canvas canvas(1920, 1080, 1920);
  return canvas;
}
/* Small enough (256 KB) to stay in a core's own cache, which the big one is not. */
Canvas& Square() {
  static Canvas canvas(256, 256, 256);
  return canvas;
}

constexpr uint32_t kRed = 0x00FF0000u;        /* MakeRGB(255, 0, 0) */
constexpr uint32_t kRedGfx = 0xFF0000FFu;     /* the same colour as SDL2_gfx takes it: 0xAABBGGRR */
constexpr uint32_t kBackground = 0xA5A5A5A5u; /* no side ever stores this */

struct Line {
  int32_t x1, y1, x2, y2;
};

/* Long lines with every endpoint on the 1920x1080 picture: both majors, both
 * x directions, the exact diagonal, a horizontal and a vertical. */
const std::vector<Line> kLongLines = {
    {0, 0, 1919, 1079},    {0, 0, 1919, 540},    {0, 0, 1919, 101},   {0, 0, 960, 1079},
    {0, 0, 301, 1079},     {1919, 0, 0, 1079},   {1919, 0, 0, 700},   {1919, 0, 500, 1079},
    {0, 1079, 1919, 300},  {1800, 1079, 10, 5},  {37, 900, 1900, 13}, {100, 1079, 1179, 0},
    {0, 540, 1919, 540},   {960, 0, 960, 1079},  {1500, 20, 1420, 1060}, {5, 1070, 1910, 1000},
};

/* The long lines split by slope: shallow ones keep several pixels in a row
 * and a cache line, steep ones move to a new row (on this pitch a new 8 KB
 * stretch of memory, so a new page) with every pixel. */
std::vector<Line> LongLinesWhere(bool shallow) {
  std::vector<Line> chosen;
  for (const Line& l : kLongLines) {
    const int64_t dx = std::abs(int64_t(l.x2) - l.x1), dy = std::abs(int64_t(l.y2) - l.y1);
    if (shallow ? 2 * dy < dx : dy >= dx) chosen.push_back(l);
  }
  return chosen;
}
const std::vector<Line> kShallowLines = LongLinesWhere(true);
const std::vector<Line> kSteepLines = LongLinesWhere(false);

/* Steep lines on the 256x256 picture: the same per-pixel work as
 * kSteepLines without the trip to memory for every row. */
const std::vector<Line> kSteepLinesSquare = {
    {0, 0, 20, 255}, {0, 0, 90, 255}, {255, 0, 128, 255}, {128, 0, 128, 255}, {3, 255, 60, 0}, {250, 255, 10, 0},
};

/* Lines that cross the picture with most of their length far off it, and two
 * that miss it: what counts is how fast the visible part is found. */
const std::vector<Line> kMostlyOffLines = {
    {960 - 20000, 540 - 9000, 960 + 20000, 540 + 9000},  {960 - 3000, 540 - 30000, 960 + 3000, 540 + 30000},
    {-50000, 100, 5000, 900},                             {1500, -40000, 200, 40000},
    {30000, 1000, -30000, 20},                            {-9000, 20000, 12000, -21000},
    {-5000, -100, 8000, -2000},                           {25000, 0, 30000, 1079},
};

struct Circle {
  int32_t cx, cy, radius;
};

/* Words that differ from the background after one pass of draw. */
template <class Draw>
int64_t StoredWords(Canvas& canvas, Draw& draw) {
  std::fill(canvas.words.begin(), canvas.words.end(), kBackground);
  draw();
  int64_t changed = 0;
  for (uint32_t word : canvas.words) changed += word != kBackground;
  return changed;
}

/* Times draw, and reports what one pass stores and, for block work, the bytes
 * it covers. */
template <class Draw>
void Measure(benchmark::State& state, Canvas& canvas, Draw draw, int64_t bytesPerPass) {
  const int64_t stored = StoredWords(canvas, draw);
  for (auto _ : state) {
    draw();
    benchmark::DoNotOptimize(canvas.words.data());
    benchmark::ClobberMemory();
  }
  state.counters["stored"] = double(stored);
  state.SetItemsProcessed(int64_t(state.iterations()) * stored);
  if (bytesPerPass > 0) state.SetBytesProcessed(int64_t(state.iterations()) * bytesPerPass);
}

/* Registers "<name>/gauge" and "<name>/<peer>". The draws are templates, not
 * std::function, so a pass costs no indirect call beyond the routine's own. */
template <class Ours, class Theirs>
void Pair(const std::string& name, const char* peer, Canvas& (*canvasOf)(), Ours ours, Theirs theirs, bool blockWork) {
  auto add = [&](const std::string& side, auto draw) {
    benchmark::RegisterBenchmark((name + "/" + side).c_str(), [canvasOf, draw, blockWork](benchmark::State& state) {
      Canvas& canvas = canvasOf();
      const int64_t bytes = blockWork ? int64_t(canvas.surface.width) * canvas.surface.height * 4 : 0;
      Measure(state, canvas, [&] { draw(canvas); }, bytes);
    });
  };
  add("gauge", ours);
  add(peer, theirs);
}

/* ---- the host's drawing against memcpy of the same rows ---------------- */

/* A rectangle drawn into a canvas: the copies' source or the text's extent. */
struct Block {
  int32_t x, y;
  uint32_t width, height;
};

/* Source words that no side can mistake for the background, before or after the top byte goes. */
const std::vector<uint32_t>& SourceWords() {
  static const std::vector<uint32_t> words = [] {
    std::vector<uint32_t> w(1920 * 1080);
    uint32_t seed = 1;
    for (uint32_t& word : w) word = ((seed = seed * 1664525u + 1013904223u) & 0xFFFF00FFu) | 0x00001100u;
    return w;
  }();
  return words;
}

/* memcpy of block's rows from SourceWords (rows block.width words apart) into the canvas. */
void CopyRowsByMemcpy(Canvas& c, const Block& block) {
  const uint32_t* from = SourceWords().data();
  for (uint32_t row = 0; row < block.height; ++row)
    std::memcpy(c.words.data() + size_t(block.y + int32_t(row)) * c.surface.pitch + size_t(block.x),
                from + size_t(row) * block.width, size_t(block.width) * 4);
}

/* A one-glyph font: 'X', side x side, every coverage byte 1..255 so every pixel is blended. */
gauge_formats::Font SquareFont(uint8_t side) {
  gauge_formats::Font font;
  font.firstChar = 'X';
  font.lineHeight = side;
  font.baseline = side;
  font.glyphs = {gauge_formats::Glyph{side, 0, 0, side, side, 0}};
  font.coverage.resize(size_t(side) * side);
  uint32_t seed = 7;
  for (uint8_t& c : font.coverage) c = uint8_t(1 + ((seed = seed * 1664525u + 1013904223u) >> 24) % 255);
  return font;
}

void RegisterRowCopies() {
  struct Size {
    const char* name;
    Canvas& (*canvas)();
    Block block;
    uint8_t glyph; /* side of the text's glyphs, which fill block.width by block.glyph */
  };
  for (const Size& size : {Size{"1600x900", Large, {100, 90, 1600, 900}, 200},
                           Size{"200x200", Square, {20, 30, 200, 200}, 100}}) {
    const Block block = size.block;
    auto memcpyRows = [block](Canvas& c) { CopyRowsByMemcpy(c, block); };

    static std::vector<gauge_formats::Bitmap> bitmaps; /* kept for the benchmarks' lifetime */
    bitmaps.reserve(4);
    gauge_formats::Bitmap& bitmap = bitmaps.emplace_back();
    bitmap.width = block.width;
    bitmap.height = block.height;
    bitmap.frameCount = 1;
    bitmap.pixels.assign(SourceWords().begin(), SourceWords().begin() + ptrdiff_t(block.width) * block.height);
    const gauge_formats::Bitmap* frames = &bitmap;
    Pair(std::string("BlitBitmapFrame_") + size.name, "memcpy", size.canvas,
         [frames, block](Canvas& c) { gauge_formats::BlitBitmapFrame(c.surface, *frames, block.x, block.y, 0, nullptr); },
         memcpyRows, true);
    /* The same rows through the one-pixel loop the kernel replaced. */
    Pair(std::string("BlitBitmapFrameScalar_") + size.name, "memcpy", size.canvas,
         [block](Canvas& c) {
           for (uint32_t row = 0; row < block.height; ++row)
             gauge_formats::CopyOpaqueRowScalar(c.words.data() + size_t(block.y + int32_t(row)) * c.surface.pitch +
                                                    size_t(block.x),
                                                SourceWords().data() + size_t(row) * block.width, block.width);
         },
         memcpyRows, true);

    /* Composite draws into a Picture: the canvas lends it its words for the pass. */
    Canvas& (*panelOf)() = size.canvas == Large ? Panel : size.canvas;
    Pair(std::string("Composite_") + size.name, "memcpy", panelOf,
         [block](Canvas& c) {
           static gauge_host::Picture panel;
           panel.width = c.surface.width;
           panel.height = c.surface.height;
           panel.pixels.swap(c.words);
           gauge_host::Composite(&panel, SourceWords().data(), block.width, block.height, block.width, block.x, block.y);
           panel.pixels.swap(c.words);
         },
         memcpyRows, true);

    static std::vector<gauge_formats::Font> fonts;
    fonts.reserve(4);
    const gauge_formats::Font* font = &fonts.emplace_back(SquareFont(size.glyph));
    const Block text{block.x, block.y, block.width, size.glyph};
    const std::string line(block.width / size.glyph, 'X');
    Pair(std::string("DrawFontText_") + size.name, "memcpy", size.canvas,
         [font, text, line](Canvas& c) {
           gauge_formats::DrawFontText(c.surface, *font, text.x, text.y, 0x00336699u, line);
         },
         [text](Canvas& c) { CopyRowsByMemcpy(c, text); }, true);
    Pair(std::string("DrawFontTextScalar_") + size.name, "memcpy", size.canvas,
         [font, text](Canvas& c) {
           for (uint32_t glyph = 0; glyph < text.width / font->glyphs[0].width; ++glyph)
             for (uint32_t row = 0; row < text.height; ++row)
               gauge_formats::BlendCoverageRowScalar(
                   c.words.data() + size_t(text.y + int32_t(row)) * c.surface.pitch + size_t(text.x) +
                       size_t(glyph) * font->glyphs[0].width,
                   font->coverage.data() + size_t(row) * font->glyphs[0].width, 0x00336699u, font->glyphs[0].width);
         },
         [text](Canvas& c) { CopyRowsByMemcpy(c, text); }, true);
  }
}

void RegisterAll() {
  /* Erasing covers the whole pitch x height block, padding included. */
  benchmark::RegisterBenchmark("EraseSurface_1920x1080p2048/gauge", [](benchmark::State& state) {
    Canvas& canvas = Large();
    Measure(state, canvas, [&] { EraseSurface(&canvas.surface); }, int64_t(canvas.Bytes()));
  });
  benchmark::RegisterBenchmark("EraseSurface_1920x1080p2048/memset", [](benchmark::State& state) {
    Canvas& canvas = Large();
    Measure(state, canvas, [&] { std::memset(canvas.words.data(), 0, canvas.Bytes()); }, int64_t(canvas.Bytes()));
  });

  struct Size {
    const char* name;
    Canvas& (*canvas)();
  };
  for (const Size& size : {Size{"1920x1080p2048", Large}, Size{"100x60", Small}}) {
    Pair(std::string("FillSurface_") + size.name, "sdl", size.canvas,
         [](Canvas& c) { FillSurface(&c.surface, kRed); },
         [](Canvas& c) { SDL_FillRect(c.sdlSurface, nullptr, kRed); }, true);
    Pair(std::string("FillRect_") + size.name, "sdl", size.canvas,
         [](Canvas& c) { FillRect(&c.surface, 0, 0, int32_t(c.surface.width), int32_t(c.surface.height), kRed); },
         [](Canvas& c) {
           SDL_Rect all{0, 0, int(c.surface.width), int(c.surface.height)};
           SDL_FillRect(c.sdlSurface, &all, kRed);
         },
         true);
  }

  struct LineSet {
    const char* name;
    const std::vector<Line>* lines;
    Canvas& (*canvas)();
  };
  for (const LineSet& set :
       {LineSet{"DrawLine_long", &kLongLines, Large}, LineSet{"DrawLine_long_shallow", &kShallowLines, Large},
        LineSet{"DrawLine_long_steep", &kSteepLines, Large}, LineSet{"DrawLine_steep_256x256", &kSteepLinesSquare, Square},
        LineSet{"DrawLine_mostly_off", &kMostlyOffLines, Large}}) {
    const std::vector<Line>& lines = *set.lines;
    Pair(set.name, "sdl", set.canvas,
         [&lines](Canvas& c) {
           for (const Line& l : lines) DrawLine(&c.surface, l.x1, l.y1, l.x2, l.y2, kRed);
         },
         /* The renderer may keep commands queued; the flush inside the pass
            * makes it pay for the pixels, not just for queueing them. */
         [&lines](Canvas& c) {
           for (const Line& l : lines) SDL_RenderDrawLine(c.renderer, l.x1, l.y1, l.x2, l.y2);
           SDL_RenderFlush(c.renderer);
         },
         false);
  }

  RegisterRowCopies();

  struct CircleCase {
    const char* name;
    Circle circle;
  };
  for (const CircleCase& cc : {CircleCase{"DrawCircle_r20", {960, 540, 20}}, CircleCase{"DrawCircle_r500", {960, 540, 500}},
                               CircleCase{"DrawCircle_r1000_partly_off", {960, 540, 1000}}}) {
    const Circle circle = cc.circle;
    Pair(cc.name, "sdl2_gfx", Large, [circle](Canvas& c) { DrawCircle(&c.surface, circle.cx, circle.cy, circle.radius, kRed); },
         [circle](Canvas& c) {
           circleColor(c.renderer, Sint16(circle.cx), Sint16(circle.cy), Sint16(circle.radius), kRedGfx);
           SDL_RenderFlush(c.renderer);
         },
         false);
  }
}

}  // namespace

int main(int argc, char** argv) {
  /* Nothing here opens a window; should anything in SDL look for a video
   * driver, it finds the one that needs no display. The renderer keeps its
   * default line method: handing it whole lines instead measured the same. */
  setenv("SDL_VIDEODRIVER", "dummy", 0);
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
