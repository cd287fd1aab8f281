#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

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


int OpenDescriptors() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                        std::filesystem::directory_iterator{}));
}

// A flood holds no more of the program's descriptors than its most
// connections: the rest wait in the listen backlog, and each is answered in
// its turn once the requests before it have been.
TEST(GuardedServerTest, ConnectionsPastTheMostWaitTheirTurn) {
  GuardedServer::Limits limits;
  limits.servingThreads = 2;
  limits.maxConnections = 8;
  limits.maxWaiting = limits.maxConnections;
  GuardedServer server(limits);
  std::mutex mu;
  std::condition_variable changed;
  int taken = 0;
  bool released = false;
  server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(mu);
    ++taken;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    res.set_content("answered", "text/plain");
  });
  const int port = server.BindToAnyPort("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread listener([&] { server.listen_after_bind(); });
  const int before = OpenDescriptors();

  constexpr int kClients = 40;
  std::vector<std::future<int>> answers;
  for (int i = 0; i < kClients; ++i) {
    answers.push_back(std::async(std::launch::async, [port] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(30, 0);  // a safety cap: each is answered at once when released
      auto r = client.Get("/");
      return r ? r->status : -1;
    }));
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return taken == 2; }));  // a safety cap
  }
  // Every client has connected by now, most of them sending.
  const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (OpenDescriptors() < before + kClients && std::chrono::steady_clock::now() < cap) std::this_thread::yield();
  // The server's: its most, and the one accepted that waits for room.
  EXPECT_LE(OpenDescriptors(), before + kClients + static_cast<int>(limits.maxConnections) + 1);
  {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
  }
  changed.notify_all();
  for (auto& answer : answers) EXPECT_EQ(answer.get(), 200);
  server.stop();
  listener.join();
}

}  // namespace
