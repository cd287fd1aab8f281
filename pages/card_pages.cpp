// The three memory-card pages: the card's saves, one save's files, one save's pictures.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "app/lumio_view.h"
#include "pages/pages.h"

namespace {
const char kNoSuchSave[] = "This save is not on the memory card. Please read the memory card again.";
#define LUMIO_FONT "<font color=\"#FFFFFF\" size=\"2\">"
// Rows of the card page (with and without the pictures link) and of the file page.
const char kSaveRowWithPictures[] =
    "<tr><td width=\"10\"><input type=\"checkbox\" name=list value=\"MEMC%03d\" %s></td><td valign=\"middle\">"
    "<input type=\"image\" name=filezzz%03d value=\"file1\" border=\"0\" src=\"file/disk_icon.gif\"></td>"
    "<td width=\"232\">" LUMIO_FONT "<a href=\"showpic%03d\">%s</a></font></td>"
    "<td width=\"72\">" LUMIO_FONT "%d</font></td><td width=\"118\">" LUMIO_FONT "%s</td></font></tr>\n";
const char kSaveRow[] =
    "<tr><td width=\"10\"><input type=\"checkbox\" name=list value=\"MEMC%03d\" %s></td><td valign=\"middle\">"
    "<input type=\"image\" name=filezzz%03d value=\"file1\" border=\"0\" src=\"file/disk_icon.gif\"></td>"
    "<td width=\"232\">" LUMIO_FONT "%s</font></td>"
    "<td width=\"72\">" LUMIO_FONT "%d</font></td><td width=\"118\">" LUMIO_FONT "%s</td></font></tr>\n";
const char kFileRow[] =
    "<tr><td width=\"10\"><input type=\"checkbox\" name=list value=\"MEMC%03d\" %s></td></font>"
    "<td width=\"234\">" LUMIO_FONT "%s</font></td><td width=\"72\">" LUMIO_FONT "%d</font></td>"
    "<td width=\"118\">" LUMIO_FONT "%s</font></td></font></tr>\n";
#undef LUMIO_FONT

bool Hidden(const CardItem* item) { return (item->entry.mode & CARD_MODE_HIDDEN) != 0; }

std::string Title(const CardItem* item) { return HtmlEscape(item->title, sizeof item->title); }

// The save a page number names, or null (with a message) when there is none.
CardItem* SaveAt(CLumioView* view, int index) {
  if (index < 0 || index >= g_cardItemCount || !g_cardItems || !g_cardItems[index]) {
    view->MessageBox(kNoSuchSave, "Corvane", MB_OK);
    return nullptr;
  }
  return g_cardItems[index];
}

// The card sort type marks one of the four sort options of the card pages.
void MarkCardSortOptions(PageBuild* build) {
  for (int k = 0; k < 4; ++k) {
    ReplaceMarker(build, "<!--sorted");
    if (k == g_cardSortType) WriteText(build, "checked");
  }
}
}  // namespace

void CLumioView::BuildIndexPage(const char* path) {
  PageBuild build;
  if (!BeginPage(&build, this, "index.htm", PagePathFromUrl(path).c_str())) return;
  CopyThroughMarker(&build, "<!--psx");
  if (g_cardItemCount > 0) SortCardList();
  for (int i = 0; i < g_cardItemCount; ++i) {
    const CardItem* save = g_cardItems[i];
    if (!save || Hidden(save)) continue;
    char date[31];
    FormatCardDateTime(&save->entry.created, date);
    const std::string title = Title(save);
    if (save->hasPicture != 0)
      WriteFormatted(&build, kSaveRowWithPictures, i, "", i, i, title.c_str(), int32_t{save->totalSize}, date);
    else
      WriteFormatted(&build, kSaveRow, i, "", i, title.c_str(), int32_t{save->totalSize}, date);
  }
  MarkCardSortOptions(&build);
  EndPage(&build);
}

void CLumioView::BuildFilePage(const char* path) {
  const CardItem* save = SaveAt(this, g_openSave);
  if (!save) return;
  PageBuild build;
  if (!BeginPage(&build, this, "file.htm", PagePathFromUrl(path).c_str())) return;
  CopyThroughMarker(&build, "<!--psx");
  CardItem** children = CardItemChildren(save);
  for (int j = 0; children && j < save->childCount; ++j) {
    const CardItem* file = children[j];
    if (!file || Hidden(file)) continue;
    const char* name = file->entry.name;
    if (CardNameContains(name, "icon.sys") || CardNameContains(name, ".ico") || CardNameContains(name, ".ICO"))
      continue;
    char date[31];
    FormatCardDateTime(&file->entry.created, date);
    WriteFormatted(&build, kFileRow, j, "", Title(file).c_str(), static_cast<int>(uint32_t{file->entry.length}), date);
  }
  MarkCardSortOptions(&build);
  EndPage(&build);
}

void CLumioView::BuildStillsPage(const char* link) {
  const char* digits = link ? std::strstr(link, "showpic") : nullptr;
  int index = -1;
  if (digits) {
    digits += 7;
    if (std::isdigit(static_cast<unsigned char>(digits[0])) && std::isdigit(static_cast<unsigned char>(digits[1])) &&
        std::isdigit(static_cast<unsigned char>(digits[2])))
      index = (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
  }
  // A number that names no save gets an empty page: the browser is sent to
  // this page either way, and must not show another save's pictures.
  const CardItem* save = SaveAt(this, index);
  int pictures = 0;
  CardItem** children = save ? CardItemChildren(save) : nullptr;
  auto isPicture = [](const CardItem* file) { return file && CardNameContains(file->entry.name, ".jpg"); };
  // Pictures come only from the card read, as read: a file is fetched by the place and
  // length the read gave, and another card's bytes there are no picture of this save.
  if (children && std::any_of(children, children + save->childCount, isPicture) && !SaveIsAsRead(this, save)) {
    MessageBox(kNotTheCardReadMessage, "Corvane", MB_OK);
    children = nullptr;
  }
  for (int j = 0; children && j < save->childCount; ++j) {
    CardItem* file = children[j];
    if (!isPicture(file)) continue;
    uint32_t length = file->entry.length;
    std::unique_ptr<BYTE[]> data(new (std::nothrow) BYTE[length ? length : 1]);
    if (!data) continue;
    ReadCardFile(file, data.get());
    ++pictures;
    // The fetch wrote its status text through g_pathBuf: form the path only now.
    std::snprintf(g_pathBuf, sizeof g_pathBuf, "%s/%s/stills/pic%d.jpg", g_curDir, kWebFolder, pictures);
    if (FILE* out = OpenFile(g_pathBuf, "wb")) {
      std::fwrite(data.get(), 1, length, out);
      CloseFile(out);
    }
  }

  std::snprintf(g_pathBuf, sizeof g_pathBuf, "%s/%s/stills/stills.htm", g_curDir, kWebFolder);
  PageBuild build;
  if (!BeginPage(&build, this, "stills.htm", g_pathBuf)) return;
  ReplaceMarker(&build, "<!--piccys");
  for (int n = 1; n <= pictures; ++n) {
    if (n % 2)
      WriteFormatted(&build, "<p><img src=\"pic%d.jpg\" width=\"182\" height=\"143\"> ", n);
    else
      WriteFormatted(&build, "<img src=\"pic%d.jpg\" width=\"182\" height=\"143\"></p>\n", n);
  }
  EndPage(&build);
}
