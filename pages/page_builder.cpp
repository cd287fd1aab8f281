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

bool BeginPage(PageBuild*, CLumioView*, const char*, const char*) { return false; }
void CopyThroughMarker(PageBuild*, const char*) {}
void ReplaceMarker(PageBuild*, const char*) {}
void WriteText(PageBuild*, const char*) {}
void WriteFormatted(PageBuild*, const char*, ...) {}
void EndPage(PageBuild*) {}
std::string HtmlEscape(const char* text) { return text ? text : ""; }
std::string PagePathFromUrl(const char* url) { return url ? url : ""; }

