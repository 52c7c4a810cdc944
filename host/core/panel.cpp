/* panel.cpp - reading the panel definition and "mesg" message definitions.
 * The format is described in docs/panel-format.md. */
#include "core/panel.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/core_text.h"
#include "core/four_cc.h"
#include "output/text.h"

namespace gauge_host {

namespace {

// One piece of a line as Tokenize cuts it, used by both parsers below. The text has lost its
// quotes, so quoted is what still tells a quoted "end" from the statement. The column places error
// messages, and end lets ParsePanel cut a keyword's value out of the raw line.
struct Token {
  std::string text;
  int column = 0; /* 1-based */
  bool quoted = false;
  size_t end = 0; /* index just past the token in the line */
};

// '\r' counts as blank so that lines ending in CR LF leave no stray character on their last token.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

/* Splits one line into blank-separated tokens; "..." quotes a token (no
 * escapes). A '#' starts a comment when it begins the line's first token or
 * stands alone before a blank or the line's end, so "#202020" stays a colour.
 * False with *error and *column at an unterminated quote. */
bool Tokenize(const std::string& line, std::vector<Token>* tokens, std::string* error, int* column) {
  size_t i = 0;
  while (true) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i >= line.size()) return true;
    // In "panel 800 600 background #202020 # dark" the first '#' is followed by a digit and starts
    // a token; the second stands before a blank and ends the line, leaving five tokens.
    if (line[i] == '#' && (tokens->empty() || i + 1 >= line.size() || IsBlank(line[i + 1]))) return true;
    Token token;
    token.column = int(i) + 1;
    if (line[i] == '"') {
      size_t close = line.find('"', i + 1);
      if (close == std::string::npos) {
        *error = "unterminated quote";
        *column = token.column;
        return false;
      }
      token.text = line.substr(i + 1, close - i - 1);
      token.quoted = true;
      // The closing quote ends the token even without a blank after it, so "a"b gives two tokens.
      // A quote inside an unquoted token is an ordinary character, so a"b stays one.
      i = close + 1;
    } else {
      size_t start = i;
      while (i < line.size() && !IsBlank(line[i])) ++i;
      token.text = line.substr(start, i - start);
    }
    token.end = i;
    tokens->push_back(token);
  }
}

// Reads text as one decimal number from low to high, both included. *value is written only on
// success.
bool ParseWhole(const std::string& text, int64_t low, int64_t high, int64_t* value) {
  if (text.empty()) return false;
  // strtoll sets errno on overflow but never clears it, so an earlier error would otherwise be
  // taken for this call's.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  // The *end test refuses trailing characters as in "12x", and also "abc", where strtoll converts
  // nothing and leaves end at the start.
  if (*end != '\0' || errno != 0 || v < low || v > high) return false;
  *value = v;
  return true;
}

// The '#' form needs exactly six digits, while the 0x form takes one to six, so "0xFF" is
// 0x0000FF. Six digits at most keep the top byte zero, and *colour is untouched on failure.
bool ParseColour(const std::string& text, uint32_t* colour) {
  std::string digits;
  if (text.size() == 7 && text[0] == '#') digits = text.substr(1);
  else if (text.size() > 2 && text.size() <= 8 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) digits = text.substr(2);
  else return false;
  uint32_t value = 0;
  for (char c : digits) {
    int d = HexDigit(c);
    if (d < 0) return false;
    value = value << 4 | uint32_t(d);
  }
  *colour = value;
  return true;
}

}  // namespace

std::string KeywordPlace(const Keyword& keyword) {
  return keyword.file.empty() ? std::string("(keyword)") : keyword.file + ":" + std::to_string(keyword.line);
}

