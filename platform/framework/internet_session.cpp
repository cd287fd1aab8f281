/*
 * Opens URLs for reading. A session turns a "file:" URL into a plain stdio file, and any other URL
 * into a libcurl transfer driven through a multi handle, which the reader pumps itself until
 * enough bytes have arrived. Transfer limits live in a mutex-guarded global that each transfer
 * copies when it opens, so changing them affects only later transfers. libcurl is initialised once
 * per process, by the first session. Failures are kept as text and thrown as CInternetException at
 * the caller's next check, after the handles are released.
 */
#include "platform/framework/internet_session.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace {
// The longest a single Pump waits for socket activity before returning. The read loops then call
// Pump again, so this bounds each wait, not the whole transfer.
constexpr int kPollMilliseconds = 200;

std::mutex g_limitsMutex;
// A default InternetLimits until InternetSetLimits runs; each transfer copies it under
// g_limitsMutex when it opens.
InternetLimits g_limits;

// curl_global_init must run before any easy handle is made. call_once lets sessions created at the
// same time on several threads share one initialisation.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "file:///dir/a b.tvk" or "file://localhost/dir/..." -> "/dir/a b.tvk"; empty
// when malformed. The path stands as it is: file URLs inside the program are
// made from paths that were decoded once already, where they came in.
std::string LocalPathFromUrl(const char* url) {
  // Skips "file:"; the caller has already matched those five characters case-insensitively.
  const char* p = url + 5;
  if (std::strncmp(p, "//", 2) == 0) {
    p += 2;
    if (std::strncmp(p, "localhost/", 10) == 0) p += 9;
  }
  // Anything else gives an empty path, which OpenURL reports as a file that could not be opened.
  // Examples are "file:dir/x" or a host other than localhost.
  if (*p != '/') return {};
  while (p[0] == '/' && p[1] == '/') ++p;
  return p;
}

// An HTTP, HTTPS or FTP body, fetched as it is read.
class CInternetFile : public CStdioFile {
 public:
  // Pumps until the first body bytes arrive or the transfer ends. A bad host, a refused connection
  // or an HTTP error status (FAILONERROR) therefore throws here rather than on the first Read.
  CInternetFile(const char* url, const std::string& agent) {
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (!easy_ || !multi_) Fail("The internet library could not start.");
    ThrowIfFailed();
    curl_easy_setopt(easy_, CURLOPT_URL, url);
    curl_easy_setopt(easy_, CURLOPT_USERAGENT, agent.c_str());
    // Only http, https and ftp may be fetched. Redirects may lead only to http or https, so a
    // redirect can never reach a local file.
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https,ftp");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy_, CURLOPT_FAILONERROR, 1L);
    // One copy of the limits for this transfer; later InternetSetLimits calls do not change it.
    const InternetLimits limits = InternetGetLimits();
    curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, limits.maxRedirects);
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT, limits.connectSeconds);
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT, limits.totalSeconds);
    // A server that leaves a command unanswered (as in FTP) for lowSpeedSeconds fails the
    // transfer.
    curl_easy_setopt(easy_, CURLOPT_SERVER_RESPONSE_TIMEOUT, limits.lowSpeedSeconds);
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytesPerSecond);
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, limits.lowSpeedSeconds);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CInternetFile::OnData);
    // The handle keeps this pointer until Close. The object cannot be copied, because the base
    // class deletes copying.
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_multi_add_handle(multi_, easy_);
    // Opening succeeds once the body starts (or the transfer ends) without an error.
    while (Available() == 0 && !done_) Pump();
    // A constructor that throws never runs its destructor, so ThrowIfFailed releases the handles
    // before throwing.
    ThrowIfFailed();
  }

  ~CInternetFile() override { Close(); }

  // Pumps until count bytes are buffered or the transfer ends, so a short count comes back only at
  // the end, and 0 after everything is read. A failure met while pumping throws even when bytes
  // are still buffered.
  UINT Read(void* buffer, UINT count) override {
    while (Available() < count && !done_) Pump();
    ThrowIfFailed();
    size_t n = std::min<size_t>(count, Available());
    std::memcpy(buffer, data_.data() + readPos_, n);
    readPos_ += n;
    // Once everything buffered has been read, the buffer is emptied, so bytes already handed out
    // are not kept.
    if (readPos_ == data_.size()) {
      data_.clear();
      readPos_ = 0;
    }
    return static_cast<UINT>(n);
  }

  // Only the bytes buffered and not yet read, not the size of the body; 0 does not mean the end.
  ULONGLONG GetLength() const override { return Available(); }

  // The easy handle leaves the multi handle before either is freed, as libcurl requires.
  // Afterwards Pump only marks the transfer done, so Read returns what is left in the buffer, then
  // 0.
  void Close() override {
    if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    easy_ = nullptr;
    multi_ = nullptr;
    done_ = true;
  }

 private:
  size_t Available() const { return data_.size() - readPos_; }

  // libcurl's write callback. It appends the whole chunk and returns its full size, because
  // returning less would make libcurl abort the transfer.
  static size_t OnData(char* bytes, size_t size, size_t count, void* self) {
    auto* file = static_cast<CInternetFile*>(self);
    file->data_.insert(file->data_.end(), bytes, bytes + size * count);
    return size * count;
  }

  // Performs whatever work is ready. Once nothing runs any more, it reads the finished transfer's
  // result and turns a non-OK result into libcurl's error text. Otherwise it waits up to
  // kPollMilliseconds for activity.
  void Pump() {
    if (!multi_) {
      done_ = true;
      return;
    }
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK) {
      Fail("The transfer failed.");
      return;
    }
    if (running == 0) {
      int queued;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued))
        if (msg->msg == CURLMSG_DONE && msg->data.result != CURLE_OK) Fail(curl_easy_strerror(msg->data.result));
      done_ = true;
      return;
    }
    curl_multi_poll(multi_, nullptr, 0, kPollMilliseconds, nullptr);
  }

  // Only records the text; the throw comes from ThrowIfFailed at the caller's next check. A later
  // Fail overwrites an earlier one.
  void Fail(const char* text) {
    error_ = text;
    done_ = true;
  }

  void ThrowIfFailed() {
    if (error_.empty()) return;
    Close();
    throw CInternetException(error_);
  }

  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  std::vector<char> data_;
  size_t readPos_ = 0;
  bool done_ = false;
  std::string error_;
};
}  // namespace

