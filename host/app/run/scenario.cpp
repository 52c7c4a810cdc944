/* scenario.cpp - reading and checking scenario files (docs/scenario-format.md).
 *
 * Every error names the JSON path of the value at fault, so an author can go
 * straight to it; nothing is half-accepted: the first error refuses the file.
 */
#include "app/run/scenario.h"

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "formats/formats_io.h"
#include "core/panel.h"
#include "app/run/pictures.h"
#include "output/text.h"

namespace gauge_app {
namespace {

using nlohmann::json;
using gauge_host::DataStore;
using gauge_host::DataValue;

// Turns the text of a scenario file into a Scenario or a one-line error. LoadScenario reads the
// bytes and ParseScenario hands them to ParseChecked, which scans the raw text, builds the JSON
// tree through StrictBuilder and then walks it with the Read functions. The walk has a fixed
// order, since timeline, save list and expectations are checked against the frame count read
// before them. The checkers throw a Refusal at the first fault and ParseChecked catches it. The
// result grows in a local Scenario and is moved to the caller's only on success, so a refused text
// leaves that object as it was.
constexpr size_t kMaxScenarioBytes = 16u << 20;
// The limit holds for one golden picture, not for all those of a scenario together.
constexpr size_t kMaxGoldenBytes = 64u << 20;
/* Far deeper than any scenario is written; values are checked recursively. */
constexpr size_t kMaxScenarioNesting = 64;

/* Thrown inside the parser only; ParseScenario turns it into the one-line error. */
struct Refusal {
  // Empty when the fault lies with the root object; the error then shows the message without a
  // path.
  std::string path;
  std::string message;
};

// Being noreturn, it lets functions such as Real and Code end in a refusal without a return value,
// and lets ReadChange leave mode unassigned on that branch.
[[noreturn]] void Refuse(const std::string& path, const std::string& message) { throw Refusal{path, message}; }

// Quotes the value as JSON in at most 40 bytes: a dump of 40 stays whole, one of 41 becomes its
// first 37 and three dots.
std::string Describe(const json& value) {
  std::string text = value.dump();
  if (text.size() > 40) text = text.substr(0, 37) + "...";
  return text;
}

// The root has the empty path, so its members get no leading dot: "" and "frames" give "frames",
// while "timeline[2]" and "frame" give "timeline[2].frame".
std::string Member(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }
std::string Element(const std::string& path, size_t index) { return path + "[" + std::to_string(index) + "]"; }

std::string KeyList(std::initializer_list<const char*> keys) {
  std::string list;
  for (const char* key : keys) list += (list.empty() ? "" : ", ") + std::string(key);
  return list;
}

/* An object whose keys must all be among allowed. */
const json& Object(const json& value, const std::string& path, std::initializer_list<const char*> allowed) {
  if (!value.is_object()) Refuse(path, "expected an object, got " + Describe(value));
  for (auto it = value.begin(); it != value.end(); ++it) {
    bool known = false;
    for (const char* key : allowed) known = known || it.key() == key;
    if (!known) Refuse(Member(path, it.key()), "unknown key (expected one of: " + KeyList(allowed) + ")");
  }
  // The argument itself comes back, so a caller can check a value and bind it in one expression.
  // The reference points into the caller's tree and lives as long as that does.
  return value;
}

const json& Array(const json& value, const std::string& path) {
  if (!value.is_array()) Refuse(path, "expected an array, got " + Describe(value));
  return value;
}

// Null means that the key is absent. A key given as JSON null is found, and so goes on to the type
// check of its reader instead of counting as left out.
const json* Find(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The error carries the path of the object that lacks the key, since the missing member has no
// place of its own in the file.
const json& Require(const json& object, const std::string& path, const char* key) {
  const json* value = Find(object, key);
  if (value == nullptr) Refuse(path, std::string("missing key \"") + key + "\"");
  return *value;
}

int64_t WholeNumber(const json& value, const std::string& path, int64_t low, int64_t high) {
  // nlohmann counts unsigned values as integers too, and reading one above INT64_MAX as int64_t
  // would wrap: 18446744073709551615 would pass for -1. The test therefore comes before the first
  // get<int64_t>. A number written 5.0 is a float to the parser and is refused.
  const bool fits = value.is_number_integer() &&
                    (!value.is_number_unsigned() || value.get<uint64_t>() <= uint64_t(INT64_MAX));
  if (!fits || value.get<int64_t>() < low || value.get<int64_t>() > high)
    Refuse(path, "expected a whole number from " + std::to_string(low) + " to " + std::to_string(high) + ", got " +
                     Describe(value));
  return value.get<int64_t>();
}

/* A number, or one of the texts "nan", "inf", "-inf" that JSON itself cannot spell. */
double Real(const json& value, const std::string& path) {
  // Whole numbers are taken as well, so {"real": 1} needs no decimal point.
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    if (text == "nan") return std::numeric_limits<double>::quiet_NaN();
    if (text == "inf") return std::numeric_limits<double>::infinity();
    if (text == "-inf") return -std::numeric_limits<double>::infinity();
  }
  Refuse(path, "expected a number (or \"nan\", \"inf\", \"-inf\"), got " + Describe(value));
}

std::string Text(const json& value, const std::string& path) {
  if (!value.is_string()) Refuse(path, "expected a text, got " + Describe(value));
  std::string text = value.get<std::string>();
  /* Paths and names end at a NUL for the system, so a "\u0000" would silently cut them short. */
  if (text.find('\0') != std::string::npos) Refuse(path, "a text may not hold the character \\u0000");
  return text;
}

bool Flag(const json& value, const std::string& path) {
  if (!value.is_boolean()) Refuse(path, "expected true or false, got " + Describe(value));
  return value.get<bool>();
}

// The example serves only the error text; it has no influence on what is accepted.
FourCC Code(const json& value, const std::string& path, const char* example) {
  if (value.is_string()) {
    if (auto code = gauge_host::ParseFourCC(value.get<std::string>()); code) return *code;
  }
  Refuse(path, std::string("expected a four-character code such as \"") + example + "\", got " + Describe(value));
}

FourCC DataType(const json& value, const std::string& path) {
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    // The four-character spelling with its trailing blank is accepted beside the short one.
    if (text == "int" || text == "int ") return kDataTypeInt;
    if (text == "real") return kDataTypeReal;
  }
  Refuse(path, "expected \"int\" or \"real\", got " + Describe(value));
}

/* {"int": 5} or {"real": -0.3}. */
DataValue Typed(const json& value, const std::string& path) {
  // Exactly one member is demanded first, and Object then limits its name to "int" or "real".
  // Together they guarantee that "real" exists when "int" is not found, which the last line relies
  // on: operator[] on a const object must not be given a missing key.
  if (!value.is_object() || value.size() != 1)
    Refuse(path, "expected a typed value such as {\"int\": 1} or {\"real\": -0.3}, got " + Describe(value));
  Object(value, path, {"int", "real"});
  if (const json* number = Find(value, "int"))
    return DataValue::Int(int32_t(WholeNumber(*number, Member(path, "int"), INT32_MIN, INT32_MAX)));
  return DataValue::Real(Real(value["real"], Member(path, "real")));
}

// Shared by state changes, where it makes an empty value, and by tag expectations, where it leaves
// the expected value empty. It has to be asked before Typed or Real, which would refuse the text.
bool IsUnset(const json& value) { return value.is_string() && value.get<std::string>() == "unset"; }

// Appends to *change whatever the object holds under "data", "answers" and "vehicle"; each may be
// absent. Other keys are not looked at, so the caller must have checked them with Object. Since
// nlohmann's default object sorts its keys, tags are stored in key order and not in the order of
// the file.
void ReadChange(const json& object, const std::string& path, StateChange* change) {
  if (const json* data = Find(object, "data")) {
    const std::string dataPath = Member(path, "data");
    if (!data->is_object()) Refuse(dataPath, "expected an object of tag: value, got " + Describe(*data));
    for (auto it = data->begin(); it != data->end(); ++it) {
      const std::string where = Member(dataPath, it.key());
      // The key is wrapped in a JSON value so that it passes through the same check, with the same
      // error, as a code given as a value.
      const FourCC tag = Code(json(it.key()), where, "AB_C");
      if (IsUnset(*it))
        change->data.emplace_back(tag, std::nullopt);
      else
        change->data.emplace_back(tag, Typed(*it, where));
    }
  }
  if (const json* answers = Find(object, "answers")) {
    const std::string answersPath = Member(path, "answers");
    if (!answers->is_object()) Refuse(answersPath, "expected an object of tag: how, got " + Describe(*answers));
    for (auto it = answers->begin(); it != answers->end(); ++it) {
      const std::string where = Member(answersPath, it.key());
      const FourCC tag = Code(json(it.key()), where, "TASC");
      // Anything but a text becomes "", which matches none of the three words and so ends in the
      // refusal below.
      const std::string how = it->is_string() ? it->get<std::string>() : "";
      DataStore::Override mode;
      if (how == "normal")
        mode = DataStore::Override::kNone;
      else if (how == "unanswered")
        mode = DataStore::Override::kUnanswered;
      else if (how == "other-type")
        mode = DataStore::Override::kOtherType;
      else
        Refuse(where, "expected \"normal\", \"unanswered\" or \"other-type\", got " + Describe(*it));
      change->answers.emplace_back(tag, mode);
    }
  }
  if (const json* vehicle = Find(object, "vehicle")) {
    const std::string vehiclePath = Member(path, "vehicle");
    Object(*vehicle, vehiclePath, {"queryA", "queryB"});
    // For "unset" the assigned value is an empty optional<float>, which fills the outer optional
    // with an empty inner one: the query is mentioned and has no value. Assigning std::nullopt
    // would clear the outer one instead and make the change look as if it did not mention the
    // query. queryB works the same way.
    if (const json* a = Find(*vehicle, "queryA"))
      change->queryA = IsUnset(*a) ? std::optional<float>() : float(Real(*a, Member(vehiclePath, "queryA")));
    if (const json* b = Find(*vehicle, "queryB"))
      change->queryB = IsUnset(*b) ? std::optional<int32_t>()
                                   : int32_t(WholeNumber(*b, Member(vehiclePath, "queryB"), INT32_MIN, INT32_MAX));
  }
}

// Frames count from 1, and the last one is included: with 600 frames, 600 passes while 0 and 601
// are refused. The count must have been read before this is called.
int Frame(const json& object, const std::string& path, int frames) {
  return int(WholeNumber(Require(object, path, "frame"), Member(path, "frame"), 1, frames));
}

std::string OptionalGauge(const json& object, const std::string& path) {
  const json* gauge = Find(object, "gauge");
  if (gauge == nullptr) return "";
  const std::string name = Text(*gauge, Member(path, "gauge"));
  // The empty text already stands for "no gauge given" in the result, so an explicit "" is refused
  // instead of being taken for an absent key.
  if (name.empty()) Refuse(Member(path, "gauge"), "a gauge name cannot be empty");
  return name;
}

// Entries keep the order of the file. They are neither sorted nor merged, and several may name the
// same frame; RunValues then reports their changes in list order.
void ReadTimeline(const json& timeline, const std::string& path, int frames, Scenario* scenario) {
  Array(timeline, path);
  for (size_t i = 0; i < timeline.size(); ++i) {
    const std::string where = Element(path, i);
    const json& entry = Object(timeline[i], where, {"frame", "note", "data", "answers", "vehicle", "clicks"});
    TimelineEntry out;
    out.where = where;
    out.frame = Frame(entry, where, frames);
    if (const json* note = Find(entry, "note")) out.note = Text(*note, Member(where, "note"));
    ReadChange(entry, where, &out.change);
    if (const json* clicks = Find(entry, "clicks")) {
      const std::string clicksPath = Member(where, "clicks");
      Array(*clicks, clicksPath);
      for (size_t c = 0; c < clicks->size(); ++c) {
        const std::string clickPath = Element(clicksPath, c);
        const json& click = Object((*clicks)[c], clickPath, {"x", "y", "gauge"});
        Click parsed;
        parsed.where = clickPath;
        // Stays empty when the click names no gauge.
        parsed.gauge = OptionalGauge(click, clickPath);
        // Only the range of int32_t is checked at this point, so negative coordinates pass; the
        // panel's size plays no part here.
        parsed.x = int32_t(WholeNumber(Require(click, clickPath, "x"), Member(clickPath, "x"), INT32_MIN, INT32_MAX));
        parsed.y = int32_t(WholeNumber(Require(click, clickPath, "y"), Member(clickPath, "y"), INT32_MIN, INT32_MAX));
        out.clicks.push_back(parsed);
      }
    }
    scenario->timeline.push_back(std::move(out));
  }
}

void ReadSave(const json& save, const std::string& path, int frames, Scenario* scenario) {
  Object(save, path, {"frames", "scale", "gauges", "sheet"});
  // A set sorts the frames and drops duplicates: [3, 1, 3] is saved as 1, 3. The limit below
  // therefore counts distinct frames.
  std::set<int> chosen;
  if (const json* list = Find(save, "frames")) {
    const std::string listPath = Member(path, "frames");
    // The type is asked first because get<std::string> throws on a value that is not a text.
    if (list->is_string() && list->get<std::string>() == "all") {
      for (int f = 1; f <= frames; ++f) chosen.insert(f);
    } else {
      if (!list->is_array()) Refuse(listPath, "expected an array of frame numbers or \"all\", got " + Describe(*list));
      for (size_t i = 0; i < list->size(); ++i)
        chosen.insert(int(WholeNumber((*list)[i], Element(listPath, i), 1, frames)));
    }
  }
  if (chosen.size() > kMaxSavedFrames)
    Refuse(Member(path, "frames"), "at most " + std::to_string(kMaxSavedFrames) + " frames can be saved, not " +
                                       std::to_string(chosen.size()));
  // Without "frames", or with an empty array, nothing was chosen and the list is empty.
  scenario->saveFrames.assign(chosen.begin(), chosen.end());
  // A key that is absent leaves the field at the default Scenario gives it; this holds for scale,
  // gauges and sheet alike.
  if (const json* scale = Find(save, "scale")) scenario->scale = int(WholeNumber(*scale, Member(path, "scale"), 1, kMaxScale));
  if (const json* gauges = Find(save, "gauges")) scenario->saveGauges = Flag(*gauges, Member(path, "gauges"));
  if (const json* sheet = Find(save, "sheet")) scenario->contactSheet = Flag(*sheet, Member(path, "sheet"));
}

/* The pictures a run keeps for saving must fit the machine: refused here,
 * before anything runs, rather than found out by exhausting its memory. The
 * panel's size comes from its definition; one that does not parse is left
 * for the run to report. */
void CheckPictureMemory(const Scenario& scenario) {
  std::vector<uint8_t> bytes;
  std::string ignored;
  gauge_host::PanelDefinition panel;
  // Neither failure is an error here, which is why its text goes into a variable that nobody
  // reads.
  if (!gauge_formats::ReadWholeFile(scenario.panelPath, gauge_host::kMaxPanelFileBytes, &bytes, &ignored) ||
      !gauge_host::ParsePanel(std::string(bytes.begin(), bytes.end()), scenario.panelPath, &panel, &ignored))
    return;
  // The cast comes before the multiplication, so that the product is formed in 64 bits.
  const uint64_t panelPixels = uint64_t(panel.width) * panel.height;
  // The scale counts in both directions: an 800 x 600 panel has 480000 pixels, and at scale 2 its
  // picture has 1920000.
  const uint64_t scaled = panelPixels * uint64_t(scenario.scale) * uint64_t(scenario.scale);
  const std::string size = std::to_string(panel.width) + " x " + std::to_string(panel.height);
  // This applies even when no frame is saved, as the scale alone decides it. It also bounds scaled
  // for the multiplication by tiles further down.
  if (scaled > kMaxPicturePixels)
    Refuse("save.scale", "the " + size + " panel at scale " + std::to_string(scenario.scale) + " makes a picture of " +
                             std::to_string(scaled >> 20) + " Mi pixels, more than the limit of " +
                             std::to_string(kMaxPicturePixels >> 20) + " Mi");
  const size_t saved = scenario.saveFrames.size();
  // A sheet shows at most kMaxSheetTiles frames, so more saved frames do not enlarge it. With none
  // saved the product is 0 and the sheet check passes.
  const size_t tiles = std::min(saved, kMaxSheetTiles);
  if (scenario.contactSheet && tiles * scaled > kMaxPicturePixels)
    Refuse("save.sheet", "a contact sheet of " + std::to_string(tiles) + " frames of the " + size +
                             " panel at scale " + std::to_string(scenario.scale) + " exceeds the limit of " +
                             std::to_string(kMaxPicturePixels >> 20) + " Mi pixels; set \"sheet\": false");
  uint64_t gaugePixels = 0;
  if (scenario.saveGauges)
    for (const gauge_host::PanelGauge& gauge : panel.gauges) gaugePixels += uint64_t(gauge.spec.width) * gauge.spec.height;
  // Held pictures are counted at the panel's own size, without the scale, at four bytes a pixel.
  // With "gauges" on, each frame also holds one picture per gauge. 100 frames of an 800 x 600
  // panel without gauge pictures make 192000000 bytes, about 183 MiB.
  const uint64_t held = uint64_t(saved) * (panelPixels + gaugePixels) * 4;
  if (held > kMaxHeldPictureBytes)
    Refuse("save.frames", std::to_string(saved) + " saved frames of this panel hold " + std::to_string(held >> 20) +
                              " MiB of pictures until they are written, more than the limit of " +
                              std::to_string(kMaxHeldPictureBytes >> 20) + " MiB");
}

// Only "id" and "tag" are required. The type is read before the value because it decides how the
// value is parsed and where it goes: 5 under "int" fills intValue, under "real" it fills
// realValue. A type may stand without a value, but not the other way round.
ExpectedMessage ReadExpectedMessage(const json& item, const std::string& path) {
  Object(item, path, {"id", "tag", "type", "value"});
  ExpectedMessage message;
  message.id = Code(Require(item, path, "id"), Member(path, "id"), "setd");
  if (message.id != kMessageGetData && message.id != kMessageSetData)
    Refuse(Member(path, "id"), "expected \"getd\" or \"setd\", got " + Describe(item["id"]));
  message.tag = Code(Require(item, path, "tag"), Member(path, "tag"), "swAB");
  if (const json* type = Find(item, "type")) message.type = DataType(*type, Member(path, "type"));
  if (const json* value = Find(item, "value")) {
    if (!message.type) Refuse(Member(path, "value"), "a value needs its \"type\" (\"int\" or \"real\")");
    if (*message.type == kDataTypeInt)
      message.intValue = int32_t(WholeNumber(*value, Member(path, "value"), INT32_MIN, INT32_MAX));
    else
      message.realValue = Real(*value, Member(path, "value"));
  }
  return message;
}

std::string FramePrefix(int frame) { return "frame " + std::to_string(frame) + ": "; }

// Fills *out from one entry. The one key that names a kind selects the branch, and each branch
// sets the kind, reads its own fields and composes a default name. The frame count and the
// directory are taken from scenario, which must hold both by now.
void ReadExpectation(const json& entry, const std::string& path, const Scenario& scenario, bool goldensMayBeMissing,
                     Expectation* out) {
  static const std::initializer_list<const char*> kinds = {"tag", "messages", "sounds", "image", "noReports"};
  const char* kind = nullptr;
  for (const char* key : kinds) {
    // An entry that is not an object leaves kind null and is refused after the loop with a message
    // of its own.
    if (!entry.is_object() || !entry.contains(key)) continue;
    if (kind != nullptr)
      Refuse(path, std::string("one expectation per entry: both \"") + kind + "\" and \"" + key + "\" given");
    kind = key;
  }
  if (kind == nullptr) {
    if (!entry.is_object()) Refuse(path, "expected an object, got " + Describe(entry));
    Refuse(path, "expected one of the keys " + KeyList(kinds));
  }
  // A std::string makes the comparisons below compare text; kind itself is a pointer, and == on it
  // would compare addresses.
  const std::string what = kind;
  out->where = path;
  std::string name;
  if (what == "tag") {
    // Each branch repeats the key check with the keys of its own kind, so that for example
    // "maxChannelDiff" beside "tag" is refused as unknown.
    Object(entry, path, {"name", "frame", "tag", "value"});
    out->kind = Expectation::Kind::kTag;
    out->frame = Frame(entry, path, scenario.frames);
    out->tag = Code(entry["tag"], Member(path, "tag"), "swAB");
    const json& value = Require(entry, path, "value");
    // "value" must be present even here; an expectation that the tag has none is written "unset"
    // and leaves out->value empty.
    if (!IsUnset(value)) out->value = Typed(value, Member(path, "value"));
    name = FramePrefix(out->frame) + "tag " + gauge_host::FourCCText(out->tag);
  } else if (what == "messages") {
    Object(entry, path, {"name", "frame", "messages", "gauge", "during", "as"});
    out->kind = Expectation::Kind::kMessages;
    out->frame = Frame(entry, path, scenario.frames);
    out->gauge = OptionalGauge(entry, path);
    const std::string listPath = Member(path, "messages");
    const json& list = Array(entry["messages"], listPath);
    // The order of the list is kept, and an empty list is accepted.
    for (size_t i = 0; i < list.size(); ++i) out->messages.push_back(ReadExpectedMessage(list[i], Element(listPath, i)));
    if (const json* during = Find(entry, "during")) {
      out->during = Text(*during, Member(path, "during"));
      // An explicit "" is refused as well, because the empty text in out->during means that the
      // key was not given.
      if (out->during != "draw" && out->during != "click")
        Refuse(Member(path, "during"), "expected \"draw\" or \"click\", got " + Describe(*during));
    }
    if (const json* as = Find(entry, "as")) {
      const std::string text = Text(*as, Member(path, "as"));
      if (text != "sent" && text != "answered")
        Refuse(Member(path, "as"), "expected \"sent\" or \"answered\", got " + Describe(*as));
      out->answered = text == "answered";
    }
    // For frame 3 with "during": "click" and "gauge": "fuel" this gives "frame 3: messages of the
    // click from fuel".
    name = FramePrefix(out->frame) + (out->answered ? "messages as answered" : "messages") + (out->during.empty() ? "" : " of the " + out->during) +
           (out->gauge.empty() ? "" : " from " + out->gauge);
  } else if (what == "sounds") {
    Object(entry, path, {"name", "frame", "sounds", "gauge"});
    out->kind = Expectation::Kind::kSounds;
    out->frame = Frame(entry, path, scenario.frames);
    out->gauge = OptionalGauge(entry, path);
    const std::string listPath = Member(path, "sounds");
    const json& list = Array(entry["sounds"], listPath);
    for (size_t i = 0; i < list.size(); ++i) out->sounds.push_back(Text(list[i], Element(listPath, i)));
    name = FramePrefix(out->frame) + "sounds" + (out->gauge.empty() ? "" : " from " + out->gauge);
  } else if (what == "image") {
    Object(entry, path, {"name", "frame", "image", "gauge", "maxChannelDiff", "maxDifferingPixels"});
    out->kind = Expectation::Kind::kImage;
    out->frame = Frame(entry, path, scenario.frames);
    out->gauge = OptionalGauge(entry, path);
    const std::string imagePath = Member(path, "image");
    const std::string file = Text(entry["image"], imagePath);
    if (file.empty()) Refuse(imagePath, "the golden picture's path is empty");
    out->imagePath = JoinPath(scenario.directory, file);
    // The path as the scenario spells it, used in the default name; imagePath is the one that is
    // opened.
    out->imageFile = file;
    std::vector<uint8_t> bytes;
    std::string error;
    const bool read = gauge_formats::ReadWholeFile(out->imagePath, kMaxGoldenBytes, &bytes, &error);
    std::error_code code;
    // Separates a file that is not there from one that exists but cannot be read, for the two are
    // handled differently below. The error_code overload reports a failed lookup through code
    // instead of throwing.
    out->goldenMissing = !read && !std::filesystem::exists(std::filesystem::u8path(out->imagePath), code);
    if (!read && !goldensMayBeMissing)
      Refuse(imagePath, error + (out->goldenMissing ? "; run with --update-goldens=missing to write it from this run" : ""));
    // Reached only with goldensMayBeMissing. A missing file is recorded by goldenMissing alone,
    // while a file that failed to read keeps its error text in goldenError and the scenario still
    // loads.
    if (!read && !out->goldenMissing) out->goldenError = error;
    if (read && !DecodePng(bytes, &out->golden, &error)) {
      if (!goldensMayBeMissing) Refuse(imagePath, out->imagePath + ": " + error);
      // Discards whatever a failed decoding left in the picture, so that goldenError goes with an
      // empty golden.
      out->golden = Picture{};
      out->goldenError = out->imagePath + ": " + error;
    }
    if (const json* tolerance = Find(entry, "maxChannelDiff"))
      out->maxChannelDiff = int(WholeNumber(*tolerance, Member(path, "maxChannelDiff"), 0, 255));
    if (const json* count = Find(entry, "maxDifferingPixels"))
      out->maxDifferingPixels = WholeNumber(*count, Member(path, "maxDifferingPixels"), 0, INT64_MAX);
    name = FramePrefix(out->frame) + (out->gauge.empty() ? "panel" : out->gauge) + " matches " + file;
  } else {
    Object(entry, path, {"name", "noReports"});
    out->kind = Expectation::Kind::kNoReports;
    // As in ReadChange, a value of another type turns into "" and falls through to the refusal.
    const std::string level = entry["noReports"].is_string() ? entry["noReports"].get<std::string>() : "";
    if (level == "error")
      out->severity = gauge_host::Severity::kError;
    else if (level == "warning")
      out->severity = gauge_host::Severity::kWarning;
    else if (level == "info")
      out->severity = gauge_host::Severity::kInfo;
    else
      Refuse(Member(path, "noReports"), "expected \"error\", \"warning\" or \"info\", got " + Describe(entry["noReports"]));
    // The level is a threshold, and the name spells it out: "no reports of error", "no reports of
    // warning or error", "no reports of info or worse".
    name = std::string("no reports of ") + level + (level == "info" ? " or worse" : level == "warning" ? " or error" : "");
  }
  // The composed name is only the default; a "name" in the entry replaces it.
  out->name = name;
  if (const json* given = Find(entry, "name")) out->name = Text(*given, Member(path, "name"));
}

/* Builds the document from the parser's events, so that a fault is known
 * with its byte position: a syntax error, a number beyond the double range
 * (which nlohmann reports without a position when it throws), or a key given
 * twice in one object (nlohmann would keep the last; an author who wrote
 * "frames" twice meant one of them). */
class StrictBuilder {
 public:
  // The tree is written into *root, which the caller owns and must keep alive. A failed parse
  // leaves it partly filled, so ParseChecked returns without looking at it.
  explicit StrictBuilder(json* root) : root_(root) {}

