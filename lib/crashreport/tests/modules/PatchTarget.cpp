// A routine that the patch tests import from a library of their own: the program reaches it
// through its GOT, so redirecting the import changes what the program calls.

extern "C" __attribute__((visibility("default"), noinline)) int QixPatchTarget(int x) { return x * 2 + 1; }
