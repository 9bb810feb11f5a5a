// Two functions of a shared library whose debug information the tests put beside it as a ".qix" file.

extern "C" __attribute__((noinline, visibility("default"))) int QixMappedFirst(int v) { return v * 3 + 1; }
extern "C" __attribute__((noinline, visibility("default"))) int QixMappedSecond(int v) { return QixMappedFirst(v) - 2; }
