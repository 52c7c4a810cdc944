/* validator_helper.cpp - a shared library of the tests' own, which the Linux
 * build of the runtime-import plug-in needs at load time. */
extern "C" __attribute__((visibility("default"))) int validator_helper_value(void) { return 5; }
