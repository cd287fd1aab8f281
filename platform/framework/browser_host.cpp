// The browser host: an HTTP server on 127.0.0.1 that serves the shell page
// and the web folder, turns the iframe's requests into navigations of the
// HTML view on the GUI thread, and carries everything the program shows to
// the shell as a stream of events.
#include <httplib.h>
// The installed library's records depend on its build flags (pkg-config cpp-httplib).
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#error "cpp-httplib needs the compile flags of its pkg-config file"
#endif

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "platform/framework/browser_host.h"
#include "platform/framework/guarded_server.h"
#include "platform/framework/shell_page.h"
#include "platform/framework/web_paths.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
constexpr int kServerThreads = 32;
constexpr size_t kMaxRequestBody = 1 << 20;
constexpr size_t kMaxLoggedEvents = 4096;
constexpr auto kStreamIdle = std::chrono::seconds(15);
constexpr auto kStreamBatchGap = std::chrono::milliseconds(30);
constexpr auto kEndedDelivery = std::chrono::seconds(2);

// The launch page that a signal must not leave behind (the handler reads it).
char g_launchFileOnSignal[4096];

std::string RandomToken() {
  std::random_device rd;
  static const char* const kHex = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 32; ++i) token += kHex[rd() & 15];
  return token;
}

// Compares without leaking where two texts differ.
bool SameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string CookieValue(const httplib::Request& req, const std::string& name) {
  std::string cookies = req.get_header_value("Cookie");
  size_t start = 0;
  while (start < cookies.size()) {
    size_t end = cookies.find(';', start);
    if (end == std::string::npos) end = cookies.size();
    std::string pair = cookies.substr(start, end - start);
    size_t first = pair.find_first_not_of(' ');
    if (first != std::string::npos) pair = pair.substr(first);
    if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
    start = end + 1;
  }
  return {};
}

void Refuse(httplib::Response& res, int status, const char* text) {
  res.status = status;
  res.set_header("Connection", "close");
  res.set_content(text, "text/plain");
}

// A NUL byte would end the name early; no other control character belongs in one.
bool HasControlCharacter(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

void NoStore(httplib::Response& res) { res.set_header("Cache-Control", "no-store"); }

std::string ControlJson(const ControlInfo& c) {
  static const char* const kKinds[] = {"button", "static", "progress"};
  std::ostringstream o;
  o << "{\"t\":\"control\",\"bar\":" << c.barId << ",\"id\":" << c.id << ",\"kind\":\"" << kKinds[c.kind]
    << "\",\"text\":" << JsonString(c.text) << ",\"x\":" << c.x << ",\"y\":" << c.y << ",\"width\":" << c.width
    << ",\"height\":" << c.height << ",\"sunken\":" << (c.sunken ? "true" : "false") << "}";
  return o.str();
}

std::string ProgressJson(int lower, int upper, int pos) {
  return "{\"t\":\"progress\",\"lower\":" + std::to_string(lower) + ",\"upper\":" + std::to_string(upper) +
         ",\"pos\":" + std::to_string(pos) + "}";
}

std::string TextJson(int id, const std::string& text) {
  return "{\"t\":\"text\",\"id\":" + std::to_string(id) + ",\"text\":" + JsonString(text) + "}";
}
}  // namespace

struct BrowserHost::Impl {
  explicit Impl(Options o) : options(std::move(o)), server(ServerLimits(options)) {}

  static GuardedServer::Limits ServerLimits(const Options& options) {
    GuardedServer::Limits limits;
    limits.headDeadline = options.requestHeadDeadline;
    limits.servingThreads = kServerThreads;
    return limits;
  }

  struct Event {
    uint64_t seq;
    std::string json;
    bool progress;
    int upper;
    int pos;
  };
  struct Stream {
    uint64_t cursor = 0;
    std::string first;
    Clock::time_point lastSent{};
  };
  struct Modal {
    int id = 0;
    bool file = false;
    std::string json;
    UINT type = 0;
    bool open = false;
    std::string defaultExt;
    DWORD flags = 0;
    bool answered = false;
    int answer = 0;
    std::string path;
  };
  // Set while the GUI thread runs a navigation that a request is waiting for.
  struct NavContext {
    bool navigated = false;
    std::string path;  // below the web folder's address, or an outside address
    bool outside = false;
  };
  struct NavOutcome {
    bool done = false;  // the GUI thread has finished with it; else nothing else in it counts
    bool viewFound = false;
    BOOL cancel = FALSE;
    NavContext nav;
  };

  Options options;
  GuardedServer server;
  std::thread listener;
  std::thread watchdog;
  int port = 0;
  std::string token = RandomToken();
  // A host name of this run alone, so the browser hands its cookie to no
  // other server of the machine (cookies ignore ports).
  std::string hostName = "lumio-" + RandomToken() + ".localhost";
  std::string hostAndPort;  // what the Host header must say
  std::string origin;       // "http://" + hostAndPort
  bool tokenUsed = false;
  // The cookie's value: made when the address is opened, never the token.
  std::string session;
  const std::string cookieName = "lumio";
  std::string webRoot;
  std::string webPrefix;  // "/webcv/"
  std::string urlPrefix;  // "file:///" + baseDir + "/webcv/"
  std::string launchFile;

