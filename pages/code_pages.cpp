// Placeholder: the cheat-code pages land with their issue.
#include "app/lumio_view.h"
#include "pages/pages.h"

void CLumioView::BuildGameListPage(const char*) {}
void CLumioView::BuildCodeListPage(const char*) {}
