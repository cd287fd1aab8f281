// Placeholder: the save-database pages land with their issue.
#include "app/lumio_view.h"
#include "pages/pages.h"

void CLumioView::BuildManagePage(const char*) {}
void CLumioView::BuildCheckInPage(const char*) {}