  std::mutex mu;
  std::condition_variable changed;
  std::deque<Event> log;
  uint64_t nextSeq = 1;
  std::set<Stream*> streams;
  bool everConnected = false;
  Clock::time_point lastDisconnect{};
  // What a shell that connects now must be shown.
  std::string caption, frameJson, accelJson, page;
  std::vector<ControlInfo> controls;
  std::map<int, std::string> texts;
  std::map<int, bool> bars;
  int progLower = 0, progUpper = 100, progPos = 0;
  std::shared_ptr<Modal> modal;
  int modalSeq = 0;
  // Pop-up windows: how each is shown and painted, and the picture it shows.
  std::map<int, std::string> popupJson;
  std::map<int, std::string> paintJson;
  std::map<int, std::string> pictures;
  int pictureSeq = 0;
  std::string dialogDir;
  bool ended = false;
  bool stopping = false;
  bool shutDown = false;

  NavContext* nav = nullptr;  // GUI thread only

  // ---- Events ----

  void PushLocked(std::string json, bool progress = false, int upper = 0, int pos = 0) {
    // A bar that only grows keeps one pending event; a reset starts a new one,
    // so a shell that lags still sees the bar fill before it empties.
    if (progress && !log.empty() && log.back().progress && log.back().upper == upper && log.back().pos <= pos)
      log.pop_back();
    log.push_back({nextSeq++, std::move(json), progress, upper, pos});
    while (log.size() > kMaxLoggedEvents) log.pop_front();
    changed.notify_all();
  }

  void Push(std::string json) {
    std::lock_guard<std::mutex> lock(mu);
    PushLocked(std::move(json));
  }

  static std::string Data(const std::string& json) { return "data: " + json + "\n\n"; }

  std::string SnapshotLocked() const {
    std::string out;
    if (!frameJson.empty()) out += Data(frameJson);
    out += Data("{\"t\":\"caption\",\"text\":" + JsonString(caption) + "}");
    for (const ControlInfo& c : controls) out += Data(ControlJson(c));
    for (const auto& [id, text] : texts) out += Data(TextJson(id, text));
    for (const auto& [id, show] : bars)
      out += Data("{\"t\":\"bar\",\"id\":" + std::to_string(id) + ",\"show\":" + (show ? "true" : "false") + "}");
    out += Data(ProgressJson(progLower, progUpper, progPos));
    if (!accelJson.empty()) out += Data(accelJson);
    if (!page.empty()) out += Data("{\"t\":\"navigate\",\"path\":" + JsonString(page) + "}");
    for (const auto& [id, json] : popupJson) {
      out += Data(json);
      if (auto it = paintJson.find(id); it != paintJson.end()) out += Data(it->second);
    }
    if (modal) out += Data(modal->json);
    if (ended) out += Data("{\"t\":\"ended\"}");
    return out;
  }

  // The next events for a stream: waits for some, then a little more so that
  // a burst goes out as one write; a comment line when idle; empty when stopping.
  std::string NextEvents(Stream* s) {
    std::unique_lock<std::mutex> lock(mu);
    auto pending = [&] { return stopping || (!log.empty() && log.back().seq > s->cursor); };
    if (!changed.wait_for(lock, kStreamIdle, pending)) return ": idle\n\n";
    if (stopping) return {};
    changed.wait_until(lock, s->lastSent + kStreamBatchGap, [&] { return stopping; });
    if (stopping) return {};
    std::string out;
    for (const Event& e : log) {
      if (e.seq <= s->cursor) continue;
      out += Data(e.json);
      s->cursor = e.seq;
    }
    s->lastSent = Clock::now();
    changed.notify_all();
    return out;
  }

  // ---- Requests ----

  bool HostAllowed(const httplib::Request& req) const {
    return req.get_header_value("Host") == hostAndPort;
  }

  bool OriginAllowed(const httplib::Request& req) const { return req.get_header_value("Origin") == origin; }

  // The shell is framed by nobody, the pages only by the shell.
  void FrameRules(const httplib::Request& req, httplib::Response& res) const {
    if (req.path.rfind(webPrefix, 0) == 0) {
      res.set_header("X-Frame-Options", "SAMEORIGIN");
      res.set_header("Content-Security-Policy", "frame-ancestors 'self'");
    } else {
      res.set_header("X-Frame-Options", "DENY");
      res.set_header("Content-Security-Policy", "frame-ancestors 'none'");
    }
  }

