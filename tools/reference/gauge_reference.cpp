/* gauge-reference - makes the references that follow from the project's
 * tables, and says when the committed ones have drifted from them.
 *
 *   gauge-reference --check ROOT   exit 1 naming the first differing line
 *   gauge-reference --write ROOT   rewrite them in place (./dev docs)
 *
 * ROOT is the source tree. Three references are made:
 *   docs/services.md         whole, from the slot table (host_slots.def) and
 *                            the service contracts (service_contracts.def);
 *   docs/validator.md        the section between the "checks: generated" and
 *                            "checks: end" marker lines, from the validator's
 *                            check table; the rest of the file is hand-written,
 *                            but its table of example results must name
 *                            exactly the checks there are;
 *   docs/gauge-authoring.md  the section between the "services: generated"
 *                            and "services: end" marker lines: each named
 *                            service's prototype and contract from the same
 *                            tables as services.md, grouped and ordered by
 *                            the examples of tests/sdk/service_examples.cpp
 *                            (a source the build compiles), which it copies
 *                            in verbatim. Every named service has exactly one
 *                            example, and each example calls the services it
 *                            names.
 * Exit 0 when all match (or are rewritten), 1 on drift, a wrong example
 * table or a wrong service example, 2 when a file cannot be read or written
 * or a marker is missing or unclosed; then nothing is written. Files are
 * written whole or not at all. Native build only.
 */
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/validate/checks.h"
#include "formats/formats_io.h"
#include "output/console.h"
#include "output/text.h"
#include "gauge/abi/services.h"

