/* services_keywords.cpp - the keyword-reading services: HostReadInt, HostReadFloat and
 * HostReadMessage read the value of the panel keyword ReadGaugeTag is given. */
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "core/panel.h"

#include "core/host_state.h"

namespace gauge_host {

using V = TraceValue;

/* ---- panel-definition reading ------------------------------------------ */

std::string HostState::Where(const KeywordStream* stream) const {
  // Gives the place and the keyword's code; the readers below append the column and the reason.
  // The stream's keyword must not be null.
  return KeywordPlace(*stream->keyword) + ": " + FourCCText(stream->keyword->code);
}

// A handle is good only while its keyword is being read. One kept from an earlier keyword is
// refused unless it equals the current handle, and the report tells the two cases apart: no
// keyword being read, or a different one.
KeywordStream* HostState::StreamFor(HostWord handle, const char* service) {
  if (stream == nullptr || stream->handle != handle) {
    Report(Severity::kError, ReportCode::kUnknownStream,
           std::string(service) + " with stream handle " + Hex(handle, 8) +
               (stream == nullptr ? ", but no keyword is being read: nothing read"
                                  : ", but the keyword being read has handle " + Hex(stream->handle, 8) +
                                        ": nothing read"));
    return nullptr;
  }
  return stream;
}

// Each call takes the next word, so a keyword with several values is read by several service
// calls. With "12 34" the first call gives "12" and leaves position at 2, the second gives "34"
// and leaves it at 5. At the end the token is empty and the column is the one just past the value.
std::string HostState::NextToken(KeywordStream* s, size_t* column) {
  const std::string& value = s->keyword->value;
  size_t at = s->position;
  while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) ++at;
  size_t end = at;
  while (end < value.size() && value[end] != ' ' && value[end] != '\t') ++end;
  // Moved before the caller has judged the token, so a word that turns out to be bad is used up
  // and the next read goes on after it.
  s->position = end;
  *column = size_t(s->keyword->valueColumn) + at;
  return value.substr(at, end - at);
}

namespace {

/* A panel integer: decimal within the 32-bit signed range ("-12", "010" is
 * ten), or "0x" and one to eight hex digits taken as the bit pattern
 * ("0xFFFFFFFF" is -1). Never octal, and a decimal 4294967295 is no -1. */
bool ParseInt32(const std::string& token, int32_t* value) {
  const char* first = token.data();
  const char* last = first + token.size();
  // A bare "0x" is too short for this branch and fails as a decimal, where parsing stops at the x.
  if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
    // Two characters of prefix and eight digits make 10, the most that 32 bits can hold.
    if (token.size() > 10) return false;
    uint32_t bits = 0;
    // from_chars takes no "0x" prefix in base 16, so it starts behind it. It takes no sign for an
    // unsigned type either, so "0x-1" is refused.
    const auto [end, fault] = std::from_chars(first + 2, last, bits, 16);
    if (fault != std::errc() || end != last) return false;
    *value = int32_t(bits);
    return true;
  }
  // from_chars does not accept a leading plus, so one is skipped here.
  if (first != last && *first == '+') ++first;
  if (first == last || !((*first >= '0' && *first <= '9') || *first == '-')) return false;
  int32_t decimal = 0;
  const auto [end, fault] = std::from_chars(first, last, decimal, 10);
  // Two kinds of bad token end here: "2147483648" sets fault because it is out of range, and "12a"
  // stops with end at the a.
  if (fault != std::errc() || end != last) return false;
  *value = decimal;
  return true;
}

}  // namespace

