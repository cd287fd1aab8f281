#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/framework/guarded_server.h"

namespace {

// A server on a free port of the loopback, listening until the end of the test.
class Serving {
 public:
  explicit Serving(GuardedServer::Limits limits) : server(limits) {}
  ~Serving() {
    server.stop();
    if (listener.joinable()) listener.join();
  }
  int Start() {
    const int port = server.BindToAnyPort("127.0.0.1");
    if (port > 0) listener = std::thread([this] { server.listen_after_bind(); });
    return port;
  }
  GuardedServer server;

 private:
  std::thread listener;
};

// A client's connection; -1 when it could not be made.
int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

bool Send(int fd, const std::string& text) {
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// What the server sends until it closes the connection or until enough says
// it has sent all that is awaited; the bool tells whether it closed.
std::pair<std::string, bool> ReadUntil(int fd, const std::function<bool(const std::string&)>& enough) {
  std::string text;
  char chunk[4096];
  while (!enough(text)) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) break;  // a safety cap: the server answers at once
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return {text, true};
    text.append(chunk, static_cast<size_t>(n));
  }
  return {text, false};
}

// Whether the server has closed a connection whose answers were all read.
bool ClosedByServer(int fd) {
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

// An answer that says the connection closes ends it: what its client sent
// after the request (a refused stranger's next one) is never served.
TEST(GuardedServerTest, AnAnswerThatClosesEndsItsConnection) {
  Serving serving(GuardedServer::Limits{});
  serving.server.Get("/refused", [](const httplib::Request&, httplib::Response& res) {
    res.status = 403;
    res.set_header("Connection", "close");
    GuardedServer::CloseAfterAnswer();
    res.set_content("refused", "text/plain");
  });
  serving.server.Get("/next", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("served", "text/plain");
  });
  const int port = serving.Start();
  ASSERT_GT(port, 0);
  const int fd = Connect(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(Send(fd, "GET /refused HTTP/1.1\r\nHost: a\r\n\r\nGET /next HTTP/1.1\r\nHost: a\r\n\r\n"));
  const auto [text, closed] =
      ReadUntil(fd, [](const std::string& t) { return t.find("served") != std::string::npos; });
  EXPECT_NE(text.find("refused"), std::string::npos) << text;
  EXPECT_EQ(text.find("served"), std::string::npos) << text;
  EXPECT_TRUE(closed);
  close(fd);
}

// Past its most connections the server accepts no more: it waits for room
// with exactly that many held.
TEST(GuardedServerTest, HoldsNoMoreThanItsMostConnections) {
  GuardedServer::Limits limits;
  limits.maxConnections = 8;
  limits.maxWaiting = 64;
  limits.headDeadline = std::chrono::minutes(1);
  std::promise<size_t> full;
  std::atomic<bool> told{false};
  limits.onFull = [&](size_t held) {
    if (!told.exchange(true)) full.set_value(held);
  };
  Serving serving(limits);
  const int port = serving.Start();
  ASSERT_GT(port, 0);
  std::vector<int> clients;
  for (size_t i = 0; i < limits.maxConnections + 4; ++i) clients.push_back(Connect(port));
  auto held = full.get_future();
  ASSERT_EQ(held.wait_for(std::chrono::seconds(30)), std::future_status::ready);  // a safety cap
  EXPECT_EQ(held.get(), limits.maxConnections);
  for (int fd : clients)
    if (fd >= 0) close(fd);
}

// When too many connections wait for a request, strangers' that have had
// their answer go first, then those that never sent one, the oldest first.
TEST(GuardedServerTest, TooManyWaitingDropsTheAnsweredThenTheOldest) {
  GuardedServer::Limits limits;
  limits.maxWaiting = 3;
  limits.headDeadline = std::chrono::minutes(1);
  limits.keepAliveIdle = std::chrono::minutes(1);
  Serving serving(limits);
  serving.server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  const int port = serving.Start();
  ASSERT_GT(port, 0);
  // In this order: two silent, one answered, two silent.
  std::vector<int> clients = {Connect(port), Connect(port), Connect(port)};
  ASSERT_TRUE(Send(clients[2], "GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  const auto [answer, closed] =
      ReadUntil(clients[2], [](const std::string& t) { return t.find("\r\n\r\nok") != std::string::npos; });
  ASSERT_FALSE(closed) << answer;
  clients.push_back(Connect(port));
  clients.push_back(Connect(port));
  for (int fd : clients) ASSERT_GE(fd, 0);

  auto dropped = [&] {
    std::vector<size_t> out;
    for (size_t i = 0; i < clients.size(); ++i)
      if (ClosedByServer(clients[i])) out.push_back(i);
    return out;
  };
  const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // a safety cap
  while (dropped().size() < 2 && std::chrono::steady_clock::now() < cap) std::this_thread::yield();
  EXPECT_EQ(dropped(), (std::vector<size_t>{0, 2}));
  for (int fd : clients) close(fd);
}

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
