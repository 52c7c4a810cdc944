/* formats_io.h - whole-file reading and atomic writing for the asset formats.
 *
 * Part of gauge_formats. The readers in font_file.h, bitmap_file.h and
 * sound_file.h load a file through ReadWholeFile; the asset tools and the
 * writers put files in place through WriteFileAtomic, so a reader (the host,
 * a test, a second tool run) never sees a half-written asset.
 *
 *   std::vector<uint8_t> bytes;
 *   std::string error;
 *   if (!gauge_formats::ReadWholeFile(path, kLimit, &bytes, &error)) puts(error.c_str());
 *
 * Every error text is one line that starts with the path it is about.
 */
#ifndef GAUGE_HOST_FORMATS_IO_H
#define GAUGE_HOST_FORMATS_IO_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace gauge_formats {

/* Reads the whole file at path into *bytes. Fails (false, *error set) when the
 * file cannot be opened or read, or is larger than maxBytes, so a huge or
 * endless file never gets loaded. The caller owns *bytes. */
bool ReadWholeFile(const std::string& path, size_t maxBytes, std::vector<uint8_t>* bytes, std::string* error);

/* Writes bytes to path atomically: into a temporary file beside it, flushed,
 * then renamed over path. On failure path is left as it was and the temporary
 * file is removed. */
bool WriteFileAtomic(const std::string& path, std::span<const uint8_t> bytes, std::string* error);

/* The last component of a path ("a/b/FTASCI10.RAW" -> "FTASCI10.RAW"), for
 * messages that name a file the way a plug-in named it. */
std::string FileNameOf(const std::string& path);

}  // namespace gauge_formats

#endif