  // The printed address, once: its token becomes the cookie of this host. The
  // launch page is a local file, so its forwarding counts as another site's;
  // only a window of its own may open the address, never a frame.
  httplib::Server::HandlerResponse SwapToken(const httplib::Request& req, httplib::Response& res,
                                             const std::string& site) {
    const std::string dest = req.get_header_value("Sec-Fetch-Dest");
    std::lock_guard<std::mutex> lock(mu);
    if (site == "same-site" || (!dest.empty() && dest != "document") ||
        !SameSecret(req.get_param_value("token"), token)) {
      Refuse(res, 403, "Forbidden: open the address that Lumio printed.\n");
    } else if (tokenUsed) {
      res.status = 409;
      res.set_header("Connection", "close");
      NoStore(res);
      res.set_content(kAlreadyOpenPage, "text/html; charset=utf-8");
    } else {
      tokenUsed = true;
      // The address may have been seen (a terminal, a log, a shared screen): it opens the window, it is no key.
      do session = RandomToken();
      while (session == token);
      res.set_header("Set-Cookie", cookieName + "=" + session + "; Path=/; HttpOnly; SameSite=Strict");
      NoStore(res);
      // The shell is then opened from this host itself, so the cookie goes along.
      res.set_content(kOpeningPage, "text/html; charset=utf-8");
    }
    return httplib::Server::HandlerResponse::Handled;
  }

  bool SessionCookie(const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(mu);
    return !session.empty() && SameSecret(CookieValue(req, cookieName), session);
  }

  httplib::Server::HandlerResponse Guard(const httplib::Request& req, httplib::Response& res) {
    using R = httplib::Server::HandlerResponse;
    FrameRules(req, res);
    if (!HostAllowed(req)) {
      Refuse(res, 403, "Forbidden: this server answers only to its own address.\n");
      return R::Handled;
    }
    // The shell sends every body with its length; a chunked one would have no bound.
    if (req.has_header("Transfer-Encoding")) {
      Refuse(res, 411, "Length required.\n");
      return R::Handled;
    }
    const bool shellAddress = req.method == "GET" && req.path == "/";
    const std::string site = req.get_header_value("Sec-Fetch-Site");
    if (shellAddress && req.has_param("token")) return SwapToken(req, res, site);
    // Only the shell's address is opened by the user, from no site at all.
    if (site == "same-site" || site == "cross-site" || (site == "none" && !shellAddress)) {
      Refuse(res, 403, "Forbidden: a request from another site.\n");
      return R::Handled;
    }
    if (!SessionCookie(req)) {
      Refuse(res, 403, "Forbidden: open the address that Lumio printed.\n");
      return R::Handled;
    }
    if (req.method != "GET" && req.method != "HEAD" && !OriginAllowed(req)) {
      Refuse(res, 403, "Forbidden: a request from another site.\n");
      return R::Handled;
    }
    // The window's own connection: strangers' connections go before it.
    server.TrustConnection();
    return R::Unhandled;
  }

  CHtmlView* ActiveView() const {
    if (options.activeView) return options.activeView();
    CFrameWnd* frame = AfxGetMainWnd();
    return frame ? dynamic_cast<CHtmlView*>(frame->GetActiveView()) : nullptr;
  }

  // Runs fn on the GUI thread and waits for it; false when the host stops first.
  bool RunOnGui(const std::function<void()>& fn) {
    auto done = std::make_shared<bool>(false);
    AfxPostTask([this, fn, done] {
      fn();
      std::lock_guard<std::mutex> lock(mu);
      *done = true;
      changed.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu);
    changed.wait(lock, [&] { return *done || stopping; });
    return *done;
  }

  // Where a navigation of the program goes, as the shell sees it.
  NavContext Target(const std::string& url) const {
    NavContext t;
    t.navigated = true;
    std::string relative;
    if (url.rfind(urlPrefix, 0) == 0) {
      if (NormaliseWebPath(url.substr(urlPrefix.size()), &relative)) t.path = webPrefix + PercentEncodePath(relative);
    } else if (RelativePathInsideRoot(webRoot, url, &relative)) {
      t.path = webPrefix + PercentEncodePath(relative);
    } else if (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) {
      t.path = url;
      t.outside = true;
    }
    if (t.path.empty()) t.navigated = false;  // a place the shell cannot show
    return t;
  }

  // OnBeforeNavigate2 of the view for url, on the GUI thread.
  std::shared_ptr<NavOutcome> Navigation(const std::string& url, const std::string* body) {
    auto outcome = std::make_shared<NavOutcome>();
    std::string posted = body ? *body : std::string();
    outcome->done = RunOnGui([this, outcome, url, posted] {
      CHtmlView* view = ActiveView();
      if (!view) return;
      outcome->viewFound = true;
      CByteArray data;
      for (char c : posted) data.Add(static_cast<BYTE>(c));
      if (!posted.empty()) data.Add(0);
      nav = &outcome->nav;
      view->OnBeforeNavigate2(url.c_str(), 0, nullptr, data, nullptr, &outcome->cancel);
      nav = nullptr;
    });
    return outcome;
  }

  void ServeFile(const std::string& file, httplib::Response& res) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
      Refuse(res, 404, "Not found.\n");
      return;
    }
    std::ifstream in(file, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const char* type = ContentTypeFor(file);
    if (std::string(type) == "text/html") content = AddPageScript(content, kPageScriptTag);
    NoStore(res);
    res.set_content(content, type);
  }

