// Two functions of a shared library whose debug information the tests put beside it as a ".qix" file.

extern "C" __attribute__((noinline, visibility("default"))) int QixMappedFirst(int v) { return v * 3 + 1; }
extern "C" __attribute__((noinline, visibility("default"))) int QixMappedSecond(int v) { return QixMappedFirst(v) - 2; }
// Calls back into the caller, so that a trace passes through this library.
extern "C" __attribute__((noinline, visibility("default"))) int QixMappedCall(int (*callback)(int), int v) {
  int r = callback(v);
  return r + 1;
}
