/* script.cpp - reading the view's --script file (see script.h). */
#include "app/workbench/script.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "formats/formats_io.h"

namespace gauge_workbench {
namespace {

// Turns the text of a timed script into ScriptAction records, stopping at the first fault with its
// line and column. LoadScript refuses what is not a regular file, reads the bytes and hands them
// to ParseScript, which cuts lines, splits each with Tokens and fills one action according to its
// verb. The small lambdas inside ParseScript share the current action, tokens and error text. The
// caller's list is replaced only after the last line has passed, so a bad script leaves it as it
// was.
constexpr size_t kMaxScript = 1u << 20;

struct Token {
  std::string text;
  // Column of the token's first character, or of the opening quote when it is quoted; error
  // messages point there.
  int column = 0; /* 1-based */
};

/* Blank-separated tokens; "..." holds blanks; a # after a blank (or first) starts a comment. */
bool Tokens(const std::string& line, std::vector<Token>* tokens, int* badColumn) {
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
      ++i;
      continue;
    }
    // Reached only between tokens, so a # inside an unquoted token such as a#b is ordinary text.
    if (line[i] == '#') return true;
    Token token;
    token.column = int(i) + 1;
    if (line[i] == '"') {
      // A quote counts only at the start of a token. The quotes are dropped and nothing inside is
      // escaped, so "" gives an empty token, which no unquoted text can.
      const size_t end = line.find('"', i + 1);
      if (end == std::string::npos) {
        *badColumn = int(i) + 1;
        return false;
      }
      token.text = line.substr(i + 1, end - i - 1);
      i = end + 1;
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') token.text += line[i++];
    }
    tokens->push_back(token);
  }
  return true;
}

// Whole decimal numbers within low..high, both included. The 12-character limit keeps strtoll far
// from overflow, and the last test refuses a plus sign or a space that strtoll would have
// accepted.
bool Number(const std::string& text, long long low, long long high, long long* value) {
  if (text.empty() || text.size() > 12) return false;
  char* end = nullptr;
  *value = std::strtoll(text.c_str(), &end, 10);
  return *end == '\0' && *value >= low && *value <= high && text.find_first_of(" +") == std::string::npos;
}

}  // namespace

