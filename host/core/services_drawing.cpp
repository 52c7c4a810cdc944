/* services_drawing.cpp - the drawing services: compositing a surface onto the panel
 * (HostBlitSurface), text in a loaded font, frames of a loaded bitmap. */

#include <algorithm>
#include <cstring>

#include "core/host_state.h"
#include "formats/pixel_rows.h"

namespace gauge_host {

using V = TraceValue;

/* ---- surfaces and drawing ---------------------------------------------- */

void Composite(Picture* panel, const uint32_t* pixels, uint32_t width, uint32_t height, uint32_t pitch, int32_t x,
               int32_t y) {
  /* The part of the gauge that lies on the panel, found once, so the copy
   * itself runs without a test per pixel. */
  const int64_t left = std::max<int64_t>(0, -int64_t(x));
  // Bounds are in the gauge's own columns. For a gauge 100 wide on a panel 640 wide, x = -30 gives
  // columns 30 to 100, and x = 600 gives 0 to 40. The 64-bit arithmetic keeps negating or
  // subtracting an extreme x from overflowing.
  const int64_t right = std::min<int64_t>(width, int64_t(panel->width) - x);
  const int64_t top = std::max<int64_t>(0, -int64_t(y));
  const int64_t bottom = std::min<int64_t>(height, int64_t(panel->height) - y);
  // A gauge wholly beside the panel ends here, before right - left could go negative and turn into
  // a huge size_t. Rows need no such test, as the loop does not run when top reaches bottom.
  if (left >= right) return;
  for (int64_t row = top; row < bottom; ++row) {
    // Source rows are pitch words apart, which may be more than width, while panel rows are
    // panel->width apart. Since row starts at top, y + row is not negative even for a gauge that
    // begins above the panel.
    const uint32_t* from = pixels + size_t(row) * pitch + size_t(left);
    uint32_t* to = panel->pixels.data() + size_t(y + row) * panel->width + size_t(x + left);
    gauge_formats::CopyOpaqueRow(to, from, size_t(right - left));
  }
}

// Answers 1 for a known surface even when the gauge lies wholly off the panel and Composite copies
// nothing; an unknown surface gives 0.
HostWord HostState::DoBlitSurface(Surface* surface) {
  EventRef e = ServiceEvent();
  if (e) e->Add("surface", PointerValue(surface));
  Gauge* gauge = GaugeOfSurface(surface);
  if (gauge == nullptr) {
    Report(Severity::kError, ReportCode::kUnknownSurface,
           "HostBlitSurface with " + SurfaceText(surface) + ", which is no gauge's surface: nothing composited");
    return 0;
  }
  GaugeInternals& g = gauge->internals();
  g.blitted = true;
  /* Composite from what the host knows of the surface, not from the record the gauge holds. */
  const GaugeSpec& spec = g.spec;
  Composite(&panel, g.pixels, spec.width, spec.height, spec.pitch, spec.x, spec.y);
  return 1;
}

// The arguments go into the trace before they are checked, so a refused call shows up there too.
// The checks then run in order: null arguments, surface, font record. The first that fails makes
// the report and answers 0.
HostWord HostState::DoDrawFontText(Surface* surface, FontRecord* font, int32_t x, int32_t y, uint32_t colour,
                                 const char* text) {
  EventRef e = ServiceEvent();
  // The length is capped at kTextLimit, so a text without a terminating zero is not read on
  // without end. A null text becomes an empty view for the trace and is refused below.
  const std::string_view shown = text != nullptr ? std::string_view(text, strnlen(text, kTextLimit)) : std::string_view();
  // A lambda, so the string is built only when a report needs it; the trace below uses a view on
  // the record instead.
  const auto fontName = [font] {
    return font != nullptr ? BoundedString(font->fileName, sizeof font->fileName, nullptr) : std::string("null");
  };
  if (e) {
    e->Add("surface", PointerValue(surface));
    e->AddText("font", font != nullptr ? std::string_view(font->fileName, strnlen(font->fileName, sizeof font->fileName))
                                       : std::string_view("null"));
    e->Add("x", V::Int(x));
    e->Add("y", V::Int(y));
    e->Add("colour", V::HexValue(colour));
    e->AddText("text", shown);
  }
  if (text == nullptr || font == nullptr) {
    Report(Severity::kError, ReportCode::kBadArgument, "HostDrawFontText with a null font record or text");
    return 0;
  }
  Gauge* gauge = GaugeOfSurface(surface);
  if (gauge == nullptr) {
    Report(Severity::kError, ReportCode::kUnknownSurface,
           "HostDrawFontText with " + SurfaceText(surface) + ", which is no gauge's surface: nothing drawn");
    return 0;
  }
  // The plug-in's record only serves to find the host's own font. The glyphs are drawn from that
  // entry, not from the record's contents.
  const gauge_formats::Font* loaded = EntryOf(*this, fonts, font, kFontKind);
  if (loaded == nullptr) {
    // A gauge may repeat this call at every redraw, hence one report per key. The key holds the
    // record's address as well as its name, so two records with the same file name are reported
    // separately.
    ReportOnce("unloaded-font:" + fontName() + ":" + PointerText(font), Severity::kWarning, ReportCode::kUnloadedRecord,
               "HostDrawFontText with font record '" + fontName() + "', which did not load: nothing drawn");
    return 0;
  }
  const GaugeSpec& spec = gauge->internals().spec;
  // Draws into the gauge's surface, not the panel; the text reaches the panel when DoBlitSurface
  // composites that surface.
  gauge_formats::DrawFontText(gauge->internals().pixels, spec.width, spec.height, spec.pitch,
                          *loaded, x, y, colour, shown);
  return 1;
}

// Follows the order of DoDrawFontText, with two more checks after the record is found: whether the
// bitmap was freed and whether the frame exists.
HostWord HostState::DoDrawBitmap(Surface* surface, BitmapRecord* bitmap, int32_t x, int32_t y, int32_t frameIndex) {
  EventRef e = ServiceEvent();
  const auto bitmapName = [bitmap] {
    return bitmap != nullptr ? BoundedString(bitmap->fileName, sizeof bitmap->fileName, nullptr) : std::string("null");
  };
  if (e) {
    e->Add("surface", PointerValue(surface));
    e->AddText("bitmap", bitmap != nullptr
                             ? std::string_view(bitmap->fileName, strnlen(bitmap->fileName, sizeof bitmap->fileName))
                             : std::string_view("null"));
    e->Add("x", V::Int(x));
    e->Add("y", V::Int(y));
    e->Add("frame", V::Int(frameIndex));
  }
  if (bitmap == nullptr) {
    Report(Severity::kError, ReportCode::kBadArgument, "HostDrawBitmap with a null bitmap record");
    return 0;
  }
  Gauge* gauge = GaugeOfSurface(surface);
  if (gauge == nullptr) {
    Report(Severity::kError, ReportCode::kUnknownSurface,
           "HostDrawBitmap with " + SurfaceText(surface) + ", which is no gauge's surface: nothing drawn");
    return 0;
  }
  LoadedBitmap* loaded = EntryOf(*this, bitmaps, bitmap, kBitmapKind);
  if (loaded == nullptr) {
    ReportOnce("unloaded-bitmap:" + bitmapName() + ":" + PointerText(bitmap), Severity::kWarning,
               ReportCode::kUnloadedRecord,
               "HostDrawBitmap with bitmap record '" + bitmapName() + "', which did not load: nothing drawn");
    return 0;
  }
  // A freed bitmap keeps its entry, so it can be told from one that did not load and named in the
  // report. Each such call is reported, not just the first.
  if (loaded->freed) {
    Report(Severity::kError, ReportCode::kDrawAfterFree,
           "HostDrawBitmap with bitmap '" + loaded->name + "' after HostFreeBitmap: nothing drawn");
    return 0;
  }
  const GaugeSpec& spec = gauge->internals().spec;
  std::string error;
  // The sign is tested before the cast, which would turn -1 into 4294967295. A negative index
  // skips the blit and leaves error empty, so the report below falls back on its own "has no
  // frame" text.
  if (frameIndex < 0 ||
      !gauge_formats::BlitBitmapFrame(gauge->internals().pixels, spec.width, spec.height,
                                      spec.pitch, loaded->bitmap, x, y, uint32_t(frameIndex), &error)) {
    Report(Severity::kWarning, ReportCode::kBadArgument,
           "HostDrawBitmap: " + (error.empty() ? "bitmap '" + loaded->name + "' has no frame " + Int(frameIndex) : error));
    return 0;
  }
  return 1;
}

}  // namespace gauge_host
