// The merge of a code file that holds a whole full list into that list, and
// the game index of a full list received in unsorted order, each against one
// walk of the same list to its end in this run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_timing.h"
#include "codes/codes.h"

namespace {
constexpr int kRuns = 31;
// Where the flags byte of the one cheat stands in a game record ("GAME 0000", its cheat "\xFFAmmo").
constexpr size_t kFlagsAt = 10 + 1 + 6;

// A list at both limits: 4095 games in exactly 130,944 bytes.
struct FullList {
  std::vector<std::vector<BYTE>> games;  // records, in sorted order
};

FullList MakeFullList() {
  FullList list;
  size_t room = CODELIST_AREA_SIZE - 4;
  for (uint32_t i = 0; i < CODELIST_MAX_GAMES; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "GAME %04u", i);
    std::vector<BYTE> r(name, name + std::strlen(name) + 1);
    r.push_back(1);  // one cheat
    const char* cheat = "\xFF" "Ammo";
    r.insert(r.end(), cheat, cheat + std::strlen(cheat) + 1);
    r.push_back(2);  // one code
    for (int k = 0; k < 8; ++k) r.push_back(static_cast<BYTE>(i + k));
    room -= r.size();
    list.games.push_back(r);
  }
  // The rest of the area as further codes, spread over the games, and a longer last name.
  for (size_t i = 0; room >= 8; ++i, room -= 8) {
    std::vector<BYTE>& r = list.games[i % list.games.size()];
    r[kFlagsAt] = static_cast<BYTE>(r[kFlagsAt] + 2);
    for (int k = 0; k < 8; ++k) r.push_back(static_cast<BYTE>(i * 3 + k));
  }
  std::vector<BYTE>& last = list.games.back();
  last.insert(last.begin() + 9, room, 'Z');
  return list;
}

std::vector<BYTE> ListBytes(const FullList& list, const std::vector<size_t>& order) {
  std::vector<BYTE> out(4, 0);
  CodeListWriteWord(out.data(), static_cast<uint32_t>(order.size()));
  for (size_t i : order) out.insert(out.end(), list.games[i].begin(), list.games[i].end());
  out.resize(CODELIST_AREA_SIZE, 0);
  return out;
}

// The operation and one walk of the list by turns, so that both see the same
// machine; the median of the ratios.
void Report(const char* what, double goal, const std::function<void()>& prepare, const std::function<void()>& operation) {
  std::vector<double> ratios;
  for (int run = 0; run < kRuns; ++run) {
    prepare();
    double walk = Seconds([] {
      for (int i = 0; i < 100; ++i) {
        volatile BYTE* end = CodeListGetEnd();
        (void)end;
      }
    }) / 100;
    ratios.push_back(Seconds(operation) / walk);
  }
  double ratio = Median(ratios);
  std::printf("%-62s %7.1f walks of the list (goal: at most %.0f)%s\n", what, ratio, goal,
              ratio <= goal ? "" : "  OVER THE GOAL");
}
}  // namespace

int main() {
  FullList list = MakeFullList();
  std::vector<size_t> sorted(list.games.size());
  std::iota(sorted.begin(), sorted.end(), 0);
  std::vector<BYTE> sortedBytes = ListBytes(list, sorted);

  std::vector<BYTE> file = {0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) file[i] = static_cast<BYTE>(CODELIST_MAX_GAMES >> (8 * i));
  file.insert(file.end(), sortedBytes.begin() + 4, sortedBytes.end());
  if (!CodeListLoad(sortedBytes.data(), sortedBytes.size())) return 1;
  size_t used = static_cast<size_t>(CodeListGetEnd() - g_codeList);
  file.resize(used);
  std::printf("full list: %u games, %zu bytes\n", CodeListGetGameCount(), used);

  Report("merge of a code file holding the whole list into that list", 50, [] {},
         [&] {
           if (CodeListMergeFile(file.data(), file.size()) != 1) std::printf("merge refused\n");
         });
  if (!std::equal(sortedBytes.begin(), sortedBytes.end(), g_codeList)) std::printf("the merge changed the list\n");

  std::vector<size_t> shuffled = sorted;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(4095));
  std::vector<BYTE> shuffledBytes = ListBytes(list, shuffled);
  Report("game index of the full list received in unsorted order", 20,
         [&] { CodeListLoad(shuffledBytes.data(), shuffledBytes.size()); }, [] { CodeListBuildGameIndex(); });
  ResetCodeListState();
  return 0;
}
