/* services_assets.cpp - the asset services: loading fonts and bitmaps, freeing bitmaps,
 * playing sounds, and resolving the names plug-ins give in the asset
 * directories (names only, never paths). */
#include "formats/sound_file.h"

#include "core/host_state.h"
#include "loader/search_paths.h"

namespace gauge_host {

using V = TraceValue;

// Returns 1 only when the file was found, parsed and appended to fonts; the other ways out return
// 0 after a report. ResolveAsset reports its own failures, so the empty path below returns without
// a second message. A file that was loaded before gets a new entry.
HostWord HostState::DoLoadFont(FontRecord* font) {
  EventRef e = ServiceEvent();
  if (font == nullptr) {
    if (e) e->Add("font", V::Handle(HandleKind::kNull, 0, 0));
    Report(Severity::kError, ReportCode::kBadArgument, "HostLoadFont with a null font record");
    return 0;
  }
  std::string name;
  std::string path = ResolveAsset(font->fileName, sizeof font->fileName, "font", &name);
  if (e) e->Add("font", V::Text(name));
  // Cleared before the failure returns below, so a record reused for a load that fails no longer
  // refers to its earlier entry.
  font->hostHandle = 0;
  font->hostCheck = 0;
  if (path.empty()) return 0;
  gauge_formats::Font loaded;
  std::string error;
  if (!gauge_formats::ReadFontFile(path, &loaded, &error)) {
    Report(Severity::kError, ReportCode::kMalformedFile, "font '" + name + "': " + error);
    return 0;
  }
  fonts.push_back(std::move(loaded));
  // The handle is the entry's index plus one, taken after the push: the first font gets 1, the
  // second 2, and 0 is left to mean not loaded. Entries must therefore keep their places in fonts.
  font->hostHandle = uint32_t(fonts.size());
  font->hostCheck = RecordCheck(kFontKind, font->hostHandle);
  return 1;
}

// Goes through the same steps as DoLoadFont, but wraps the result in a LoadedBitmap, whose name
// and freed flag are used later by DoFreeBitmap and DoDrawBitmap.
HostWord HostState::DoLoadBitmap(BitmapRecord* bitmap) {
  EventRef e = ServiceEvent();
  if (bitmap == nullptr) {
    if (e) e->Add("bitmap", V::Handle(HandleKind::kNull, 0, 0));
    Report(Severity::kError, ReportCode::kBadArgument, "HostLoadBitmap with a null bitmap record");
    return 0;
  }
  std::string name;
  std::string path = ResolveAsset(bitmap->fileName, sizeof bitmap->fileName, "bitmap", &name);
  if (e) e->Add("bitmap", V::Text(name));
  bitmap->hostHandle = 0;
  bitmap->hostCheck = 0;
  if (path.empty()) return 0;
  LoadedBitmap loaded;
  loaded.name = name;
  std::string error;
  if (!gauge_formats::ReadBitmapFile(path, &loaded.bitmap, &error)) {
    Report(Severity::kError, ReportCode::kMalformedFile, "bitmap '" + name + "': " + error);
    return 0;
  }
  bitmaps.push_back(std::move(loaded));
  bitmap->hostHandle = uint32_t(bitmaps.size());
  bitmap->hostCheck = RecordCheck(kBitmapKind, bitmap->hostHandle);
  return 1;
}

// The list keeps its length and the record keeps its handle, so handles of other bitmaps still
// match, and a later draw or second free can be reported by name.
HostWord HostState::DoFreeBitmap(BitmapRecord* bitmap) {
  EventRef e = ServiceEvent();
  std::string bitmapName = bitmap != nullptr ? BoundedString(bitmap->fileName, sizeof bitmap->fileName, nullptr) : "null";
  if (e) e->Add("bitmap", V::Text(bitmapName));
  if (bitmap == nullptr) {
    Report(Severity::kError, ReportCode::kBadArgument, "HostFreeBitmap with a null bitmap record");
    return 0;
  }
  LoadedBitmap* loaded = EntryOf(*this, bitmaps, bitmap, kBitmapKind);
  if (loaded == nullptr) {
    /* Normal when the file was missing: the plug-in frees what it asked for. */
    Report(Severity::kInfo, ReportCode::kUnloadedRecord,
           "HostFreeBitmap with bitmap record '" + bitmapName + "', which did not load: nothing to release");
    return 0;
  }
  if (loaded->freed) {
    Report(Severity::kError, ReportCode::kDrawAfterFree, "HostFreeBitmap of bitmap '" + loaded->name + "' a second time");
    return 0;
  }
  loaded->freed = true;
  loaded->bitmap = {}; /* released; the entry stays so later use is recognised */
  return 1;
}

/* ---- sounds ---------------------------------------------------------------- */

HostWord HostState::DoPlaySound(const char* fileName) {
  EventRef e = ServiceEvent();
  if (fileName == nullptr) {
    if (e) e->Add("name", V::Handle(HandleKind::kNull, 0, 0));
    Report(Severity::kError, ReportCode::kBadArgument, "HostPlaySound with a null file name");
    return 0;
  }
  bool terminated = false;
  std::string name = BoundedString(fileName, kSoundNameLimit, &terminated);
  if (e) e->Add("name", V::Text(name));
  // The outcome is kept per name, failures included: a second request for a missing sound returns
  // 0 from here without another search or report.
  auto cached = soundChecks.find(name);
  if (cached == soundChecks.end()) {
    SoundCheck check;
    std::string shown;
    // Gets the raw pointer rather than the bounded copy, since the copy no longer shows whether
    // the plug-in's string ended within the limit.
    std::string path = ResolveAsset(fileName, kSoundNameLimit, "sound", &shown);
    if (!path.empty()) {
      gauge_formats::Sound sound;
      std::string error;
      if (gauge_formats::ReadWavFile(path, &sound, &error)) {
        check.resolved = true;
        check.seconds = sound.DurationSeconds();
      } else {
        Report(Severity::kError, ReportCode::kMalformedFile, "sound '" + name + "': " + error);
      }
    }
    cached = soundChecks.emplace(name, check).first;
  }
  // Recorded for repeated requests too, not just the first; seconds is added only when the file
  // was read and a duration is known.
  if (EventRef played = Event(TraceEvent::Kind::kSound)) {
    played->args = {{"name", V::Text(name)}, {"resolved", V::Bool(cached->second.resolved)}};
    if (cached->second.resolved) played->Add("seconds", V::Real(cached->second.seconds));
  }
  return cached->second.resolved ? 1 : 0;
}

/* ---- files ----------------------------------------------------------------- */

std::string HostState::ResolveAsset(const char* fileName, size_t capacity, const char* what, std::string* name) {
  bool terminated = false;
  *name = BoundedString(fileName, capacity, &terminated);
  // Tested first, because a name cut off at the capacity could happen to match some other file.
  // The name is already stored for the caller, so refused requests can be traced as well.
  if (!terminated) {
    Report(Severity::kError, ReportCode::kRefusedName,
           std::string(what) + " name '" + *name + "' has no terminator within " + Int(int64_t(capacity)) +
               " bytes: refused");
    return {};
  }
  // The test for ".." matches anywhere in the name, so 'a..b.bmp' is refused along with
  // '../b.bmp'.
  if (name->empty() || name->find('/') != std::string::npos || name->find('\\') != std::string::npos ||
      name->find(':') != std::string::npos || name->find("..") != std::string::npos) {
    Report(Severity::kError, ReportCode::kRefusedName,
           std::string(what) + " name '" + *name +
               "' refused: files are named without a path (no '/', '\\', ':' or \"..\")");
    return {};
  }
  const std::string path = gauge_loader::FindAsset(*name, options().assetDirs);
  if (!path.empty()) return path;
  std::string searched;
  for (const std::string& dir : options().assetDirs) searched += (searched.empty() ? "" : ", ") + dir;
  Report(Severity::kError, ReportCode::kMissingFile,
         std::string(what) + " '" + *name + "' not found in the asset directories (" + searched + ")");
  return {};
}

}  // namespace gauge_host
