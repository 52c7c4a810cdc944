/* binary_imports.h - which shared libraries a plug-in file needs, read from
 * the file itself (the PE import directory of a DLL, the DT_NEEDED entries of
 * an ELF shared object), so the check works without loading it and for the
 * other platform's files too.
 */
#ifndef GAUGE_VALIDATE_BINARY_IMPORTS_H
#define GAUGE_VALIDATE_BINARY_IMPORTS_H

#include <string>
#include <vector>

namespace gauge_validate {

/* The names in file order; false with *error (one line naming the file) when
 * the file is neither a readable PE nor ELF file. */
bool ReadImports(const std::string& path, std::vector<std::string>* imports, std::string* error);

/* Whether a library a plug-in may need: a Windows system DLL, or the C and
 * C++ system libraries of Linux. */
bool IsSystemLibrary(const std::string& name);

}  // namespace gauge_validate

#endif
