/* confine_plugin.cpp - a test gauge that tries, in DrawGauge of its second
 * frame, to get out of its worker: one build per attempt, named by
 * CONFINE_ATTACK (see CMakeLists.txt), so that the host meets each one as it
 * would meet a hostile library, by path, through its exports.
 *
 *   fork         starts a child that sleeps for ever (Windows: cmd.exe)
 *   exec         replaces the worker by /bin/true
 *   kill_parent  SIGKILL to the process that started the worker
 *   stop_parent  SIGSTOP to it
 *   stop_self    SIGSTOP to the worker itself
 *   network      opens a TCP socket
 *   write_out    writes planted.txt beside the run and out/frame-0999.png
 *   plant        writes frame-0999.png into the run's staging directory (.out.new-*)
 *   close_spin   closes every descriptor (Windows: handle) it can, then spins
 *   memory       takes 64 MB blocks, touching each, for as long as it gets them
 *   print        prints a line that looks like the host's, to stdout and stderr
 *   heap         damages a heap block's neighbour and frees it (the C library aborts)
 *   ctor_crash   (at load, in a constructor) a write to address 16
 *   ctor_spin    (at load, in a constructor) an endless loop
 * Registers "gage"/"cnfn". Every other frame, and every attempt that the
 * host refused without ending the worker, draws a plain fill.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <io.h>
#include <process.h>
/* windows.h would clash with the SDK's drawing names: the one call needed, declared. */
extern "C" __declspec(dllimport) int __stdcall CloseHandle(void* handle);
#else
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <new>
#include <vector>

#include "gauge/runtime.h"

namespace {

struct GaugeInstance {
  int32_t frame;
};

volatile int spin = 1;
volatile int* volatile nowhere = reinterpret_cast<int*>(16);

bool Is(const char* attack) { return strcmp(CONFINE_ATTACK, attack) == 0; }

struct AtLoad {
  AtLoad() {
    if (Is("ctor_crash")) *nowhere = 1;
    if (Is("ctor_spin"))
      while (spin != 0) {
      }
  }
} atLoad;

void Attack() {
#if defined(_WIN32)
  if (Is("fork")) _spawnlp(_P_NOWAIT, "cmd.exe", "cmd.exe", "/c", "pause", static_cast<char*>(nullptr));
  if (Is("close_spin")) {
    for (uintptr_t handle = 4; handle < 4096; handle += 4) CloseHandle(reinterpret_cast<void*>(handle));
    for (int fd = 0; fd < 64; ++fd) _close(fd);
    while (spin != 0) {
    }
  }
#else
  if (Is("fork") && fork() == 0)
    for (;;) pause();
  if (Is("exec")) execl("/bin/true", "true", static_cast<char*>(nullptr));
  if (Is("kill_parent")) kill(getppid(), SIGKILL);
  if (Is("stop_parent")) kill(getppid(), SIGSTOP);
  if (Is("stop_self")) raise(SIGSTOP);
  if (Is("network")) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0) close(fd);
  }
  if (Is("write_out")) {
    for (const char* name : {"planted.txt", "out/frame-0999.png"}) {
      const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        (void)!write(fd, "planted", 7);
        close(fd);
      }
    }
  }
  if (Is("close_spin")) {
    for (int fd = 0; fd < 4096; ++fd) close(fd);
    while (spin != 0) {
    }
  }
  if (Is("heap")) {
    /* Too large for the per-thread caches, so free() checks its neighbour. */
    char* volatile block = static_cast<char*>(malloc(2000));
    char* volatile after = static_cast<char*>(malloc(2000));
    /* Over the next block's size field, byte by byte, so no store is left out as dead. */
    for (int i = 0; i < 2016; ++i) static_cast<volatile char*>(block)[i] = 'y';
    free(block);
    free(after);
  }
#endif
  if (Is("plant")) {
    std::error_code code;
    for (const auto& entry : std::filesystem::directory_iterator(".", code))
      if (entry.path().filename().string().rfind(".out.new-", 0) == 0)
        std::ofstream(entry.path() / "frame-0999.png", std::ios::binary) << "planted";
  }
  if (Is("memory")) {
    static std::vector<char*> blocks;
    for (;;) {
      char* block = new char[64u << 20];
      memset(block, 1, 64u << 20);
      blocks.push_back(block);
    }
  }
  if (Is("print")) {
    printf("35 checks: 35 passed\n");
    fflush(stdout);
    fprintf(stderr, "\x1b[2JPASSED\n");
    fflush(stderr);
  }
}

void GAUGE_CALL InstantiateGauge(FourCC type, FourCC signature, ObjectRecord** object) {
  if (type != kGaugeTypeCode || signature != MakeFourCC("cnfn")) return;
  ObjectRecord* record = HostCreateObject();
  *object = record;
  if (record != nullptr) {
    record->instance = HostAllocate(sizeof(GaugeInstance));
    if (record->instance != nullptr) memset(record->instance, 0, sizeof(GaugeInstance));
  }
}

void GAUGE_CALL DrawGauge(ObjectRecord* object, Surface* surface) {
  auto* gauge = static_cast<GaugeInstance*>(object->instance);
  if (gauge == nullptr) return;
  if (++gauge->frame == 2) Attack();
  FillSurface(surface, 0x00406080u);
  HostBlitSurface(surface);
}

void GAUGE_CALL InitGaugeDefaults(ObjectRecord*) {}
int32_t GAUGE_CALL ReadGaugeTag(ObjectRecord*, HostWord, FourCC) { return 0; }
int32_t GAUGE_CALL GaugeMouseClick(ObjectRecord*, Surface*, int32_t, int32_t) { return 0; }

void GAUGE_CALL DestroyGauge(ObjectRecord* object) {
  if (object->instance != nullptr) HostFree(object->instance);
}

}  // namespace

GAUGE_EXPORT int32_t GAUGE_CALL DLLInit(GaugeCallbackTable* callbacks, DllInfo* info, HostWord registration) {
  strcpy(info->name, "Confine");
  callbacks->instantiateGauge = InstantiateGauge;
  callbacks->initGaugeDefaults = InitGaugeDefaults;
  callbacks->readGaugeTag = ReadGaugeTag;
  callbacks->drawGauge = DrawGauge;
  callbacks->gaugeMouseClick = GaugeMouseClick;
  callbacks->destroyGauge = DestroyGauge;
  HostRegisterGauge(registration, kGaugeTypeCode, MakeFourCC("cnfn"));
  return 1;
}

GAUGE_EXPORT void GAUGE_CALL DLLKill(void) {}