  // From here to parse_error these are the callbacks that nlohmann's sax_parse calls as it reads;
  // one that returns false stops the parse.
  bool null() { return Add(json(nullptr)); }
  bool boolean(bool value) { return Add(json(value)); }
  bool number_integer(json::number_integer_t value) { return Add(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return Add(json(value)); }
  bool number_float(json::number_float_t value, const std::string&) { return Add(json(value)); }
  bool string(std::string& value) { return Add(json(std::move(value))); }
  // The SAX interface demands this callback, though JSON text has no binary values that could
  // cause it.
  bool binary(json::binary_t&) { return Fail("binary values are not JSON"); }
  bool start_object(std::size_t) {
    if (!Add(json::object())) return false;
    // Objects get a key set and arrays do not: keys_ has one entry for each open object, open_ one
    // for each open container. That is why end_object pops both and end_array only open_.
    keys_.emplace_back();
    return true;
  }
  bool key(std::string& key) {
    // The insert copies the key, which is still needed for the message and for the move into key_
    // after it.
    if (!keys_.back().insert(key).second) return Fail("key \"" + key + "\" appears twice in one object", false);
    key_ = std::move(key);
    return true;
  }
  bool end_object() {
    keys_.pop_back();
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return Add(json::array()); }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  template <typename Exception>
  bool parse_error(std::size_t position, const std::string&, const Exception& error) {
    std::string reason = error.what();
    /* "[json.exception.parse_error.101] parse error at line 3, column 5: syntax error ..." -> the part after ": ". */
    if (size_t colon = reason.find(": "); colon != std::string::npos) reason = reason.substr(colon + 2);
    else if (size_t bracket = reason.find("] "); bracket != std::string::npos) reason = reason.substr(bracket + 2);
    // Kept as a byte position; ParseChecked turns it into line and column with LineColumn, as the
    // text is not known here.
    byte_ = position;
    message_ = "not valid JSON: " + reason;
    located_ = true;
    return false;
  }

  bool located() const { return located_; }
  size_t byte() const { return byte_; }
  const std::string& message() const { return message_; }

 private:
  // By default a failure carries no position, and the error then names the file alone.
  bool Fail(const std::string& message, bool located = false) {
    message_ = message;
    located_ = located;
    return false;
  }
  // Puts a value where the parse stands: as the root when nothing is open, at the end of an open
  // array, or under the key last read in an open object. A container is then opened itself, and
  // the values that follow go into it until its end event.
  bool Add(json value) {
    json* placed;
    if (open_.empty()) {
      *root_ = std::move(value);
      placed = root_;
    } else if (open_.back()->is_array()) {
      open_.back()->push_back(std::move(value));
      placed = &open_.back()->back();
    } else {
      // key_ still belongs to this value: it is used before a nested object can bring keys of its
      // own.
      placed = &(*open_.back())[key_];
      *placed = std::move(value);
    }
    if (placed->is_structured()) open_.push_back(placed);
    return true;
  }

  json* root_;
  // The chain of open containers, outermost first. The pointers stay valid because a parent
  // receives no new element while its child is open; a push_back may move an array's earlier
  // elements, but those are already closed.
  std::vector<json*> open_;
  std::vector<std::set<std::string>> keys_;
  std::string key_;
  size_t byte_ = 0;
  bool located_ = false;
  std::string message_;
};

// Takes a 1-based byte position and counts the bytes in front of it. In "{", a newline, a blank
// and "x", byte 4 is the "x" and gives "2:2". Columns count bytes, not characters, and a position
// past the end stops at the end of the text.
std::string LineColumn(const std::string& text, size_t byte) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i + 1 < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return std::to_string(line) + ":" + std::to_string(column);
}

/* What the parser cannot be trusted with: a NUL byte (nlohmann's lexer takes
 * it for the end of the text and accepts "{...}\0garbage"), and nesting deeper
 * than any scenario needs (values are walked recursively later). The byte
 * position (1-based, as nlohmann counts) of the first such fault, or 0. */
size_t UntrustedAt(const std::string& text, std::string* message) {
  bool inString = false, escaped = false;
  size_t depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\0') {
      *message = "a NUL byte, which no JSON text holds";
      return i + 1;
    }
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // The 64th level is still accepted and the 65th is refused.
      if (++depth > kMaxScenarioNesting) {
        *message = "nested more than " + std::to_string(kMaxScenarioNesting) + " levels deep";
        return i + 1;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The check for depth > 0 keeps a stray closing bracket from wrapping the unsigned count.
      // Whether brackets match in kind is left to the parser.
      --depth;
    }
  }
  return 0;
}