namespace {

/* ---- docs/services.md ------------------------------------------------------ */

/* Each slot's result type and parameter list as the slot table spells them. */
struct SlotText {
  const char* result;
  const char* params;
};
constexpr SlotText kSlotTexts[] = {
#define GAUGE_SLOT(slot, shape, name, result, params, args) {#result, #params},
#include "gauge/abi/host_slots.def"
#undef GAUGE_SLOT
};
static_assert(sizeof(kSlotTexts) / sizeof(kSlotTexts[0]) == kHostSlotCount, "a text per slot");

/* "(Surface* surface, int32_t x)" -> "`Surface* surface`, `int32_t x`"; "none" for "(void)". */
std::string ArgumentList(std::string_view params) {
  params.remove_prefix(1);
  params.remove_suffix(1);
  if (params == "void") return "none";
  std::string out;
  while (!params.empty()) {
    const size_t comma = params.find(", ");
    out += (out.empty() ? "`" : ", `") + std::string(params.substr(0, comma)) + "`";
    params = comma == std::string_view::npos ? std::string_view() : params.substr(comma + 2);
  }
  return out;
}

/* The link target of a "## Name" heading: the name in lower case. */
std::string Anchor(std::string name) {
  for (char& c : name) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return name;
}

/* "HostWord HostService002(HostWord a0)", as the slot table spells it. */
std::string Prototype(const HostSlotInfo& info) {
  return std::string(kSlotTexts[info.slot].result) + " " + info.name + kSlotTexts[info.slot].params;
}

/* The slot takes words only (HostWord a0, a1, ...) and returns one. */
bool WordsOnly(int slot) {
  std::string words;
  for (int i = 0; i < kHostSlots[slot].words; ++i) words += (i == 0 ? "HostWord a" : ", HostWord a") + std::to_string(i);
  return std::string_view(kSlotTexts[slot].result) == "HostWord" &&
         kSlotTexts[slot].params == "(" + (words.empty() ? std::string("void") : words) + ")";
}

constexpr HostSlotShape kShapes[] = {HostSlotShape::kPlain,       HostSlotShape::kReference,
                                     HostSlotShape::kNullDefault, HostSlotShape::kPassThrough,
                                     HostSlotShape::kRecordResult, HostSlotShape::kRecordArgument};

/* text as lines of at most 100 columns, broken at spaces, ending in a blank line. */
std::string Paragraph(std::string_view text) {
  std::string out, line;
  while (!text.empty()) {
    const size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    if (!line.empty() && line.size() + 1 + word.size() > 100) out += line + "\n", line.clear();
    line += (line.empty() ? "" : " ") + std::string(word);
  }
  return out + line + "\n\n";
}

std::string ServicesReference() {
  const int services = int(sizeof(kHostServices) / sizeof(kHostServices[0]));
  std::string out;
  out += "# Host services\n\n";
  out += "<!-- Generated by gauge-reference from sdk/include/gauge/abi/host_slots.def and service_contracts.def.\n";
  out += "     Edit those and run ./dev docs; a test fails while this file differs. -->\n\n";
  out += Paragraph("A plug-in reaches the host through " + std::to_string(kHostSlotCount) +
                   " service slots. `DLLInitPrivate` hands it the host's table; plug-in code calls slot k only "
                   "through the forwarder of slot k (`gauge/host_services.h`), never by index. " +
                   std::to_string(services) + " slots are named services with a contract, below; the other " +
                   std::to_string(kHostSlotCount - services) + " (`HostServiceNNN`) are summed up by shape at the end.");
  out += Paragraph("Each service says when a gauge calls it (its call context), what its result says, and its "
                   "contract: who owns what, and what the gauge may rely on.");
  out += "| slot | service | call context | result |\n|---:|---|---|---|\n";
  for (const HostServiceInfo& service : kHostServices)
    out += "| " + std::to_string(service.slot) + " | [`" + service.name + "`](#" + Anchor(service.name) + ") | " +
           HostCallContextName(service.context) + " | `" + kSlotTexts[service.slot].result + "` |\n";
  for (const HostServiceInfo& service : kHostServices) {
    const HostSlotInfo& slot = kHostSlots[service.slot];
    const SlotText& text = kSlotTexts[service.slot];
    out += "\n## " + std::string(service.name) + "\n\n";
    out += "```c\n" + std::string(text.result) + " " + service.name + text.params + ";\n```\n\n";
    out += "- **slot:** " + std::to_string(service.slot) + ", " + HostSlotShapeName(slot.shape) + ": " +
           HostSlotShapeMeaning(slot.shape) + "\n";
    out += "- **arguments:** " + ArgumentList(text.params) + "\n";
    out += "- **result:** `" + std::string(text.result) + "`, " + service.result + "\n";
    out += "- **call context:** " + std::string(HostCallContextName(service.context)) + "\n";
    out += "- **contract:** " + std::string(service.contract) + "\n";
  }
  out += "\n## The other slots\n\n";
  out += Paragraph("The " + std::to_string(kHostSlotCount - services) +
                   " uncatalogued slots have a shape and an argument list but no contract: what they do is the "
                   "simulator's. gauge-host answers each with 0, null or a zeroed record and reports the first "
                   "call of each per plug-in (`unprovided-service`).");
  out += "| shape | slots | what the forwarder does |\n|---|---|---|\n";
  std::string ownForms; /* the slots whose argument list is not words in, a word out */
  for (HostSlotShape shape : kShapes) {
    std::vector<const HostSlotInfo*> slots;
    for (const HostSlotInfo& info : kHostSlots)
      if (info.shape == shape && FindHostService(info.slot) == nullptr) slots.push_back(&info);
    if (slots.empty()) continue;
    std::string list;
    if (shape == HostSlotShape::kPlain) {
      std::map<int, int> byWords;
      for (const HostSlotInfo* info : slots) {
        ++byWords[info->words];
        if (!WordsOnly(info->slot)) ownForms += "- `" + Prototype(*info) + "`\n";
      }
      list = std::to_string(slots.size()) + "; by argument words";
      for (const auto& [words, count] : byWords) list += ", " + std::to_string(words) + ": " + std::to_string(count);
    } else {
      for (const HostSlotInfo* info : slots) {
        list += (list.empty() ? "" : ", ") + std::to_string(info->slot);
        if (shape != HostSlotShape::kPassThrough) ownForms += "- `" + Prototype(*info) + "`\n";
      }
    }
    out += "| " + std::string(HostSlotShapeName(shape)) + " | " + list + " | " + HostSlotShapeMeaning(shape) + " |\n";
  }
  out += "\n" + Paragraph("The plain slots take and return words (`HostWord`) and the pass-through ones any "
                          "argument list, but for these:") +
         ownForms;
  return out;
}

/* ---- docs/validator.md ----------------------------------------------------- */

/* The marker lines around a generated section of a hand-written file: a
 * line starting with begin (it says where the section comes from), and a
 * line that is end. */
struct Markers {
  std::string_view begin;
  std::string_view end;
};
constexpr Markers kChecksMarkers = {"<!-- checks: generated", "<!-- checks: end -->"};

std::string TableCell(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '|' ? std::string("\\|") : std::string(1, c);
  return out;
}

std::string ChecksSection() {
  std::string out;
  out += std::string(kChecksMarkers.begin) +
         " by gauge-reference from the validator's check table; ./dev docs remakes it -->\n";
  std::string group;
  for (const gauge_validate::CheckInfo& check : gauge_validate::AllChecks()) {
    if (check.group != group) {
      group = check.group;
      out += "\n### " + group + "\n\n| check | rule |\n|---|---|\n";
    }
    out += "| `" + std::string(check.name) + "` | " + TableCell(check.rule) + " |\n";
  }
  out += "\n" + std::string(kChecksMarkers.end) + "\n";
  return out;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

/* Where the section between markers lies in text: [begin, end) in bytes, end
 * past the end marker's line. False with *error when the markers are not there once each. */
bool FindSection(std::string_view text, const Markers& markers, size_t* begin, size_t* end, std::string* error) {
  size_t at = 0;
  *begin = *end = std::string_view::npos;
  int begins = 0, ends = 0;
  for (std::string_view line : Lines(text)) {
    if (line.substr(0, markers.begin.size()) == markers.begin) ++begins, *begin = at;
    if (line == markers.end) ++ends, *end = at + line.size() + 1;
    at += line.size() + 1;
  }
  if (begins != 1 || ends != 1 || *begin > *end) {
    *error = "needs one line starting '" + std::string(markers.begin) + "' and, after it, one line '" +
             std::string(markers.end) + "'";
    return false;
  }
  *end = std::min(*end, text.size());
  return true;
}

/* The 1-based line of byte offset at. */
int LineOf(std::string_view text, size_t at) {
  int line = 1;
  for (size_t i = 0; i < at && i < text.size(); ++i) line += text[i] == '\n';
  return line;
}

constexpr std::string_view kExamplesHeader = "| check | example evidence |";

/* The hand-written table of example results after the generated section
 * (its header kExamplesHeader, its rows "| `check` | ... |") names exactly
 * the checks there are, each once. */
bool ExamplesNameTheChecks(std::string_view text, size_t from, std::string* error) {
  std::map<std::string, int> named; /* check -> line */
  int line = LineOf(text, from);
  bool inTable = false, found = false;
  for (std::string_view row : Lines(text.substr(from))) {
    if (row == kExamplesHeader) inTable = found = true;
    else if (inTable && row.substr(0, 1) != "|") inTable = false;
    else if (inTable && row.substr(0, 3) == "| `") {
      const std::string name(row.substr(3, row.find('`', 3) - 3));
      if (gauge_validate::FindCheck(name) == nullptr || named.count(name) != 0) {
        *error = ":" + std::to_string(line) + ": an example for `" + name + "`, which is " +
                 (named.count(name) != 0 ? "given already" : "no check");
        return false;
      }
      named[name] = line;
    }
    ++line;
  }
  if (!found) return *error = ": no table '" + std::string(kExamplesHeader) + "' after the generated list", false;
  for (const gauge_validate::CheckInfo& check : gauge_validate::AllChecks())
    if (named.count(check.name) == 0) {
      *error = ": no example result for check `" + std::string(check.name) + "`";
      return false;
    }
  return true;
}

std::string Shown(std::string_view line) { return "'" + gauge_output::EscapeControls(line) + "'"; }

/* ---- docs/gauge-authoring.md ---------------------------------------------- */

constexpr Markers kGuideMarkers = {"<!-- services: generated", "<!-- services: end -->"};
constexpr const char* kExamplesFile = "tests/sdk/service_examples.cpp";
constexpr std::string_view kExampleBegin = "// [example ";
constexpr std::string_view kExampleEnd = "// [example end]";

/* One example of tests/sdk/service_examples.cpp: its heading in the guide,
 * the services it shows, its code as the guide prints it. */
struct ServiceExample {
  std::string group;
  std::vector<std::string> services;
  std::string code;
  int line = 0; /* of its begin marker */
};

/* The examples of text, in order, each example's lines less its begin
 * marker's indent. False with *error for a begin marker that is not
 * "// [example GROUP: NAME ...]", one inside another example, or one never closed. */
bool ParseExamples(std::string_view text, std::vector<ServiceExample>* examples, std::string* error) {
  const std::string file = kExamplesFile;
  ServiceExample* open = nullptr;
  size_t indent = 0;
  int number = 0;
  for (std::string_view line : Lines(text)) {
    ++number;
    const size_t start = std::min(line.find_first_not_of(' '), line.size());
    const std::string_view marker = line.substr(start);
    if (marker == kExampleEnd) {
      if (open == nullptr) return *error = file + ":" + std::to_string(number) + ": an example end with no example", false;
      open = nullptr;
    } else if (marker.substr(0, kExampleBegin.size()) == kExampleBegin) {
      if (open != nullptr)
        return *error = file + ":" + std::to_string(number) + ": an example begins inside the one of line " +
                        std::to_string(open->line),
               false;
      const std::string_view head = marker.substr(kExampleBegin.size());
      const size_t colon = head.find(": ");
      if (colon == std::string_view::npos || colon == 0 || head.back() != ']')
        return *error = file + ":" + std::to_string(number) + ": an example marker is '" +
                        std::string(kExampleBegin) + "GROUP: NAME ...]', not " + Shown(marker),
               false;
      ServiceExample example;
      example.group = head.substr(0, colon);
      example.line = number;
      std::string_view names = head.substr(colon + 2, head.size() - colon - 3);
      while (!names.empty()) {
        const size_t space = names.find(' ');
        if (space != 0) example.services.emplace_back(names.substr(0, space));
        names = space == std::string_view::npos ? std::string_view() : names.substr(space + 1);
      }
      examples->push_back(std::move(example));
      open = &examples->back();
      indent = start;
    } else if (open != nullptr) {
      open->code += std::string(line.substr(std::min(start, indent))) + "\n";
    }
  }
  if (open != nullptr)
    return *error = file + ":" + std::to_string(open->line) + ": the example is not closed by '" +
                    std::string(kExampleEnd) + "'",
           false;
  return true;
}

const HostServiceInfo* FindServiceNamed(std::string_view name) {
  for (const HostServiceInfo& service : kHostServices)
    if (name == service.name) return &service;
  return nullptr;
}

/* "" when the examples name every named service once, only those, and each
 * example calls what it names; else the first fault, "LINE: ..." or ": ...". */
std::string ExamplesFault(const std::vector<ServiceExample>& examples) {
  std::map<std::string, int> named; /* service -> line of its example */
  for (const ServiceExample& example : examples) {
    const std::string at = ":" + std::to_string(example.line) + ": ";
    if (example.services.empty()) return at + "the example names no service";
    for (const std::string& name : example.services) {
      if (FindServiceNamed(name) == nullptr) return at + "the example names `" + name + "`, which is no named service";
      if (named.count(name) != 0)
        return at + "the example names `" + name + "`, named already by the example of line " +
               std::to_string(named[name]);
      if (example.code.find(name + "(") == std::string::npos)
        return at + "the example names `" + name + "` but does not call it";
      named[name] = example.line;
    }
  }
  for (const HostServiceInfo& service : kHostServices)
    if (named.count(service.name) == 0) return ": no example names `" + std::string(service.name) + "`";
  return "";
}

/* The guide's section: per example its heading, the contract of each service
 * it names (those that are no service are left out), then its code. */
std::string GuideSection(const std::vector<ServiceExample>& examples) {
  std::string out;
  out += std::string(kGuideMarkers.begin) + " by gauge-reference from the slot table, the service contracts and " +
         kExamplesFile + "; ./dev docs remakes it -->\n";
  for (const ServiceExample& example : examples) {
    out += "\n#### " + example.group + "\n";
    for (const std::string& name : example.services) {
      const HostServiceInfo* service = FindServiceNamed(name);
      if (service == nullptr) continue;
      const SlotText& text = kSlotTexts[service->slot];
      out += "\n[`" + name + "`](services.md#" + Anchor(name) + "), slot " + std::to_string(service->slot) +
             ": `" + text.result + " " + name + text.params + "`\n\n";
      out += "- **called from:** " + std::string(HostCallContextName(service->context)) + "\n";
      out += "- **returns:** " + std::string(service->result) + "\n";
      out += "- **contract:** " + std::string(service->contract) + "\n";
    }
    out += "\n```cpp\n" + example.code + "```\n";
  }
  out += "\n" + std::string(kGuideMarkers.end) + "\n";
  return out;
}

/* ---- checking and writing ---------------------------------------------------- */


/* "" when committed equals made, else where they first differ: "LINE: ...". */
std::string FirstDifference(std::string_view committed, std::string_view made, int firstLine) {
  if (committed == made) return "";
  const std::vector<std::string_view> a = Lines(committed), b = Lines(made);
  for (size_t i = 0; i < a.size() || i < b.size(); ++i) {
    const std::string where = std::to_string(firstLine + int(i)) + ": ";
    if (i >= a.size()) return where + "the file ends where the tables give " + Shown(b[i]);
    if (i >= b.size()) return where + "the tables end where the file has " + Shown(a[i]);
    if (a[i] != b[i]) return where + "the file has " + Shown(a[i]) + ", the tables give " + Shown(b[i]);
  }
  return std::to_string(firstLine + int(a.size())) + ": the two differ in their last line end";
}

bool Read(const std::string& path, std::string* text, std::string* error) {
  std::vector<uint8_t> bytes;
  if (!gauge_formats::ReadWholeFile(path, size_t(4) << 20, &bytes, error)) return false;
  text->assign(bytes.begin(), bytes.end());
  return true;
}

bool Write(const std::string& path, const std::string& text, std::string* error) {
  return gauge_formats::WriteFileAtomic(path, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, error);
}

/* One reference as made from the tables: where it goes, its new text, and
 * (checking) where the committed one first differs from it. */
struct Reference {
  std::string path;
  std::string text;
  std::string drift;
  std::string handWritten; /* what is wrong in the hand-written text, which writing cannot mend */
};

bool Services(const std::string& root, Reference* out, std::string* error) {
  out->path = root + "/docs/services.md";
  out->text = ServicesReference();
  std::string committed;
  if (gauge_formats::PathExists(out->path) && !Read(out->path, &committed, error)) return false;
  const std::string difference = FirstDifference(committed, out->text, 1);
  if (!difference.empty()) out->drift = "docs/services.md:" + difference;
  return true;
}

/* The hand-written file ROOT/relative with its section between markers
 * replaced by made; *committed is the file as it was, *sectionEnd where its
 * section ended. False when it cannot be read or lacks the markers. */
bool Splice(const std::string& root, const std::string& relative, const Markers& markers, const std::string& made,
            Reference* out, std::string* committed, size_t* sectionEnd, std::string* error) {
  out->path = root + "/" + relative;
  if (!Read(out->path, committed, error)) return false;
  size_t begin = 0;
  if (!FindSection(*committed, markers, &begin, sectionEnd, error)) return *error = relative + ": " + *error, false;
  out->text = committed->substr(0, begin) + made + committed->substr(*sectionEnd);
  const std::string difference = FirstDifference(std::string_view(*committed).substr(begin, *sectionEnd - begin), made,
                                                 LineOf(*committed, begin));
  if (!difference.empty()) out->drift = relative + ":" + difference;
  return true;
}

bool Validator(const std::string& root, Reference* out, std::string* error) {
  std::string text;
  size_t end = 0;
  if (!Splice(root, "docs/validator.md", kChecksMarkers, ChecksSection(), out, &text, &end, error)) return false;
  std::string examples;
  if (!ExamplesNameTheChecks(text, end, &examples)) out->handWritten = "docs/validator.md" + examples;
  return true;
}

bool Guide(const std::string& root, Reference* out, std::string* error) {
  std::string source;
  std::vector<ServiceExample> examples;
  if (!Read(root + "/" + kExamplesFile, &source, error) || !ParseExamples(source, &examples, error)) return false;
  std::string text;
  size_t end = 0;
  if (!Splice(root, "docs/gauge-authoring.md", kGuideMarkers, GuideSection(examples), out, &text, &end, error))
    return false;
  const std::string fault = ExamplesFault(examples);
  if (!fault.empty()) out->handWritten = kExamplesFile + fault;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"gauge-reference: the references made from the slot table, the service contracts, the "
               "validator's checks and the service examples"};
  app.allow_windows_style_options(false);
  std::string checkRoot, writeRoot;
  auto* check = app.add_option("--check", checkRoot, "source tree whose docs/ to compare with the tables");
  auto* write = app.add_option("--write", writeRoot, "source tree whose docs/ to rewrite from the tables");
  check->excludes(write);
  app.require_option(1);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  const bool writing = !writeRoot.empty();
  const std::string root = writing ? writeRoot : checkRoot;
  /* Everything is made before anything is written, so a failure leaves docs/ as it was. */
  std::vector<Reference> references;
  for (auto make : {Services, Validator, Guide}) {
    Reference reference;
    std::string error;
    if (!make(root, &reference, &error)) {
      gauge_output::Print(stderr, "gauge-reference: %s\n", error.c_str());
      return 2;
    }
    references.push_back(std::move(reference));
  }
  int drifted = 0, handWritten = 0;
  for (const Reference& reference : references) {
    if (!reference.handWritten.empty()) {
      gauge_output::Print(stderr, "%s\n", reference.handWritten.c_str());
      ++handWritten;
    }
    if (reference.drift.empty()) continue;
    std::string error;
    if (writing && !Write(reference.path, reference.text, &error)) {
      gauge_output::Print(stderr, "gauge-reference: %s\n", error.c_str());
      return 2;
    }
    if (!writing) gauge_output::Print(stderr, "%s\n", reference.drift.c_str());
    ++drifted;
  }
  if (drifted != 0 && !writing)
    gauge_output::Print(stderr,
                 "gauge-reference: the committed reference differs from the tables; run ./dev docs and commit docs/\n");
  if (handWritten != 0) gauge_output::Print(stderr, "gauge-reference: mend the hand-written text named above\n");
  return (drifted != 0 && !writing) || handWritten != 0 ? 1 : 0;
}
