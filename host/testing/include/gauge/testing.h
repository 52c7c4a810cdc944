/* gauge/testing.h - a gauge plug-in under test, from C++: load the built
 * library by path, place it on a panel with its keywords, set the data
 * store and the vehicle queries, draw frames, click, and read back what the
 * gauge sent, what it played, what the host reported and what it drew.
 *
 *   gauge::testing::GaugeSpec lamp;
 *   lamp.plugin = GAUGE_TEST_PLUGIN;                 // gauge_add_plugin_test defines it
 *   lamp.signature = "lamp";
 *   lamp.name = "switch";
 *   lamp.x = lamp.y = 4;
 *   lamp.width = 56;
 *   lamp.height = 24;
 *   lamp.keywords = {"mesg getd int SWCH"};
 *   gauge::testing::Panel panel;
 *   panel.Size(64, 32).AddGauge(lamp).SetInt("SWCH", 0);
 *   gauge::testing::Result r = panel.Frame();          // loads the panel first
 *   r = panel.Click("switch", 20, 4);               // in the gauge's coordinates
 *   if (panel.Tag("SWCH") != gauge::testing::Value::Int(1)) ...
 *   r = panel.CompareGolden("golden/on.png", {.maxChannelDiff = 2});
 *
 * Every call goes through gauge-host's supervised engine: the plug-in runs
 * in a worker process (gauge-host-worker), so a crash, an abort, a C++
 * exception, exit() or a hang inside the plug-in ends that worker, not the
 * test program. The call then returns a failed Result whose message holds
 * the verdict in the words `gauge-host run` uses ("CRASHED: lamp.so, gauge
 * 'switch', DrawGauge, frame 2: SIGSEGV at ...") and the trace's last
 * events; every later call fails with the same verdict. gauge/testing_gtest.h
 * turns Results into GoogleTest assertions; this header needs no test
 * framework.
 *
 * The worker program is, in order: the GAUGE_TEST_WORKER environment
 * variable, Options::worker, which defaults to the SDK's own
 * gauge-host-worker (the GaugeSdk::testing target defines its path).
 *
 * Golden pictures are compared and rewritten as `gauge-host run` does:
 * GAUGE_UPDATE_GOLDENS=missing writes a golden that is not there,
 * =changed rewrites one that differs, =all writes every one.
 *
 * A Panel is used from one thread; it owns its worker process and ends it
 * (after shutting the host down) when it is destroyed.
 */
#ifndef GAUGE_TESTING_H
#define GAUGE_TESTING_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gauge::testing {

/* A data-store value. The host's own record of it stays in the host: this
 * header is installed alone, so a test includes no host header. */
struct Value {
  enum class Type { kInt, kReal };
  Type type = Type::kInt;
  int32_t intValue = 0;
  double realValue = 0;
  static Value Int(int32_t value) { return {Type::kInt, value, 0}; }
  static Value Real(double value) { return {Type::kReal, 0, value}; }
  bool operator==(const Value& other) const {
    return type == other.type && (type == Type::kInt ? intValue == other.intValue : realValue == other.realValue);
  }
};
/* "int 1", "real 0.25". */
std::string ToString(const Value& value);

/* One message the gauge sent (HostSendMessage). */
struct Message {
  int frame = 0;      /* 0 before the first frame */
  std::string gauge;  /* the gauge's name on the panel, "" for none */
  std::string during; /* the callback it was sent from: "DrawGauge", "GaugeMouseClick", ... */
  std::string id;     /* "getd", "setd" */
  std::string tag;    /* four characters: "SWCH" */
  std::string type;   /* "int", "real" */
  Value value;        /* a "setd": the value sent; an answered "getd": the value the host wrote */
  bool answered = false; /* a "getd" the data store answered */
};
std::string ToString(const Message& message); /* "frame 2 switch GaugeMouseClick: setd SWCH int 0" */

/* One sound the gauge played (HostPlaySound). */
struct Sound {
  int frame = 0;
  std::string gauge;
  std::string name;      /* as the gauge named it */
  bool resolved = false; /* the name found a WAV file that parses */
};

/* One diagnostic of the host: a leak, a refused keyword, a bad value, ... */
struct Report {
  int frame = 0;
  std::string gauge;
  std::string severity; /* "info", "warning", "error" */
  std::string code;     /* "leak", "refused-keyword", ... as gauge-host's summary names them */
  std::string text;     /* one line */
};

/* A drawn picture: 0x00RRGGBB words, row-major. */
struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint32_t> pixels;
  uint32_t At(uint32_t x, uint32_t y) const { return pixels[size_t(y) * width + x]; }
};

/* How far a picture may be from its golden and still match: a pixel
 * differs when one of its channels is off by more than maxChannelDiff, and
 * the picture matches with at most maxDifferingPixels differing pixels. */
struct Tolerance {
  int maxChannelDiff = 0;
  int64_t maxDifferingPixels = 0;
};

