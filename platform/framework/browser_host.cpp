// The browser host: an HTTP server on 127.0.0.1 whose routes hand each
// request to the part that owns what it asks for: the request guard decides
// who gets in, the navigation bridge takes the view's navigations to the GUI
// thread, the shell's dialogs take the answers to its boxes, and the event
// stream carries everything the program shows to the shell.
#include <httplib.h>
// The installed library's records depend on its build flags (pkg-config cpp-httplib).
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#error "cpp-httplib needs the compile flags of its pkg-config file"
#endif

#include <strings.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/framework/browser_host.h"
#include "platform/framework/browser_launch.h"
#include "platform/framework/event_stream.h"
#include "platform/framework/guarded_server.h"
#include "platform/framework/json_writer.h"
#include "platform/framework/navigation_bridge.h"
#include "platform/framework/request_guard.h"
#include "platform/framework/shell_dialogs.h"
#include "platform/framework/shell_page.h"
#include "platform/framework/web_paths.h"

namespace fs = std::filesystem;

namespace {
constexpr int kServerThreads = 32;
constexpr size_t kMaxRequestBody = 1 << 20;
const std::string kCookieName = "lumio";

void Refuse(httplib::Response& res, int status, const char* text) {
  res.status = status;
  res.set_header("Connection", "close");
  GuardedServer::CloseAfterAnswer();
  res.set_content(text, "text/plain");
}

void NoStore(httplib::Response& res) { res.set_header("Cache-Control", "no-store"); }

void Json(httplib::Response& res, const std::string& json) {
  NoStore(res);
  res.set_content(json, "application/json");
}

GuardedRequest WhatTheGuardSees(const httplib::Request& req) {
  GuardedRequest r;
  r.method = req.method;
  r.path = req.path;
  r.host = req.get_header_value("Host");
  r.origin = req.get_header_value("Origin");
  r.cookie = CookieValue(req.get_header_value("Cookie"), kCookieName);
  r.fetchSite = req.get_header_value("Sec-Fetch-Site");
  r.fetchDest = req.get_header_value("Sec-Fetch-Dest");
  r.hasToken = req.has_param("token");
  r.token = req.get_param_value("token");
  r.chunked = req.has_header("Transfer-Encoding");
  return r;
}

std::string WorkingDir() {
  std::error_code ec;
  return fs::current_path(ec).string();
}
}  // namespace

struct BrowserHost::Impl {
  explicit Impl(Options o)
      : options(std::move(o)),
        server(ServerLimits(options)),
        bridge(options.baseDir, options.webFolder, options.activeView),
        dialogs(stream, WorkingDir()) {
    stream.OnWindow(options.onWindow);
  }

  static GuardedServer::Limits ServerLimits(const Options& options) {
    GuardedServer::Limits limits;
    limits.headDeadline = options.requestHeadDeadline;
    limits.servingThreads = kServerThreads;
    return limits;
  }

  Options options;
  GuardedServer server;
  EventStream stream;
  NavigationBridge bridge;
  ShellDialogs dialogs;
  WindowKey key;
  BrowserLaunch launch;
  std::thread listener;
  int port = 0;
  // A host name of this run alone, so the browser hands its cookie to no
  // other server of the machine (cookies ignore ports).
  const std::string hostName = "lumio-" + RandomToken() + ".localhost";
  std::string hostAndPort;  // what the Host header must say
  std::string origin;       // "http://" + hostAndPort
  std::atomic<bool> shutDown = false;

  httplib::Server::HandlerResponse Guard(const httplib::Request& req, httplib::Response& res) {
    using R = httplib::Server::HandlerResponse;
    const FrameRules frame = FrameRulesFor(req.path, bridge.WebPrefix());
    res.set_header("X-Frame-Options", frame.frameOptions);
    res.set_header("Content-Security-Policy", frame.securityPolicy);
    Verdict verdict = Judge(WhatTheGuardSees(req), key.Keys(hostAndPort, origin));
    if (verdict == Verdict::kPass) {
      // The window's own connection: strangers' connections go before it.
      server.TrustConnection();
      return R::Unhandled;
    }
    if (verdict == Verdict::kOpenWindow) {
      const std::string session = key.Open();
      if (!session.empty()) {
        res.set_header("Set-Cookie", kCookieName + "=" + session + "; Path=/; HttpOnly; SameSite=Strict");
        NoStore(res);
        // The shell is then opened from this host itself, so the cookie goes along.
        res.set_content(kOpeningPage, "text/html; charset=utf-8");
        return R::Handled;
      }
      verdict = Verdict::kAlreadyOpen;
    }
    if (verdict == Verdict::kAlreadyOpen) {
      res.status = StatusOf(verdict);
      res.set_header("Connection", "close");
      GuardedServer::CloseAfterAnswer();
      NoStore(res);
      res.set_content(kAlreadyOpenPage, "text/html; charset=utf-8");
      return R::Handled;
    }
    Refuse(res, StatusOf(verdict), RefusalText(verdict));
    return R::Handled;
  }

