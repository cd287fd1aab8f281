// Shift-JIS save titles and file names to the plain ASCII the pages show.
#include <cstring>

#include "card/card.h"

namespace {
// Any code outside 0x20..0x7A becomes '?', so titles hold only that range.
inline BYTE Printable(int c) { return (c < 0x20 || c > 0x7A) ? '?' : static_cast<BYTE>(c); }
inline int FoldLower(int c) { return (c >= 0x61 && c <= 0x7A) ? c - 1 : c; }
}  // namespace

BYTE MapSjisSymbol(BYTE t) {
  switch (t) {
    case 0x40: return ' ';
    case 0x44: return '.';
    case 0x46: return ':';
    case 0x5E: return '/';
    case 0x66: return '\'';
    case 0x7C: return '-';
    case 0x93: return '%';
    // Unlisted second bytes drop by 0x20, wrap to a byte and go through FoldLower; e.g. 0x81 gives
    // 0x61, then 0x60.
    default: return static_cast<BYTE>(FoldLower((t - 0x20) & 0xFF));
  }
}

// dst needs strlen(src)+1 bytes, since each character maps to exactly one.
void SubstituteTitleChars(const char* src, char* dst) {
  for (; *src; ++src, ++dst) {
    switch (*src) {
      case '>': *dst = '/'; break;
      case '&': *dst = ':'; break;
      case '^': *dst = 'x'; break;
      case '\\': *dst = '-'; break;
      case '$': *dst = '.'; break;
      default: *dst = *src;
    }
  }
  *dst = '\0';
}

void ConvertSjisTitle(const char* src, char* dst, int maxChars) {
  if (maxChars <= 0) return;
  char work[256];
  // The smaller of maxChars-1 and 255, leaving room for the terminator; maxChars 32 allows 31
  // characters.
  const int limit = maxChars - 1 < static_cast<int>(sizeof work) - 1 ? maxChars - 1 : static_cast<int>(sizeof work) - 1;
  const auto* s = reinterpret_cast<const BYTE*>(src);
  int n = 0;
  while (*s != 0 && n < limit) {
    const BYTE c = *s;
    int ch;
    // Bytes up to 0x80 stand alone; higher ones start a two-byte pair.
    if (c <= 0x80) {
      ch = c;
      s += 1;
    } else {
      const BYTE t = s[1];
      // E.g. c 0x82, t 0x60: 0x82+0x60+0x5F = 0x141, masked to 0x41, 'A'.
      ch = (c == 0x81) ? MapSjisSymbol(t) : FoldLower((c + t + 0x5F) & 0xFF);
      // A first byte right before the terminating zero still yields one character.
      s += (t == 0) ? 1 : 2;
    }
    work[n++] = static_cast<char>(Printable(ch));
  }
  work[n] = '\0';
  SubstituteTitleChars(work, dst);
}
