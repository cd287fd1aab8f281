// Placeholder: the page builders land with the card pages.
#include <cstdio>

#include "app/lumio_view.h"
#include "pages/pages.h"

char g_lineBuf[1024];
int g_cardSortType = 0;
int g_dbSortType = 0;

void ResetPageState() {
  g_cardSortType = 0;
  g_dbSortType = 0;
}
void FormatCardDate(const CardTimeStamp*, char* text) { text[0] = 0; }
void FormatCardDateTime(const CardTimeStamp*, char* text) { text[0] = 0; }
void SortCardList() {}

bool BeginPage(PageBuild*, CLumioView*, const char*, const char*) { return false; }
void CopyThroughMarker(PageBuild*, const char*) {}
void ReplaceMarker(PageBuild*, const char*) {}
void WriteText(PageBuild*, const char*) {}
void WriteFormatted(PageBuild*, const char*, ...) {}
void EndPage(PageBuild*) {}
std::string HtmlEscape(const char* text) { return text ? text : ""; }
std::string PagePathFromUrl(const char* url) { return url ? url : ""; }

void CLumioView::BuildGameListPage(const char*) {}
void CLumioView::BuildCodeListPage(const char*) {}
void CLumioView::BuildIndexPage(const char*) {}
void CLumioView::BuildFilePage(const char*) {}
void CLumioView::BuildStillsPage(const char*) {}
void CLumioView::BuildManagePage(const char*) {}
void CLumioView::BuildCheckInPage(const char*) {}
void CLumioView::SortDatabase() {}
