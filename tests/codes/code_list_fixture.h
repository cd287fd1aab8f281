// Hand-built code lists for the tests: games, cheats and codes as plain
// values, turned into list bytes, code-file bodies or files, and read back.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "codes/codes.h"

struct TCheat {
  std::string name;
  BYTE flags = 0;  // bits 7 and 0; the code count comes from codes
  std::vector<std::pair<uint32_t, uint32_t>> codes;
  bool operator==(const TCheat&) const = default;
};

struct TGame {
  std::string name;
  std::vector<TCheat> cheats;
  bool operator==(const TGame&) const = default;
};

inline void PrintTo(const TCheat& c, std::ostream* os) {
  *os << "{\"" << c.name << "\" flags=" << int(c.flags) << " codes=" << c.codes.size() << "}";
}
inline void PrintTo(const TGame& g, std::ostream* os) {
  *os << "{\"" << g.name << "\" " << g.cheats.size() << " cheats}";
}

inline void AppendWord(std::vector<BYTE>* out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out->push_back(static_cast<BYTE>(v >> s));
}

inline std::vector<BYTE> GameRecord(const TGame& game) {
  std::vector<BYTE> out(game.name.begin(), game.name.end());
  out.push_back(0);
  out.push_back(static_cast<BYTE>(game.cheats.size()));
  for (const TCheat& c : game.cheats) {
    out.insert(out.end(), c.name.begin(), c.name.end());
    out.push_back(0);
    out.push_back(static_cast<BYTE>((c.flags & 0x81) | (c.codes.size() << 1)));
    for (auto [address, value] : c.codes) {
      AppendWord(&out, address);
      AppendWord(&out, value);
    }
  }
  return out;
}

// The list: big-endian count, then the records in the given (block) order.
inline std::vector<BYTE> ListBytes(const std::vector<TGame>& games) {
  std::vector<BYTE> out;
  AppendWord(&out, static_cast<uint32_t>(games.size()));
  for (const TGame& g : games) {
    std::vector<BYTE> r = GameRecord(g);
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

// A code-file body: little-endian count, then the records.
inline std::vector<BYTE> BodyBytes(const std::vector<TGame>& games) {
  std::vector<BYTE> out = ListBytes(games);
  std::swap(out[0], out[3]);
  std::swap(out[1], out[2]);
  return out;
}

inline std::vector<BYTE> CodeFileBytes(const std::vector<TGame>& games) {
  std::vector<BYTE> out = {'T', 'V', 'K', 'F'};
  std::vector<BYTE> body = BodyBytes(games);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Loads the list as a download would: the bytes at the start of the list area.
inline void LoadList(const std::vector<TGame>& games) {
  std::vector<BYTE> area = ListBytes(games);
  area.resize(CODELIST_AREA_SIZE, 0);
  ASSERT_NE(CodeListLoad(area.data(), area.size()), nullptr);
}

inline TGame ReadGame(BYTE* p) {
  TGame g;
  g.name = reinterpret_cast<char*>(p);
  int count = CodeListGetCheatCount(p);
  p += g.name.size() + 2;
  for (int j = 0; j < count; ++j) {
    TCheat c;
    c.name = reinterpret_cast<char*>(p);
    BYTE flags = p[c.name.size() + 1];
    c.flags = flags & 0x81;
    for (int k = 1; k <= CodeListGetCodeCount(p); ++k) {
      BYTE* code = CodeListGetCode(p, k);
      c.codes.emplace_back(CodeListReadWord(code), CodeListReadWord(code + 4));
    }
    g.cheats.push_back(c);
    p = CodeListSkipCheat(p);
  }
  return g;
}

// The list in block order.
inline std::vector<TGame> BlockOrder() {
  std::vector<TGame> games;
  BYTE* p = g_codeList + 4;
  for (uint32_t i = CodeListGetGameCount(); i > 0; --i) {
    games.push_back(ReadGame(p));
    p = CodeListSkipGame(p);
  }
  return games;
}

// Game names in index (number) order.
inline std::vector<std::string> IndexNames() {
  std::vector<std::string> names;
  for (int n = 1; n <= static_cast<int>(CodeListGetGameCount()); ++n)
    names.emplace_back(reinterpret_cast<char*>(CodeListGetGame(n)));
  return names;
}

inline const BYTE* Name(const char* text) { return reinterpret_cast<const BYTE*>(text); }
inline size_t ListLength() { return static_cast<size_t>(CodeListGetEnd() - g_codeList); }
inline std::vector<BYTE> ListArea() { return std::vector<BYTE>(g_codeList, g_codeList + CODELIST_AREA_SIZE); }

// A cheat of n codes with recognisable words.
inline TCheat CheatWithCodes(const std::string& name, int n, BYTE flags = 0, uint32_t seed = 0) {
  TCheat c{name, flags, {}};
  for (int k = 0; k < n; ++k) c.codes.emplace_back(0x20000000u + seed * 0x100 + k, 0x1000u * seed + k);
  return c;
}

// Games whose list is exactly `length` bytes long (length well above 4 + 9).
inline std::vector<TGame> FilledList(size_t length) {
  std::vector<TGame> games;
  size_t r = length - 4;
  while (r > 0) {
    TGame g{"F" + std::to_string(1000 + games.size()), {}};
    r -= g.name.size() + 2;
    while (r > 0 && g.cheats.size() < 100) {
      if (r >= 507 + 2) {
        g.cheats.push_back(CheatWithCodes("C", 63));
        r -= 507;
      } else {
        size_t t = r > 257 ? std::min<size_t>(257, r - 2) : r;  // never leave a single byte
        g.cheats.push_back({std::string(t - 2, 'n'), 0, {}});
        r -= t;
      }
    }
    games.push_back(g);
  }
  return games;
}

class CodeListTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetCodeListState(); }
  void TearDown() override { ResetCodeListState(); }
};
