/*
 * Tests DownloadCodeFile against a local httplib server and against file URLs. A good download is
 * saved as dltvk.tvk, merged into the list and uploaded, with status and progress shown. Every
 * failure (HTTP error, dropped connection, refused port, unknown scheme, path outside webcv,
 * oversize file, exceeded limits) must leave the list, the device and dltvk.tvk untouched. The
 * server handlers share file_, agent_, redirects_ and stop_ with the test thread, which is why the
 * last two are atomic. A last test checks that CInternetSession reports only the bytes that have
 * arrived.
 */
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "code_view_fixture.h"
#include "platform/framework/internet_session.h"

namespace {

// A code file of a list that fills most of the list area, so that it arrives
// in many pieces.
std::vector<BYTE> BigCodeFile() {
  std::vector<TGame> games = FilledList(120000);
  // The prefix keeps every downloaded name apart from the fixture's own game "Local".
  for (TGame& g : games) g.name = "Net" + g.name;
  return CodeFileBytes(games);
}

class CodeDownloadTest : public CodeViewTest {
 protected:
  void SetUp() override {
    CodeViewTest::SetUp();
    // The test server is local: no proxy of the machine between.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      unsetenv(name);
    file_ = BigCodeFile();
    server_.Get("/files/game.tvk", [this](const httplib::Request& request, httplib::Response& response) {
      // Recorded for the User-Agent check in the first test.
      agent_ = request.get_header_value("User-Agent");
      response.set_content_provider(file_.size(), "application/octet-stream",
                                    [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                      // Small pieces, as a slow connection brings them.
                                      size_t n = std::min<size_t>(length, 1000);
                                      sink.write(reinterpret_cast<const char*>(file_.data() + offset), n);
                                      return true;
                                    });
    });
    // Each request is counted and redirected to the path numbered one higher, so following never
    // ends on its own.
    server_.Get(R"(/loop/(\d+))", [this](const httplib::Request& request, httplib::Response& response) {
      ++redirects_;
      response.set_redirect("/loop/" + std::to_string(std::stoi(request.matches[1]) + 1) + ".tvk");
    });
    // Two bytes a second, for as long as the client reads.
    server_.Get("/files/slow.tvk", [this](const httplib::Request&, httplib::Response& response) {
      // The first byte comes at once and each later one after 500 ms. stop_ lets TearDown end the
      // stream before the server stops.
      response.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
        if (stop_) return false;
        if (offset > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        sink.write(reinterpret_cast<const char*>(file_.data() + offset), 1);
        return true;
      });
    });
    server_.Get("/files/cut.tvk", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content_provider(file_.size(), "application/octet-stream",
                                    [this](size_t offset, size_t, httplib::DataSink& sink) {
                                      // Sends 4096-byte pieces, then returns false halfway, which
                                      // drops the connection before the announced length is
                                      // reached.
                                      if (offset >= file_.size() / 2) return false;  // the connection drops
                                      sink.write(reinterpret_cast<const char*>(file_.data() + offset), 4096);
                                      return true;
                                    });
    });
    int port = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    base_ = "http://127.0.0.1:" + std::to_string(port);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
    // One known game, so every failure can be checked as leaving exactly ["Local"].
    DownloadList({{"Local", {CheatWithCodes("l", 1)}}});
  }
  void TearDown() override {
    // Limits are reset so later tests run without them. stop_ is set before stop() so the slow
    // provider returns and the join ends.
    InternetSetLimits({});
    stop_ = true;
    server_.stop();
    if (thread_.joinable()) thread_.join();
    CodeViewTest::TearDown();
  }
  // Read back to compare with what was served; the failure checks expect it unchanged.
  std::vector<BYTE> Saved() { return ReadFileBytes(Path("dltvk.tvk")); }
  // A failed download: its message, nothing imported or sent, dltvk.tvk as it was.
  void ExpectNothingImported(const std::vector<BYTE>& savedBefore) {
    EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{kCodeFileDownloadFailedMessage});
    EXPECT_EQ(IndexNames(), std::vector<std::string>{"Local"});
    EXPECT_EQ(Writes(), 0u);
    EXPECT_EQ(Saved(), savedBefore);
    EXPECT_EQ(host.LastStatus(), kCodeFileDownloadFailedMessage);
  }

  httplib::Server server_;
  std::thread thread_;
  std::string base_;
  std::vector<BYTE> file_;
  std::string agent_;
  std::atomic<int> redirects_{0};
  std::atomic<bool> stop_{false};
};

