/* plugin_library.h - open a gauge plug-in library by path and find its exports.
 *
 * Used by the stand-in host and by every test that meets a plug-in the way a
 * host does. Open() checks the file before handing it to the system loader,
 * so that a missing file, a file that is no library, and a library built for
 * another platform each get a one-line reason instead of a loader's guess.
 *
 *   std::string error;
 *   auto library = PluginLibrary::Open(path, &error);
 *   if (!library) { fprintf(stderr, "%s\n", error.c_str()); ... }
 *   auto init = library->Export<DLLInitFn>("DLLInit");
 */
#ifndef GAUGE_HOST_PLUGIN_LIBRARY_H
#define GAUGE_HOST_PLUGIN_LIBRARY_H

#include <memory>
#include <string>
#include <vector>

#include "gauge/abi/exports.h"

class PluginLibrary {
 public:
  /* Null with *error set (one line, naming the path) when the file cannot be loaded. */
  static std::unique_ptr<PluginLibrary> Open(const std::string& path, std::string* error);
  ~PluginLibrary();
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  /* The address of an exported function, or null when the library lacks it. */
  void* Find(const char* name) const;
  template <typename Fn>
  Fn Export(const char* name) const {
    return reinterpret_cast<Fn>(Find(name));
  }
  const std::string& path() const { return path_; }
  /* The names the library exports, as ListExports gives them, read from the
   * file when it was opened (one read of the file for both). */
  const std::vector<std::string>& exports() const { return exports_; }

  /* What kind of binary the file is, read from its header: "64-bit Linux (x86-64)",
   * "32-bit Windows (x86)", ...; empty when it is neither ELF nor PE. */
  static std::string DescribeBinary(const std::string& path);
  /* The kind this process loads, in the same words. */
  static std::string ThisPlatform();
  /* The names a library exports, read from the file itself (PE export table or ELF
   * dynamic symbols), sorted; empty when they cannot be read. */
  static std::vector<std::string> ListExports(const std::string& path);

 private:
  PluginLibrary(std::string path, void* handle, std::vector<std::string> exports)
      : path_(std::move(path)), handle_(handle), exports_(std::move(exports)) {}
  std::string path_;
  void* handle_;
  std::vector<std::string> exports_;
};

/* The five entry points of a gauge plug-in, found in an open library. The
 * library owns the code they point to and must outlive their use. */
struct GaugeEntryPoints {
  DLLGetSDKVersionFn getSdkVersion = nullptr;
  DLLInitPrivateFn initPrivate = nullptr;
  DLLGetReferenceNumberFn getReferenceNumber = nullptr;
  DLLInitFn init = nullptr;
  DLLKillFn kill = nullptr;

  /* Finds all five; returns the names of those the library lacks, in binding
   * order and joined by ", ", or an empty text when it has them all. */
  std::string Find(const PluginLibrary& library);
};

#endif
