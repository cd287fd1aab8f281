// The save-database pages: the database page listing every stored save, and
// the check-in form for one queued card save.
#include <cstring>
#include <string>

#include "app/lumio_view.h"
#include "pages/pages.h"

namespace {
// Text fields of records and card items need not end within their width.
std::string Field(const char* text, size_t width) { return HtmlEscape(std::string(text, strnlen(text, width)).c_str()); }

const char* const kValueText = "<font color=\"#FFFFFF\" size=\"2\">%s</font>";
}  // namespace

// Sorting first makes row n match g_dbIndex[n] after the sort, and the MCDAT%03d checkbox value
// carries that position.
void CLumioView::BuildManagePage(const char* path) {
  SortDatabase();
  PageBuild build;
  if (!BeginPage(&build, this, "manage.htm", path)) return;
  CopyThroughMarker(&build, "<!--database");
  for (int n = 0; n < g_dbCount; ++n) {
    const SaveRecordHeader& record = g_dbIndex[n];
    // FormatCardDateTime writes at most 31 bytes, so 32 holds it with room to spare.
    char dateTime[32];
    FormatCardDateTime(&record.save.entry.created, dateTime);
    WriteFormatted(&build,
                   "<tr><font color=\"#FFFFFF\" size=\"2\"><td width=\"18\"><div align=\"center\"><input "
                   "type=\"checkbox\" name=list value=\"MCDAT%03d\"></div></td></font><td width=\"126\"><font "
                   "color=\"#FFFFFF\" size=\"2\">%s</td></font><td width=\"108\"><font color=\"#FFFFFF\" "
                   "size=\"2\">%s</td><td width=\"66\"><font color=\"#FFFFFF\" size=\"2\">%d</td></font><td "
                   "width=\"115\"><font color=\"#FFFFFF\" size=\"2\">%s</td></font></tr>\n",
                   n, Field(record.name, sizeof record.name).c_str(), Field(record.desc, sizeof record.desc).c_str(),
                   static_cast<int>(record.save.totalSize), dateTime);
  }
  // The template's five sort options match g_dbSortType 0 to 4, the five comparators of
  // SortDatabase. Each "<!--sorted" line is dropped, and "checked" is written in its place only
  // for the option in use.
  for (int k = 0; k < 5; ++k) {
    ReplaceMarker(&build, "<!--sorted");
    if (k == g_dbSortType) WriteText(&build, "checked");
  }
  EndPage(&build);
}

void CLumioView::BuildCheckInPage(const char* path) {
  // save is an index into g_cardItems, taken from the queue at g_checkInPos, or -1 once every
  // queued save has been shown.
  const int save = g_checkInPos < g_checkInCount ? g_checkInQueue[g_checkInPos] : -1;
  // A done queue, or one whose save is gone since the card was read again.
  if (save < 0 || save >= g_cardItemCount) {
    // Nothing is built here; the browser is sent back to the database page.
    NavigateToPage("manage/manage.htm");
    return;
  }
  const CardItem* item = g_cardItems[save];
  // FormatCardDate writes at most 16 bytes ("dd/mm/yy" and its zero).
  char date[16];
  FormatCardDate(&item->entry.created, date);
  PageBuild build;
  if (!BeginPage(&build, this, "check_in.htm", path)) return;
  ReplaceMarker(&build, "<!--filename");
  WriteFormatted(&build, kValueText, Field(item->title, sizeof item->title).c_str());
  ReplaceMarker(&build, "<!--filesize");
  WriteFormatted(&build, "<font color=\"#FFFFFF\" size=\"2\">%d</font>", static_cast<int>(item->totalSize));
  ReplaceMarker(&build, "<!--date");
  WriteFormatted(&build, kValueText, date);
  ReplaceMarker(&build, "<!--gamenum");
  // The hidden field names the card item's index, so the posted form says which queued save it
  // checks in.
  WriteFormatted(&build, "<input type=\"hidden\" name=\"GAMENUM\" value=\"%03d\">\n", save);
  EndPage(&build);
}
