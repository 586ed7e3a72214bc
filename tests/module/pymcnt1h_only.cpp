// A library that provides the host's pymcnt1h and nothing else.
extern "C" __attribute__((visibility("default"))) int pymcnt1h(void) { return 0; }
