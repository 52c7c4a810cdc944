/* symbols.h - functions and source lines for the frames of a fault.
 *
 * The crash guard records only program counters as module + offset
 * (fault_wire.h says why); the supervisor calls Symbolize on the decoded
 * Fault, outside any handler, to read each module's debug information:
 * natively with elfutils' libdw (DWARF of the .so, inlined calls unfolded
 * into frames of their own), on 32-bit Windows with dbghelp, which reads
 * MinGW's DWARF (up to version 4) from the DLL.
 *
 * Only the plug-in's frames are read (the host's are folded in a verdict
 * anyway), and each module's file is let go of before Symbolize returns:
 * a front-end that symbolises a fault keeps no plug-in file mapped.
 * Thread-safe.
 */
#ifndef GAUGE_HOST_PROCESS_SYMBOLS_H
#define GAUGE_HOST_PROCESS_SYMBOLS_H

#include <string>

#include "process/worker_process.h"

namespace gauge_process {

/* Fills function, file and line of every frame of fault->stack that is not
 * the host's and whose module has debug information (an inlined call becomes a frame of its own, the
 * inner one first). Frames of modules without it keep module + offset. */
void Symbolize(Fault* fault);

/* One line on building the module at this path with debug information,
 * for a verdict whose site has no source line. */
std::string DebugInfoAdvice(const std::string& modulePath);

}  // namespace gauge_process

#endif
