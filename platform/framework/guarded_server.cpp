#include "platform/framework/guarded_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {
constexpr int kReadTimeoutMs = 5000;
constexpr int kWriteTimeoutMs = 5000;
constexpr int kMaxPollMs = 250;
constexpr size_t kKeepAliveMax = 100;
constexpr auto kDrainTime = std::chrono::milliseconds(1000);
constexpr auto kFinishTime = std::chrono::milliseconds(1000);

// A connection's socket, read after the bytes that came with its head.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(int fd, std::string buffered) : fd_(fd), buffered_(std::move(buffered)) {}

  bool is_readable() const override { return pos_ < buffered_.size() || Wait(POLLIN, kReadTimeoutMs); }
  bool is_writable() const override { return Wait(POLLOUT, kWriteTimeoutMs); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ < buffered_.size()) {
      size_t n = std::min(size, buffered_.size() - pos_);
      std::memcpy(ptr, buffered_.data() + pos_, n);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!Wait(POLLIN, kReadTimeoutMs)) return -1;
    return ::recv(fd_, ptr, size, 0);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!Wait(POLLOUT, kWriteTimeoutMs)) return -1;
    return ::send(fd_, ptr, size, MSG_NOSIGNAL);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { Name(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { Name(::getsockname, ip, port); }
  socket_t socket() const override { return fd_; }

  // Bytes of a next request that came with this one.
  std::string Rest() const { return buffered_.substr(pos_); }

 private:
  bool Wait(short events, int timeoutMs) const {
    pollfd p{fd_, events, 0};
    return ::poll(&p, 1, timeoutMs) > 0 && (p.revents & (events | POLLHUP | POLLERR));
  }

  template <class F>
  void Name(F get, std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ip.clear();
    port = 0;
    if (get(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&address);
      ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      port = ntohs(a->sin_port);
    } else if (address.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&address);
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      port = ntohs(a->sin6_port);
    }
    ip = text;
  }

  int fd_;
  std::string buffered_;
  size_t pos_ = 0;
};

// The connection whose request this thread handles now.
struct Current {
  GuardedServer::Reception* reception;
  int fd;
  bool* trusted;
  bool closing;
};
thread_local Current* t_current = nullptr;

// Hands each connection on at once: the accepting thread never waits.
class InlineQueue : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};
}  // namespace

struct GuardedServer::Reception {
  struct Waiting {
    int fd;
    std::string head;
    Clock::time_point deadline;
    Clock::time_point arrived;
    size_t served;
    bool idle;  // a kept connection that has sent nothing yet
    bool draining = false;  // answered and closing: what the client still sends is read and dropped
    bool trusted = false;  // has carried a request of the window

    // Which connections go first when too many wait: the lowest rank, then
    // the oldest. A stranger that has had its answer goes before one that
    // may still send the window's first request.
    int Rank() const { return trusted ? 2 : served == 0 ? 1 : 0; }
  };

  Reception(GuardedServer* server, Limits limits)
      : server(server), limits(limits), wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
        pool(std::make_unique<httplib::ThreadPool>(limits.servingThreads)) {
    thread = std::thread([this] { Run(); });
  }

  // A new connection, once fewer than the most are held; listening() false: the server has stopped.
  void Admit(int fd, const std::function<bool()>& listening) {
    {
      std::unique_lock<std::mutex> lock(mu);
      for (bool told = false; open >= limits.maxConnections && !stopping && listening(); told = true) {
        if (!told && limits.onFull) limits.onFull(open);
        room.wait_for(lock, std::chrono::milliseconds(kMaxPollMs));
      }
      ++open;
      if (stopping) return DropLocked(fd);
    }
    // Most clients send their head with the connection: it is served at once.
    const auto now = Clock::now();
    Waiting w{fd, std::string(), now + limits.headDeadline, now, 0, false};
    if (!Gather(w)) return Drop(fd);
    if (HeadComplete(w.head)) return Serve(w);
    Add(fd, std::move(w.head), 0);
  }