// Copied under the mutex, so a transfer opening on another thread sees either the old limits or
// the new ones, never a mix.
void InternetSetLimits(const InternetLimits& limits) {
  std::lock_guard<std::mutex> lock(g_limitsMutex);
  g_limits = limits;
}

InternetLimits InternetGetLimits() {
  std::lock_guard<std::mutex> lock(g_limitsMutex);
  return g_limits;
}

CStdioFile::~CStdioFile() {
  if (file_) std::fclose(file_);
}

UINT CStdioFile::Read(void* buffer, UINT count) {
  if (!file_) return 0;
  size_t n = std::fread(buffer, 1, count, file_);
  // A read of nothing without an error is the end and returns 0; only a stream error throws.
  if (n == 0 && std::ferror(file_)) throw CInternetException("The file could not be read.");
  return static_cast<UINT>(n);
}

// Seeks to the end and back, so the read position is kept. The result is the whole file's size,
// not what is left to read.
ULONGLONG CStdioFile::GetLength() const {
  if (!file_) return 0;
  long at = std::ftell(file_);
  std::fseek(file_, 0, SEEK_END);
  long end = std::ftell(file_);
  std::fseek(file_, at, SEEK_SET);
  // ftell returns -1 on failure, which becomes 0 here.
  return end < 0 ? 0 : static_cast<ULONGLONG>(end);
}

void CStdioFile::Close() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

// Only the agent is kept and the other arguments are ignored. A null agent becomes an empty user
// agent.
CInternetSession::CInternetSession(const char* agent, DWORD_PTR, DWORD, const char*, const char*, DWORD)
    : agent_(agent ? agent : "") {
  InitCurlOnce();
}

CInternetSession::~CInternetSession() = default;

CStdioFile* CInternetSession::OpenURL(const char* url, DWORD_PTR, DWORD, const char*, DWORD) {
  if (!url) throw CInternetException("No URL.");
  if (strncasecmp(url, "file:", 5) == 0) {
    std::string path = LocalPathFromUrl(url);
    FILE* file = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
    if (!file) throw CInternetException("The file could not be opened.");
    return new CStdioFile(file);
  }
  // The caller deletes the returned file through CStdioFile's virtual destructor, which closes the
  // transfer.
  return new CInternetFile(url, agent_);
}
