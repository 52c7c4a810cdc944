/* text.h - making any bytes safe to put into the host's JSON and HTML outputs.
 *
 * Names, notes, tags and texts reach the outputs from panel files, scenario
 * files and plug-ins, none of which promise UTF-8. A JSON writer refuses
 * invalid UTF-8 and a browser guesses at it, so every writer of trace.jsonl,
 * summary.json and report.html passes its texts through here first:
 *
 *   std::string shown = gauge_output::ValidUtf8(name);    // bad bytes -> U+FFFD
 *   html += gauge_output::EscapeHtml(note);               // valid and escaped
 *   out << gauge_output::DumpJson(summary, 2);            // nlohmann json, never throws on text
 *   fprintf(stderr, "%s\n", gauge_output::OneLine(why).c_str()); // no line of its own
 *
 * Pure functions on the caller's strings; part of gauge_host_output.
 */
#ifndef GAUGE_HOST_OUTPUT_TEXT_H
#define GAUGE_HOST_OUTPUT_TEXT_H

#include <string>
#include <string_view>

namespace gauge_output {

/* The text with every byte that does not begin or continue a well-formed
 * UTF-8 sequence replaced by U+FFFD, one per maximal bad part, as decoders in
 * browsers do: overlong forms, surrogates, code points above U+10FFFF and
 * truncated sequences all count as bad. Valid text comes back unchanged. */
std::string ValidUtf8(std::string_view text);

/* ValidUtf8(text), safe inside HTML elements and quoted attribute values:
 * & < > " ' become entities, and control characters other than tab and line
 * ends become U+FFFD, since HTML does not allow them. */
std::string EscapeHtml(std::string_view text);

/* The text fit for one line of a terminal or log: line ends, tabs and
 * other control characters (0x7F too) become \n, \r, \t or \xNN, so a
 * name a plug-in passes cannot start a line of its own. Every other byte is
 * kept as it is, valid UTF-8 or not; backslashes too, so Windows paths read
 * as paths. For error texts that name a file the way it was given (the
 * readers of gauge_formats). */
std::string EscapeControls(std::string_view text);

/* EscapeControls(ValidUtf8(text)): one line, and valid UTF-8 as well, for
 * what the host prints or writes of texts from plug-ins and files. */
std::string OneLine(std::string_view text);

/* A JSON document as text, invalid UTF-8 in its strings replaced by U+FFFD
 * instead of thrown about; non-ASCII kept as UTF-8. Works for nlohmann::json
 * and nlohmann::ordered_json. */
template <typename Json>
std::string DumpJson(const Json& json, int indent = -1) {
  return json.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace gauge_output

#endif
