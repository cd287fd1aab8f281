// Placeholder: Memory-card commands land with their issue.
#include "app/lumio_view.h"

BOOL CLumioView::CmdReadCard(const char*) { return FALSE; }
BOOL CLumioView::CmdOpenSave(const char*) { return FALSE; }
BOOL CLumioView::CmdDeleteFiles(const char*) { return FALSE; }
BOOL CLumioView::CmdDeleteSaves(const char*) { return FALSE; }
BOOL CLumioView::CmdFormat(const char*) { return FALSE; }
BOOL CLumioView::CmdCheckOut(const char*) { return FALSE; }
BOOL CLumioView::CmdSortCards(const char*) { return FALSE; }
