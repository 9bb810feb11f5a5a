// Service calls racing "_free_", session ends and time-out purges on eight threads: an instance
// lives while a call runs on it, whoever drops it from the list.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib/orm/SQLite3/tests/ClientTestSupport.h"
#include "lib/orm/SQLite3/tests/ServiceTestSupport.h"

using namespace kor;
using namespace servicetest;
using clienttest::ServerFixture;
using clienttest::Transport;

namespace {

// Request threads read these ticks through Tick() while a test thread moves them on, so the
// counter is atomic.
std::atomic<uint32_t> gTick{1000};
uint32_t Tick() { return gTick.load(); }

int32_t Post(TSQLRestServer& S, const RawUTF8& Url, RawUTF8* Resp = nullptr) {
  RawUTF8 resp, head;
  const int32_t status = static_cast<int32_t>(S.URI(Url, "POST", "[]", resp, head, &FULL_ACCESS_RIGHTS_SERVICE).Lo);
  if (Resp) *Resp = resp;
  return status;
}

}  // namespace

// Gives 0 when the answer holds no id. Otherwise p + 5 steps over the five characters of "id": and
// std::stoul stops at the first non-digit, so "id":12} gives 12.
uint32_t IdOf(const RawUTF8& Resp) {
  const size_t p = Resp.find("\"id\":");
  return p == RawUTF8::npos ? 0 : static_cast<uint32_t>(std::stoul(Resp.substr(p + 5)));
}

// Both tests declare it before the fixture, so it is destroyed after the fixture and the tick
// source stays in place while the server closes.
struct TickGuard {
  TickGuard() { TServiceFactoryServer::SetTickSource(&Tick); }
  ~TickGuard() { TServiceFactoryServer::SetTickSource(nullptr); }
};

TEST(ServiceThreads, CallsRacingFreeAndPurges) {
  TickGuard tick;
  ServerFixture fx;
  const plat::TInterfaceInfo* counter[] = {plat::InterfaceInfoOf<ICounter>()};
  fx.server->ServiceRegister(plat::ClassInfoFor<TCounter>(), counter, sicClientDriven);
  const int32_t live = gLiveCounters.load();
  std::atomic<uint32_t> lastId{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; i++) {
        RawUTF8 resp;
        if (Post(*fx.server, "root/Counter.Next", &resp) == 200) lastId.store(IdOf(resp));
        const uint32_t other = lastId.load();
        // Aims at the newest instance on even rounds and at its predecessor on odd ones: with
        // lastId 7 the ids are 7 and 6. Threads therefore keep hitting each other's instances.
        // Before a first id is known it falls back to 1.
        const RawUTF8 id = std::to_string(other > 1 ? other - static_cast<uint32_t>(i % 2) : 1);
        const int32_t call = Post(*fx.server, "root/Counter.Next/" + id);
        // 400 is a fair answer here, since another thread may have freed or purged the instance
        // between the two requests.
        EXPECT_TRUE(call == 200 || call == 400) << call;
        const int32_t freed = Post(*fx.server, "root/Counter._free_/" + id);
        EXPECT_TRUE(freed == 200 || freed == 400) << freed;
        if (t == 0 && i % 25 == 0) gTick.fetch_add(1800 * 1000 + 1);  // every kept instance expires
      }
    });
  for (auto& th : threads) th.join();
  gTick.fetch_add(1800 * 1000 + 1);
  Post(*fx.server, "root/Counter.Next/1");  // purges what is left
  EXPECT_EQ(gLiveCounters.load(), live);
}

TEST(ServiceThreads, CallsRacingSessionEnds) {
  TickGuard tick;
  ServerFixture fx(true);
  const plat::TInterfaceInfo* counter[] = {plat::InterfaceInfoOf<ICounter>()};
  fx.server->ServiceRegister(plat::ClassInfoFor<TCounter>(), counter, sicPerSession);
  const int32_t live = gLiveCounters.load();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 15; round++) {
        SignedSession c(fx.server.get());
        // Inside the lambda a failed ASSERT only returns from this thread's function; the other
        // threads run on and are still joined.
        ASSERT_TRUE(c.Login("Admin"));
        RawUTF8 resp;
        // Each call must answer 200 even when thread 0 moves the ticks past the time-out between
        // two calls of another session.
        for (int i = 0; i < 5; i++) EXPECT_EQ(c.Post("root/Counter.Next", "[]", &resp), 200) << resp << " session " << c.Session;
        if (t == 0) gTick.fetch_add(1800 * 1000 + 1);
        EXPECT_TRUE(c.Logout());
      }
    });
  for (auto& th : threads) th.join();
  // No purging call comes first as in the test above: the logouts alone must have released each
  // instance.
  EXPECT_EQ(gLiveCounters.load(), live);
}
