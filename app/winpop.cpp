/*
 * Registers CWinpop, an HTML view, for creation by class name at run time.
 */
#include "app/winpop.h"

IMPLEMENT_DYNCREATE(CWinpop)
