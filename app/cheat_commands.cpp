// Placeholder: Cheat-code commands land with their issue.
#include "app/lumio_view.h"

BOOL CLumioView::CmdReadCodeList(const char*) { return FALSE; }
BOOL CLumioView::CmdImportCodeFile(const char*) { return FALSE; }
BOOL CLumioView::CmdSaveGames(const char*) { return FALSE; }
BOOL CLumioView::CmdDeleteCheats(const char*) { return FALSE; }
BOOL CLumioView::CmdDeleteGames(const char*) { return FALSE; }
BOOL CLumioView::CmdSelectAll(const char*) { return FALSE; }
