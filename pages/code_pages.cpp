// The cheat-games page and the cheats page of one game.
#include <cstring>
#include <string>

#include "app/form_protocol.h"
#include "app/lumio_view.h"
#include "codes/codes.h"
#include "pages/pages.h"

namespace {
// Both the checkbox value and the link carry the game's 1-based number, so BuildCodeListPage can
// read it back from just after "showcodes". %03d is a minimum width: game 7 gives "showcodes007",
// and game 1234 gives all four digits.
const char* const kGameRow =
    "<tr><td width=\"10\"><input type=\"checkbox\" name=list value=\"GALT%03d\"></td><td width=\"232\"><font "
    "color=\"#FFFFFF\" size=\"2\"><a href=\"showcodes%03d\">%s</a></font></td><td width=\"72\"><font "
    "color=\"#FFFFFF\" size=\"2\">%d</font></td>\n";
const char* const kCheatRow =
    "<tr><td width=\"10\"><input type=\"checkbox\" name=list value=\"CLST%03d\"></td><td width=\"232\"><font "
    "color=\"#FFFFFF\" size=\"2\">%s</font></td>\n";
const char* const kGameNumberField = "<input type=\"hidden\" name=\"GAMENUM\" value=\"%03d\">\n";
const char kShowCodes[] = "showcodes";
const char kCardModeMarker[] = "<!--cardmode";

// The name is read as zero-terminated text, since HtmlEscape's default maxLen lets it run to the
// first zero byte.
std::string EscapedName(const BYTE* name) { return HtmlEscape(reinterpret_cast<const char*>(name)); }
}  // namespace

void CLumioView::BuildGameListPage(const char* path) {
  PageBuild build;
  if (!BeginPage(&build, this, "gamelist.htm", PagePathFromUrl(path).c_str())) return;
  // In card mode the template is copied up to and including the first line holding "<!--cardmode",
  // then the hint is written. Lines are skipped up to and including the next line holding the
  // marker, and EndPage copies the rest, so the game table between the two markers never appears.
  if (g_bCardRead || g_bCodesFoundCard) {
    CopyThroughMarker(&build, kCardModeMarker);
    // The list is read only when the device answers without a card: with a card
    // in port 0 its commands cannot work, so none is offered.
    WriteFormatted(&build, "<p class=\"hint\">%s</p>\n", kCardInPortHint);
    SkipThroughMarker(&build, kCardModeMarker);
    EndPage(&build);
    return;
  }
  CopyThroughMarker(&build, "<!--psx");
  // Games are numbered from 1 to count, and that number is what CodeListGetGame takes.
  int count = static_cast<int>(CodeListGetGameCount());
  for (int i = 1; i <= count; ++i) {
    BYTE* game = CodeListGetGame(i);
    WriteFormatted(&build, kGameRow, i, i, EscapedName(game).c_str(), CodeListGetCheatCount(game));
  }
  EndPage(&build);
}

void CLumioView::BuildCodeListPage(const char* link) {
  // The number first: the link may stand in g_pathBuf, which the page path overwrites.
  const char* digits = link ? std::strstr(link, kShowCodes) : nullptr;
  int n = 0;
  BYTE* game = nullptr;
  // sizeof kShowCodes - 1 is 9, the length of "showcodes" without its zero, so the number is read
  // from just after the word: "showcodes012" gives n = 12. With no number or no such game, only
  // the message is shown and no page file is opened.
  if (digits && ReadFormNumber(digits + sizeof kShowCodes - 1, &n)) game = CodeListGetGame(n);
  if (!game) {
    MessageBox(kInvalidSelectionMessage, "Corvane", MB_OK);
    return;
  }
  std::snprintf(g_pathBuf, sizeof g_pathBuf, "%s/%s/tarrow/codes/codelist.htm", g_startDir, kWebFolder);
  PageBuild build;
  if (!BeginPage(&build, this, "codelist.htm", g_pathBuf)) return;
  CopyThroughMarker(&build, "<!--psx");
  CodeListBuildCheatIndex(n);
  int count = CodeListGetCheatCount(game);
  WriteFormatted(&build, kGameNumberField, n);
  // The expansion is bounded by sizeof name, and the result is escaped before it goes into a row.
  char name[CODELIST_CHEAT_NAME_MAX + 1];
  for (int j = 1; j <= count; ++j) {
    CodeListExpandName(name, sizeof name, CodeListGetCheat(game, j), 0);
    WriteFormatted(&build, kCheatRow, j, HtmlEscape(name).c_str());
  }
  // CopyThroughMarker keeps the "<!--gamename" line itself, and the escaped game name follows it.
  CopyThroughMarker(&build, "<!--gamename");
  WriteText(&build, EscapedName(game).c_str());
  EndPage(&build);
}
