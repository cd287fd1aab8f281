// Placeholder: check-out lands with the save database.
#include "app/lumio_view.h"

BOOL CLumioView::RestoreSavesToCard(const char*) { return 0; }
