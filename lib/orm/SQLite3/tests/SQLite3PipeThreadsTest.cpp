// Eight clients of the local socket writing at once, each on its own connection and thread, while
// the statistics count them; run under ThreadSanitizer with the concurrency label.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "PipeTestClient.h"
#include "UriTestSupport.h"
#include "platform/typeinfo/Describe.h"

namespace uritest {

BOOST_DESCRIBE_STRUCT(TUriItem, (TSQLRecord), (Name, Qty, Data))
QM_TYPEINFO_CLASS(TUriItem, "uUriTest")
BOOST_DESCRIBE_STRUCT(TUriMem, (TSQLRecord), (Code, Qty))
QM_TYPEINFO_CLASS(TUriMem, "uUriTest")

TEST_F(UriServer, EightClientsWriteAtOnce) {
  TSQLRestServerNamedPipe::SetSocketFolder(dir.str());
  ASSERT_TRUE(server->ExportServerNamedPipe("Threads"));
  const std::string path = (dir / "Sqlite3_Threads").string();
  constexpr int kClients = 8, kRows = 25;
  std::vector<std::thread> clients;
  std::vector<int> created(kClients, 0);
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      const int fd = PipeConnect(path);
      if (fd < 0) return;
      for (int r = 0; r < kRows; ++r) {
        const std::string body = "{\"Name\":\"c" + std::to_string(c) + "\",\"Qty\":" + std::to_string(r) + "}";
        const bool memory = r % 5 == 0;  // some rows go to the in-memory table
        if (!SendAll(fd, PipeRequest(memory ? "root/UriMem" : "root/UriItem", "POST",
                                     memory ? "{\"Code\":\"c\",\"Qty\":1}" : body)))
          break;
        const PipeAnswer a = PipeRead(fd);
        if (a.Ok && a.Status == 201) ++created[static_cast<size_t>(c)];
        if (!SendAll(fd, PipeRequest("root/Stat", "GET"))) break;
        PipeRead(fd);
      }
      ::close(fd);
    });
  for (auto& t : clients) t.join();
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(created[static_cast<size_t>(c)], kRows) << c;
  EXPECT_EQ(server->TableRowCount(Cls<TUriItem>()), kClients * kRows * 4 / 5);
  EXPECT_EQ(server->TableRowCount(Cls<TUriMem>()), kClients * kRows / 5);
  EXPECT_TRUE(server->CloseServerNamedPipe());  // waits for every client thread
  EXPECT_EQ(server->Stats().ClientsCurrent(), 0u);
  EXPECT_EQ(server->Stats().ClientsMax() >= 1, true);
  EXPECT_EQ(server->Stats().Responses(), uint64_t(kClients * kRows * 2));
  TSQLRestServerNamedPipe::SetSocketFolder(std::string());
}

}  // namespace uritest