TEST_F(CodeDownloadTest, ACodeFileFromTheWebIsSavedAndImportedWhole) {
  QueueUploadAnswers();
  view->DownloadCodeFile((base_ + "/files/game.tvk").c_str());
  EXPECT_EQ(agent_, "MyProgram/1.0");
  EXPECT_EQ(Saved(), file_);
  // Byte 4 is the low byte of the file's game count (after the four-byte magic), plus one for
  // "Local". This holds while the count stays below 256.
  EXPECT_EQ(CodeListGetGameCount(), 1 + static_cast<uint32_t>(file_[4]));
  EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{"Codes Added/Merged"});
  // The status line says what was done, from the box on.
  EXPECT_EQ(host.messages[0].status, "Codes Added/Merged");
  EXPECT_EQ(host.LastStatus(), "Codes Added/Merged");
  EXPECT_GT(Writes(), 0u);
  // The window showed the transfer while it ran.
  EXPECT_NE(std::find(host.statusTexts.begin(), host.statusTexts.end(), "Downloading the code file..."),
            host.statusTexts.end());
  // With pieces of at most 1000 bytes there are more progress updates than 4096-byte blocks in the
  // file.
  EXPECT_GT(host.progressUpdates, static_cast<int>(file_.size() / 4096));
}

TEST_F(CodeDownloadTest, AFileUrlReadsTheLocalFileOfTheWebFolder) {
  std::string path = Path("webcv/some folder/x.tvk");
  std::filesystem::create_directories(Path("webcv/some folder"));
  std::vector<BYTE> file = CodeFileBytes({{"FromDisk", {}}});
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
  QueueUploadAnswers();
  view->DownloadCodeFile(("file://" + path).c_str());
  EXPECT_EQ(Saved(), file);
  EXPECT_EQ(IndexNames(), (std::vector<std::string>{"FromDisk", "Local"}));
}

// A file URL names its path once decoded: escapes in it are names, and no file
// outside the web folder is read, however the way out is written.
TEST_F(CodeDownloadTest, NoFileOutsideTheWebFolderIsRead) {
  std::vector<BYTE> secret = CodeFileBytes({{"Secret", {}}});
  // The second name lets a decoded %3F reach a real file, so only the web-folder rule can refuse
  // it.
  for (const char* name : {"secret.tvk", "secret?.tvk"}) {
    std::ofstream(Path(name), std::ios::binary).write(reinterpret_cast<const char*>(secret.data()), secret.size());
  }
  std::filesystem::create_symlink(Path("secret.tvk"), Path("webcv/link.tvk"));
  std::filesystem::create_directory_symlink(Path(""), Path("webcv/out"));
  const std::string web = "file://" + Path("webcv");
  // These cover the way out written plainly, percent-encoded, double-encoded, with an encoded
  // slash, through a file symlink, through a directory symlink and through a localhost host. {}
  // below expects no dltvk.tvk content at all.
  for (const std::string& url : {
           "file://" + Path("secret.tvk"),
           web + "/../secret.tvk",
           web + "/%2e%2e/secret.tvk",
           web + "/%252e%252e/secret.tvk",
           web + "/..%2fsecret.tvk",
           web + "/%2e%2e%2fsecret%3F.tvk",
           web + "/link.tvk",
           web + "/out/secret.tvk",
           "file://localhost" + Path("secret.tvk"),
           std::string("file:///etc/passwd?.tvk"),
       }) {
    SCOPED_TRACE(url);
    host.messages.clear();
    view->DownloadCodeFile(url.c_str());
    ExpectNothingImported({});
  }
}

