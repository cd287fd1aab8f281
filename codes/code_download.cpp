// A followed link to a code file: fetch it, keep it as dltvk.tvk in the start
// folder and import it.
#include <memory>
#include <string>
#include <vector>

#include "app/lumio_view.h"
#include "codes/codes.h"
#include "platform/framework/internet_session.h"

const char* const kCodeFileDownloadFailedMessage =
    "The code file could not be downloaded. Nothing was imported.";

namespace {
// Magic and body of the largest code file the import takes.
constexpr size_t kMaxCodeFileSize = 4 + CODEFILE_BODY_MAX;

// The whole body at url; false when it cannot be fetched or is too large.
bool FetchCodeFile(const char* url, std::vector<BYTE>* body) {
  try {
    CInternetSession session("MyProgram/1.0", 1, PRE_CONFIG_INTERNET_ACCESS, nullptr, nullptr, 0);
    std::unique_ptr<CStdioFile> file(session.OpenURL(url, 1, INTERNET_FLAG_TRANSFER_ASCII, nullptr, 0));
    // The length a file reports is only what has arrived so far: read to the end.
    BYTE chunk[4096];
    while (UINT n = file->Read(chunk, sizeof chunk)) {
      body->insert(body->end(), chunk, chunk + n);
      if (body->size() > kMaxCodeFileSize) return false;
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
  if (!FetchCodeFile(url, &body) || !WriteFileAtomically(path.c_str(), body.data(), body.size())) {
    MessageBox(kCodeFileDownloadFailedMessage, "Corvane", MB_OK);
    return;
  }
  ImportCodeFile(path.c_str());
}
