// Placeholder: Save-database commands land with their issue.
#include "app/lumio_view.h"

BOOL CLumioView::CmdCheckIn(const char*) { return FALSE; }
BOOL CLumioView::CmdCheckInDone(const char*) { return FALSE; }
BOOL CLumioView::CmdCheckInCancel(const char*) { return FALSE; }
BOOL CLumioView::CmdCheckInCancelAll(const char*) { return FALSE; }
BOOL CLumioView::CmdImportArchive(const char*) { return FALSE; }
BOOL CLumioView::CmdSaveArchive(const char*) { return FALSE; }
BOOL CLumioView::CmdDeleteRecords(const char*) { return FALSE; }
BOOL CLumioView::CmdSortDatabase(const char*) { return FALSE; }