  void Add(int fd, std::string rest, size_t served, bool draining = false, bool trusted = false) {
    const auto now = Clock::now();
    const bool idle = rest.empty() && served > 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stopping) {
        DropLocked(fd);
        return;
      }
      incoming.push_back({fd, std::move(rest),
                          now + (draining ? kDrainTime : idle ? limits.keepAliveIdle : limits.headDeadline), now,
                          served, idle, draining, trusted});
    }
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  // Watches the connection of a request in progress until the client closes it.
  void WatchHangup(int fd, std::function<void()> onHangup) {
    {
      std::lock_guard<std::mutex> lock(mu);
      hangups[fd] = {++watchSeq, std::move(onHangup)};
    }
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  void Run() {
    std::list<Waiting> waiting;
    std::list<Waiting> fresh;
    std::vector<pollfd> fds;
    std::vector<std::pair<int, uint64_t>> watched;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (stopping) break;
        fresh.splice(fresh.end(), incoming);
        watched.clear();
        for (const auto& [fd, watch] : hangups) watched.emplace_back(fd, watch.seq);
      }
      // What a new connection has sent is read before it may be dropped: a
      // head that is there already is never taken for one that never came.
      for (auto it = fresh.begin(); it != fresh.end();) {
        if (Gather(*it)) {
          ++it;
        } else {
          Drop(it->fd);
          it = fresh.erase(it);
        }
      }
      waiting.splice(waiting.end(), fresh);
      // A head that is complete (read now, or bytes that came with the last request) goes on at once.
      const auto now = Clock::now();
      for (auto it = waiting.begin(); it != waiting.end();) {
        if (!it->draining && HeadComplete(it->head)) {
          Serve(*it);
          it = waiting.erase(it);
        } else if (now >= it->deadline) {
          Drop(it->fd);
          it = waiting.erase(it);
        } else {
          ++it;
        }
      }
      if (waiting.size() > limits.maxWaiting) Shed(waiting, waiting.size() - limits.maxWaiting);
      fds.assign(1, pollfd{wake, POLLIN, 0});
      auto next = now + std::chrono::milliseconds(kMaxPollMs);
      for (const Waiting& w : waiting) {
        fds.push_back({w.fd, POLLIN, 0});
        next = std::min(next, w.deadline);
      }
      for (const auto& [fd, seq] : watched) fds.push_back({fd, POLLRDHUP, 0});
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
      ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait, 0)) + 1);
      if (fds[0].revents) {
        uint64_t count;
        (void)!::read(wake, &count, sizeof count);
      }
      size_t i = 1;
      for (auto it = waiting.begin(); it != waiting.end(); ++i) {
        if (!fds[i].revents) {
          ++it;
          continue;
        }
        if (!Gather(*it)) {
          Drop(it->fd);
          it = waiting.erase(it);
        } else {
          ++it;
        }
      }
      for (const auto& [fd, seq] : watched) {
        if (fds[i++].revents) Hangup(fd, seq);
      }
    }
    for (Waiting& w : waiting) Drop(w.fd);
  }

  // Drops the n connections that go first.
  void Shed(std::list<Waiting>& waiting, size_t n) {
    std::vector<std::list<Waiting>::iterator> order;
    for (auto it = waiting.begin(); it != waiting.end(); ++it) order.push_back(it);
    std::nth_element(order.begin(), order.begin() + static_cast<ptrdiff_t>(n - 1), order.end(),
                     [](const auto& a, const auto& b) {
                       return a->Rank() != b->Rank() ? a->Rank() < b->Rank() : a->arrived < b->arrived;
                     });
    for (size_t i = 0; i < n; ++i) {
      Drop(order[i]->fd);
      waiting.erase(order[i]);
    }
  }

  void Drop(int fd) {
    std::lock_guard<std::mutex> lock(mu);
    DropLocked(fd);
  }

  void DropLocked(int fd) {
    ::close(fd);
    --open;
    room.notify_one();
  }

  // The client of a watched connection has gone; its handler hears it once.
  // A watch that ended meanwhile (its fd number maybe taken again) is not told.
  void Hangup(int fd, uint64_t seq) {
    std::function<void()> onHangup;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = hangups.find(fd);
      if (it == hangups.end() || it->second.seq != seq) return;
      onHangup = std::move(it->second.onHangup);
      hangups.erase(it);
    }
    onHangup();
  }

  // Reads what has arrived; false when the connection has ended or its head is too long.
  bool Gather(Waiting& w) {
    char chunk[4096];
    ssize_t n = ::recv(w.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (n == 0) return false;
    if (w.draining) return true;
    if (w.idle) {
      w.idle = false;
      w.deadline = Clock::now() + limits.headDeadline;
    }
    w.head.append(chunk, static_cast<size_t>(n));
    return HeadComplete(w.head) || w.head.size() <= limits.maxHeadBytes;
  }

  static bool HeadComplete(const std::string& head) { return head.find("\r\n\r\n") != std::string::npos; }

  static bool IsEventStream(const std::string& head) {
    return head.rfind("POST /shell/events ", 0) == 0 || head.rfind("GET /shell/events ", 0) == 0;
  }

  void Serve(Waiting& w) {
    const bool stream = IsEventStream(w.head);
    auto job = [this, fd = w.fd, head = std::move(w.head), served = w.served, trusted = w.trusted] {
      Handle(fd, head, served, trusted);
    };
    {
      std::lock_guard<std::mutex> lock(mu);
      ++pending;
    }
    if (stream) {
      std::lock_guard<std::mutex> lock(mu);
      // Threads of streams that have ended are joined here, so none piles up.
      for (auto it = streamThreads.begin(); it != streamThreads.end();) {
        if (*it->done) {
          it->thread.join();
          it = streamThreads.erase(it);
        } else {
          ++it;
        }
      }
      if (streamThreads.size() < limits.streamThreads) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        streamThreads.push_back({std::thread([job, done] {
                                   job();
                                   *done = true;
                                 }),
                                 done});
        return;
      }
    }
    pool->enqueue(job);
  }

  // One request; the connection then waits for its next one without a thread.
  void Handle(int fd, const std::string& head, size_t served, bool trusted) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (cut) {
        DropLocked(fd);
        Finished();
        return;
      }
      active.insert(fd);
    }
    ConnectionStream stream(fd, head);
    bool closed = false;
    Current current{this, fd, &trusted, false};
    t_current = &current;
    const bool ok = server->process_request(stream, served + 1 >= kKeepAliveMax || stopping, closed, nullptr);
    t_current = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu);
      active.erase(fd);
      hangups.erase(fd);
      Finished();
    }
    if (!ok || closed || current.closing) {
      // The answer reaches the client even while it is still sending.
      ::shutdown(fd, SHUT_WR);
      Add(fd, std::string(), served + 1, true, trusted);
      return;
    }
    Add(fd, stream.Rest(), served + 1, false, trusted);
  }

  void Finished() {
    --pending;
    if (pending == 0) idle.notify_all();
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stopping) return;
      stopping = true;
      for (Waiting& w : incoming) DropLocked(w.fd);
      incoming.clear();
    }
    room.notify_all();
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
    if (thread.joinable()) thread.join();
    {
      // Requests already taken get their answer: cut off, a browser sends a
      // page's request again, to a server that is gone. One that hangs is cut.
      std::unique_lock<std::mutex> lock(mu);
      idle.wait_for(lock, kFinishTime, [&] { return pending == 0; });
      cut = true;
      for (int fd : active) ::shutdown(fd, SHUT_RDWR);
    }
    pool->shutdown();
    std::list<StreamThread> ended;
    {
      std::lock_guard<std::mutex> lock(mu);
      ended.swap(streamThreads);
    }
    for (StreamThread& t : ended) t.thread.join();
    ::close(wake);
  }

  GuardedServer* server;
  const Limits limits;
  const int wake;
  std::unique_ptr<httplib::ThreadPool> pool;
  std::thread thread;
  std::mutex mu;
  std::condition_variable idle;
  std::condition_variable room;  // a connection was dropped
  size_t open = 0;  // connections held, from their acceptance to their close
  std::atomic<bool> stopping = false;
  bool cut = false;  // past the time for answers in progress
  size_t pending = 0;  // requests handed to a thread and not yet answered
  std::list<Waiting> incoming;
  std::set<int> active;
  struct HangupWatch {
    uint64_t seq;
    std::function<void()> onHangup;
  };
  std::map<int, HangupWatch> hangups;  // connections of requests in progress, by fd
  uint64_t watchSeq = 0;
  struct StreamThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<StreamThread> streamThreads;
};

GuardedServer::GuardedServer(Limits limits) {
  new_task_queue = [] { return new InlineQueue; };
  reception_ = std::make_unique<Reception>(this, limits);
}

GuardedServer::~GuardedServer() { Close(); }

void GuardedServer::Close() { reception_->Stop(); }

void GuardedServer::TrustConnection() {
  if (t_current) *t_current->trusted = true;
}

void GuardedServer::CloseAfterAnswer() {
  if (t_current) t_current->closing = true;
}

void GuardedServer::OnHangup(std::function<void()> onHangup) {
  if (t_current) t_current->reception->WatchHangup(t_current->fd, std::move(onHangup));
}

int GuardedServer::BindToAnyPort(const std::string& host) {
  const int port = bind_to_any_port(host);
  // The library's backlog of 5 would leave a burst of strangers' connections
  // unaccepted, the window's own among them.
  if (port > 0) ::listen(svr_sock_, SOMAXCONN);
  return port;
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  reception_->Admit(sock, [this] { return svr_sock_ != INVALID_SOCKET; });
  return true;
}
