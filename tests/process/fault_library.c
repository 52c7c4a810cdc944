/* fault_library.c - a library whose one function faults, so the tests can
 * check that a crash is blamed on the module it happened in. */
#if defined(_WIN32)
#define FAULT_EXPORT __declspec(dllexport)
#else
#define FAULT_EXPORT __attribute__((visibility("default")))
#endif

FAULT_EXPORT int FaultHere(int* target) {
  volatile int* where = target;
  *where = 42;
  return *where;
}
