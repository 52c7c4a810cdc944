/* shell_words.h - the commands gauge-host prints for its user to run (a
 * validator finding's repeat line, a fuzz scenario's replay, a golden's
 * "accept it"), written so that they run as printed in the shell the user
 * started this program from.
 *
 *   gauge_output::RememberProgram(argv[0]);                        // main(), once
 *   std::string line = gauge_output::ProgramWords() + " validate " + gauge_output::ShellWord(path);
 *
 * Natively that shell is a POSIX one, and the program is argv[0] as it was
 * called. A Windows build run by Windows itself is started from cmd or
 * PowerShell: double quotes. The same build under Wine was started from a
 * POSIX shell on Linux through the SDK's Wine runner (gauge-wine-run, which
 * says where it is in GAUGE_WINE_RUN): the line starts with the runner and
 * this program's Linux path, and its words are quoted for that shell, so a
 * Windows path such as 'Z:\work\lamp.dll' reaches the program unchanged.
 *
 * Part of gauge_host_output; RememberProgram before any other thread starts,
 * the rest from any thread.
 */
#ifndef GAUGE_HOST_OUTPUT_SHELL_WORDS_H
#define GAUGE_HOST_OUTPUT_SHELL_WORDS_H

#include <string>
#include <string_view>

namespace gauge_output {

/* Which shell the printed commands are for. */
enum class Shell { kPosix, kWindows };

/* The user's shell: kWindows only for a Windows build not under Wine. */
Shell UserShell();

/* True in a Windows build that runs under Wine; false natively. */
bool UnderWine();

/* word as one word of a command line for shell: unchanged when it holds only
 * letters, digits and characters no such shell reads specially, else quoted
 * ('...' with ' as '\'' for POSIX; "..." for Windows, a quote inside as \"
 * and backslashes doubled before a quote, as its C runtime splits them). */
std::string ShellWord(std::string_view word, Shell shell);
/* ShellWord for the user's shell. */
std::string ShellWord(std::string_view word);

/* Records how this program was called (argv[0]), for ProgramWords. */
void RememberProgram(std::string_view argv0);

/* The start of a command line that runs this program again, already quoted:
 * under Wine the runner (GAUGE_WINE_RUN, else a gauge-wine-run beside this
 * program, else wine) and this program's Linux path; otherwise argv[0] as
 * remembered, else this program's own path. */
std::string ProgramWords();

/* The Linux path of a Windows path under Wine ("" when there is none, or not
 * under Wine): Z:\work\x.dll -> /work/x.dll. */
std::string LinuxPath(const std::string& windowsPath);

}  // namespace gauge_output

#endif
