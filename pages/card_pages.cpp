// Placeholder: the memory-card pages land with their issue.
#include "app/lumio_view.h"
#include "pages/pages.h"

void CLumioView::BuildIndexPage(const char*) {}
void CLumioView::BuildFilePage(const char*) {}
void CLumioView::BuildStillsPage(const char*) {}
