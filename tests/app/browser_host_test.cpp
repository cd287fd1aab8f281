#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <httplib.h>

#include <algorithm>
#include <deque>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/framework/browser_host.h"
#include "view_fixture.h"

namespace fs = std::filesystem;

namespace {

// A view that records what the host hands it and answers as a test says.
class RecordingView : public CHtmlView {
 public:
  void OnBeforeNavigate2(const char* url, DWORD, const char*, CByteArray& data, const char*, BOOL* cancel) override {
    urls.emplace_back(url);
    posts.emplace_back(data.GetData() ? std::string(reinterpret_cast<const char*>(data.GetData()), data.GetSize())
                                      : std::string());
    if (answer) answer(url, cancel);
  }
  std::vector<std::string> urls;
  std::vector<std::string> posts;
  std::function<void(const std::string&, BOOL*)> answer;
};

void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class BrowserHostTest : public ::testing::Test {
 protected:
  static constexpr std::chrono::milliseconds kHeadDeadline{3000};

  void SetUp() override {
    AfxResetMessageQueue();
    dir = MakeTempDir("host");
    WriteFile(dir / "webcv/index.htm", "<html><body>card page</body></html>");
    WriteFile(dir / "webcv/img/a.png", "PNG");
    WriteFile(dir / "secret.txt", "SECRET");
    fs::create_symlink("../secret.txt", dir / "webcv/link.htm");
    fs::create_directory_symlink(dir, dir / "webcv/out");
    BrowserHost::Options options;
    options.baseDir = dir.string();
    options.activeView = [this] { return &view; };
    if (closeGrace) options.closeGrace = *closeGrace;
    options.requestHeadDeadline = kHeadDeadline;
    host = std::make_unique<BrowserHost>(options);
    ASSERT_TRUE(host->Start());
    const std::string address = host->Address();
    token = address.substr(address.find("token=") + 6);
    if (exchange) own = {{"Cookie", "lumio=" + Exchange()}};
    gui = std::thread([this] {
      MSG msg;
      std::function<void()> task;
      for (;;) {
        AfxGetMessage(&msg, &task);
        if (msg.message == WM_QUIT) return;
        if (msg.message == WM_CLOSE) ++closes;
        if (task) task();
      }
    });
  }
  void TearDown() override {
    AfxPostQuitMessage(0);
    gui.join();
    host.reset();
    AfxSetTickSource(nullptr);
    AfxResetMessageQueue();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // The run's own host name, as the browser sends it.
  std::string HostName() const { return host->Origin().substr(7); }
  // Opens the printed address as the user does; the value of the cookie it hands out.
  std::string Exchange() {
    auto r = Get("/?token=" + token, {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Dest", "document"}});
    EXPECT_TRUE(r && r->status == 200);
    if (!r) return {};
    const std::string cookie = r->get_header_value("Set-Cookie");
    const size_t start = cookie.find('=') + 1;
    return cookie.substr(start, cookie.find(';') - start);
  }
  httplib::Result Get(const std::string& path, httplib::Headers headers) {
    if (!headers.count("Host")) headers.emplace("Host", HostName());
    httplib::Client client("127.0.0.1", host->Port());
    client.set_url_encode(false);
    auto r = client.Get(path.c_str(), headers);
    if (r) {
      EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin")) << path;
    }
    return r;
  }
  httplib::Result Post(const std::string& path, httplib::Headers headers, const std::string& body) {
    if (!headers.count("Host")) headers.emplace("Host", HostName());
    httplib::Client client("127.0.0.1", host->Port());
    client.set_url_encode(false);
    auto r = client.Post(path.c_str(), headers, body, "application/x-www-form-urlencoded");
    if (r) {
      EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin")) << path;
    }
    return r;
  }
  httplib::Headers Own(httplib::Headers more = {}) const {
    httplib::Headers h = own;
    h.insert(more.begin(), more.end());
    return h;
  }
  httplib::Headers OwnPost() const { return Own({{"Origin", host->Origin()}}); }
  std::string PageUrl(const std::string& page) const { return "file:///" + dir.string() + "/webcv/" + page; }
  // Answers the box that the program opens; the answer waits until it is open.
  std::string Answer(const std::string& params) {
    for (;;) {
      auto r = Post("/shell/answer", OwnPost(), params);
      if (!r || r->body.find("no longer open") == std::string::npos) return r ? r->body : "";
      std::this_thread::yield();
    }
  }

  bool exchange = true;  // the fixture opens the address before the test
  // Unset: the host's own.
  std::optional<std::chrono::milliseconds> closeGrace = std::chrono::milliseconds(0);
  std::atomic<int> closes{0};  // WM_CLOSE messages the GUI thread took
  fs::path dir;
  RecordingView view;
  std::unique_ptr<BrowserHost> host;
  std::string token;
  httplib::Headers own;
  std::thread gui;
};

// A host whose printed address nobody has opened yet.
class UnopenedBrowserHostTest : public BrowserHostTest {
 protected:
  UnopenedBrowserHostTest() { exchange = false; }
};

TEST_F(UnopenedBrowserHostTest, RequestsWithoutTheRunsTokenAreRefused) {
  for (const char* path : {"/", "/webcv/index.htm", "/?token=wrong", "/shell/shell.js"}) {
    auto r = Get(path, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << path;
  }
  // One digit off: a random token may start with any digit.
  std::string wrong = token;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  auto wrongCookie = Get("/", {{"Cookie", "lumio=" + wrong}});
  EXPECT_EQ(wrongCookie->status, 403);

  // The address names a host of this run alone, on the loopback.
  EXPECT_EQ(host->Address(), host->Origin() + "/?token=" + token);
  EXPECT_TRUE(std::regex_match(host->Origin(), std::regex("http://lumio-[0-9a-f]{32}\\.localhost:[0-9]+")))
      << host->Origin();
  EXPECT_NE(HostName().substr(6, 32), token);

  // Never in a frame, nor from a sibling host.
  EXPECT_EQ(Get("/?token=" + token, {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Dest", "iframe"}})->status, 403);
  EXPECT_EQ(Get("/?token=" + token, {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Dest", "document"}})->status, 403);
  // The launch page is a local file: its forwarding comes from another site.
  auto swap = Get("/?token=" + token, {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Dest", "document"}});
  ASSERT_TRUE(swap);
  EXPECT_EQ(swap->status, 200);
  EXPECT_NE(swap->body.find("content=\"0;url=/\""), std::string::npos);
  const std::string cookie = swap->get_header_value("Set-Cookie");
  EXPECT_TRUE(std::regex_search(cookie, std::regex("^lumio=[0-9a-f]{32};"))) << cookie;
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  EXPECT_EQ(cookie.find("Domain"), std::string::npos);  // bound to this host alone

  // The token works once: a second use only hears that the window is open.
  auto again = Get("/?token=" + token, {{"Sec-Fetch-Site", "none"}});
  EXPECT_EQ(again->status, 409);
  EXPECT_NE(again->body.find("already open"), std::string::npos);
  EXPECT_FALSE(again->has_header("Set-Cookie"));

  auto shell = Get("/", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
  EXPECT_EQ(shell->status, 200);
  EXPECT_NE(shell->body.find("<iframe"), std::string::npos);
  EXPECT_TRUE(view.urls.empty());
}

// Whoever saw the printed address (a terminal, a log, a shared screen) holds
// nothing once the window has opened it: the cookie is a value of its own.
TEST_F(UnopenedBrowserHostTest, ThePrintedTokenIsNeverTheCredential) {
  const httplib::Headers tokenAsCookie = {{"Cookie", "lumio=" + token}};
  EXPECT_EQ(Get("/", tokenAsCookie)->status, 403);
  const std::string cookie = Exchange();
  EXPECT_NE(cookie, token);
  EXPECT_EQ(cookie.size(), token.size());
  EXPECT_EQ(Get("/", {{"Cookie", "lumio=" + cookie}})->status, 200);
  for (const char* path : {"/", "/shell/shell.js", "/webcv/index.htm"})
    EXPECT_EQ(Get(path, tokenAsCookie)->status, 403) << path;
  EXPECT_EQ(Post("/shell/close", {{"Cookie", "lumio=" + token}, {"Origin", host->Origin()}}, "")->status, 403);
  EXPECT_TRUE(view.urls.empty());
}

TEST_F(BrowserHostTest, HostHeaderMustNameTheServer) {
  const std::string port = std::to_string(host->Port());
  for (const std::string& name : std::vector<std::string>{
           "evil.example:" + port, "127.0.0.1:" + port, "localhost:" + port, "127.0.0.1", "2130706433:" + port,
           "0x7f000001:" + port, "127.1:" + port, "[::1]:" + port, "127.0.0.1.nip.io:" + port,
           HostName().substr(0, HostName().find(':')) + ".:" + port, HostName().substr(0, HostName().find(':')),
           "x." + HostName(), "lumio-00000000000000000000000000000000.localhost:" + port, HostName() + "0"}) {
    auto r = Get("/webcv/index.htm", Own({{"Host", name}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << name;
  }
  EXPECT_TRUE(view.urls.empty());
  EXPECT_EQ(Get("/", Own({{"Host", HostName()}}))->status, 200);
}

TEST_F(BrowserHostTest, RequestsFromOtherSitesAreRefused) {
  struct Case {
    const char* method;
    const char* path;
    const char* site;
    const char* dest;
    int status;
  } cases[] = {
      {"GET", "/", "cross-site", "iframe", 403},
      {"GET", "/", "cross-site", "document", 403},
      {"GET", "/", "same-site", "document", 403},
      {"GET", "/", "none", "document", 200},
      {"GET", "/", "same-origin", "document", 200},
      {"GET", "/webcv/index.htm", "cross-site", "iframe", 403},
      {"GET", "/webcv/index.htm", "same-site", "iframe", 403},
      {"GET", "/webcv/index.htm", "none", "document", 403},
      {"GET", "/webcv/index.htm", "same-origin", "document", 403},  // a page opens only in the view
      {"GET", "/webcv/codes/evil.tvk", "cross-site", "iframe", 403},
      {"GET", "/webcv/codes/evil.tvk", "same-origin", "document", 403},
      {"GET", "/webcv/index.htm", "same-origin", "iframe", 200},
      {"GET", "/webcv/img/a.png", "cross-site", "image", 403},
      {"GET", "/webcv/img/a.png", "same-origin", "image", 200},
      {"POST", "/webcv/index.htm", "cross-site", "iframe", 403},
      {"POST", "/shell/events", "same-site", "empty", 403},
      {"POST", "/shell/command", "none", "empty", 403},
  };
  for (const Case& c : cases) {
    httplib::Headers headers = Own({{"Sec-Fetch-Site", c.site}, {"Sec-Fetch-Dest", c.dest}});
    if (std::string(c.dest) == "iframe" || std::string(c.dest) == "document")
      headers.emplace("Sec-Fetch-Mode", "navigate");
    auto r = std::string(c.method) == "GET" ? Get(c.path, headers)
                                            : Post(c.path, Own({{"Origin", host->Origin()}, {"Sec-Fetch-Site", c.site},
                                                                {"Sec-Fetch-Dest", c.dest}}),
                                                   "id=1006");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path << " " << c.site << " " << c.dest;
  }
  // Only the view's own navigation to the card page reached the program.
  EXPECT_EQ(view.urls, std::vector<std::string>{PageUrl("index.htm")});
}

TEST_F(BrowserHostTest, TheShellIsFramedByNobodyAndThePagesOnlyByTheShell) {
  for (const char* path : {"/", "/shell/shell.js", "/?token=wrong", "/nothing"}) {
    auto r = Get(path, own);
    EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY") << path;
    EXPECT_EQ(r->get_header_value("Content-Security-Policy"), "frame-ancestors 'none'") << path;
  }
  for (const char* path : {"/webcv/index.htm", "/webcv/img/a.png", "/webcv/../secret.txt"}) {
    auto r = Get(path, own);
    EXPECT_EQ(r->get_header_value("X-Frame-Options"), "SAMEORIGIN") << path;
    EXPECT_EQ(r->get_header_value("Content-Security-Policy"), "frame-ancestors 'self'") << path;
  }
  // Refused requests carry the rules too.
  EXPECT_EQ(Get("/", {})->get_header_value("X-Frame-Options"), "DENY");
}

TEST_F(BrowserHostTest, PostsAndEventsNeedTheServersOwnOrigin) {
  for (const std::string origin : {"http://evil.example", "null", "http://127.0.0.1:1", ""}) {
    httplib::Headers headers = own;
    if (!origin.empty()) headers.emplace("Origin", origin);
    EXPECT_EQ(Post("/webcv/index.htm", headers, "format.x=1&format.y=1")->status, 403) << origin;
    EXPECT_EQ(Post("/shell/events", headers, "")->status, 403) << origin;
    EXPECT_EQ(Post("/shell/command", headers, "id=1006")->status, 403) << origin;
    EXPECT_EQ(Post("/shell/alive", headers, "")->status, 403) << origin;
  }
  EXPECT_TRUE(view.urls.empty());
  EXPECT_EQ(Post("/shell/alive", OwnPost(), "")->status, 204);

  auto r = Post("/webcv/index.htm", OwnPost(), "format.x=1&format.y=1");
  EXPECT_EQ(r->status, 200);
  ASSERT_EQ(view.urls, std::vector<std::string>{PageUrl("index.htm")});
  EXPECT_EQ(view.posts[0], std::string("format.x=1&format.y=1", 21) + '\0');
}

TEST_F(BrowserHostTest, NoPathLeavesTheWebFolder) {
  const char* paths[] = {
      "/webcv/../secret.txt",         "/webcv/%2e%2e/secret.txt", "/webcv/img/..%2f..%2fsecret.txt",
      "/webcv/link.htm",              "/webcv/out/secret.txt",    "/webcv/..%5csecret.txt",
      "/webcv/img/%2e%2e/../secret.txt", "/secret.txt",
  };
  for (const char* path : paths) {
    for (const httplib::Headers& kind : {Own(), Own({{"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "image"}})}) {
      auto r = Get(path, kind);
      ASSERT_TRUE(r) << path;
      EXPECT_GE(r->status, 400) << path;
      EXPECT_EQ(r->body.find("SECRET"), std::string::npos) << path;
    }
    EXPECT_GE(Post(path, OwnPost(), "readCard.x=1")->status, 400) << path;
  }
  EXPECT_TRUE(view.urls.empty());
}

// A request's path is decoded once, here: what the view is handed names the
// file as it stands, and escapes left in it are part of the name.
TEST_F(BrowserHostTest, PathsAreDecodedOnce) {
  for (const char* path : {"/webcv/%252e%252e/secret.tvk", "/webcv/%252e%252e/%252e%252e/secret%3F.tvk",
                           "/webcv/a%2520b.tvk", "/webcv/a%20b.tvk"})
    Get(path, own);
  EXPECT_EQ(view.urls, (std::vector<std::string>{PageUrl("%2e%2e/secret.tvk"), PageUrl("%2e%2e/%2e%2e/secret?.tvk"),
                                                 PageUrl("a%20b.tvk"), PageUrl("a b.tvk")}));
  // A link's file URL, as the page reports it (a file named "a%20b.tvk"), is decoded once too.
  view.urls.clear();
  Post("/shell/link", OwnPost(), "url=file://" + dir.string() + "/webcv/a%252520b.tvk");
  EXPECT_EQ(view.urls, std::vector<std::string>{"file://" + dir.string() + "/webcv/a%20b.tvk"});
}

TEST_F(BrowserHostTest, NavigationsAreCancelledRedirectedOrServed) {
  view.answer = [this](const std::string& url, BOOL* cancel) {
    if (url.find("cancel") != std::string::npos) *cancel = TRUE;
    if (url.find("moved") != std::string::npos) view.Navigate2(PageUrl("index.htm").c_str());
  };
  AfxSetHost(host.get());
  EXPECT_EQ(Get("/webcv/cancel.htm", own)->status, 204);
  auto moved = Post("/webcv/moved.htm", OwnPost(), "sort.x=1");
  EXPECT_EQ(moved->status, 303);
  EXPECT_EQ(moved->get_header_value("Location"), "/webcv/index.htm");

  auto page = Get("/webcv/index.htm", own);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
  EXPECT_NE(page->body.find("<script src=\"/shell/page.js\"></script>\n</body>"), std::string::npos);

  // A picture of a page is not a navigation.
  auto picture = Get("/webcv/img/a.png", Own({{"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "image"}}));
  EXPECT_EQ(picture->body, "PNG");
  EXPECT_EQ(view.urls, (std::vector<std::string>{PageUrl("cancel.htm"), PageUrl("moved.htm"), PageUrl("index.htm")}));
  AfxSetHost(nullptr);
}

// A window that comes back while the program acts on a form posted from its
// page (a question open, a command at work) loads that page at once, as it
// stands, with the choices posted from it; once the program is done, the page
// goes through the view again.
TEST_F(BrowserHostTest, ThePageTheProgramActsOnComesBackWithTheFormPostedFromIt) {
  WriteFile(dir / "webcv/file/file.htm", "<html><body><form></form></body></html>");
  std::promise<void> finish;
  std::shared_future<void> finished = finish.get_future().share();
  std::atomic<bool> working{false};
  view.answer = [&](const std::string&, BOOL*) {
    const std::string& posted = view.posts.back();
    if (posted.find("delete.x") != std::string::npos) host->MessageBox("Delete?", "Corvane", MB_YESNO);
    if (posted.find("checkout.x") != std::string::npos) {
      host->SetBusy(true);  // as the message loop does around each message
      working = true;
      finished.wait();
      host->SetBusy(false);
    }
  };
  const httplib::Headers load = Own({{"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "iframe"}});
  auto comesBackWith = [&](const std::string& form) {
    auto again = Get("/webcv/file/file.htm", load);
    ASSERT_TRUE(again) << "no answer while the program is at work";
    EXPECT_EQ(again->status, 200);
    EXPECT_NE(again->body.find("<script src=\"/shell/page.js\" data-form=\"" + form + "\"></script>\n</body>"),
              std::string::npos)
        << again->body;
  };
  auto post = [this](const char* form) {
    return std::async(std::launch::async, [this, form] { return Post("/webcv/file/file.htm", OwnPost(), form); });
  };
  ASSERT_EQ(Post("/shell/loaded", OwnPost(), "path=/webcv/file/file.htm")->status, 204);

  auto deleting = post("list=MEMC001&x=\"<b>&delete.x=1");
  // Open once it takes no answer that it does not know.
  while (Post("/shell/answer", OwnPost(), "id=1&value=maybe")->body.find("No such button") == std::string::npos)
    std::this_thread::yield();
  comesBackWith("list=MEMC001&amp;x=&quot;&lt;b&gt;&amp;delete.x=1");
  EXPECT_EQ(view.urls.size(), 1u);
  // Only the page the program acts on: another waits for the program.
  auto other = std::async(std::launch::async, [&] { return Get("/webcv/index.htm", load); });
  EXPECT_EQ(Answer("id=1&value=no"), "{\"ok\":true}");
  EXPECT_EQ(deleting.get()->status, 200);
  EXPECT_EQ(other.get()->status, 200);
  EXPECT_EQ(Get("/webcv/file/file.htm", load)->body.find("data-form"), std::string::npos);
  EXPECT_EQ(view.urls.size(), 3u);

  auto checkingOut = post("list=MCDAT000&checkout.x=1");
  while (!working) std::this_thread::yield();
  comesBackWith("list=MCDAT000&amp;checkout.x=1");
  EXPECT_EQ(view.urls.size(), 4u);
  finish.set_value();
  auto checkedOut = checkingOut.get();
  ASSERT_TRUE(checkedOut);
  EXPECT_EQ(checkedOut->status, 200);
}

TEST_F(BrowserHostTest, MessageBoxWaitsForTheShellsAnswer) {
  auto result = std::async(std::launch::async, [this] { return host->MessageBox("Delete?", "Corvane", MB_YESNO); });
  EXPECT_NE(Answer("id=1&value=ok"), "{\"ok\":true}");  // a Yes/No box has no OK
  EXPECT_EQ(Answer("id=1&value=yes"), "{\"ok\":true}");
  EXPECT_EQ(result.get(), IDYES);
}

// A box takes exactly one answer: every later one, however soon after it comes,
// is refused and told which answer was taken.
TEST_F(BrowserHostTest, ABoxTakesExactlyOneAnswer) {
  auto format = std::async(std::launch::async, [this] { return host->MessageBox("Format?", "Corvane", MB_YESNO); });
  EXPECT_EQ(Answer("id=1&value=no"), "{\"ok\":true}");
  auto late = Post("/shell/answer", OwnPost(), "id=1&value=yes");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 409);
  EXPECT_NE(late->body.find("\"taken\":\"no\""), std::string::npos) << late->body;
  EXPECT_EQ(format.get(), IDNO);

  std::string path;
  auto open = std::async(std::launch::async, [&] { return host->FileDialog(true, "tvk", "", 0, "", &path); });
  EXPECT_EQ(Answer("id=2&action=cancel"), "{\"ok\":true}");
  late = Post("/shell/answer", OwnPost(), "id=2&action=ok&dir=/&name=x.tvk");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 409);
  EXPECT_NE(late->body.find("\"taken\":\"cancel\""), std::string::npos) << late->body;
  EXPECT_FALSE(open.get());
}

TEST_F(BrowserHostTest, FileDialogKeepsTheRulesItWasGiven) {
  WriteFile(dir / "files/a.tvk", "TVKF");
  WriteFile(dir / "files/old.lmx", "old");
  const std::string files = (dir / "files").string();

  std::string opened;
  auto open = std::async(std::launch::async, [&] {
    return host->FileDialog(true, "tvk", "", OFN_FILEMUSTEXIST, "Code files (*.tvk)|*.tvk||", &opened);
  });
  EXPECT_NE(Answer("id=1&action=ok&dir=" + files + "&name=missing.tvk").find("error"), std::string::npos);
  // Control characters name no file: a NUL would cut the name short.
  for (const std::string& bad : std::vector<std::string>{"name=" + files + "/a.tvk%00.lmx", "name=a%0a.tvk", "name=a%7f",
                                 "name=a.tvk&dir=" + files + "%00/x"}) {
    std::string params = "id=1&action=ok&" + bad;
    if (bad.find("dir=") == std::string::npos) params += "&dir=" + files;
    EXPECT_NE(Answer(params).find("control characters"), std::string::npos) << bad;
  }
  EXPECT_NE(Post("/shell/files", OwnPost(), "id=1&dir=" + files + "%00")->body.find("error"), std::string::npos);
  auto listing = Post("/shell/files", OwnPost(), "id=1&dir=" + files);
  EXPECT_NE(listing->body.find("{\"name\":\"a.tvk\",\"dir\":false}"), std::string::npos) << listing->body;
  EXPECT_EQ(Answer("id=1&action=ok&dir=" + files + "&name=a"), "{\"ok\":true}");
  EXPECT_TRUE(open.get());
  EXPECT_EQ(opened, files + "/a.tvk");
  EXPECT_EQ(Post("/shell/files", OwnPost(), "id=1&dir=/")->status, 409);  // no dialog open now

  std::string saved;
  auto save = std::async(std::launch::async, [&] {
    return host->FileDialog(false, "lmx", "", OFN_OVERWRITEPROMPT, "Archives (*.lmx)|*.lmx||", &saved);
  });
  EXPECT_NE(Answer("id=2&action=ok&dir=" + files + "&name=old").find("confirm"), std::string::npos);
  EXPECT_EQ(Answer("id=2&action=ok&confirmed=1&dir=" + files + "&name=old"), "{\"ok\":true}");
  EXPECT_TRUE(save.get());
  EXPECT_EQ(saved, files + "/old.lmx");
}

TEST_F(BrowserHostTest, ChunkedBodiesAreRefused) {
  httplib::Client client("127.0.0.1", host->Port());
  httplib::Headers headers = OwnPost();
  headers.emplace("Host", HostName());
  auto r = client.Post(
      "/webcv/index.htm", headers,
      [](size_t, httplib::DataSink& sink) {
        std::string piece(64 * 1024, 'x');
        sink.write(piece.data(), piece.size());
        sink.done();
        return true;
      },
      "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 411);
  EXPECT_TRUE(view.urls.empty());
}

// Strangers that send their heads a byte at a time tie up no thread that
// answers the window: its requests are answered while they all stay open,
// and each of them is dropped when its head has taken too long.
TEST_F(BrowserHostTest, SlowStrangersDoNotStallTheWindow) {
  // The window's event stream is open, as while the program runs.
  std::thread events([this] {
    httplib::Client client("127.0.0.1", host->Port());
    client.set_read_timeout(30, 0);
    httplib::Headers headers = OwnPost();
    headers.emplace("Host", HostName());
    client.Post("/shell/events", headers, "", "application/x-www-form-urlencoded");
  });
  constexpr int kStrangers = 64;
  std::vector<int> strangers;
  for (int i = 0; i < kStrangers; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(host->Port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    strangers.push_back(fd);
  }
  std::atomic<bool> dripping{true};
  std::thread drip([&] {
    const std::string head = "GET /webcv/index.htm HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    for (size_t at = 0; dripping; ++at) {
      const char c = at < head.size() ? head[at] : 'a';
      for (int fd : strangers) ::send(fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const auto start = std::chrono::steady_clock::now();
  httplib::Client client("127.0.0.1", host->Port());
  client.set_read_timeout(5, 0);
  auto r = client.Get("/shell/shell.js", Own({{"Host", HostName()}}));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_LT(took, std::chrono::seconds(5));  // generous: within a second on a quiet machine
  int open = 0;
  for (int fd : strangers) {
    char c;
    if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN) ++open;
  }
  EXPECT_EQ(open, kStrangers);

  // The head deadline drops every one of them, though each still sends.
  int dropped = 0;
  const auto end = std::chrono::steady_clock::now() + kHeadDeadline * 5;
  std::vector<bool> seen(strangers.size(), false);
  while (dropped < kStrangers && std::chrono::steady_clock::now() < end) {
    for (size_t i = 0; i < strangers.size(); ++i) {
      char c;
      // Closed, or reset because it still sent after the close.
      const ssize_t n = seen[i] ? 1 : ::recv(strangers[i], &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) {
        seen[i] = true;
        ++dropped;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(dropped, kStrangers);
  dripping = false;
  drip.join();
  for (int fd : strangers) ::close(fd);
  host->Shutdown();
  events.join();
}

int ConnectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends one request on a connection and reads its answer; the status, or -1
// when the connection was closed or reset.
int RoundTrip(int fd, const std::string& request) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return -1;
  std::string in;
  size_t headEnd = std::string::npos;
  size_t length = 0;
  for (;;) {
    if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
      std::smatch m;
      const std::string head = in.substr(0, headEnd);
      if (std::regex_search(head, m, std::regex("Content-Length: ([0-9]+)", std::regex::icase)))
        length = std::stoul(m[1]);
    }
    if (headEnd != std::string::npos && in.size() >= headEnd + 4 + length) return std::stoi(in.substr(9, 3));
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return -1;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return -1;
    in.append(buffer, static_cast<size_t>(n));
  }
}

bool ClosedByPeer(int fd) {
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN);
}

// More strangers' connections than may wait for their heads: the server drops
// strangers, never the connection the window keeps, nor a fresh one of the window.
TEST_F(BrowserHostTest, StrangersCannotCutTheWindowsConnections) {
  const std::string request =
      "GET /shell/shell.js HTTP/1.1\r\nHost: " + HostName() + "\r\n" + "Cookie: " + own.begin()->second + "\r\n\r\n";
  const int window = ConnectTo(host->Port());
  ASSERT_GE(window, 0);
  ASSERT_EQ(RoundTrip(window, request), 200);

  constexpr int kStrangers = 300;
  constexpr int kMayWait = 256;
  std::vector<int> strangers;
  for (int i = 0; i < kStrangers; ++i) {
    const int fd = ConnectTo(host->Port());
    ASSERT_GE(fd, 0);
    strangers.push_back(fd);
  }
  // Past the room for waiting connections, the server has dropped some.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int dropped = 0;
  while (dropped < kStrangers - kMayWait && std::chrono::steady_clock::now() < end) {
    dropped = static_cast<int>(std::count_if(strangers.begin(), strangers.end(), ClosedByPeer));
    std::this_thread::yield();
  }
  EXPECT_GE(dropped, kStrangers - kMayWait);

  for (int i = 0; i < 5; ++i) EXPECT_EQ(RoundTrip(window, request), 200) << i;
  const int fresh = ConnectTo(host->Port());
  EXPECT_EQ(RoundTrip(fresh, request), 200);
  EXPECT_EQ(RoundTrip(fresh, request), 200);
  ::close(fresh);
  ::close(window);
  for (int fd : strangers) ::close(fd);
}

// A pop-up window's picture is served to the shell while the window is up; a
// press in the shell reaches the program as a mouse message.
TEST_F(BrowserHostTest, PopUpWindowsServeTheirPictureAndTakePresses) {
  const std::vector<BYTE> picture = {'B', 'M', 0, 1, 2};
  host->PaintPicture(7, 0, 0, 520, 317, picture, 0, 0);  // no such window yet
  EXPECT_EQ(Get("/shell/picture/7", Own())->status, 404);
  host->ShowPopup(7, 140, 141, 520, 317);
  host->PaintPicture(7, 0, 0, 520, 317, picture, 0, 0);
  auto r = Get("/shell/picture/7", Own());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::string("BM\0\1\2", 5));
  EXPECT_EQ(r->get_header_value("Content-Type"), "image/bmp");
  EXPECT_EQ(Get("/shell/picture/7", {})->status, 403);
  EXPECT_EQ(Post("/shell/mouse", OwnPost(), "button=2")->status, 204);
  EXPECT_EQ(Post("/shell/mouse", OwnPost(), "button=3")->status, 400);
  host->DestroyPopup(7);
  EXPECT_EQ(Get("/shell/picture/7", Own())->status, 404);
}

using Clock = std::chrono::steady_clock;

// Reads from a connection until its text holds `until` or it ends; false when
// neither came before the deadline.
bool ReadUntil(int fd, std::string* in, const std::function<bool(const std::string&)>& until,
               Clock::time_point deadline) {
  while (!until(*in)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return until(*in);
    in->append(buffer, static_cast<size_t>(n));
  }
  return true;
}

bool HasEvents(const std::string& in) { return in.find("data: ") != std::string::npos; }
// The last chunk of a chunked answer.
bool Ended(const std::string& in) { return in.size() >= 5 && in.compare(in.size() - 5, 5, "0\r\n\r\n") == 0; }

// The window with the grace that the program runs with.
class ClosingWindowTest : public BrowserHostTest {
 protected:
  static constexpr std::chrono::milliseconds kGrace{3000};
  ClosingWindowTest() { closeGrace.reset(); }

  // The window's event stream, opened as the shell opens it (with its form,
  // "wait=1" for a tab that waits), on a connection of its own.
  int OpenShell(const std::string& form = "") {
    const int fd = ConnectTo(host->Port());
    const std::string request = "POST /shell/events HTTP/1.1\r\nHost: " + HostName() + "\r\nCookie: " +
                                own.begin()->second + "\r\nOrigin: " + host->Origin() +
                                "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                std::to_string(form.size()) + "\r\n\r\n" + form;
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    return fd;
  }
  // A request of the window on a fresh connection: its status, -1 when it got no answer within 5 s.
  int WindowRequest() {
    const int fd = ConnectTo(host->Port());
    const int status = RoundTrip(
        fd, "GET /shell/shell.js HTTP/1.1\r\nHost: " + HostName() + "\r\nCookie: " + own.begin()->second + "\r\n\r\n");
    ::close(fd);
    return status;
  }
};

// The browser closes the window as it closes any page: its connections go and
// no request says so. The open question is answered No and the program closes,
// 3 seconds after, by the program's clock: a reload comes back well within them.
TEST_F(ClosingWindowTest, TheWindowClosedByTheBrowserEndsTheProgram) {
  std::atomic<uint64_t> now{1};
  std::atomic<int> looks{0};  // the host's looks at the clock (the GUI thread's own are its timers')
  AfxSetTickSource([&] {
    if (std::this_thread::get_id() != gui.get_id()) ++looks;
    return now.load();
  });
  const int shell = OpenShell();
  std::string in;
  ASSERT_TRUE(ReadUntil(shell, &in, HasEvents, Clock::now() + std::chrono::seconds(5)));
  auto question = std::async(std::launch::async, [this] { return host->MessageBox("Format?", "Corvane", MB_YESNO); });
  ASSERT_EQ(looks, 0);  // while a shell listens, nothing counts the time
  ::close(shell);
  // Waits until the program has looked at its clock twice more: it noticed the
  // closed connection, and then judged the window at the time set before.
  const auto end = Clock::now() + std::chrono::seconds(10);
  auto twoLooks = [&] {
    const int from = looks;
    while (looks < from + 2 && Clock::now() < end) std::this_thread::yield();
  };
  twoLooks();
  now += kGrace.count() - 1;
  twoLooks();
  EXPECT_EQ(question.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "closed within the grace";
  now += 1;
  ASSERT_EQ(question.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the question is still open";
  EXPECT_EQ(question.get(), IDNO);
  while (closes == 0 && Clock::now() < end) std::this_thread::yield();
  EXPECT_EQ(closes, 1);
  // A box that the program opens while it closes is answered too.
  EXPECT_EQ(host->MessageBox("Communication error", "Corvane", MB_OK), IDOK);
}

// Streams of the window opened and dropped at once, as a local client can:
// each frees what it holds when its connection goes, and the window is answered.
TEST_F(ClosingWindowTest, DroppedStreamsDoNotStallTheWindow) {
  std::vector<int> streams;
  for (int i = 0; i < 100; ++i) streams.push_back(OpenShell());
  const auto served = Clock::now() + std::chrono::seconds(2);
  for (int fd : streams) {
    std::string in;
    ReadUntil(fd, &in, HasEvents, served);
  }
  for (int fd : streams) ::close(fd);
  EXPECT_EQ(WindowRequest(), 200);  // a stalled window waits far longer than the request's 5 s
}

// The window has one stream: a new one (a reload, a second tab) takes the
// window from the one before, which hears why. A few such streams wait to take
// it back; the streams of the others end, so they hold none of the server's threads.
TEST_F(ClosingWindowTest, ANewStreamReplacesTheOld) {
  constexpr size_t kWaiting = 4;
  std::vector<int> streams;
  for (int i = 0; i < 100; ++i) {
    streams.push_back(OpenShell());
    std::string in;
    ASSERT_TRUE(ReadUntil(streams.back(), &in, HasEvents, Clock::now() + std::chrono::seconds(5))) << i;
  }
  int ended = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (size_t i = 0; i + 1 + kWaiting < streams.size(); ++i) {
    std::string in;
    ended += ReadUntil(streams[i], &in, Ended, deadline) &&
             in.find("{\"t\":\"replaced\",\"waits\":false}") != std::string::npos;
  }
  EXPECT_EQ(ended, 99 - static_cast<int>(kWaiting));
  for (size_t i = streams.size() - 1 - kWaiting; i + 1 < streams.size(); ++i) {
    std::string in;
    EXPECT_TRUE(ReadUntil(streams[i], &in, [](const std::string& s) { return s.find("\"waits\":true}") != std::string::npos; },
                          deadline)) << i;
    EXPECT_FALSE(Ended(in)) << i;
  }
  EXPECT_EQ(WindowRequest(), 200);
  for (int fd : streams) ::close(fd);
}

// A tab that waits and lost its stream connects again to wait: the tab in use keeps the window.
TEST_F(ClosingWindowTest, AWaitingTabThatReconnectsLeavesTheWindowWhereItIs) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  auto heard = [](const char* text) { return [text](const std::string& in) { return in.find(text) != std::string::npos; }; };
  const int first = OpenShell();
  std::string firstIn;
  ASSERT_TRUE(ReadUntil(first, &firstIn, HasEvents, deadline));
  const int second = OpenShell();
  std::string secondIn;
  ASSERT_TRUE(ReadUntil(second, &secondIn, HasEvents, deadline));
  ASSERT_TRUE(ReadUntil(first, &firstIn, heard("\"waits\":true"), deadline));
  ::close(first);

  const int again = OpenShell("wait=1");
  std::string againIn;
  ASSERT_TRUE(ReadUntil(again, &againIn, HasEvents, deadline));
  EXPECT_NE(againIn.find("data: {\"t\":\"replaced\",\"waits\":true}"), std::string::npos) << againIn;
  EXPECT_EQ(againIn.find("\"t\":\"caption\""), std::string::npos) << againIn;
  host->SetControlText(1007, "Still here");
  secondIn.clear();
  ASSERT_TRUE(ReadUntil(second, &secondIn, [](const std::string& in) {
    return in.find("Still here") != std::string::npos || in.find("\"replaced\"") != std::string::npos;
  }, deadline));
  EXPECT_EQ(secondIn.find("\"replaced\""), std::string::npos) << secondIn;
  ::close(second);
  ::close(again);
}


// Strangers flooding the port, as other local processes can: requests, all
// refused, each sent as soon as the one before is answered; one stranger drops
// each connection at once, the others keep theirs open for a while.
class StrangersFlood {
 public:
  StrangersFlood(int port, const std::string& hostName) {
    const std::string request = "GET /webcv/index.htm HTTP/1.1\r\nHost: " + hostName + "\r\n\r\n";
    for (size_t keep : {0, 100, 200}) {
      flooders_.emplace_back([this, port, request, keep] {
        std::deque<int> open;
        for (int i = 0; flooding_ && i < kMaxConnections; ++i) {
          const int fd = ConnectTo(port);
          if (fd < 0) continue;
          RoundTrip(fd, request);
          ++sent_;
          open.push_back(fd);
          if (open.size() > keep) {
            ::close(open.front());
            open.pop_front();
          }
        }
        for (int fd : open) ::close(fd);
      });
    }
    // Under way before the window asks (a safety cap: it takes a moment).
    const auto cap = Clock::now() + std::chrono::seconds(30);
    while (sent_ < 1000 && Clock::now() < cap) std::this_thread::yield();
  }
  ~StrangersFlood() {
    flooding_ = false;
    for (std::thread& t : flooders_) t.join();
  }

 private:
  static constexpr int kMaxConnections = 1000000;  // a bound on each flooder, far past what a test needs
  std::atomic<bool> flooding_{true};
  std::atomic<int> sent_{0};
  std::vector<std::thread> flooders_;
};

// While strangers flood the port, every reload of the window and every
// reconnect of its event stream is answered: none is reset or refused.
TEST_F(ClosingWindowTest, AFloodOfStrangersLeavesEveryWindowRequestAnswered) {
  int shell = OpenShell();
  StrangersFlood flood(host->Port(), HostName());
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(WindowRequest(), 200) << i;
    const int next = OpenShell();
    std::string in;
    const bool answered = ReadUntil(next, &in, HasEvents, Clock::now() + std::chrono::seconds(5));
    ::close(shell);
    shell = next;
    ASSERT_TRUE(answered) << i << ": " << in;
  }
  ::close(shell);
}

}  // namespace
