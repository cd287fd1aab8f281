// Pages: the page builders, time-stamp texts and sorting.
#pragma once

#include "card/card.h"

extern char g_lineBuf[1024];
extern int g_cardSortType;
extern int g_dbSortType;

void FormatCardDate(const CardTimeStamp* stamp, char* text);
void FormatCardDateTime(const CardTimeStamp* stamp, char* text);
void SortCardList();

// Puts the page module back to its start values (tests).
void ResetPageState();
