// The window's answers while other local processes flood the program's port,
// and the descriptors the program holds under a flood of connections that
// never send a byte. Flooders are processes of their own; the program runs
// with the usual limit of 1024 descriptors. Times are printed against the
// window's answer time on a quiet port, measured in the same run.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_timing.h"
#include "platform/framework/browser_host.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFlooders = 3;
constexpr int kWindowRequests = 100;
constexpr int kRequestCapMs = 5000;  // a request not answered by then counts as failed
constexpr int kMaxHeldByFlooder = 4000;  // connections a silent flooder keeps open
constexpr auto kSilentFloodTime = std::chrono::seconds(3);
constexpr unsigned kFlooderLifeSeconds = 60;

int ConnectTo(int port, bool block) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | (block ? 0 : SOCK_NONBLOCK), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A flooder process, started before the program opens any socket so that it
// holds none of them. Once it reads the port from its pipe it opens
// connections until it is killed: either it sends a request without the run's
// cookie and drops the connection, or it sends nothing and keeps it open.
struct Flooder {
  pid_t pid;
  int go;
};

Flooder StartFlooder(bool silent) {
  int go[2];
  if (::pipe(go) != 0) return {-1, -1};
  const pid_t pid = ::fork();
  if (pid != 0) {
    ::close(go[0]);
    return {pid, go[1]};
  }
  ::close(go[1]);
  // Stops by itself: with the benchmark, or after a minute at most.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::alarm(kFlooderLifeSeconds);
  char text[256] = "";
  const ssize_t n = ::read(go[0], text, sizeof text - 1);
  if (n <= 0) ::_exit(0);
  const int port = std::atoi(text);
  const char* request = std::strchr(text, ' ') + 1;
  const size_t length = std::strlen(request);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  int held = 0;
  for (;;) {
    const int fd = ConnectTo(port, !silent);
    if (fd < 0) continue;
    if (!silent) {
      (void)!::send(fd, request, length, MSG_NOSIGNAL);
      ::close(fd);
    } else if (held < kMaxHeldByFlooder) {
      ++held;
    } else {
      ::close(fd);
      ::usleep(1000);
    }
  }
}

void Go(std::vector<Flooder>& flooders, int port, const std::string& request) {
  const std::string text = std::to_string(port) + " " + request;
  for (Flooder& f : flooders) (void)!::write(f.go, text.data(), text.size());
}

void StopFlooders(std::vector<Flooder>& flooders) {
  for (Flooder& f : flooders) {
    ::close(f.go);
    ::kill(f.pid, SIGTERM);
    ::waitpid(f.pid, nullptr, 0);
  }
  flooders.clear();
}

// Counts through a folder opened beforehand: at the limit nothing more can be opened.
int OpenDescriptors() {
  static const int folder = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::lseek(folder, 0, SEEK_SET);
  int n = 0;
  char buffer[8192];
  for (long got; (got = ::syscall(SYS_getdents64, folder, buffer, sizeof buffer)) > 0;) {
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      n += entry->d_name[0] != '.';
      at += entry->d_reclen;
    }
  }
  return n;
}

// One request of the window on a fresh connection; its time in milliseconds,
// or -1 when it was reset, refused or not answered within the cap.
double WindowRequest(int port, const std::string& request) {
  const auto start = std::chrono::steady_clock::now();
  const int fd = ConnectTo(port, true);
  if (fd < 0) return -1;
  std::string in;
  bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  while (ok && in.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    char buffer[4096];
    ssize_t n = 0;
    ok = ::poll(&p, 1, kRequestCapMs) > 0 && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;
    if (ok) in.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!ok || in.compare(0, 12, "HTTP/1.1 200") != 0) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct Answers {
  double median = 0;
  double worst = 0;
  int failed = 0;
};

Answers Measure(int port, const std::string& request) {
  Answers a;
  std::vector<double> times;
  for (int i = 0; i < kWindowRequests; ++i) {
    const double ms = WindowRequest(port, request);
    if (ms < 0) {
      ++a.failed;
    } else {
      times.push_back(ms);
      a.worst = std::max(a.worst, ms);
    }
  }
  if (!times.empty()) a.median = Median(times);
  return a;
}

void Print(const char* what, const Answers& a, const Answers& quiet) {
  if (a.failed == kWindowRequests) {
    std::printf("%-34s no request answered\n", what);
    return;
  }
  std::printf("%-34s median %7.2f ms (%6.1fx quiet), worst %7.2f ms (%6.1fx quiet), failed %d of %d\n", what,
              a.median, a.median / quiet.median, a.worst, a.worst / quiet.median, a.failed, kWindowRequests);
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min<rlim_t>(1024, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);

  std::vector<Flooder> requestFlood, silentFlood;
  for (int i = 0; i < kFlooders; ++i) requestFlood.push_back(StartFlooder(false));
  for (int i = 0; i < kFlooders; ++i) silentFlood.push_back(StartFlooder(true));

  const fs::path dir = fs::temp_directory_path() / ("lumio-bench-flood-" + std::to_string(::getpid()));
  fs::create_directories(dir / "webcv");
  BrowserHost::Options options;
  options.baseDir = dir.string();
  options.closeGrace = std::chrono::milliseconds(0);
  BrowserHost host(options);
  if (!host.Start()) {
    std::printf("the host did not start\n");
    return 1;
  }
  const std::string hostName = host.Origin().substr(7);
  const std::string address = host.Address();
  httplib::Client client("127.0.0.1", host.Port());
  auto opened = client.Get(address.substr(address.find("/?token=")).c_str(),
                           {{"Host", hostName}, {"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Dest", "document"}});
  if (!opened || opened->status != 200) {
    std::printf("the address did not open\n");
    return 1;
  }
  const std::string cookie = opened->get_header_value("Set-Cookie");
  const std::string request = "GET /shell/shell.js HTTP/1.1\r\nHost: " + hostName +
                              "\r\nCookie: " + cookie.substr(0, cookie.find(';')) + "\r\n\r\n";
  const std::string stranger = "GET /webcv/index.htm HTTP/1.1\r\nHost: " + hostName + "\r\n\r\n";

  const Answers quiet = Measure(host.Port(), request);
  Print("quiet port", quiet, quiet);

  Go(requestFlood, host.Port(), stranger);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Print("3 processes flooding requests", Measure(host.Port(), request), quiet);
  StopFlooders(requestFlood);

  std::this_thread::sleep_for(std::chrono::seconds(4));  // the flood's last connections time out
  const int before = OpenDescriptors();
  Go(silentFlood, host.Port(), "");
  std::atomic<bool> sampling{true};
  std::atomic<int> peak{before};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), OpenDescriptors());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const auto floodEnd = std::chrono::steady_clock::now() + kSilentFloodTime;
  Print("3 processes flooding connections", Measure(host.Port(), request), quiet);
  std::this_thread::sleep_until(floodEnd);
  sampling = false;
  sampler.join();
  StopFlooders(silentFlood);
  std::this_thread::sleep_for(std::chrono::seconds(4));
  std::printf("descriptors under a flood of silent connections (limit %d): before %d, at most %d during, %d after\n",
              static_cast<int>(limit.rlim_cur), before, peak.load(), OpenDescriptors());

  host.Shutdown();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