/* What a call did: ok, or failed with a message of one or more lines. */
class Result {
 public:
  static Result Pass() { return Result(); }
  static Result Fail(std::string message) {
    Result result;
    result.ok_ = false;
    result.message_ = std::move(message);
    return result;
  }
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& message() const { return message_; }

 private:
  bool ok_ = true;
  std::string message_;
};

/* One gauge of a panel the builder writes: the `gauge` line of a panel
 * definition (docs/panel-format.md) and its keyword lines. */
struct GaugeSpec {
  std::string plugin;    /* the library's path, or a name looked for in Options::pluginDirs */
  std::string signature; /* four characters, as the plug-in registered the kind */
  std::string name;      /* for clicks and in the trace; "" : the plug-in's name */
  int x = 0, y = 0;      /* on the panel */
  int width = 0, height = 0;
  std::vector<std::string> keywords; /* each "KEYWORD VALUE...": "mesg getd int SWCH" */
  std::string type;      /* four characters; "" : "gage" */
};

struct Options {
  /* The worker program; GAUGE_TEST_WORKER overrides it when set. */
#ifdef GAUGE_TESTING_WORKER
  std::string worker = GAUGE_TESTING_WORKER;
#else
  std::string worker;
#endif
  /* Where plug-ins named without a path, and assets, are looked for; empty:
   * gauge-host's defaults (the gauge project's build tree, the SDK's). */
  std::vector<std::string> pluginDirs;
  std::vector<std::string> assetDirs;
  /* The SDK's own assets (the standard font, the switch sounds), looked in
   * after the default asset directories; GaugeSdk::testing names them. */
#ifdef GAUGE_TESTING_ASSET_DIR
  std::string sdkAssetDir = GAUGE_TESTING_ASSET_DIR;
#else
  std::string sdkAssetDir;
#endif
  /* The time budget of each call into plug-in code; 0: gauge-host's default. */
  int callbackTimeoutMs = 0;
  /* How many of the trace's last events a failure's message quotes. */
  int traceTail = 12;
};

class Panel {
 public:
  explicit Panel(Options options = {});
  ~Panel();
  Panel(Panel&&) noexcept;
  Panel& operator=(Panel&&) noexcept;

  /* What is loaded, given before the first frame: either a whole panel
   * definition (name starts its error texts), or the panel's size and its
   * gauges one by one. */
  Panel& Text(std::string panelText, std::string name = "panel");
  Panel& Size(int width, int height, uint32_t background = 0x000000);
  Panel& AddGauge(GaugeSpec gauge);

  /* Data-store values and vehicle queries: before the first frame they are
   * the initial state, afterwards they apply before the next frame. */
  Panel& SetInt(const std::string& tag, int32_t value);
  Panel& SetReal(const std::string& tag, double value);
  Panel& Erase(const std::string& tag); /* its gets go unanswered */
  Panel& QueryA(float value);
  Panel& QueryB(int32_t value);

  /* Loads the panel in a new worker. Frame and Click call it first when it
   * has not run. Fails when the panel cannot be loaded or a tag is not four
   * characters. */
  Result Start();
  /* Draws count frames, one at a time, each after the changes set since the last. */
  Result Frame(int count = 1);
  /* A click after the last frame's draw, in the named gauge's coordinates;
   * fails, delivering nothing, when the click misses that gauge. */
  Result Click(const std::string& gauge, int x, int y);
  /* The same in panel coordinates. */
  Result ClickPanel(int x, int y);
  /* Shuts the host down (DestroyGauge, DLLKill, the leak reports); the
   * destructor does it when the test did not. */
  Result Shutdown();

  /* Frames drawn so far. */
  int frame() const;
  /* A tag's value in the data store after the last call; nullopt when unset. */
  std::optional<Value> Tag(const std::string& tag) const;
  /* Everything so far, in order. */
  std::vector<Message> Messages() const;
  std::vector<Message> MessagesOfFrame(int frame) const;
  std::vector<Sound> Sounds() const;
  std::vector<Report> Reports() const;
  /* The panel after the last call, and a gauge's own surface (null when no
   * gauge has that name). */
  const Picture& PanelPicture() const;
  const Picture* GaugePicture(const std::string& gauge) const;

  /* The panel's picture, or one gauge's, against a golden PNG (a relative
   * path is from the working directory). A failure says how many pixels
   * differ and where, and names the actual and the difference pictures it
   * wrote. GAUGE_UPDATE_GOLDENS may write the golden instead. */
  Result CompareGolden(const std::string& goldenPath, Tolerance tolerance = {}) const;
  Result CompareGaugeGolden(const std::string& gauge, const std::string& goldenPath, Tolerance tolerance = {}) const;

  /* The verdict when the worker is gone ("CRASHED: ..."), else "". */
  const std::string& verdict() const;
  /* The last count events of the trace, one JSON line each. */
  std::string TraceTail(int count) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace gauge::testing

#endif
