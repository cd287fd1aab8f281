// An HTTP server whose threads only ever serve complete requests. One thread
// gathers the heads of all connections at once, each within a total
// deadline; a connection that is slow or idle costs no serving thread, so
// strangers cannot tie up the threads that answer the window. Event streams
// get threads of their own, and hear at once when their client has gone.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

class GuardedServer : public httplib::Server {
 public:
  struct Limits {
    std::chrono::milliseconds headDeadline{3000};  // from the first byte a request may take
    std::chrono::milliseconds keepAliveIdle{2000};  // a kept connection's wait for its next request
    size_t maxHeadBytes = 16 * 1024;
    // Connections waiting for a request; past it one is dropped: a
    // stranger's that has had its answer first, then one that never sent a
    // whole request (what a new one has sent is read before), the oldest of
    // its kind; the window's only when nothing else is left.
    size_t maxWaiting = 256;
    // Connections held at once, served ones included: well below the
    // descriptor limit. Past it new connections wait in the listen backlog.
    size_t maxConnections = 512;
    // Tests: runs on the accepting thread, under the server's lock, each time
    // it starts to wait for room, with the connections held.
    std::function<void(size_t held)> onFull;
    size_t servingThreads = 32;
    size_t streamThreads = 8;  // past it, streams are served by the serving threads
  };

  explicit GuardedServer(Limits limits);
  ~GuardedServer() override;

  // Binds to a free port of host, with room for many connections waiting to
  // be accepted; the port, or -1.
  int BindToAnyPort(const std::string& host);
  // Marks the connection of the request that this thread handles now as the
  // window's own (it carried an authenticated request).
  static void TrustConnection();
  // Ends the connection of the request that this thread handles now once it
  // has been answered (an answer that says "Connection: close").
  static void CloseAfterAnswer();
  // For an answer that waits (an event stream): onHangup runs once, on the
  // server's own thread, as soon as the client closes the connection of the
  // request that this thread handles now; never after that request has ended.
  static void OnHangup(std::function<void()> onHangup);
  // Stops serving: requests in progress get a second to answer, then every
  // connection is closed and the threads joined. Call after stop().
  void Close();

  struct Reception;

 private:
  bool process_and_close_socket(socket_t sock) override;

  std::unique_ptr<Reception> reception_;
};