bool ParseChecked(const std::string& text, const std::string& name, const std::string& baseDir, Scenario* scenario,
                  std::string* error, bool goldensMayBeMissing);

}  // namespace

// The name appears in front of each error and is stored as the scenario's path; relative paths in
// the text are joined to baseDir. *error is written only on failure. goldensMayBeMissing matters
// only to image expectations.
bool ParseScenario(const std::string& text, const std::string& name, const std::string& baseDir, Scenario* scenario,
                   std::string* error, bool goldensMayBeMissing) {
  /* Paths and keys in the messages come from the file: one line whatever they hold. */
  if (ParseChecked(text, name, baseDir, scenario, error, goldensMayBeMissing)) return true;
  *error = gauge_output::EscapeControls(*error);
  return false;
}

namespace {

bool ParseChecked(const std::string& text, const std::string& name, const std::string& baseDir, Scenario* scenario,
                  std::string* error, bool goldensMayBeMissing) {
  std::string untrusted;
  if (size_t at = UntrustedAt(text, &untrusted)) {
    *error = name + ":" + LineColumn(text, at) + ": " + untrusted;
    return false;
  }
  json root;
  StrictBuilder builder(&root);
  // The last argument makes the parser refuse text after the end of the document. A fault with a
  // known byte is reported as name:line:column, one without, such as a repeated key, with the name
  // only.
  if (!json::sax_parse(text, &builder, json::input_format_t::json, true)) {
    *error = name + (builder.located() ? ":" + LineColumn(text, builder.byte()) : std::string()) + ": " +
             builder.message();
    return false;
  }

  Scenario out;
  out.path = name;
  out.directory = baseDir;
  try {
    // This also refuses a root that is not an object, so the Find and Require calls below can
    // count on one.
    Object(root, "", {"description", "panel", "frames", "initial", "timeline", "save", "expect"});
    if (const json* description = Find(root, "description")) out.description = Text(*description, "description");
    const std::string panel = Text(Require(root, "", "panel"), "panel");
    if (panel.empty()) Refuse("panel", "the panel definition's path is empty");
    out.panelPath = JoinPath(baseDir, panel);
    std::string unreadable;
    // Only whether the file can be opened is tested here; its contents are first looked at in
    // CheckPictureMemory.
    if (!gauge_formats::CanReadRegularFile(out.panelPath, &unreadable))
      Refuse("panel", "cannot open the panel definition " + unreadable);
    // Comes before everything that names a frame, as those numbers are checked against it.
    out.frames = int(WholeNumber(Require(root, "", "frames"), "frames", 1, kMaxFrames));
    if (const json* initial = Find(root, "initial")) {
      Object(*initial, "initial", {"data", "answers", "vehicle"});
      ReadChange(*initial, "initial", &out.initial);
    }
    if (const json* timeline = Find(root, "timeline")) ReadTimeline(*timeline, "timeline", out.frames, &out);
    if (const json* save = Find(root, "save")) ReadSave(*save, "save", out.frames, &out);
    // Needs the panel path, the saved frames and the scale, so it follows ReadSave. It comes
    // before the expectations, whose golden pictures are read and decoded into memory.
    CheckPictureMemory(out);
    if (const json* expect = Find(root, "expect")) {
      Array(*expect, "expect");
      for (size_t i = 0; i < expect->size(); ++i) {
        // Each entry is filled completely before it joins the list; a refusal on the way drops it
        // together with the local Scenario.
        Expectation expectation;
        ReadExpectation((*expect)[i], Element("expect", i), out, goldensMayBeMissing, &expectation);
        out.expectations.push_back(std::move(expectation));
      }
    }
  } catch (const Refusal& refusal) {
    *error = name + ": " + (refusal.path.empty() ? "" : refusal.path + ": ") + refusal.message;
    return false;
  } catch (const json::exception& unexpected) {
    /* Every value is type-checked before use; this only keeps a missed case from ending the program. */
    *error = name + ": " + unexpected.what();
    return false;
  }
  *scenario = std::move(out);
  return true;
}

}  // namespace

// Paths inside the scenario are resolved from the directory of its own file, not from the working
// directory. A file that cannot be read within kMaxScenarioBytes fails before any parsing, with
// the reader's error.
bool LoadScenario(const std::string& path, Scenario* scenario, std::string* error, bool goldensMayBeMissing) {
  std::vector<uint8_t> bytes;
  if (!gauge_formats::ReadWholeFile(path, kMaxScenarioBytes, &bytes, error)) return false;
  return ParseScenario(std::string(bytes.begin(), bytes.end()), path, gauge_formats::DirectoryOf(path), scenario, error,
                       goldensMayBeMissing);
}

}  // namespace gauge_app