TEST_F(CodeDownloadTest, FailedDownloadsImportNothingAndKeepTheLastFile) {
  // A valid header with zero games, standing for the last successful download that each failure
  // must keep.
  std::vector<BYTE> earlier = {'T', 'V', 'K', 'F', 0, 0, 0, 0};
  std::ofstream(Path("dltvk.tvk"), std::ios::binary).write(reinterpret_cast<const char*>(earlier.data()), earlier.size());
  // In turn: a 404, a dropped connection, a refused port, a missing local file and an unsupported
  // scheme.
  for (std::string url : {base_ + "/files/missing.tvk", base_ + "/files/cut.tvk", std::string("http://127.0.0.1:1/x.tvk"),
                          "file://" + Path("missing.tvk"), std::string("gopher://127.0.0.1/x.tvk")}) {
    SCOPED_TRACE(url);
    host.messages.clear();
    view->DownloadCodeFile(url.c_str());
    ExpectNothingImported(earlier);
  }
}

// A download ends within its limits, whatever the server does: redirects
// without end, a trickle of bytes, a server that does not speak the protocol.
TEST_F(CodeDownloadTest, ADownloadEndsWithinItsLimits) {
  InternetLimits limits;
  limits.totalSeconds = 2;
  limits.lowSpeedSeconds = 1;
  InternetSetLimits(limits);
  const auto start = std::chrono::steady_clock::now();
  // The endless redirects, the two-bytes-a-second trickle and an ftp URL aimed at the HTTP server
  // each have to fail within the limits set above.
  for (const std::string& url : {base_ + "/loop/0.tvk", base_ + "/files/slow.tvk",
                                 "ftp://" + base_.substr(7) + "/files/game.tvk"}) {
    SCOPED_TRACE(url);
    host.messages.clear();
    view->DownloadCodeFile(url.c_str());
    ExpectNothingImported({});
  }
  // The first request plus at most maxRedirects followed ones.
  EXPECT_LE(redirects_, limits.maxRedirects + 1);
  // Generous: the three limits together stay far below the time a stuck transfer takes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(CodeDownloadTest, AFileLargerThanAnyCodeFileIsNotKept) {
  std::string path = Path("webcv/huge.tvk");
  // One byte past the magic plus the largest allowed body.
  std::vector<char> huge(4 + CODEFILE_BODY_MAX + 1, 0);
  std::ofstream(path, std::ios::binary).write(huge.data(), static_cast<std::streamsize>(huge.size()));
  view->DownloadCodeFile(("file://" + path).c_str());
  ExpectNothingImported({});
}

TEST(InternetSession, AnInternetFileReportsOnlyWhatHasArrived) {
  httplib::Server server;
  std::string body(300000, 'b');
  std::atomic<bool> released{false};
  server.Get("/big", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(body.size(), "application/octet-stream",
                                  [&](size_t offset, size_t length, httplib::DataSink& sink) {
                                    // The rest follows once the client has looked at the first piece.
                                    while (offset > 0 && !released) std::this_thread::yield();
                                    sink.write(body.data() + offset, std::min<size_t>(length, 1000));
                                    return true;
                                  });
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  unsetenv("http_proxy");
  {
    CInternetSession session("agent");
    std::unique_ptr<CStdioFile> file(session.OpenURL(("http://127.0.0.1:" + std::to_string(port) + "/big").c_str()));
    // Only the first piece, at most 1000 bytes, can have arrived at this point.
    EXPECT_GT(file->GetLength(), 0u);
    EXPECT_LE(file->GetLength(), 1000u);
    released = true;
    std::string read;
    char chunk[8192];
    while (UINT n = file->Read(chunk, sizeof chunk)) read.append(chunk, n);
    EXPECT_EQ(read, body);
  }
  // Set again so the server thread is never left waiting when the block above ended early.
  released = true;
  server.stop();
  thread.join();
}

}  // namespace
