// Code files: "TVKF", a little-endian game count and game records of the list.

#include <cstdio>
#include <cstring>
#include <string>

#include "app/lumio_view.h"
#include "codes/codes.h"

const char* const kCodeFileDamagedMessage =
    "The code file is damaged or too large. Nothing was imported.";
const char* const kNoCodeListMessage =
    "There is no code list to merge into yet. Please read the list from the Tarrow first.";
const char* const kCodeFileUnreadableMessage = "The code file could not be read.";

namespace {
constexpr char kMagic[4] = {'T', 'V', 'K', 'F'};

// The file's bytes from the current position to its end; false on a read
// error or when there are more than `limit`.
bool ReadRest(FILE* file, size_t limit, std::vector<BYTE>* out) {
  BYTE chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    out->insert(out->end(), chunk, chunk + n);
    if (out->size() > limit) return false;
  }
  return !std::ferror(file);
}

// The status line says what the box says, so it still does after the box is gone.
void Tell(CLumioView* view, const char* text, const char* caption) {
  view->SetStatusText(text);
  view->MessageBox(text, caption, MB_OK);
}
}  // namespace

bool WriteCodeFile(const char* path, const std::vector<int>& games) {
  std::vector<BYTE> out(kMagic, kMagic + 4);
  auto count = static_cast<uint32_t>(games.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(count >> (8 * i)));
  for (int n : games) {
    BYTE* game = CodeListGetGame(n);
    if (!game) return false;
    out.insert(out.end(), game, CodeListSkipGame(game));
  }
  return WriteFileAtomically(path, out.data(), out.size());
}

void CLumioView::ImportCodeFile(const char* path) {
  if (!g_codeList) {
    Tell(this, kNoCodeListMessage, "Corvane");
    return;
  }
  FILE* file = std::fopen(path, "rb");
  if (!file) {
    Tell(this, kCodeFileUnreadableMessage, "Corvane");
    return;
  }
  BYTE magic[4];
  if (std::fread(magic, 1, 4, file) != 4 || std::memcmp(magic, kMagic, 4) != 0) {
    std::fclose(file);
    Tell(this, "Not a Tarrow code file", nullptr);
    return;
  }
  std::vector<BYTE> body;
  bool read = ReadRest(file, CODEFILE_BODY_MAX, &body);
  std::fclose(file);
  if (!read || CodeListMergeFile(body.data(), body.size()) != 1) {
    Tell(this, kCodeFileDamagedMessage, "Corvane");
    return;
  }
  ListChanged();
  if (UploadCodeList()) Tell(this, "Codes Added/Merged", nullptr);
}