  void HandleWeb(const httplib::Request& req, httplib::Response& res) {
    std::string relative;
    std::string file;
    if (!NormaliseWebPath(req.matches[1].str(), &relative) || !ResolveInsideRoot(webRoot, relative, &file)) {
      Refuse(res, 403, "Forbidden: outside the web folder.\n");
      return;
    }
    const std::string mode = req.get_header_value("Sec-Fetch-Mode");
    const std::string ext = fs::path(relative).extension().string();
    const bool navigation = req.method == "POST" || mode == "navigate" ||
                            (mode.empty() && (ext.empty() || ext == ".htm" || ext == ".html" || ext == ".tvk"));
    if (!navigation) {
      ServeFile(file, res);
      return;
    }
    // Only the view of the program's own window navigates.
    const std::string dest = req.get_header_value("Sec-Fetch-Dest");
    if (!dest.empty() && dest != "iframe") {
      Refuse(res, 403, "Forbidden: pages open only in the Lumio window.\n");
      return;
    }
    auto outcome = Navigation(urlPrefix + relative, req.method == "POST" ? &req.body : nullptr);
    if (!outcome->done) {
      res.status = 204;  // the program ended meanwhile: the page stays as it was behind the "ended" box
    } else if (!outcome->viewFound) {
      Refuse(res, 503, "The program is not ready.\n");
    } else if (outcome->nav.navigated && !outcome->nav.outside) {
      NoStore(res);
      res.set_redirect(outcome->nav.path, 303);
    } else if (outcome->nav.navigated || outcome->cancel) {
      if (outcome->nav.outside) Push("{\"t\":\"open\",\"url\":" + JsonString(outcome->nav.path) + "}");
      res.status = 204;
    } else {
      ServeFile(file, res);
    }
  }

  // A link that the page script caught (an outside page or a code file).
  void HandleLink(const httplib::Request& req, httplib::Response& res) {
    std::string url = req.get_param_value("url");
    // The program's file URLs hold plain paths: the link's escapes are decoded here, once.
    if (url.size() >= 5 && strncasecmp(url.c_str(), "file:", 5) == 0) url = "file:" + PercentDecode(url.substr(5));
    auto outcome = Navigation(url, nullptr);
    std::string json = "{\"action\":\"stay\"}";
    if (!outcome->done) {
      // The program ended meanwhile.
    } else if (outcome->nav.navigated) {
      json = std::string("{\"action\":\"") + (outcome->nav.outside ? "open" : "go") +
             "\",\"path\":" + JsonString(outcome->nav.path) + "}";
    } else if (outcome->viewFound && !outcome->cancel && (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0)) {
      json = "{\"action\":\"open\",\"path\":" + JsonString(url) + "}";
    }
    NoStore(res);
    res.set_content(json, "application/json");
  }

  void HandleLoaded(const httplib::Request& req, httplib::Response& res) {
    const std::string path = PercentDecode(req.get_param_value("path"));
    std::string relative;
    res.status = 204;
    if (path.rfind(webPrefix, 0) != 0 || !NormaliseWebPath(path.substr(webPrefix.size()), &relative)) return;
    {
      std::lock_guard<std::mutex> lock(mu);
      page = webPrefix + PercentEncodePath(relative);
    }
    const std::string url = urlPrefix + relative;
    AfxPostTask([this, url] {
      if (CHtmlView* view = ActiveView()) {
        view->OnNavigateComplete2(url.c_str());
        view->OnDocumentComplete(url.c_str());
      }
    });
  }

  bool IsButton(int id) {
    std::lock_guard<std::mutex> lock(mu);
    for (const ControlInfo& c : controls)
      if (c.id == id && c.kind == ControlInfo::kButton) return true;
    return false;
  }

  // ---- Modal dialogs ----

  int RunModal(const std::shared_ptr<Modal>& m) {
    std::unique_lock<std::mutex> lock(mu);
    m->id = ++modalSeq;
    m->json.insert(1, "\"t\":\"modal\",\"id\":" + std::to_string(m->id) + ",");
    modal = m;
    PushLocked(m->json);
    changed.wait(lock, [&] { return m->answered || stopping; });
    modal.reset();
    PushLocked("{\"t\":\"modal-closed\",\"id\":" + std::to_string(m->id) + "}");
    return m->answer;
  }