// Works on a local message copied out at the very end, so *message is unchanged after a failure.
// Columns in errors count within value, not within the panel line it came from.
bool ParseMessageDefinition(const std::string& value, HostMessage* message, std::string* error) {
  std::vector<Token> tokens;
  int column = 1;
  std::string why;
  auto fail = [&](int at, const std::string& text) {
    *error = "column " + std::to_string(at) + ": " + text;
    return false;
  };
  if (!Tokenize(value, &tokens, &why, &column)) return fail(column, why);
  if (tokens.size() < 3)
    return fail(tokens.empty() ? 1 : int(value.size()) + 1,
                "a message definition is ID TYPE TAG [host HEX], e.g. \"getd real AB_C\"");
  // Zeroed first: result, value and the host-defined bytes that no digits cover must come out as
  // zero.
  HostMessage m{};
  const char* what[3] = {"request id", "data type", "data tag"};
  FourCC codes[3] = {};
  for (int i = 0; i < 3; ++i) {
    auto code = ParseFourCC(tokens[i].text);
    if (!code) return fail(tokens[i].column, "'" + tokens[i].text + "' is no four-character code for the " + what[i]);
    codes[i] = *code;
  }
  m.id = codes[0];
  m.dataType = codes[1];
  m.dataTag = codes[2];
  if (tokens.size() > 3) {
    // This also catches a bare 'host' with no digits after it, since exactly five tokens are
    // required.
    if (tokens[3].text != "host" || tokens.size() != 5)
      return fail(tokens[3].column, "after the tag only 'host HEX' may follow");
    std::string hex = tokens[4].text;
    int hexColumn = tokens[4].column;
    // The column moves with the dropped prefix, so a bad digit is still reported where it stands
    // in value. A bare "0x" keeps its prefix and then fails on the 'x'.
    if (hex.size() > 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) hex = hex.substr(2), hexColumn += 2;
    uint8_t bytes[48] = {};
    if (hex.size() % 2 != 0) return fail(hexColumn, "host bytes need an even number of hex digits");
    // Must come before the conversion, which writes one byte per digit pair into the 48-byte
    // array.
    if (hex.size() > 2 * sizeof bytes) return fail(hexColumn, "more than 48 host bytes");
    for (size_t i = 0; i < hex.size(); ++i)
      if (HexDigit(hex[i]) < 0) return fail(hexColumn + int(i), "'" + std::string(1, hex[i]) + "' is no hex digit");
    // Each pair is high digit first: "0102" gives bytes[0] = 1 and bytes[1] = 2. Every digit was
    // checked above, so HexDigit cannot return a negative value here.
    for (size_t i = 0; i < hex.size() / 2; ++i) bytes[i] = uint8_t(HexDigit(hex[2 * i]) << 4 | HexDigit(hex[2 * i + 1]));
    const uint8_t* from = bytes;
    // The host-defined areas are not adjacent in the message, so the bytes are dealt out field by
    // field, with from moving on by each field's size.
    std::memcpy(m.hostDefined0, from, sizeof m.hostDefined0), from += sizeof m.hostDefined0;
    std::memcpy(m.hostDefined1, from, sizeof m.hostDefined1), from += sizeof m.hostDefined1;
    std::memcpy(m.hostDefined2, from, sizeof m.hostDefined2), from += sizeof m.hostDefined2;
    std::memcpy(m.hostDefined3, from, sizeof m.hostDefined3);
  }
  *message = m;
  return true;
}

