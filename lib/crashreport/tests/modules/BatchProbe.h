#pragma once
// A library whose two sources the build compiles as one batch, for the symbol map's units.

namespace qixbatch {

// Out of line and in a header only: its code belongs to no source of the batch by its rows.
template <class T>
[[gnu::noinline]] T Scaled(T v) {
  asm volatile("" : "+r"(v));
  return v * 3;
}

// The address its caller resumes at.
[[gnu::noinline]] void* ResumeAddress();
// Put into every caller: the call of ResumeAddress is this header's code inside the caller.
[[gnu::always_inline]] inline void* ResumeThroughHeader() { return ResumeAddress(); }

int FirstProbe(int v);
int SecondProbe(int v);
long SecondScaled(long v);
extern const int kFirstProbeLine;
extern const int kSecondProbeLine;
// Where it resumes after its call of ResumeThroughHeader, and the line of that call.
void* ThirdProbe();
extern const int kThirdProbeLine;

}  // namespace qixbatch
