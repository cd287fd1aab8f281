// Placeholder: the code-list transfer lands with the cheat-code issue.
#include "app/lumio_view.h"
#include "codes/codes.h"

void ResetCodeListState() {}
BOOL CLumioView::DownloadCodeList() { return 0; }
BOOL CLumioView::UploadCodeList() { return 0; }
void CLumioView::ImportCodeFile(const char*) {}
void CLumioView::DownloadCodeFile(const char*) {}
