/* call_context.cpp - the current call on each thread and the process-wide
 * reference numbers (see call_context.h). */
#include "core/call_context.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace gauge_host {

namespace {

#if defined(_WIN32)
/* MinGW keeps a thread_local through its emulated TLS, a lookup under a lock
 * in its threads library, and every service call asks for the context more
 * than once: Windows keeps it in a TLS slot of its own. TlsGetValue clears
 * the thread's last error, which the plug-in that called the service may
 * still be about to read, so it is kept. */
const DWORD contextSlot = TlsAlloc();
CallContext* Current() {
  const DWORD lastError = GetLastError();
  void* context = TlsGetValue(contextSlot);
  SetLastError(lastError);
  return static_cast<CallContext*>(context);
}
void SetCurrent(CallContext* context) { TlsSetValue(contextSlot, context); }
#else
thread_local CallContext* currentContext = nullptr;
CallContext* Current() { return currentContext; }
void SetCurrent(CallContext* context) { currentContext = context; }
#endif

// A function-local static is built on first use, so registering works even during static
// initialization. Registry below follows the same pattern and must be used with this mutex held.
std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<uint32_t, std::pair<HostState*, Plugin*>>& Registry() {
  static std::map<uint32_t, std::pair<HostState*, Plugin*>> registry;
  return registry;
}
std::atomic<uint32_t> nextReference{0x52460001u};

}  // namespace

CallContext* CurrentContext() { return Current(); }

ContextScope::ContextScope(HostState* host, Plugin* plugin, Gauge* gauge, const char* during) {
  context_ = {host, plugin, gauge, during, Current(), std::strlen(during)};
  SetCurrent(&context_);
}

ContextScope::~ContextScope() { SetCurrent(context_.outer); }

void RegisterReference(uint32_t reference, HostState* host, Plugin* plugin) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Registry()[reference] = {host, plugin};
}

void UnregisterReference(uint32_t reference) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Registry().erase(reference);
}

// On false, *host and *plugin are left untouched. The lock covers the map only, not the lifetime
// of what the pointers name.
bool LookupReference(uint32_t reference, HostState** host, Plugin** plugin) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  auto it = Registry().find(reference);
  if (it == Registry().end()) return false;
  *host = it->second.first;
  *plugin = it->second.second;
  return true;
}

// Returns the value before the increment, atomically, so concurrent callers get different numbers.
uint32_t NextReferenceNumber() { return nextReference++; }

}  // namespace gauge_host
