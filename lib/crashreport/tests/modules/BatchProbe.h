#pragma once
// A library whose two sources the build compiles as one batch, for the symbol map's units.

namespace qixbatch {

// Out of line and in a header only: its code belongs to no source of the batch by its rows.
template <class T>
[[gnu::noinline]] T Scaled(T v) {
  asm volatile("" : "+r"(v));
  return v * 3;
}

int FirstProbe(int v);
int SecondProbe(int v);
long SecondScaled(long v);
extern const int kFirstProbeLine;
extern const int kSecondProbeLine;

}  // namespace qixbatch
