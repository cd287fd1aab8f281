// Placeholder: the card commands and the directory read land with the card pages.
#include "app/lumio_view.h"

int CLumioView::FindFirstCardEntry(char*) { return 1; }
int CLumioView::FindNextCardEntry() { return 1; }
void CLumioView::ReadCardFile(CardItem*, BYTE*) {}
void CLumioView::ReadCardDirectory() {}
int CLumioView::ReadItemChildren(CardItem*) { return 1; }
int CLumioView::ScanItemFiles(int) { return 0; }
int CLumioView::ReadIconSys(CardItem*) { return 0; }
int CLumioView::ReadTitleWithoutIconSys(CardItem*) { return 0; }
FILE* CLumioView::OpenFile(const char* path, const char* mode) { return std::fopen(path, mode); }
int CLumioView::CloseFile(FILE* file) { return file ? std::fclose(file) : 0; }
