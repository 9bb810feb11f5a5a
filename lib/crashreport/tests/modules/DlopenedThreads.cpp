// A library that the tests load with dlopen after the hooks are in place: it imports the patch
// target lazily and creates threads with pthread_create from its own code.

#include <pthread.h>
#include <unistd.h>

#include <stdexcept>

extern "C" int QixPatchTarget(int x);

namespace {

pid_t gThreadTid = 0;

void* RecordTid(void*) {
  gThreadTid = gettid();
  return nullptr;
}

void* Throwing(void*) {
  gThreadTid = gettid();
  throw std::runtime_error("escaped from a library thread");
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int QixDlopenedCallsTarget(int x) { return QixPatchTarget(x); }

// Starts a thread that records its id and joins it; the thread's exit value through `result`.
extern "C" __attribute__((visibility("default"))) pid_t QixDlopenedRunThread(bool throwing, void** result) {
  pthread_t t;
  if (pthread_create(&t, nullptr, throwing ? &Throwing : &RecordTid, nullptr) != 0) return -1;
  pthread_join(t, result);
  return gThreadTid;
}

// The address of the code that creates the threads (the creator the registry must name).
extern "C" __attribute__((visibility("default"))) void* QixDlopenedCreator() {
  return reinterpret_cast<void*>(&QixDlopenedRunThread);
}
