// Compaction and archive write-out of a save database of 1000 records of
// realistic sizes, each against copying the same bytes with cp in this run,
// and against the same durable replacement done with cp, sync and mv: the
// operations put their file on disk before renaming it into place.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "app/lumio_view.h"
#include "bench/bench_timing.h"
#include "test_host.h"
#include "view_fixture.h"

namespace fs = std::filesystem;

namespace {
constexpr int kRecords = 1000;
constexpr int kRuns = 11;

// Saves of a few KB to a few hundred KB, spread evenly on a log scale, in 1 to 5 files.
void WriteDatabase(const std::string& path) {
  std::mt19937 random(1234);
  std::uniform_real_distribution<double> logSize(std::log(2e3), std::log(4e5));
  std::uniform_int_distribution<int> fileCount(1, 5);
  FILE* f = std::fopen(path.c_str(), "wb");
  uint32_t count = kRecords;
  std::fwrite(&count, 4, 1, f);
  long pos = 4;
  std::vector<BYTE> data;
  for (int i = 0; i < kRecords; ++i) {
    const int files = fileCount(random);
    const long saveSize = static_cast<long>(std::exp(logSize(random)));
    SaveRecordHeader h;
    std::memset(&h, 0, sizeof h);
    h.headerSize = SAVE_RECORD_HEADER_SIZE;
    h.fileCount = static_cast<int16_t>(files);
    h.length = static_cast<int32_t>(SAVE_RECORD_HEADER_SIZE + files * CARD_ITEM_SIZE + saveSize);
    h.offset = static_cast<int32_t>(pos);
    std::snprintf(h.name, sizeof h.name, "Game %d", (i * 7919) % kRecords);
    std::snprintf(h.save.entry.name, sizeof h.save.entry.name, "BASLUS-%05d", i);
    std::fwrite(&h, sizeof h, 1, f);
    for (int k = 0; k < files; ++k) {
      CardItem item;
      std::memset(&item, 0, sizeof item);
      item.recSize = CARD_ITEM_SIZE;
      std::snprintf(item.entry.name, sizeof item.entry.name, "FILE%d", k);
      const long length = saveSize / files + (k == 0 ? saveSize % files : 0);
      item.entry.length = static_cast<uint32_t>(length);
      data.resize(static_cast<size_t>(length));
      for (auto& b : data) b = static_cast<BYTE>(random());
      std::fwrite(&item, sizeof item, 1, f);
      std::fwrite(data.data(), 1, data.size(), f);
    }
    pos += h.length;
  }
  std::fclose(f);
}

double RunShell(const std::string& command) {
  return Seconds([&] {
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  });
}

// Runs the operation, a plain cp of the same bytes to a new file, and the same
// durable replacement done with the tools, by turns so that all see the same
// machine. Each timed run starts with no dirty data of an earlier one pending
// and with no file at the targets. Prints medians and median ratios.
void Compare(const char* what, const std::function<void()>& operation, const std::string& from,
             const std::string& durableCommand, const std::vector<std::string>& targets) {
  const std::string copy = from + ".copy";
  auto settle = [&] {
    fs::remove(copy);
    for (const auto& t : targets) fs::remove(t);
    if (std::system("sync") != 0) std::fprintf(stderr, "sync failed\n");
  };
  std::vector<double> ours, copies, durables, ratios, durableRatios;
  for (int i = 0; i < kRuns; ++i) {
    settle();
    copies.push_back(RunShell("cp '" + from + "' '" + copy + "'"));
    settle();
    durables.push_back(RunShell(durableCommand));
    settle();
    ours.push_back(Seconds(operation));
    ratios.push_back(ours.back() / copies.back());
    durableRatios.push_back(ours.back() / durables.back());
  }
  std::printf("%s: %.3f s\n", what, Median(ours));
  std::printf("  cp to a new file                 %.3f s   ratio %5.2f (goal 1.50)\n", Median(copies), Median(ratios));
  std::printf("  the same, durable, with cp/sync  %.3f s   ratio %5.2f\n", Median(durables), Median(durableRatios));
}
}  // namespace

int main() {
  const fs::path dir = MakeTempDir("bench-db");
  fs::create_directories(dir / "datacv");
  std::snprintf(g_curDir, sizeof g_curDir, "%s", dir.c_str());
  TestHost host;
  AfxSetHost(&host);
  {
    CLumioView view;
    const std::string db = (dir / "datacv" / "cheats.db").string();
    const std::string copy = (dir / "copy.db").string();
    const std::string archive = (dir / "all.lmx").string();
    WriteDatabase(db);
    const double megabytes = static_cast<double>(fs::file_size(db)) / 1e6;
    std::printf("save database: %d records, %.1f MB\n", kRecords, megabytes);

    // Compaction replaces cheats.db by a new file; done with the tools that is
    // a copy, a sync of the copy and a rename over the old file.
    const std::string next = db + ".next";
    Compare("compaction, nothing marked", [&] { view.CompactDatabase(); }, db,
            "cp '" + db + "' '" + next + "' && sync '" + next + "' && mv '" + next + "' '" + db + "'", {next});

    // The archive in the page's name order: records are read from all over the file.
    view.LoadDatabaseHeaders();
    std::sort(g_dbIndex, g_dbIndex + g_dbCount,
              [](const SaveRecordHeader& a, const SaveRecordHeader& b) { return std::strcmp(a.name, b.name) < 0; });
    Compare(
        "archive write-out, all records",
        [&] {
          for (int i = 0; i < g_dbCount; ++i) g_dbIndex[i].mark = 1;
          view.WriteSaveArchive(archive.c_str());
        },
        db, "cp '" + db + "' '" + archive + "' && sync '" + archive + "'", {archive});
    if (!host.messages.empty()) std::printf("unexpected message: %s\n", host.messages[0].text.c_str());
  }
  AfxSetHost(nullptr);
  fs::remove_all(dir);
  return 0;
}
