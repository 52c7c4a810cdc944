/* worker_fixture.cpp - a worker program for the process tests. It connects
 * to its supervisor, installs the crash guard, and then does what each
 * command frame says: echo, fault in one of several ways, exit, hang, or
 * flood the channel. */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "fixture_commands.h"
#include "process/worker_process.h"

namespace {

using gauge_process::Channel;

/* Deep enough to run off any stack; the volatile buffer keeps every frame. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
int Recurse(int depth) {
  // The write and the later read of this volatile buffer must really happen, so each level of the
  // recursion needs its own 512 bytes of stack.
  volatile char pad[512];
  pad[0] = char(depth);
  // pad[0] is read after the inner call returns, so the call is not in tail position and cannot
  // simply be turned into a loop.
  return Recurse(depth + 1) + pad[0];
}
#pragma GCC diagnostic pop

// Loads the shared library named in the command and calls its FaultHere with a null pointer, so
// that the fault arises in a module other than the main program.
void FaultInLibrary(const std::string& path) {
  using FaultFn = int (*)(int*);
#if defined(_WIN32)
  HMODULE library = LoadLibraryA(path.c_str());
  auto fault = library ? reinterpret_cast<FaultFn>(reinterpret_cast<void*>(GetProcAddress(library, "FaultHere"))) : nullptr;
#else
  // RTLD_NOW resolves every symbol during the load, so a library with missing references gives
  // null here rather than failing in the later call.
  void* library = dlopen(path.c_str(), RTLD_NOW);
  auto fault = library ? reinterpret_cast<FaultFn>(dlsym(library, "FaultHere")) : nullptr;
#endif
  // A failed load and a missing symbol both end here with exit code 70, which keeps a broken test
  // setup apart from the fault that was asked for.
  if (fault == nullptr) {
    std::fprintf(stderr, "worker_fixture: cannot load %s\n", path.c_str());
    std::exit(70);
  }
  fault(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  std::unique_ptr<Channel> channel = gauge_process::ConnectToSupervisor(argc, argv, &error);
  if (!channel) {
    std::fprintf(stderr, "worker_fixture: %s\n", error.c_str());
    return 64;
  }
  bool guard = true;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--no-guard") == 0) guard = false;
  // The guard goes in before the ready frame is sent, so a supervisor that waits for that frame
  // knows that any fault it then orders meets an installed guard.
  if (guard) gauge_process::InstallCrashGuard(channel.get());
  channel->Send(kFixtureReady, nullptr, 0);

  uint32_t type = 0;
  std::vector<uint8_t> payload;
  // Any status other than kMessage ends the loop and leads to the normal exit with code 0.
  while (channel->Receive(&type, &payload, -1) == Channel::Status::kMessage) {
    // The copy supplies the terminating zero that atoi and the library path need; the payload
    // itself carries none.
    const std::string text(payload.begin(), payload.end());
    switch (type) {
      case kFixtureEcho: channel->Send(kFixtureEcho, payload); break;
      case kFixtureNullWrite: *static_cast<volatile int*>(nullptr) = 1; break;
      case kFixtureAbort: std::abort();
      case kFixtureExit: std::exit(std::atoi(text.c_str()));
      case kFixtureHang:
        // The empty volatile asm counts as a side effect, so the compiler may not assume that this
        // loop ends and drop it.
        for (;;) __asm__ volatile("");
      case kFixtureStackOverflow: return Recurse(0);
      // Nothing in main catches this, so it ends in std::terminate.
      case kFixtureThrow: throw std::runtime_error("thrown by the fixture");
      case kFixtureFaultInLibrary: FaultInLibrary(text); break;
      case kFixtureFlood: {
        const int count = std::atoi(text.c_str());
        std::vector<uint8_t> block(16000);
        for (int i = 0; i < count; ++i) {
          // Each block starts with its index in the host's byte order, which lets the receiver
          // notice a lost or reordered frame.
          std::memcpy(block.data(), &i, sizeof i);
          if (!channel->Send(kFixtureFlood, block)) return 65;
        }
        // The empty echo frame marks the end of the flood.
        channel->Send(kFixtureEcho, nullptr, 0);
        break;
      }
      case kFixtureBig: {
        std::vector<uint8_t> big(std::size_t(std::atoi(text.c_str())));
        // The bytes run 0, 7, 14 and so on modulo 256, so index 37 holds 259 - 256 = 3; a shifted
        // or cut payload shows up.
        for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
        channel->Send(kFixtureBig, big);
        break;
      }
      case kFixtureCrashWithBacklog: {
        /* Whole frames the crash guard must deliver before its fault report. */
        const int count = std::atoi(text.c_str());
        static std::vector<uint8_t> backlog;
        backlog.assign(size_t(count) * (gauge_process::kFrameHeaderBytes + 16000), 0);
        for (int i = 0; i < count; ++i) {
          uint8_t* frame = backlog.data() + size_t(i) * (gauge_process::kFrameHeaderBytes + 16000);
          gauge_process::MakeFrameHeader(kFixtureFlood, 16000, frame);
          std::memcpy(frame + gauge_process::kFrameHeaderBytes, &i, sizeof i);
        }
        // SetCrashBacklog is given the addresses of these two variables, not just their values, so
        // they are static like the buffer they describe.
        static const uint8_t* data = backlog.data();
        static size_t size = backlog.size();
        gauge_process::SetCrashBacklog(&data, &size);
        *static_cast<volatile int*>(nullptr) = 1;
        break;
      }
      default: return 66;
    }
  }
  return 0; /* the supervisor closed the channel */
}