// On any failure the answer is 0 and the destination keeps its value, so a default set beforehand
// survives a bad panel line.
HostWord HostState::DoReadInt(int32_t* destination, HostWord handle) {
  EventRef e = ServiceEvent();
  if (e) {
    e->Add("destination", PointerValue(destination));
    e->Add("stream", V::HexValue(handle));
  }
  KeywordStream* s = StreamFor(handle, "HostReadInt");
  if (s == nullptr) return 0;
  if (destination == nullptr) {
    Report(Severity::kError, ReportCode::kBadArgument, "HostReadInt with a null destination");
    return 0;
  }
  size_t column = 0;
  std::string token = NextToken(s, &column);
  int32_t value = 0;
  if (!ParseInt32(token, &value)) {
    Report(Severity::kError, ReportCode::kBadValue,
           Where(s) + ":" + Int(int64_t(column)) + ": " +
               (token.empty() ? std::string("no value to read as an integer") : "'" + token + "' is not a 32-bit integer") +
               "; destination left as it was");
    return 0;
  }
  *destination = value;
  if (e) e->Add("value", V::Int(*destination));
  return 1;
}

HostWord HostState::DoReadFloat(float* destination, HostWord handle) {
  EventRef e = ServiceEvent();
  if (e) {
    e->Add("destination", PointerValue(destination));
    e->Add("stream", V::HexValue(handle));
  }
  KeywordStream* s = StreamFor(handle, "HostReadFloat");
  if (s == nullptr) return 0;
  if (destination == nullptr) {
    Report(Severity::kError, ReportCode::kBadArgument, "HostReadFloat with a null destination");
    return 0;
  }
  size_t column = 0;
  std::string token = NextToken(s, &column);
  char* end = nullptr;
  float value = token.empty() ? 0.0f : std::strtof(token.c_str(), &end);
  // The empty test must come first: end is still null then. Otherwise end has to reach the
  // terminating zero, so "1.5x" is refused, as strtof stops at the x.
  if (token.empty() || *end != '\0') {
    Report(Severity::kError, ReportCode::kBadValue,
           Where(s) + ":" + Int(int64_t(column)) + ": " +
               (token.empty() ? std::string("no value to read as a number") : "'" + token + "' is not a number") +
               "; destination left as it was");
    return 0;
  }
  *destination = value;
  if (e) e->Add("value", V::Real(value));
  return 1;
}

// Unlike the number readers this takes all that is left of the value, not one word, and moves the
// position only on success.
HostWord HostState::DoReadMessage(HostMessage* message, HostWord handle) {
  EventRef e = ServiceEvent();
  if (e) {
    e->Add("message", PointerValue(message));
    e->Add("stream", V::HexValue(handle));
  }
  KeywordStream* s = StreamFor(handle, "HostReadMessage");
  if (s == nullptr) return 0;
  if (message == nullptr) {
    Report(Severity::kError, ReportCode::kBadArgument, "HostReadMessage with a null message");
    return 0;
  }
  // substr throws when its start lies beyond the string; the min rules that out.
  std::string rest = s->keyword->value.substr(std::min(s->position, s->keyword->value.size()));
  // Parsed into a local first, so a faulty definition leaves the caller's message untouched.
  HostMessage parsed{};
  std::string error;
  if (!ParseMessageDefinition(rest, &parsed, &error)) {
    /* error is "column N: ..." within rest; make it a column of the file. */
    int column = 1;
    std::string text = error;
    if (error.rfind("column ", 0) == 0) {
      // Skips the seven characters of "column "; atoi then stops at the colon. An error without
      // that prefix keeps column 1 and its whole text.
      column = std::atoi(error.c_str() + 7);
      size_t colon = error.find(": ");
      text = colon == std::string::npos ? error : error.substr(colon + 2);
    }
    // Both columns count from 1, hence the - 1: a value starting at column 10, read from position
    // 5, with a fault at column 3 of the rest, gives 10 + 5 + 3 - 1 = 17.
    Report(Severity::kError, ReportCode::kBadValue,
           Where(s) + ":" + Int(int64_t(s->keyword->valueColumn + s->position + column - 1)) + ": " + text +
               "; message left as it was");
    return 0;
  }
  // The whole value is used up, so a further read of this keyword finds nothing left.
  s->position = s->keyword->value.size();
  std::memcpy(message, &parsed, sizeof parsed); /* exactly the 72 bytes */
  if (e) e->Add("id", V::Code(parsed.id));
  if (e) e->Add("dataType", V::Code(parsed.dataType));
  if (e) e->Add("tag", V::Code(parsed.dataTag));
  return 1;
}

}  // namespace gauge_host