  // A chosen file: checks the dialog's rules; the JSON answer for the shell.
  std::string AnswerFile(Modal& m, const httplib::Request& req) {
    if (req.get_param_value("action") != "ok") {
      m.answer = IDCANCEL;
      m.answered = true;
      return "{\"ok\":true}";
    }
    const std::string name = req.get_param_value("name");
    if (name.empty()) return "{\"error\":\"Please type a file name.\"}";
    if (HasControlCharacter(name) || HasControlCharacter(req.get_param_value("dir")))
      return "{\"error\":\"A file name cannot hold control characters.\"}";
    fs::path path = name[0] == '/' ? fs::path(name) : fs::path(req.get_param_value("dir")) / name;
    std::error_code ec;
    if (fs::is_directory(path, ec)) return "{\"dir\":" + JsonString(fs::weakly_canonical(path, ec).string()) + "}";
    if (!m.defaultExt.empty() && path.extension().empty()) path += "." + m.defaultExt;
    if (!fs::is_directory(path.parent_path(), ec)) return "{\"error\":\"The folder does not exist.\"}";
    const bool exists = fs::exists(path, ec);
    if (m.open && (m.flags & OFN_FILEMUSTEXIST) && !exists)
      return "{\"error\":" + JsonString(path.filename().string() + "\nFile not found.\nPlease check the file name.") + "}";
    if (!m.open && (m.flags & OFN_OVERWRITEPROMPT) && exists && req.get_param_value("confirmed") != "1")
      return "{\"confirm\":" + JsonString(path.filename().string() + " already exists.\nDo you want to replace it?") + "}";
    m.path = path.string();
    dialogDir = path.parent_path().string();
    m.answer = IDOK;
    m.answered = true;
    return "{\"ok\":true}";
  }

  void HandleAnswer(const httplib::Request& req, httplib::Response& res) {
    std::string json = "{\"error\":\"This box is no longer open.\"}";
    {
      std::lock_guard<std::mutex> lock(mu);
      if (modal && std::to_string(modal->id) == req.get_param_value("id")) {
        Modal& m = *modal;
        if (m.file) {
          json = AnswerFile(m, req);
        } else {
          const std::string value = req.get_param_value("value");
          const bool yesNo = (m.type & MB_YESNO) != 0;
          if (yesNo && (value == "yes" || value == "no")) m.answer = value == "yes" ? IDYES : IDNO;
          else if (!yesNo && value == "ok") m.answer = IDOK;
          m.answered = m.answer != 0;
          json = m.answered ? "{\"ok\":true}" : "{\"error\":\"No such button.\"}";
        }
        changed.notify_all();
      }
    }
    NoStore(res);
    res.set_content(json, "application/json");
  }