// Reads line by line in one of two states: outside a gauge block (open is null) it takes 'panel'
// and 'gauge', inside one it takes keywords until 'end'. The 'panel' line may come after gauges,
// as its presence is checked only at the end. The result is built in a local and moved to *out
// last, so a failure leaves *out alone.
bool ParsePanel(const std::string& text, const std::string& name, PanelDefinition* out, std::string* error) {
  PanelDefinition panel;
  panel.name = name;
  bool havePanel = false;
  PanelGauge* open = nullptr;
  int lineNumber = 0;
  uint64_t surfaceWords = 0;
  auto fail = [&](int line, int column, const std::string& message) {
    /* Token texts are quoted in messages; control characters in them must not break the line. */
    *error = gauge_output::EscapeControls(name + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + message);
    return false;
  };
  if (size_t nul = text.find('\0'); nul != std::string::npos) {
    const size_t lineStart = text.rfind('\n', nul);
    const int line = 1 + int(std::count(text.begin(), text.begin() + nul, '\n'));
    return fail(line, int(nul - (lineStart == std::string::npos ? 0 : lineStart + 1)) + 1,
                "a NUL byte, which a panel definition never holds");
  }

  size_t start = 0;
  // The <= lets a last line without a newline, even an empty one, be handled; start then becomes
  // size + 1 and ends the loop.
  while (start <= text.size()) {
    size_t newline = text.find('\n', start);
    std::string line = text.substr(start, newline == std::string::npos ? std::string::npos : newline - start);
    start = newline == std::string::npos ? text.size() + 1 : newline + 1;
    ++lineNumber;
    std::vector<Token> tokens;
    std::string why;
    int column = 1;
    if (!Tokenize(line, &tokens, &why, &column)) return fail(lineNumber, column, why);
    if (tokens.empty()) continue;
    const Token& first = tokens[0];

    if (open != nullptr) {
      if (first.text == "end" && !first.quoted) {
        if (tokens.size() > 1) return fail(lineNumber, tokens[1].column, "nothing may follow 'end'");
        open = nullptr;
        continue;
      }
      if (first.text == "gauge" && !first.quoted)
        return fail(lineNumber, first.column,
                    "'gauge' inside the gauge block opened on line " + std::to_string(open->line) + " (missing 'end')");
      auto code = ParseFourCC(first.text);
      if (!code) return fail(lineNumber, first.column, "'" + first.text + "' is no four-character keyword");
      Keyword keyword;
      keyword.code = *code;
      keyword.file = name;
      keyword.line = lineNumber;
      // The value is cut from the raw line, not joined from tokens, so its inner blanks and quotes
      // survive. For "mesg  getd real AB_C # note" it starts at index 6 and ends at 20, giving
      // "getd real AB_C" with valueColumn 7.
      size_t valueStart = first.end;
      while (valueStart < line.size() && (line[valueStart] == ' ' || line[valueStart] == '\t')) ++valueStart;
      /* The value runs to a comment or the line's end. */
      size_t valueEnd = tokens.size() > 1 ? tokens.back().end : valueStart;
      // With no value, or only a comment after the keyword, both ends are equal and the value is
      // empty.
      keyword.value = valueStart < valueEnd ? line.substr(valueStart, valueEnd - valueStart) : std::string();
      keyword.valueColumn = int(valueStart) + 1;
      open->spec.keywords.push_back(keyword);
      continue;
    }

    if (first.text == "panel" && !first.quoted) {
      if (havePanel) return fail(lineNumber, first.column, "a second 'panel' line");
      int64_t w = 0, h = 0;
      if (tokens.size() < 3 || !ParseWhole(tokens[1].text, 1, 8192, &w))
        return fail(lineNumber, tokens.size() > 1 ? tokens[1].column : int(line.size()) + 1,
                    "'panel' needs a width and a height from 1 to 8192");
      if (!ParseWhole(tokens[2].text, 1, 8192, &h))
        return fail(lineNumber, tokens[2].column, "'panel' needs a height from 1 to 8192");
      panel.width = uint32_t(w);
      panel.height = uint32_t(h);
      size_t i = 3;
      if (i < tokens.size()) {
        // The background is optional; without it the colour stays 0.
        if (tokens[i].text != "background")
          return fail(lineNumber, tokens[i].column, "expected 'background COLOUR' after the panel size");
        if (i + 1 >= tokens.size() || !ParseColour(tokens[i + 1].text, &panel.background))
          return fail(lineNumber, i + 1 < tokens.size() ? tokens[i + 1].column : int(line.size()) + 1,
                      "'background' needs a colour #RRGGBB or 0xRRGGBB");
        if (i + 2 < tokens.size()) return fail(lineNumber, tokens[i + 2].column, "unexpected '" + tokens[i + 2].text + "'");
      }
      havePanel = true;
      continue;
    }

    if (first.text == "gauge" && !first.quoted) {
      if (tokens.size() < 2) return fail(lineNumber, int(line.size()) + 1, "'gauge' needs a plug-in name or path");
      if (tokens[1].text.empty()) return fail(lineNumber, tokens[1].column, "'gauge' needs a plug-in name or path");
      PanelGauge gauge;
      gauge.line = lineNumber;
      gauge.spec.line = lineNumber;
      gauge.plugin = tokens[1].text;
      // seen, clauses and the switch cases below share one index, so a reordering must change all
      // three. Clauses may come in any order, each once.
      bool seen[6] = {};
      const char* clauses[6] = {"type", "signature", "at", "size", "pitch", "name"};
      size_t i = 2;
      while (i < tokens.size()) {
        const Token& clause = tokens[i];
        int which = -1;
        for (int c = 0; c < 6; ++c)
          if (clause.text == clauses[c]) which = c;
        if (which < 0)
          return fail(lineNumber, clause.column,
                      "unknown '" + clause.text + "' (expected type, signature, at, size, pitch or name)");
        if (seen[which]) return fail(lineNumber, clause.column, "'" + clause.text + "' given twice");
        seen[which] = true;
        int needs = which == 2 || which == 3 ? 2 : 1;
        // This check is what allows tokens[i + 1] and, for 'at' and 'size', tokens[i + 2] to be
        // read below without another test. "gauge x size 100" has four tokens, and 2 + 2 >= 4
        // fails it.
        if (i + needs >= tokens.size())
          return fail(lineNumber, int(line.size()) + 1, "'" + clause.text + "' needs " + (needs == 2 ? "two values" : "a value"));
        const Token& a = tokens[i + 1];
        int64_t v1 = 0, v2 = 0;
        switch (which) {
          case 0:
          case 1: {
            auto code = ParseFourCC(a.text);
            if (!code) return fail(lineNumber, a.column, "'" + a.text + "' is no four-character code");
            (which == 0 ? gauge.spec.type : gauge.spec.signature) = *code;
            break;
          }
          case 2:
            // Negative positions are allowed, so a gauge may start left of or above the panel.
            if (!ParseWhole(a.text, -100000, 100000, &v1)) return fail(lineNumber, a.column, "'at' needs whole numbers x y");
            if (!ParseWhole(tokens[i + 2].text, -100000, 100000, &v2))
              return fail(lineNumber, tokens[i + 2].column, "'at' needs whole numbers x y");
            gauge.spec.x = int32_t(v1);
            gauge.spec.y = int32_t(v2);
            break;
          case 3:
            if (!ParseWhole(a.text, 1, 4096, &v1)) return fail(lineNumber, a.column, "'size' needs a width from 1 to 4096");
            if (!ParseWhole(tokens[i + 2].text, 1, 4096, &v2))
              return fail(lineNumber, tokens[i + 2].column, "'size' needs a height from 1 to 4096");
            gauge.spec.width = uint32_t(v1);
            gauge.spec.height = uint32_t(v2);
            break;
          case 4:
            if (!ParseWhole(a.text, 1, 16384, &v1)) return fail(lineNumber, a.column, "'pitch' needs a whole number from 1 to 16384");
            gauge.spec.pitch = uint32_t(v1);
            break;
          case 5:
            gauge.spec.name = a.text;
            break;
        }
        i += 1 + needs;
      }
      // Type, pitch and name may be left out: the spec's defaults then stand.
      if (!seen[1]) return fail(lineNumber, first.column, "gauge needs 'signature CODE'");
      if (!seen[2]) return fail(lineNumber, first.column, "gauge needs 'at X Y'");
      if (!seen[3]) return fail(lineNumber, first.column, "gauge needs 'size W H'");
      // Tested only after all clauses are read, because 'pitch' may come before 'size'.
      if (seen[4] && gauge.spec.pitch < gauge.spec.width)
        return fail(lineNumber, first.column,
                    "pitch " + std::to_string(gauge.spec.pitch) + " is less than the width " + std::to_string(gauge.spec.width));
      if (panel.gauges.size() >= kMaxPanelGauges)
        return fail(lineNumber, first.column, "more than " + std::to_string(kMaxPanelGauges) + " gauges on one panel");
      // A pitch left out stays 0 in the spec, which means the width, so the sum must use the width
      // here.
      const uint32_t pitch = seen[4] ? gauge.spec.pitch : gauge.spec.width;
      // Summed in 64 bits. One gauge of the largest pitch and height, 16384 x 4096 words, uses up
      // the panel's whole allowance exactly.
      surfaceWords += uint64_t(pitch) * gauge.spec.height;
      if (surfaceWords > kMaxPanelSurfaceWords)
        return fail(lineNumber, first.column,
                    "the gauges' surfaces up to this one need " + std::to_string(surfaceWords * 4 >> 20) +
                        " MiB, more than the " + std::to_string(kMaxPanelSurfaceWords * 4 >> 20) + " MiB a panel may use");
      panel.gauges.push_back(gauge);
      // Points into the vector, which a later push_back may move. That is harmless because another
      // gauge is added only after 'end' has set open back to null.
      open = &panel.gauges.back();
      continue;
    }
    return fail(lineNumber, first.column, "unknown statement '" + first.text + "' (expected 'panel' or 'gauge')");
  }
  // Reported at the block's 'gauge' line, since the end of the text would not show which block was
  // left open.
  if (open != nullptr) return fail(open->line, 1, "the gauge block opened here has no 'end'");
  if (!havePanel) return fail(1, 1, "no 'panel WIDTH HEIGHT' line");
  *out = std::move(panel);
  return true;
}

}  // namespace gauge_host
