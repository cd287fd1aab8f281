// A followed link to a code file: fetch it, keep it as dltvk.tvk in the start
// folder and import it.
#include <strings.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/lumio_view.h"
#include "codes/codes.h"
#include "pages/pages.h"
#include "platform/framework/internet_session.h"

const char* const kCodeFileDownloadFailedMessage =
    "The code file could not be downloaded. Nothing was imported.";

namespace {
// Magic and body of the largest code file the import takes.
constexpr size_t kMaxCodeFileSize = 4 + CODEFILE_BODY_MAX;

// A code file on this machine is taken only from the web folder, where the
// program's pages link to it: a page's link cannot reach the user's other files.
bool LocalFileInsideWebFolder(const char* url) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path root = fs::canonical(fs::path(g_curDir) / kWebFolder, ec);
  if (ec) return false;
  const fs::path file = fs::canonical(PagePathFromUrl(url), ec);
  if (ec) return false;
  return std::mismatch(root.begin(), root.end(), file.begin(), file.end()).first == root.end();
}

constexpr size_t kChunkSize = 4096;

// The whole body at url; false when it cannot be fetched or is too large.
// arrived is called after every chunk.
bool FetchCodeFile(const char* url, std::vector<BYTE>* body, const std::function<void()>& arrived) {
  if (strncasecmp(url, "file:", 5) == 0 && !LocalFileInsideWebFolder(url)) return false;
  try {
    CInternetSession session("MyProgram/1.0", 1, PRE_CONFIG_INTERNET_ACCESS, nullptr, nullptr, 0);
    std::unique_ptr<CStdioFile> file(session.OpenURL(url, 1, INTERNET_FLAG_TRANSFER_ASCII, nullptr, 0));
    // The length a file reports is only what has arrived so far: read to the end.
    BYTE chunk[kChunkSize];
    while (UINT n = file->Read(chunk, sizeof chunk)) {
      body->insert(body->end(), chunk, chunk + n);
      if (body->size() > kMaxCodeFileSize) return false;
      arrived();
    }
    file->Close();
    session.Close();
    return true;
  } catch (const CInternetException&) {
    return false;
  }
}
}  // namespace

void CLumioView::DownloadCodeFile(const char* url) {
  std::vector<BYTE> body;
  std::string path = std::string(g_startDir) + "/dltvk.tvk";
  // The window shows the transfer while it runs; its limits end a slow one.
  SetStatusText("Downloading the code file...");
  SetProgressRange(static_cast<int>(kMaxCodeFileSize / kChunkSize) + 1);
  const bool fetched = FetchCodeFile(url, &body, [this] { StepProgress(); });
  ResetProgress();
  if (!fetched || !WriteFileAtomically(path.c_str(), body.data(), body.size())) {
    SetStatusText(kCodeFileDownloadFailedMessage);
    MessageBox(kCodeFileDownloadFailedMessage, "Corvane", MB_OK);
    return;
  }
  // The import says in the status line what became of the file.
  SetStatusText("");
  ImportCodeFile(path.c_str());
}