  // form: fields posted from the page that it shows again.
  void ServeFile(const std::string& file, httplib::Response& res, const std::string& form = {}) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
      Refuse(res, 404, "Not found.\n");
      return;
    }
    std::ifstream in(file, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const char* type = ContentTypeFor(file);
    if (std::string(type) == "text/html") content = AddPageScript(content, form);
    NoStore(res);
    res.set_content(content, type);
  }

  void HandleWeb(const httplib::Request& req, httplib::Response& res) {
    std::string relative;
    std::string file;
    if (!NormaliseWebPath(req.matches[1].str(), &relative) || !ResolveInsideRoot(bridge.WebRoot(), relative, &file)) {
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
    // A window that comes back (a reload, another tab) while the program
    // works or asks loads the page the view showed, as it stands, with the
    // choices posted from it that the program acts on.
    if (req.method == "GET" && stream.ShowsAsItStands(bridge.AddressOf(relative))) {
      ServeFile(file, res, bridge.DecidingForm());
      return;
    }
    const uint64_t shell = stream.WindowShell();
    auto outcome = bridge.Navigate(bridge.UrlOf(relative), req.method == "POST" ? &req.body : nullptr);
    FollowInNewShell(shell, *outcome);
    if (!outcome->done) {
      res.status = 204;  // the program ended meanwhile: the page stays as it was behind the "ended" box
    } else if (!outcome->viewFound) {
      Refuse(res, 503, "The program is not ready.\n");
    } else if (outcome->nav.navigated && !outcome->nav.outside) {
      NoStore(res);
      res.set_redirect(outcome->nav.path, 303);
    } else if (outcome->nav.navigated || outcome->cancel) {
      if (outcome->nav.outside) stream.OpenOutside(outcome->nav.path);
      res.status = 204;
    } else {
      ServeFile(file, res);
    }
  }

  // The window went to another shell (a reload, another tab, a tab that
  // waited for it) while the program decided on a navigation of the shell
  // before: where the program went reaches the shell there now, which the
  // answer to that request does not.
  void FollowInNewShell(uint64_t shellBefore, const NavigationBridge::Outcome& outcome) {
    if (outcome.done && outcome.nav.navigated && !outcome.nav.outside && stream.WindowShell() != shellBefore)
      stream.Navigate(outcome.nav.path);
  }

  // A link that the page script caught (an outside page or a code file).
  void HandleLink(const httplib::Request& req, httplib::Response& res) {
    std::string url = req.get_param_value("url");
    // The program's file URLs hold plain paths: the link's escapes are decoded here, once.
    if (url.size() >= 5 && strncasecmp(url.c_str(), "file:", 5) == 0) url = "file:" + PercentDecode(url.substr(5));
    const uint64_t shell = stream.WindowShell();
    auto outcome = bridge.Navigate(url, nullptr);
    FollowInNewShell(shell, *outcome);
    JsonObject answer;
    if (!outcome->done) {
      answer.Add("action", "stay");  // the program ended meanwhile
    } else if (outcome->nav.navigated) {
      answer.Add("action", outcome->nav.outside ? "open" : "go").Add("path", outcome->nav.path);
    } else if (outcome->viewFound && !outcome->cancel && (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0)) {
      answer.Add("action", "open").Add("path", url);
    } else {
      answer.Add("action", "stay");
    }
    Json(res, answer.str());
  }

  void HandleLoaded(const httplib::Request& req, httplib::Response& res) {
    const std::string path = PercentDecode(req.get_param_value("path"));
    const std::string& prefix = bridge.WebPrefix();
    std::string relative;
    res.status = 204;
    if (path.rfind(prefix, 0) != 0 || !NormaliseWebPath(path.substr(prefix.size()), &relative)) return;
    stream.Shown(bridge.AddressOf(relative));
    bridge.Loaded(relative);
  }

  void HandleEvents(const httplib::Request& req, httplib::Response& res) {
    // A shell that waits for the window and lost its stream asks to wait again, not to take it.
    auto listener = stream.Connect(!req.has_param("wait"));
    auto gone = [this, listener] { stream.Disconnect(*listener); };
    // A browser closes a window without a word: its connection going is the sign.
    GuardedServer::OnHangup(gone);
    // The shell is open: the page that forwarded to it has done its work.
    launch.RemovePage();
    NoStore(res);
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, listener](size_t, httplib::DataSink& sink) {
          const std::string out = stream.Next(*listener);
          if (out.empty()) {
            sink.done();
            return true;
          }
          return sink.write(out.data(), out.size());
        },
        [gone](bool) { gone(); });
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
    server.Post("/shell/events", [this](const httplib::Request& req, httplib::Response& res) { HandleEvents(req, res); });
    server.Post("/shell/answer", [this](const httplib::Request& req, httplib::Response& res) {
      const ShellDialogs::Reply reply = dialogs.Answer(req.params);
      res.status = reply.status;
      Json(res, reply.json);
    });
    server.Post("/shell/files", [this](const httplib::Request& req, httplib::Response& res) {
      std::string json;
      if (!dialogs.Listing(req.get_param_value("id"), req.get_param_value("dir"), &json))
        return Refuse(res, 409, "No file dialog is open.\n");
      Json(res, json);
    });
    server.Post("/shell/loaded", [this](const httplib::Request& req, httplib::Response& res) { HandleLoaded(req, res); });
    server.Post("/shell/link", [this](const httplib::Request& req, httplib::Response& res) { HandleLink(req, res); });
    server.Post("/shell/command", [this](const httplib::Request& req, httplib::Response& res) {
      int id = std::atoi(req.get_param_value("id").c_str());
      if (!stream.IsButton(id)) return Refuse(res, 400, "No such button.\n");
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
      std::string picture;
      if (!stream.Picture(std::atoi(req.matches[1].str().c_str()), &picture)) return Refuse(res, 404, "Not found.\n");
      NoStore(res);
      res.set_content(picture, "image/bmp");
    });
    // A tab let go asks now and then whether the program still runs.
    server.Post("/shell/alive", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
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

BrowserHost::BrowserHost(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

BrowserHost::~BrowserHost() { Shutdown(); }

bool BrowserHost::Start() {
  Impl& d = *impl_;
  d.Routes();
  d.port = d.server.BindToAnyPort("127.0.0.1");
  if (d.port <= 0) return false;
  d.hostAndPort = d.hostName + ":" + std::to_string(d.port);
  d.origin = "http://" + d.hostAndPort;
  d.listener = std::thread([&d] { d.server.listen_after_bind(); });
  // The window has closed: nobody can answer a box now, so each takes its
  // No or Cancel, and the program ends.
  d.stream.Watch(d.options.closeGrace, [&d] {
    d.dialogs.Stop();
    AfxPostMessage(WM_CLOSE);
  });
  return true;
}

int BrowserHost::Port() const { return impl_->port; }
std::string BrowserHost::Origin() const { return impl_->origin; }
std::string BrowserHost::Address() const { return Origin() + "/?token=" + impl_->key.Token(); }

void BrowserHost::OpenBrowser() { impl_->launch.Open(Address()); }

void BrowserHost::Shutdown() {
  Impl& d = *impl_;
  if (d.shutDown.exchange(true)) return;
  d.stream.End();
  d.dialogs.Stop();
  d.bridge.Stop();
  d.server.stop();
  if (d.listener.joinable()) d.listener.join();
  d.server.Close();
  d.launch.RemovePage();
}

int BrowserHost::MessageBox(const char* text, const char* caption, UINT type) {
  return impl_->dialogs.MessageBox(text, caption, type);
}

bool BrowserHost::LastBoxSeen() { return impl_->dialogs.LastBoxSeen(); }

bool BrowserHost::FileDialog(bool open, const char* defaultExt, const char* fileName, DWORD flags,
                             const char* filter, std::string* path) {
  return impl_->dialogs.FileDialog(open, defaultExt, fileName, flags, filter, path);
}

void BrowserHost::Navigate(CHtmlView* view, const char* url) {
  Impl& d = *impl_;
  const NavigationBridge::Target target = d.bridge.Translate(url ? url : "");
  if (!target.navigated) {
    AfxTrace("The browser host cannot show this address.\n");
    return;
  }
  if (d.bridge.Redirect(target)) {
    if (!target.outside) d.stream.SetPage(target.path);
  } else if (target.outside) {
    d.stream.OpenOutside(target.path);
  } else {
    d.stream.Navigate(target.path);
  }
}

void BrowserHost::GoBack(CHtmlView*) { impl_->stream.Back(); }
void BrowserHost::GoForward(CHtmlView*) { impl_->stream.Forward(); }
void BrowserHost::SetControlText(int id, const char* text) { impl_->stream.SetText(id, text ? text : ""); }
void BrowserHost::SetProgress(int lower, int upper, int pos) { impl_->stream.SetProgress(lower, upper, pos); }
void BrowserHost::SetCaption(const char* caption) { impl_->stream.SetCaption(caption ? caption : ""); }
void BrowserHost::SetBusy(bool busy) { impl_->stream.SetBusy(busy); }

void BrowserHost::EndProcess(int exitCode) {
  Shutdown();
  // Other threads (a virtual device's, say) still run: the files are flushed and
  // the process ends without running destructors under their feet.
  std::fflush(nullptr);
  std::_Exit(exitCode);
}

void BrowserHost::ShowFrame(int width, int height, bool fixedSize) { impl_->stream.SetFrame(width, height, fixedSize); }
void BrowserHost::AddControl(const ControlInfo& control) { impl_->stream.AddControl(control); }
void BrowserHost::ShowControlBar(int barId, bool show) { impl_->stream.ShowBar(barId, show); }
void BrowserHost::ShowPopup(int window, int x, int y, int width, int height) {
  impl_->stream.ShowPopup(window, x, y, width, height);
}
void BrowserHost::DestroyPopup(int window) { impl_->stream.DestroyPopup(window); }
void BrowserHost::PaintPicture(int window, int x, int y, int width, int height, const std::vector<BYTE>& picture,
                               int srcX, int srcY) {
  impl_->stream.PaintPicture(window, x, y, width, height, picture, srcX, srcY);
}
void BrowserHost::SetAccelerators(const AcceleratorTable* table) { impl_->stream.SetAccelerators(table); }