bool ParseScript(const std::string& text, const std::string& name, int maxFrame, std::vector<ScriptAction>* actions,
                 std::string* error) {
  std::vector<ScriptAction> parsed;
  size_t start = 0;
  // The <= lets an empty text, or the rest after a final newline, count as one more empty line,
  // which is skipped. The loop ends once start is size + 1.
  for (int lineNumber = 1; start <= text.size(); ++lineNumber) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    // Returns false so that a caller can report and leave in one statement.
    const auto fail = [&](int column, const std::string& what) {
      *error = name + ":" + std::to_string(lineNumber) + ":" + std::to_string(column) + ": " + what;
      return false;
    };
    // Checked before the tokens are made, because strtoll stops at a zero byte and would take the
    // text before it for the whole number.
    if (line.find('\0') != std::string::npos) return fail(int(line.find('\0')) + 1, "a zero byte: not a text file");
    std::vector<Token> t;
    int bad = 0;
    if (!Tokens(line, &t, &bad)) return fail(bad, "a quote that is not closed");
    if (t.empty()) continue;
    ScriptAction action;
    action.where = name + ":" + std::to_string(lineNumber);
    long long number = 0;
    if (!Number(t[0].text, 0, maxFrame, &number))
      return fail(t[0].column, "expected a frame number from 0 to " + std::to_string(maxFrame) + ", got \"" + t[0].text + "\"");
    action.frame = int(number);
    if (t.size() < 2) return fail(int(line.size()) + 1, "expected an action after the frame");
    const std::string& verb = t[1].text;
    // low and high count the arguments after FRAME and ACTION, hence the + 2. "2 click" has two
    // tokens where click needs three, so the error points past the end at column 8; "2 click 1,2
    // 3,4 5" has one too many, and the error points at the 5 in column 17.
    const auto count = [&](size_t low, size_t high, const char* usage) {
      if (t.size() >= low + 2 && t.size() <= high + 2) return true;
      const int column = t.size() > high + 2 ? t[high + 2].column : int(line.size()) + 1;
      fail(column, std::string(t.size() > high + 2 ? "too many arguments" : "missing arguments") + ": " + usage);
      return false;
    };
    const auto tag = [&](const Token& token) {
      const auto code = gauge_host::ParseFourCC(token.text);
      if (!code) return fail(token.column, "expected a four-character tag, got \"" + token.text + "\"");
      action.tag = *code;
      return true;
    };
    const auto type = [&](const Token& token) {
      if (token.text == "int") action.type = gauge_host::DataValue::Type::kInt;
      else if (token.text == "real") action.type = gauge_host::DataValue::Type::kReal;
      else return fail(token.column, "expected int or real, got \"" + token.text + "\"");
      return true;
    };
    // Splits at the first comma, so "37,22" gives 37 and 22, while "1,2,3" fails because "2,3" is
    // not a number.
    const auto point = [&](const Token& token) {
      const size_t comma = token.text.find(',');
      long long x = 0, y = 0;
      if (comma == std::string::npos || !Number(token.text.substr(0, comma), INT32_MIN, INT32_MAX, &x) ||
          !Number(token.text.substr(comma + 1), INT32_MIN, INT32_MAX, &y))
        return fail(token.column, "expected X,Y, got \"" + token.text + "\"");
      action.x = int32_t(x);
      action.y = int32_t(y);
      return true;
    };
    using Kind = ScriptAction::Kind;
    if (verb == "click") {
      action.kind = Kind::kClick;
      if (!count(1, 2, "click X,Y or click GAUGE X,Y")) return false;
      // Four tokens mean a gauge was named; with three, gauge stays empty and the point is in
      // panel coordinates. Either way the point is the last token.
      if (t.size() == 4) action.gauge = t[2].text;
      if (!point(t.back())) return false;
    } else if (verb == "set") {
      action.kind = Kind::kSet;
      if (!count(3, 3, "set TAG int|real VALUE") || !tag(t[2]) || !type(t[3])) return false;
      // Kept as text: a value that is no number passes here and is judged when the action runs.
      action.value = t[4].text;
    } else if (verb == "type") {
      action.kind = Kind::kType;
      if (!count(2, 2, "type TAG int|real") || !tag(t[2]) || !type(t[3])) return false;
    } else if (verb == "answer") {
      action.kind = Kind::kAnswer;
      if (!count(2, 2, "answer TAG normal|unanswered|other-type") || !tag(t[2])) return false;
      const std::string& how = t[3].text;
      if (how == "normal") action.answer = gauge_host::DataStore::Override::kNone;
      else if (how == "unanswered") action.answer = gauge_host::DataStore::Override::kUnanswered;
      else if (how == "other-type") action.answer = gauge_host::DataStore::Override::kOtherType;
      else return fail(t[3].column, "expected normal, unanswered or other-type, got \"" + how + "\"");
    } else if (verb == "remove") {
      action.kind = Kind::kRemove;
      if (!count(1, 1, "remove TAG") || !tag(t[2])) return false;
    } else if (verb == "vehicle") {
      action.kind = Kind::kVehicle;
      if (!count(2, 2, "vehicle queryA|queryB VALUE|nan|unset")) return false;
      if (t[2].text != "queryA" && t[2].text != "queryB")
        return fail(t[2].column, "expected queryA or queryB, got \"" + t[2].text + "\"");
      action.queryA = t[2].text == "queryA";
      action.value = t[3].text;
    } else if (verb == "reload") {
      action.kind = Kind::kReload;
      if (!count(0, 0, "reload")) return false;
    } else if (verb == "wait-reload") {
      action.kind = Kind::kWaitReload;
      if (!count(1, 1, "wait-reload SECONDS")) return false;
      if (!Number(t[2].text, 1, 600, &number)) return fail(t[2].column, "expected whole seconds from 1 to 600");
      action.seconds = double(number);
    } else if (verb == "record") {
      // The second word chooses the kind, so it is looked at before the argument count, which
      // differs between start and stop.
      if (t.size() >= 3 && t[2].text == "start") {
        action.kind = Kind::kRecordStart;
        if (!count(1, 1, "record start")) return false;
      } else if (t.size() >= 3 && t[2].text == "stop") {
        action.kind = Kind::kRecordStop;
        if (!count(2, 3, "record stop FILE.json [golden]")) return false;
        action.path = t[3].text;
        if (t.size() == 5) {
          if (t[4].text != "golden") return fail(t[4].column, "expected golden or nothing, got \"" + t[4].text + "\"");
          action.golden = true;
        }
      } else {
        return fail(t.size() >= 3 ? t[2].column : int(line.size()) + 1, "expected record start or record stop FILE.json");
      }
    } else if (verb == "screenshot" || verb == "mark") {
      action.kind = verb == "mark" ? Kind::kMark : Kind::kScreenshot;
      if (!count(1, 1, verb == "mark" ? "mark FILE" : "screenshot FILE.png")) return false;
      action.path = t[2].text;
    } else {
      return fail(t[1].column, "unknown action \"" + verb +
                                   "\" (click, set, type, answer, remove, vehicle, reload, wait-reload, record, "
                                   "screenshot, mark)");
    }
    // Only a quoted "" gets here with an empty path, since the counts above have made sure that
    // the token exists.
    if ((action.kind == Kind::kRecordStop || action.kind == Kind::kScreenshot || action.kind == Kind::kMark) &&
        action.path.empty())
      return fail(t[2].column, "an empty file name");
    parsed.push_back(action);
  }
  *actions = std::move(parsed);
  return true;
}

bool LoadScript(const std::string& path, int maxFrame, std::vector<ScriptAction>* actions, std::string* error) {
  /* A FIFO or a device would hold the view before its window opens. */
  std::error_code code;
  if (!std::filesystem::is_regular_file(std::filesystem::u8path(path), code)) {
    *error = path + (std::filesystem::exists(std::filesystem::u8path(path), code) ? ": not a regular file" : ": cannot open: no such file");
    return false;
  }
  std::vector<uint8_t> bytes;
  if (!gauge_formats::ReadWholeFile(path, kMaxScript, &bytes, error)) return false;
  // The string is built from the whole byte range, so zero bytes survive to be reported by
  // ParseScript.
  return ParseScript(std::string(bytes.begin(), bytes.end()), path, maxFrame, actions, error);
}

}  // namespace gauge_workbench
