// Builder mechanics shared by every page: a template is copied line by line
// and generated text goes in at its marker lines.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/lumio_view.h"
#include "pages/pages.h"

char g_lineBuf[1024];
int g_cardSortType = 0;
int g_dbSortType = 0;

void ResetPageState() {
  std::memset(g_lineBuf, 0, sizeof g_lineBuf);
  g_cardSortType = 0;
  g_dbSortType = 0;
}

bool BeginPage(PageBuild* build, CLumioView* view, const char* templateName, const char* outputPath) {
  *build = PageBuild{view, nullptr, nullptr, true};
  std::snprintf(g_lineBuf, sizeof g_lineBuf, "%s/%s/%s", g_startDir, kDataFolder, templateName);
  // The template first: without one the old page is left as it was.
  FILE* tmpl = view->OpenFile(g_lineBuf, "rt");
  if (!tmpl) return false;
  FILE* out = outputPath ? view->OpenFile(outputPath, "wt") : nullptr;
  if (!out) {
    view->CloseFile(tmpl);
    return false;
  }
  *build = PageBuild{view, tmpl, out, false};
  return true;
}

namespace {
// Reads the next piece of the template into g_lineBuf: a whole line, or the
// first 1023 characters of a longer one. False at the end of the template.
bool ReadPiece(PageBuild* build) {
  if (build->atEnd || !build->tmpl) return false;
  if (!std::fgets(g_lineBuf, sizeof g_lineBuf, build->tmpl)) {
    build->atEnd = true;
    return false;
  }
  return true;
}
}  // namespace

// Writes the template piece in g_lineBuf. A form gets the stamp of the lists
// as they are now, so a post from a page built before they changed is known.
void WriteTemplatePiece(PageBuild* build) {
  WriteText(build, g_lineBuf);
  if (!std::strstr(g_lineBuf, "<form")) return;
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "<input type=\"hidden\" name=\"%s\" value=\"%u\">\n", kListStampField,
                g_listStamp);
  WriteText(build, stamp);
}

void CopyThroughMarker(PageBuild* build, const char* marker) {
  while (ReadPiece(build)) {
    WriteTemplatePiece(build);
    if (std::strstr(g_lineBuf, marker)) return;
  }
}

void ReplaceMarker(PageBuild* build, const char* marker) {
  while (ReadPiece(build)) {
    if (std::strstr(g_lineBuf, marker)) return;
    WriteTemplatePiece(build);
  }
}

void SkipThroughMarker(PageBuild* build, const char* marker) {
  while (ReadPiece(build))
    if (std::strstr(g_lineBuf, marker)) return;
}

void WriteText(PageBuild* build, const char* text) {
  if (build->out && text) std::fputs(text, build->out);
}

void WriteFormatted(PageBuild* build, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(g_lineBuf, sizeof g_lineBuf, format, args);
  va_end(args);
  if (n >= 0 && static_cast<size_t>(n) < sizeof g_lineBuf) {
    WriteText(build, g_lineBuf);
  } else if (n > 0) {
    // A row longer than the line buffer is still written whole: a cut row
    // would leave broken markup.
    char* longText = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
    if (longText) {
      std::vsnprintf(longText, static_cast<size_t>(n) + 1, format, again);
      WriteText(build, longText);
      std::free(longText);
    }
  }
  va_end(again);
}

void EndPage(PageBuild* build) {
  while (ReadPiece(build)) WriteTemplatePiece(build);
  if (build->tmpl) build->view->CloseFile(build->tmpl);
  if (build->out) build->view->CloseFile(build->out);
  build->tmpl = nullptr;
  build->out = nullptr;
  build->atEnd = true;
}

std::string HtmlEscape(const char* text, size_t maxLen) {
  std::string out;
  if (!text) return out;
  for (size_t i = 0; i < maxLen && text[i]; ++i) {
    switch (text[i]) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += text[i];
    }
  }
  return out;
}

std::string PagePathFromUrl(const char* url) {
  if (!url) return {};
  if (std::strncmp(url, "file:", 5) != 0) return url;
  const char* p = url + 5;
  if (std::strncmp(p, "//localhost/", 12) == 0) p += 11;
  // "file:///" + an absolute path gives extra slashes; one is the root.
  while (p[0] == '/' && p[1] == '/') ++p;
  return p;
}
