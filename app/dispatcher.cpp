// Placeholder: the dispatcher lands with the application shell.
#include "app/lumio_view.h"

BOOL CLumioView::DispatchFormCommand(const char*, CByteArray&) { return TRUE; }
