/* call_context.cpp - the current call on each thread and the process-wide
 * reference numbers (see call_context.h). */
#include "core/call_context.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace gauge_host {

namespace {

// Head of this thread's chain of nested calls, linked through outer; the contexts themselves live
// inside their ContextScope objects.
thread_local CallContext* currentContext = nullptr;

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

CallContext* CurrentContext() { return currentContext; }

ContextScope::ContextScope(HostState* host, Plugin* plugin, Gauge* gauge, const char* during) {
  // The previous context is saved as outer before the next line replaces it; the destructor
  // restores it, so scopes must end in reverse order on the thread that opened them.
  context_ = {host, plugin, gauge, during, currentContext, std::strlen(during)};
  currentContext = &context_;
}

ContextScope::~ContextScope() { currentContext = context_.outer; }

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
