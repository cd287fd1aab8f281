// Placeholder: sorting and time-stamp texts land with the card pages.
#include "app/lumio_view.h"
#include "pages/pages.h"

void FormatCardDate(const CardTimeStamp*, char* text) { text[0] = 0; }
void FormatCardDateTime(const CardTimeStamp*, char* text) { text[0] = 0; }
void SortCardList() {}
void CLumioView::SortDatabase() {}
