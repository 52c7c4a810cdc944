/* console.h - formatted text to the host's own standard streams, one write
 * a call.
 *
 * On Windows the C library leaves the standard streams of a console
 * unbuffered, and an unbuffered stream goes to the console a character at a
 * time, each a write of its own: under Wine in a terminal about a
 * millisecond a character (a validation's report took 3.6 s to show instead
 * of 0.2 s), and on Windows still a trip to the console each. So there a
 * console's stdout and stderr get a buffer (UseConsoleBuffers), and Print
 * formats into memory, writes the text in one piece and, on a console,
 * sends it on at once: each call shows when made, as a line does in a Linux
 * terminal, at the cost of one write. Files and pipes are left as the C
 * library has them (buffered), and get the same bytes as from fprintf.
 *
 *   int main(...) { gauge_output::UseConsoleBuffers(); ... }
 *   gauge_output::Print(stderr, "gauge-host: %s\n", error.c_str());
 *
 * Any thread; the stream's own lock keeps one call's text together, as
 * fprintf's does. Part of gauge_host_output.
 */
#ifndef GAUGE_HOST_OUTPUT_CONSOLE_H
#define GAUGE_HOST_OUTPUT_CONSOLE_H

#include <cstdio>

#if defined(__MINGW32__)
#define GAUGE_PRINTF_FORMAT __attribute__((format(gnu_printf, 2, 3)))
#elif defined(__GNUC__)
#define GAUGE_PRINTF_FORMAT __attribute__((format(printf, 2, 3)))
#else
#define GAUGE_PRINTF_FORMAT
#endif

namespace gauge_output {

/* Gives stdout and stderr a buffer where they are a console (Windows; a no-op
 * elsewhere). Called by a program's main before its first output; Print
 * calls it too, for programs that do not. Text written to those streams
 * other than by Print then shows when the stream is flushed or the program
 * exits. */
void UseConsoleBuffers();

/* As std::fprintf(stream, format, ...): the number of bytes written, or a
 * negative number when formatting or writing failed. */
int Print(std::FILE* stream, const char* format, ...) GAUGE_PRINTF_FORMAT;

}  // namespace gauge_output

#endif
