// The code-list layout: name dictionary, walkers, counts, names cut to their
// limits and the soundness check of records that come from outside.
#include <algorithm>
#include <cstring>

#include "codes/codes.h"

namespace {
// Name bytes from 0xF6 up stand for dictionary words, 0xF6 for the first entry and 0xFF for the
// tenth, so the ten entries use up the top of the byte range exactly.
constexpr BYTE kFirstWordByte = 0xF6;

// Some entries end in a space and some do not; expansion copies each one as it stands.
const char* const kNameDictionary[10] = {
    "Key", "Have ", "Lives", "Energy", "Health", "Activate ", "Unlimited ", "Player ", "Always ", "Infinite ",
};

// Finds the zero byte that ends a name inside [p, end); null when there is none.
const BYTE* NameEnd(const BYTE* p, const BYTE* end) {
  return static_cast<const BYTE*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
}
}  // namespace

// Words are big-endian: the bytes 12 34 56 78 read as 0x12345678.
uint32_t CodeListReadWord(const BYTE* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void CodeListWriteWord(BYTE* p, uint32_t value) {
  p[0] = static_cast<BYTE>(value >> 24);
  p[1] = static_cast<BYTE>(value >> 16);
  p[2] = static_cast<BYTE>(value >> 8);
  p[3] = static_cast<BYTE>(value);
}

// A cheat is its name, its zero, a flags byte whose bits 1 to 6 hold the code count, and then that
// many code records.
BYTE* CodeListSkipCheat(BYTE* cheat) {
  BYTE* flags = cheat + std::strlen(reinterpret_cast<char*>(cheat)) + 1;
  return flags + 1 + CODE_RECORD_SIZE * static_cast<size_t>(CodeListGetCodeCount(cheat));
}

// A game is its name, its zero, a cheat-count byte and its cheats; the +2 skips the zero and the
// count.
BYTE* CodeListSkipGame(BYTE* game) {
  int count = CodeListGetCheatCount(game);
  BYTE* p = game + std::strlen(reinterpret_cast<char*>(game)) + 2;
  for (int j = 0; j < count; ++j) p = CodeListSkipCheat(p);
  return p;
}

// With no list loaded the count reads as zero.
uint32_t CodeListGetGameCount() { return g_codeList ? CodeListReadWord(g_codeList) : 0; }

void CodeListSetGameCount(uint32_t n) { CodeListWriteWord(g_codeList, n); }

int CodeListGetCheatCount(BYTE* game) { return game[std::strlen(reinterpret_cast<char*>(game)) + 1]; }

void CodeListSetCheatCount(BYTE* game, int count) {
  game[std::strlen(reinterpret_cast<char*>(game)) + 1] = static_cast<BYTE>(count);
}

// A flags byte of 0x07 gives (0x07 >> 1) & 0x3F = 3 codes; the field holds at most 63.
int CodeListGetCodeCount(BYTE* cheat) {
  return (cheat[std::strlen(reinterpret_cast<char*>(cheat)) + 1] >> 1) & 0x3F;
}

// k counts from 1; a null cheat or a k out of range gives null.
BYTE* CodeListGetCode(BYTE* cheat, int k) {
  if (!cheat || k < 1 || k > CodeListGetCodeCount(cheat)) return nullptr;
  return cheat + std::strlen(reinterpret_cast<char*>(cheat)) + 2 + CODE_RECORD_SIZE * static_cast<size_t>(k - 1);
}

BYTE* CodeListNextCode(BYTE* code) { return code + CODE_RECORD_SIZE; }

// The return value is the full expanded length even when out is too small. At most outSize - 1
// characters are written before the terminator, and with outSize 0 nothing is written at all. An
// active cheat's "* " counts toward the length.
size_t CodeListExpandName(char* out, size_t outSize, const BYTE* name, BYTE flag) {
  size_t length = 0;
  auto append = [&](const char* text, size_t n) {
    // The last byte is kept for the terminator, while length grows past outSize so that the caller
    // learns the full size.
    if (length < outSize) std::memcpy(out + length, text, std::min(n, outSize - 1 - length));
    length += n;
  };
  if (flag == CHEAT_ACTIVE) append("* ", 2);
  for (; *name; ++name) {
    if (*name >= kFirstWordByte) {
      const char* word = kNameDictionary[*name - kFirstWordByte];
      append(word, std::strlen(word));
    } else {
      append(reinterpret_cast<const char*>(name), 1);
    }
  }
  // The terminator goes after the text, or into the last byte when the text was cut.
  if (outSize > 0) out[std::min(length, outSize - 1)] = '\0';
  return length;
}

// Only ASCII letters are uppercased, and the key is cut to CODELIST_GAME_NAME_MAX characters, so
// names that differ only past that point get equal keys.
void CodeListSortKey(char key[CODELIST_GAME_NAME_MAX + 1], const BYTE* name) {
  CodeListExpandName(key, CODELIST_GAME_NAME_MAX + 1, name, 0);
  for (char* p = key; *p; ++p)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
}

// Returns true when text was dropped. With maxDisplay 4 and a name that starts with the "Lives"
// byte, 0 + 5 > 4, so 'L', 'i', 'v', 'e' are written as plain bytes and the result is true.
bool CodeListCutName(BYTE* out, const BYTE* name, size_t maxDisplay) {
  size_t display = 0;
  for (; *name && display < maxDisplay; ++name) {
    if (*name < kFirstWordByte) {
      *out++ = *name;
      ++display;
      continue;
    }
    const char* word = kNameDictionary[*name - kFirstWordByte];
    size_t length = std::strlen(word);
    if (display + length <= maxDisplay) {
      *out++ = *name;
      display += length;
      continue;
    }
    // The word's first letters, as plain bytes: the text stays the first maxDisplay characters.
    for (size_t i = 0; display < maxDisplay; ++i, ++display) *out++ = static_cast<BYTE>(word[i]);
    *out = 0;
    return true;
  }
  *out = 0;
  // When the limit falls exactly on a boundary, the result is true only if name bytes remain.
  return *name != 0;
}

// Walks count games and never reads past records + size. On success *used is the span of those
// games, and any bytes after it are allowed.
bool CodeListCheckRecords(const BYTE* records, size_t size, uint32_t count, size_t* used) {
  if (count > CODELIST_MAX_GAMES) return false;
  const BYTE* p = records;
  const BYTE* end = records + size;
  for (uint32_t i = 0; i < count; ++i) {
    const BYTE* nameEnd = NameEnd(p, end);
    // The zero and the cheat-count byte must both lie inside the range.
    if (!nameEnd || end - nameEnd < 2) return false;
    int cheats = nameEnd[1];
    p = nameEnd + 2;
    for (int j = 0; j < cheats; ++j) {
      nameEnd = NameEnd(p, end);
      if (!nameEnd || end - nameEnd < 2) return false;
      size_t codes = CODE_RECORD_SIZE * ((nameEnd[1] >> 1) & 0x3F);
      // The check counts the bytes left after the flags byte, so it never forms a pointer past
      // end.
      if (static_cast<size_t>(end - nameEnd - 2) < codes) return false;
      p = nameEnd + 2 + codes;
    }
  }
  *used = static_cast<size_t>(p - records);
  return true;
}
