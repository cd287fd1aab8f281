// Placeholder: the HTML view lands with the application shell.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/lumio_view.h"
#include "emulator/emulator.h"

CLumioView::CLumioView() : m_bBusy(0) {
  g_dbIndex = static_cast<SaveRecordHeader*>(std::calloc(DB_MAX_RECORDS, sizeof(SaveRecordHeader)));
  g_dbCount = 0;
}

CLumioView::~CLumioView() {
  std::free(g_dbIndex);
  g_dbIndex = nullptr;
  FreeCardDirectory();
}

void CLumioView::OnInitialUpdate() {}
void CLumioView::OnBeforeNavigate2(const char*, DWORD, const char*, CByteArray&, const char*, BOOL*) {}
void CLumioView::OnNavigateComplete2(const char*) {}
void CLumioView::OnDocumentComplete(const char*) {}
void CLumioView::OnDownloadBegin() {}
BOOL CLumioView::OnEraseBkgnd(void*) { return FALSE; }
void CLumioView::OnDraw(void*) {}
void CLumioView::OnNavBack() {}
void CLumioView::OnNavForward() {}
void CLumioView::OnNavHome() {}
void CLumioView::NavigateToPage(const char* page) {
  std::snprintf(g_pathBuf, sizeof g_pathBuf, "file:///%s/%s/%s", g_curDir, kWebFolder, page);
  g_bProgramNav = 1;
  Navigate2(g_pathBuf);
}
