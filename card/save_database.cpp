// Placeholder: the save database lands with its own issue.
#include "app/lumio_view.h"

SaveRecordHeader* g_dbIndex = nullptr;
int g_dbCount = 0;

void CLumioView::LoadDatabaseHeaders() { g_dbCount = 0; }
int CLumioView::CopyDatabaseToWorkFile() { return 0; }
int CLumioView::AppendSaveRecord(int, const char*, const char*) { return 0; }
int CLumioView::CopyWorkFileToDatabase() { return 0; }
BOOL CLumioView::IsDuplicateRecord(int) { return FALSE; }
int CLumioView::CompactDatabase() { return 0; }
