// Writes the seed corpora of the fuzz targets from the fixtures the tests use:
//   make_fuzz_seeds FOLDER   (FOLDER/<target>/<seed>)
#include <cstdio>
#include <filesystem>
#include <string>

#include "codes/code_list_fixture.h"
#include "fuzz_support.h"

namespace fs = std::filesystem;

namespace {

fs::path g_out;

void Seed(const char* target, const char* name, const std::vector<uint8_t>& bytes) {
  fs::create_directories(g_out / target);
  if (!WriteWholeFile((g_out / target / name).string(), bytes)) std::fprintf(stderr, "cannot write %s\n", name);
}

void CodeSeeds() {
  std::vector<TGame> list = {{"Alpha", {CheatWithCodes("Lives", 2, 0x80), CheatWithCodes("Ammo", 1, 0x01)}},
                             {"beta", {CheatWithCodes("Time", 0)}},
                             {"\xFC" "Gamma", {CheatWithCodes("a<b", 63, 0, 3)}}};
  std::vector<TGame> file = {{"ALPHA", {CheatWithCodes("Lives", 1, 0, 5), CheatWithCodes("Health", 3, 0x80, 6)}},
                             {"Delta", {CheatWithCodes("X", 1), CheatWithCodes("X", 2)}}};
  Seed("fuzz_codes", "list", SeedWriter().Bool(false).U16(2).Bytes(ListBytes(list)).Finish());
  Seed("fuzz_codes", "empty-list", SeedWriter().Bool(false).U16(0).Bytes(ListBytes({})).Finish());
  Seed("fuzz_codes", "full-list", SeedWriter().Bool(false).U16(1).Bytes(ListBytes(FilledList(3000))).Finish());
  Seed("fuzz_codes", "merge", SeedWriter().Bool(true).U16(1).Piece(ListBytes(list), 4096).Bytes(BodyBytes(file)).Finish());
  Seed("fuzz_codes", "merge-into-default", SeedWriter().Bool(true).U16(3).Piece({}, 4096).Bytes(BodyBytes(list)).Finish());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_seeds FOLDER\n");
    return 2;
  }
  g_out = argv[1];
  CodeSeeds();
  return 0;
}