  // The folders and files of a folder, while a file dialog is open.
  void HandleFiles(const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!modal || !modal->file || std::to_string(modal->id) != req.get_param_value("id")) {
        Refuse(res, 409, "No file dialog is open.\n");
        return;
      }
    }
    std::error_code ec;
    const std::string asked = req.get_param_value("dir");
    fs::path dir = HasControlCharacter(asked) ? fs::path() : fs::weakly_canonical(fs::path(asked), ec);
    std::vector<std::pair<bool, std::string>> entries;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    std::string json;
    if (ec || !dir.is_absolute()) {
      json = "{\"error\":\"The folder cannot be read.\"}";
    } else {
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        std::error_code typeError;
        entries.emplace_back(!it->is_directory(typeError), name);
      }
      std::sort(entries.begin(), entries.end());
      json = "{\"dir\":" + JsonString(dir.string()) + ",\"parent\":" + JsonString(dir.parent_path().string()) +
             ",\"entries\":[";
      for (size_t i = 0; i < entries.size(); ++i)
        json += std::string(i ? "," : "") + "{\"name\":" + JsonString(entries[i].second) +
                ",\"dir\":" + (entries[i].first ? "false" : "true") + "}";
      json += "]}";
    }
    NoStore(res);
    res.set_content(json, "application/json");
  }

  void HandleEvents(httplib::Response& res) {
    auto stream = std::make_shared<Stream>();
    {
      std::lock_guard<std::mutex> lock(mu);
      stream->first = SnapshotLocked();
      stream->cursor = nextSeq - 1;
      streams.insert(stream.get());
      everConnected = true;
      // The shell is open: the page that forwarded to it has done its work.
      if (!launchFile.empty()) {
        g_launchFileOnSignal[0] = 0;
        std::remove(launchFile.c_str());
        launchFile.clear();
      }
    }
    NoStore(res);
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, stream](size_t, httplib::DataSink& sink) {
          std::string out;
          out.swap(stream->first);
          if (out.empty()) out = NextEvents(stream.get());
          if (out.empty()) return false;
          return sink.write(out.data(), out.size());
        },
        [this, stream](bool) {
          std::lock_guard<std::mutex> lock(mu);
          streams.erase(stream.get());
          lastDisconnect = Clock::now();
          changed.notify_all();
        });
  }

  // With no shell for a while, the window counts as closed: the program ends.
  void Watch() {
    std::unique_lock<std::mutex> lock(mu);
    const auto grace = std::chrono::seconds(options.closeAfterSeconds);
    while (!stopping) {
      changed.wait_for(lock, std::chrono::seconds(1));
      if (stopping || options.closeAfterSeconds <= 0 || !everConnected || !streams.empty()) continue;
      if (Clock::now() - lastDisconnect < grace) continue;
      everConnected = false;
      if (modal && !modal->answered) {
        modal->answer = modal->file ? IDCANCEL : (modal->type & MB_YESNO) ? IDNO : IDOK;
        modal->answered = true;
        changed.notify_all();
      }
      AfxPostMessage(WM_CLOSE);
    }
  }

  void Routes() {
    server.set_keep_alive_timeout(2);
    server.set_payload_max_length(kMaxRequestBody);
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      return Guard(req, res);
    });
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
      NoStore(res);
      res.set_content(kShellPage, "text/html; charset=utf-8");
    });
    server.Get("/shell/shell.js", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kShellScript, "text/javascript; charset=utf-8");
    });
    server.Get("/shell/shell.css", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kShellStyle, "text/css; charset=utf-8");
    });
    server.Get("/shell/page.js", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kPageScript, "text/javascript; charset=utf-8");
    });
    server.Post("/shell/events", [this](const httplib::Request&, httplib::Response& res) { HandleEvents(res); });
    server.Post("/shell/answer", [this](const httplib::Request& req, httplib::Response& res) { HandleAnswer(req, res); });
    server.Post("/shell/files", [this](const httplib::Request& req, httplib::Response& res) { HandleFiles(req, res); });
    server.Post("/shell/loaded", [this](const httplib::Request& req, httplib::Response& res) { HandleLoaded(req, res); });
    server.Post("/shell/link", [this](const httplib::Request& req, httplib::Response& res) { HandleLink(req, res); });
    server.Post("/shell/command", [this](const httplib::Request& req, httplib::Response& res) {
      int id = std::atoi(req.get_param_value("id").c_str());
      if (!IsButton(id)) return Refuse(res, 400, "No such button.\n");
      AfxPostMessage(WM_COMMAND, static_cast<WPARAM>(id));
      res.status = 204;
    });
    server.Post("/shell/key", [](const httplib::Request& req, httplib::Response& res) {
      const int vk = std::atoi(req.get_param_value("vk").c_str());
      const int mods = std::atoi(req.get_param_value("mods").c_str()) & (FSHIFT | FCONTROL | FALT);
      if (vk <= 0 || vk > 0xFE) return Refuse(res, 400, "No such key.\n");
      AfxPostMessage((mods & FALT) ? WM_SYSKEYDOWN : WM_KEYDOWN, static_cast<WPARAM>(vk), mods);
      res.status = 204;
    });
    server.Post("/shell/mouse", [](const httplib::Request& req, httplib::Response& res) {
      static constexpr UINT kDown[] = {WM_LBUTTONDOWN, WM_MBUTTONDOWN, WM_RBUTTONDOWN};
      const int button = std::atoi(req.get_param_value("button").c_str());
      if (button < 0 || button > 2) return Refuse(res, 400, "No such button.\n");
      AfxPostMessage(kDown[button]);
      res.status = 204;
    });
    server.Get(R"(/shell/picture/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu);
      auto it = pictures.find(std::atoi(req.matches[1].str().c_str()));
      if (it == pictures.end()) return Refuse(res, 404, "Not found.\n");
      NoStore(res);
      res.set_content(it->second, "image/bmp");
    });
    server.Post("/shell/close", [](const httplib::Request&, httplib::Response& res) {
      AfxPostMessage(WM_CLOSE);
      res.status = 204;
    });
    const std::string web = "/" + options.webFolder + "/(.*)";
    auto handleWeb = [this](const httplib::Request& req, httplib::Response& res) { HandleWeb(req, res); };
    server.Get(web, handleWeb);
    server.Post(web, handleWeb);
  }
};

BrowserHost::BrowserHost(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  Impl& d = *impl_;
  d.webRoot = d.options.baseDir + "/" + d.options.webFolder;
  d.webPrefix = "/" + d.options.webFolder + "/";
  d.urlPrefix = "file:///" + d.options.baseDir + "/" + d.options.webFolder + "/";
  std::error_code ec;
  d.dialogDir = fs::current_path(ec).string();
}

BrowserHost::~BrowserHost() { Shutdown(); }

bool BrowserHost::Start() {
  Impl& d = *impl_;
  d.Routes();
  d.port = d.server.BindToAnyPort("127.0.0.1");
  if (d.port <= 0) return false;
  d.hostAndPort = d.hostName + ":" + std::to_string(d.port);
  d.origin = "http://" + d.hostAndPort;
  d.listener = std::thread([&d] { d.server.listen_after_bind(); });
  d.watchdog = std::thread([&d] { d.Watch(); });
  return true;
}

int BrowserHost::Port() const { return impl_->port; }
std::string BrowserHost::Origin() const { return impl_->origin; }
std::string BrowserHost::Address() const { return Origin() + "/?token=" + impl_->token; }

