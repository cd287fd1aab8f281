// Form commands of the cheat-games page and the cheats page.
#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "app/form_protocol.h"
#include "app/lumio_view.h"
#include "codes/codes.h"

namespace {
const char* const kCodeFileFilter = "Tarrow Code Files (*.tvk)|*.tvk|";
const DWORD kCodeFileDialogFlags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT;

// Highest number first, each once: deleting a number then never moves one
// still to be deleted, whatever order the post listed them in.
void HighestFirst(std::vector<int>* numbers) {
  std::sort(numbers->begin(), numbers->end(), std::greater<int>());
  numbers->erase(std::unique(numbers->begin(), numbers->end()), numbers->end());
}

// Posted data that does not match the list on the page changes nothing.
BOOL RefuseSelection(CLumioView* view) {
  view->MessageBox(kInvalidSelectionMessage, "Corvane", MB_OK);
  return FALSE;
}

// The checked games of the games page; false when a value is not a number or
// names no game of the list.
bool ReadCheckedGames(const char* post, std::vector<int>* games) {
  return CollectSelections(post, "GALT", games) &&
         SelectionsInRange(*games, 1, static_cast<int>(CodeListGetGameCount()));
}
}  // namespace

BOOL CLumioView::CmdReadCodeList(const char*) {
  DownloadCodeList();
  return FALSE;
}

BOOL CLumioView::CmdImportCodeFile(const char*) {
  CFileDialog dialog(TRUE, "tvk", "*.tvk", kCodeFileDialogFlags, kCodeFileFilter, this);
  if (dialog.DoModal() == IDOK) ImportCodeFile(dialog.GetPathName());
  NavigateToPage("tarrow/gamelist.htm");
  return FALSE;
}

BOOL CLumioView::CmdSaveGames(const char* post) {
  std::vector<int> games;
  if (!ReadCheckedGames(post, &games)) return RefuseSelection(this);
  if (games.empty()) {
    MessageBox("There is nothing selected", "Corvane", MB_OK);
    return FALSE;
  }
  CFileDialog dialog(FALSE, "tvk", "*.tvk", kCodeFileDialogFlags, kCodeFileFilter, this);
  if (dialog.DoModal() != IDOK) return FALSE;
  // A file that cannot be written is left as it was, without a message.
  if (WriteCodeFile(dialog.GetPathName(), games)) MessageBox("File(s) have been saved", "Corvane", MB_OK);
  return FALSE;
}

BOOL CLumioView::CmdDeleteCheats(const char* post) {
  int n;
  const char* end;
  if (!ReadFormFieldNumber(post, "GAMENUM", &n, &end)) {
    if (post && std::strstr(post, "GAMENUM")) return RefuseSelection(this);
    MessageBox(kIncompleteFormMessage, "Corvane", MB_OK);
    return FALSE;
  }
  std::vector<int> cheats;
  if (!CollectSelections(post, "CLST", &cheats, end)) return RefuseSelection(this);
  if (cheats.empty()) {
    MessageBox("There is nothing selected to delete", "Corvane", MB_OK);
    return FALSE;
  }
  BYTE* game = CodeListGetGame(n);
  if (!game || !SelectionsInRange(cheats, 1, CodeListGetCheatCount(game))) return RefuseSelection(this);
  CodeListBuildCheatIndex(n);
  HighestFirst(&cheats);
  for (int j : cheats) CodeListDeleteCheat(game, j);
  CodeListBuildGameIndex();
  ListChanged();
  UploadCodeList();
  std::snprintf(g_pathBuf, sizeof g_pathBuf, "showcodes%03d", n);
  BuildCodeListPage(g_pathBuf);
  NavigateToPage("tarrow/codes/codelist.htm");
  return FALSE;
}

BOOL CLumioView::CmdDeleteGames(const char* post) {
  std::vector<int> games;
  if (!ReadCheckedGames(post, &games)) return RefuseSelection(this);
  if (games.empty()) {
    MessageBox("There is nothing selected to delete", "Corvane", MB_OK);
  } else {
    HighestFirst(&games);
    for (int n : games) CodeListDeleteGame(n);
    ListChanged();
    UploadCodeList();
  }
  NavigateToPage("tarrow/gamelist.htm");
  return FALSE;
}

BOOL CLumioView::CmdSelectAll(const char*) { return FALSE; }
