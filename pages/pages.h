// Pages: the page builders, time-stamp texts and sorting.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "card/card.h"

class CLumioView;

extern char g_lineBuf[1024];
extern int g_cardSortType;
extern int g_dbSortType;

// ---- Time-stamp texts and sorting ----
// text holds at least 16 bytes (date) or 31 bytes (time and date).
void FormatCardDate(const CardTimeStamp* stamp, char* text);
void FormatCardDateTime(const CardTimeStamp* stamp, char* text);
void SortCardList();
void SortCardByTitle();
void SortCardBySize();
void SortCardByType();
void SortCardByDate();
// qsort comparators, ascending. Every card order ends on the 16-byte title key,
// every database order on the 16-byte name key.
int CompareKey16(const char* a, const char* b);
int CompareCardByTitle(const void* a, const void* b);
int CompareCardBySize(const void* a, const void* b);
int CompareCardByType(const void* a, const void* b);
int CompareCardByDate(const void* a, const void* b);
int CompareDbByName(const void* a, const void* b);
int CompareDbByDescription(const void* a, const void* b);
int CompareDbBySize(const void* a, const void* b);
int CompareDbByType(const void* a, const void* b);
int CompareDbByDate(const void* a, const void* b);

// ---- Builder mechanics shared by every page ----
// One page being written from its template.
struct PageBuild {
  CLumioView* view;
  FILE* tmpl;
  FILE* out;
  bool atEnd;  // the template has been read to its end
};

// Opens the template datacv/<templateName> (from g_startDir) and the output
// page; false (nothing opened) when either cannot be opened.
bool BeginPage(PageBuild* build, CLumioView* view, const char* templateName, const char* outputPath);
// Copies template lines until a line holding the marker has been written.
void CopyThroughMarker(PageBuild* build, const char* marker);
// Copies template lines until a line holding the marker has been read; that line is dropped.
void ReplaceMarker(PageBuild* build, const char* marker);
// Reads template lines until a line holding the marker has been read; none is written.
void SkipThroughMarker(PageBuild* build, const char* marker);
// Writes generated text as it is.
void WriteText(PageBuild* build, const char* text);
// Formats generated text into g_lineBuf (bounded) and writes it. Texts taken
// from data must go through HtmlEscape first.
void WriteFormatted(PageBuild* build, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Copies the rest of the template and closes both files.
void EndPage(PageBuild* build);
// Text from a card, a database or a code list made safe for a page: < > & and
// the double quote become character references. Reads at most maxLen bytes, so
// a fixed-width field without its terminating zero is safe too.
std::string HtmlEscape(const char* text, size_t maxLen = SIZE_MAX);

// Turns the URL of a navigation ("file:///dir/webcv/index.htm") into the page's
// local path; a plain path is returned as it is.
std::string PagePathFromUrl(const char* url);

// Puts the page module back to its start values (tests).
void ResetPageState();