namespace {
void RemoveLaunchFileAndEnd(int signal) {
  if (g_launchFileOnSignal[0]) ::unlink(g_launchFileOnSignal);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// A folder of the user's own (mode 0700, made if missing); empty when it is not.
std::string PrivateDir(const std::string& dir) {
  ::mkdir(dir.c_str(), 0700);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0)
    return dir;
  return {};
}

// The browser's profile, so that no other site shares the window's cookies:
// under the runtime folder where there is one, else in the user's cache
// folder. The same folder in every run, so runs leave none behind.
std::string BrowserProfileDir(const std::string& runtime) {
  if (!runtime.empty()) {
    const std::string dir = PrivateDir(runtime + "/lumio-browser");
    if (!dir.empty()) return dir;
  }
  const char* cacheHome = std::getenv("XDG_CACHE_HOME");
  std::string cache;
  if (cacheHome && cacheHome[0] == '/') {
    cache = cacheHome;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return {};
    cache = std::string(home) + "/.cache";
    ::mkdir(cache.c_str(), 0700);
  }
  const std::string lumio = PrivateDir(cache + "/lumio");
  return lumio.empty() ? std::string() : PrivateDir(lumio + "/browser");
}
}  // namespace

void BrowserHost::OpenBrowser() {
  Impl& d = *impl_;
  // The token stays off the command line, where every user could read it: the
  // browser opens a private page that forwards to the address.
  const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
  const std::string runtime = runtimeDir && *runtimeDir ? runtimeDir : "";
  std::string pattern = (runtime.empty() ? std::string("/tmp") : runtime) + "/lumio-XXXXXX.html";
  if (pattern.size() >= sizeof g_launchFileOnSignal) return;
  int fd = ::mkstemps(pattern.data(), 5);
  if (fd < 0) return;
  const std::string address = Address();
  const std::string page = "<!DOCTYPE html><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0;url=" +
                           address + "\"><title>lumio</title><a href=\"" + address + "\">Lumio</a>\n";
  bool ok = ::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size());
  ::close(fd);
  {
    std::lock_guard<std::mutex> lock(d.mu);
    d.launchFile = pattern;
  }
  std::memcpy(g_launchFileOnSignal, pattern.c_str(), pattern.size() + 1);
  for (int signal : {SIGINT, SIGTERM}) std::signal(signal, RemoveLaunchFileAndEnd);
  if (ok) LaunchBrowser(pattern.c_str(), BrowserProfileDir(runtime).c_str());
}

void BrowserHost::Shutdown() {
  Impl& d = *impl_;
  {
    std::unique_lock<std::mutex> lock(d.mu);
    if (d.shutDown) return;
    d.shutDown = true;
    d.ended = true;
    d.PushLocked("{\"t\":\"ended\"}");
    const uint64_t endedSeq = d.nextSeq - 1;
    // Every shell hears that the program has ended, unless it does not listen.
    d.changed.wait_for(lock, kEndedDelivery, [&] {
      for (const Impl::Stream* s : d.streams)
        if (s->cursor < endedSeq) return false;
      return true;
    });
    d.stopping = true;
    d.changed.notify_all();
  }
  d.server.stop();
  if (d.listener.joinable()) d.listener.join();
  d.server.Close();
  if (d.watchdog.joinable()) d.watchdog.join();
  std::lock_guard<std::mutex> lock(d.mu);
  if (!d.launchFile.empty()) {
    g_launchFileOnSignal[0] = 0;
    std::remove(d.launchFile.c_str());
  }
}

int BrowserHost::MessageBox(const char* text, const char* caption, UINT type) {
  auto m = std::make_shared<Impl::Modal>();
  m->type = type;
  m->json = std::string("{\"kind\":\"message\",\"text\":") + JsonString(text ? text : "") +
            ",\"caption\":" + JsonString(caption ? caption : "") + ",\"buttons\":\"" +
            ((type & MB_YESNO) ? "yesno" : "ok") + "\"}";
  int answer = impl_->RunModal(m);
  if (answer) return answer;
  return (type & MB_YESNO) ? IDNO : IDOK;
}

bool BrowserHost::FileDialog(bool open, const char* defaultExt, const char* fileName, DWORD flags,
                             const char* filter, std::string* path) {
  auto m = std::make_shared<Impl::Modal>();
  m->file = true;
  m->open = open;
  m->defaultExt = ExtensionToAppend(defaultExt ? defaultExt : "", filter ? filter : "");
  m->flags = flags;
  std::string filters;
  for (const FileFilter& f : ParseFileFilter(filter ? filter : ""))
    filters += std::string(filters.empty() ? "" : ",") + "{\"name\":" + JsonString(f.name) +
               ",\"patterns\":" + JsonString(f.patterns) + "}";
  std::string dir;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    dir = impl_->dialogDir;
  }
  m->json = std::string("{\"kind\":\"file\",\"open\":") + (open ? "true" : "false") + ",\"caption\":\"" +
            (open ? "Open" : "Save As") + "\",\"fileName\":" + JsonString(fileName ? fileName : "") +
            ",\"dir\":" + JsonString(dir) + ",\"filters\":[" + filters + "]}";
  if (impl_->RunModal(m) != IDOK) return false;
  *path = m->path;
  return true;
}

