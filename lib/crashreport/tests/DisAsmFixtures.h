#pragma once
// Optimised functions for the function analyser's x86-64 tests.

namespace qix::fixture {

__attribute__((noinline)) int SwitchFixture(int x);
__attribute__((noinline)) int TryCatchFixture(int x);
__attribute__((noinline)) int NoReturnFixture(int x);

}  // namespace qix::fixture
