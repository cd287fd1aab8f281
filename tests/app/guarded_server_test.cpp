#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/framework/guarded_server.h"

namespace {

// A request that is answered while the server closes still gets its answer:
// a browser would send a page's request again, to a server that is gone.
TEST(GuardedServerTest, ClosingLetsARequestInProgressAnswer) {
  GuardedServer server(GuardedServer::Limits{});
  std::promise<void> taken;
  std::atomic<bool> closing{false};
  server.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    taken.set_value();
    while (!closing) std::this_thread::yield();
    // Long enough for the close to reach the connections, far short of any time-out.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    res.status = 204;
  });
  const int port = server.BindToAnyPort("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread listener([&] { server.listen_after_bind(); });

  auto answer = std::async(std::launch::async, [port] {
    httplib::Client client("127.0.0.1", port);
    auto r = client.Get("/slow");
    return r ? r->status : -1;
  });
  taken.get_future().wait();
  server.stop();
  listener.join();
  closing = true;
  server.Close();
  EXPECT_EQ(answer.get(), 204);
}

}  // namespace
