/*
 * Reads a library's headers from disk to decide whether it may be loaded, then hands it to the
 * system loader and keeps the handle. Opening runs in a fixed order: recognise the format, match
 * it to this process, check the layout, collect the export names, load. A failure at any step
 * before the load leaves nothing mapped. The resulting object owns the handle until it is
 * destroyed, and symbol lookups go through that handle, not through the collected names.
 */
#include "loader/plugin_library.h"

#include <algorithm>
#include <cstdint>

#include "loader/binary_image.h"
#include "formats/formats_io.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

using gauge_formats::InputFile;
using gauge_loader::FileImage;

}  // namespace

std::string PluginLibrary::DescribeBinary(const std::string& path) {
  InputFile file;
  std::string ignored;
  if (!file.Open(path, &ignored)) return {};
  // FileImage holds a reference to file, so file must outlive it; the description is returned by
  // value and needs neither.
  return gauge_loader::DescribeImage(FileImage(file));
}

// Open compares this text with DescribeImage's for equality, so the wording, spacing and machine
// names must stay identical in both places.
std::string PluginLibrary::ThisPlatform() {
  std::string bits = sizeof(void*) == 4 ? "32-bit" : "64-bit";
#if defined(_WIN32)
  std::string os = "Windows";
#else
  std::string os = "Linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  std::string machine = "x86-64";
#elif defined(__i386__) || defined(_M_IX86)
  std::string machine = "x86";
#elif defined(__aarch64__)
  std::string machine = "ARM64";
#else
  std::string machine = "unknown";
#endif
  return bits + " " + os + " (" + machine + ")";
}

namespace {

std::vector<std::string> SortedExports(const gauge_loader::Image& image) {
  std::vector<std::string> names = gauge_loader::ExportNames(image);
  std::sort(names.begin(), names.end());
  // unique drops only adjacent repeats, so the sort has to come first.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace

std::vector<std::string> PluginLibrary::ListExports(const std::string& path) {
  InputFile file;
  std::string ignored;
  if (!file.Open(path, &ignored)) return {};
  return SortedExports(FileImage(file));
}

std::unique_ptr<PluginLibrary> PluginLibrary::Open(const std::string& path, std::string* error) {
  /* Everything the system loader would map is checked first: it has no
   * answer but a crash for a directory, a FIFO or a truncated library. */
  InputFile file;
  if (!file.Open(path, error)) return nullptr;
  FileImage image(file);
  std::string kind = gauge_loader::DescribeImage(image);
  if (kind.empty()) {
    *error = path + ": not a plug-in library (neither an ELF nor a PE file)";
    return nullptr;
  }
  // Comes before the layout check because LayoutProblem returns an empty text for a 32-bit ELF
  // without examining its segments.
  if (kind != ThisPlatform()) {
    *error = path + ": built for " + kind + ", but this host runs as " + ThisPlatform();
    return nullptr;
  }
  if (std::string problem = gauge_loader::LayoutProblem(image); !problem.empty()) {
    *error = path + ": damaged library: " + problem;
    return nullptr;
  }
  std::vector<std::string> exports = SortedExports(image);
#if defined(_WIN32)
  UINT oldMode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE handle = LoadLibraryA(path.c_str());
  SetErrorMode(oldMode);
  if (!handle) {
    *error = path + ": the system loader refused it (error " + std::to_string(GetLastError()) + ")";
    return nullptr;
  }
#else
  // RTLD_NOW makes unresolved functions fail here instead of at their first call; RTLD_LOCAL keeps
  // the library's symbols from satisfying those of libraries loaded later.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    *error = path + ": the system loader refused it (" + (why ? why : "unknown reason") + ")";
    return nullptr;
  }
#endif
  return std::unique_ptr<PluginLibrary>(new PluginLibrary(path, reinterpret_cast<void*>(handle), std::move(exports)));
}

// Addresses obtained from Find may dangle after this.
PluginLibrary::~PluginLibrary() {
#if defined(_WIN32)
  FreeLibrary(reinterpret_cast<HMODULE>(handle_));
#else
  dlclose(handle_);
#endif
}

void* PluginLibrary::Find(const char* name) const {
#if defined(_WIN32)
  return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(handle_), name));
#else
  return dlsym(handle_, name);
#endif
}

// Every field is overwritten, so an entry point this library lacks becomes null even if an earlier
// call had set it. Lacking only init and kill gives "DLLInit, DLLKill".
std::string GaugeEntryPoints::Find(const PluginLibrary& library) {
  getSdkVersion = library.Export<DLLGetSDKVersionFn>("DLLGetSDKVersion");
  initPrivate = library.Export<DLLInitPrivateFn>("DLLInitPrivate");
  getReferenceNumber = library.Export<DLLGetReferenceNumberFn>("DLLGetReferenceNumber");
  init = library.Export<DLLInitFn>("DLLInit");
  kill = library.Export<DLLKillFn>("DLLKill");
  /* In binding order, as kGaugeExportNames lists them. */
  const bool found[5] = {getSdkVersion != nullptr, initPrivate != nullptr, getReferenceNumber != nullptr,
                         init != nullptr, kill != nullptr};
  std::string missing;
  for (int i = 0; i < 5; ++i)
    if (!found[i]) missing += std::string(missing.empty() ? "" : ", ") + kGaugeExportNames[i];
  return missing;
}