void BrowserHost::Navigate(CHtmlView* view, const char* url) {
  Impl& d = *impl_;
  Impl::NavContext target = d.Target(url ? url : "");
  if (!target.navigated) {
    AfxTrace("The browser host cannot show this address.\n");
    return;
  }
  if (d.nav) {
    *d.nav = target;
    if (!target.outside) {
      std::lock_guard<std::mutex> lock(d.mu);
      d.page = target.path;
    }
    return;
  }
  std::lock_guard<std::mutex> lock(d.mu);
  if (target.outside) {
    d.PushLocked("{\"t\":\"open\",\"url\":" + JsonString(target.path) + "}");
    return;
  }
  d.page = target.path;
  d.PushLocked("{\"t\":\"navigate\",\"path\":" + JsonString(target.path) + "}");
}

void BrowserHost::GoBack(CHtmlView*) { impl_->Push("{\"t\":\"back\"}"); }
void BrowserHost::GoForward(CHtmlView*) { impl_->Push("{\"t\":\"forward\"}"); }

void BrowserHost::SetControlText(int id, const char* text) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->texts[id] = text ? text : "";
  impl_->PushLocked(TextJson(id, impl_->texts[id]));
}

void BrowserHost::SetProgress(int lower, int upper, int pos) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->progLower = lower;
  impl_->progUpper = upper;
  impl_->progPos = pos;
  impl_->PushLocked(ProgressJson(lower, upper, pos), true, upper, pos);
}

void BrowserHost::SetCaption(const char* caption) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->caption = caption ? caption : "";
  impl_->PushLocked("{\"t\":\"caption\",\"text\":" + JsonString(impl_->caption) + "}");
}

void BrowserHost::EndProcess(int exitCode) {
  Shutdown();
  // Other threads (a virtual device's, say) still run: the files are flushed and
  // the process ends without running destructors under their feet.
  std::fflush(nullptr);
  std::_Exit(exitCode);
}

void BrowserHost::ShowFrame(int width, int height, bool fixedSize) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->frameJson = "{\"t\":\"frame\",\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) +
                     ",\"fixed\":" + (fixedSize ? "true" : "false") + "}";
  impl_->PushLocked(impl_->frameJson);
}

void BrowserHost::AddControl(const ControlInfo& control) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->controls.push_back(control);
  impl_->PushLocked(ControlJson(control));
}

void BrowserHost::ShowControlBar(int barId, bool show) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->bars[barId] = show;
  impl_->PushLocked("{\"t\":\"bar\",\"id\":" + std::to_string(barId) + ",\"show\":" + (show ? "true" : "false") + "}");
}

void BrowserHost::ShowPopup(int window, int x, int y, int width, int height) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::string& json = impl_->popupJson[window];
  json = "{\"t\":\"popup\",\"id\":" + std::to_string(window) + ",\"x\":" + std::to_string(x) +
         ",\"y\":" + std::to_string(y) + ",\"width\":" + std::to_string(width) +
         ",\"height\":" + std::to_string(height) + "}";
  impl_->PushLocked(json);
}

void BrowserHost::DestroyPopup(int window) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (!impl_->popupJson.erase(window)) return;
  impl_->paintJson.erase(window);
  impl_->pictures.erase(window);
  impl_->PushLocked("{\"t\":\"popup-gone\",\"id\":" + std::to_string(window) + "}");
}

void BrowserHost::PaintPicture(int window, int x, int y, int width, int height, const std::vector<BYTE>& picture,
                               int srcX, int srcY) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (!impl_->popupJson.count(window)) return;
  impl_->pictures[window].assign(picture.begin(), picture.end());
  // A new address for every picture, so that the browser never shows an old one.
  std::string& json = impl_->paintJson[window];
  json = "{\"t\":\"paint\",\"id\":" + std::to_string(window) + ",\"x\":" + std::to_string(x) +
         ",\"y\":" + std::to_string(y) + ",\"width\":" + std::to_string(width) +
         ",\"height\":" + std::to_string(height) + ",\"srcX\":" + std::to_string(srcX) +
         ",\"srcY\":" + std::to_string(srcY) + ",\"src\":\"/shell/picture/" + std::to_string(window) +
         "?v=" + std::to_string(++impl_->pictureSeq) + "\"}";
  impl_->PushLocked(json);
}

void BrowserHost::SetAccelerators(const AcceleratorTable* table) {
  std::string keys;
  for (int i = 0; table && i < table->count; ++i) {
    const ACCEL& a = table->entries[i];
    keys += std::string(keys.empty() ? "" : ",") + "{\"vk\":" + std::to_string(a.key) +
            ",\"mods\":" + std::to_string(a.fVirt & (FSHIFT | FCONTROL | FALT)) + "}";
  }
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->accelJson = "{\"t\":\"accel\",\"keys\":[" + keys + "]}";
  impl_->PushLocked(impl_->accelJson);
}
