// Card file system, upper half: 512-byte directory entries, listings, creating
// and removing save directories, adding and deleting files, and the card clock.
#include <cstring>

#include "emulator/emulator.h"

int g_mcFindCount = 0;
int g_mcFindIndex = 0;
int g_mcFindCluster = 0;
uint32_t g_mcLastRef = 0;
McClockValue McClock = {17, 9, 0, 13, 11, 2000};

namespace {

constexpr int kEntryName = 0x40;
constexpr int kEntryCreated = 0x08;
constexpr int kEntryModified = 0x18;
constexpr int kEntryRootIndex = 0x14;

bool Exists(const BYTE* p) { return (p[1] & 0x80) != 0; }
bool IsDirOnCard(const BYTE* p) { return (p[0] & 0x20) != 0; }
bool IsFileOnCard(const BYTE* p) { return (p[0] & 0x10) != 0; }
BYTE* Half(BYTE* cluster, int half) { return cluster + half * MC_ENTRY_SIZE; }
uint32_t Ref(int cluster, int half) { return static_cast<uint32_t>(cluster) | (half ? MC_REF_SECOND_HALF : 0); }
int RefCluster(uint32_t ref) { return static_cast<int>(ref & 0xFFFF); }
int RefHalf(uint32_t ref) { return (ref & MC_REF_SECOND_HALF) ? 1 : 0; }

bool NameEquals(const BYTE* p, const char* name) {
  size_t n = strnlen(name, 64);
  return n < 64 && std::memcmp(p + kEntryName, name, n + 1) == 0;
}

void FillRecord(const BYTE* p, uint32_t ref, CardDirEntry* record) {
  McCopyEntryName(p, record);
  record->length = McEntryLength(p);
  record->firstCluster = static_cast<uint32_t>(McEntryCluster(p));
  record->entryRef = ref;
  record->mode = McEntryModeSwapped(p);
  std::memcpy(&record->created, p + kEntryCreated, 8);
  std::memcpy(&record->modified, p + kEntryModified, 8);
}

// The whole 32-bit first-cluster field, whose high half a damaged entry may fill.
uint32_t FirstClusterField(const BYTE* p) {
  return p[0x10] | p[0x11] << 8 | p[0x12] << 16 | static_cast<uint32_t>(p[0x13]) << 24;
}

void StampEntry(BYTE* p) {
  McSetEntryCreated(p, McClock.hour, McClock.minute, McClock.second, McClock.day, McClock.month, McClock.year);
  McSetEntryModified(p, McClock.hour, McClock.minute, McClock.second, McClock.day, McClock.month, McClock.year);
}

// A directory's chain and its entry count, checked against each other: the chain must
// hold the count's entries and, before a new entry is placed by the count, no more
// clusters than they need. Returns the count, or -1 when damaged.
int CheckedDirectory(int first, uint32_t count, int* last, bool exact) {
  int clusters = 0;
  if (McCheckChain(first, &clusters, last) != 0) return -1;
  if (count < 2 || count > static_cast<uint32_t>(clusters) * 2) return -1;
  if (exact && count <= static_cast<uint32_t>(clusters - 1) * 2) return -1;
  return static_cast<int>(count);
}

// Reads the card entry that a record names into cluster; it must exist, be of the
// record's kind, lead to the record's first cluster and still carry the record's name
// and created stamp, so that an entry of another card or of a removed file is never
// written through. Returns the entry or null.
BYTE* CardEntryOf(const CardDirEntry* record, bool directory, BYTE cluster[CARD_CLUSTER_SIZE]) {
  int c = RefCluster(record->entryRef);
  bool chainless = !directory && record->firstCluster == MC_CHAIN_END;
  if (c >= g_mcAllocClusters || record->firstCluster == 0 ||
      (record->firstCluster >= static_cast<uint32_t>(g_mcAllocClusters) && !chainless))
    return nullptr;
  McReadCluster(static_cast<uint32_t>(c), cluster);
  BYTE* p = Half(cluster, RefHalf(record->entryRef));
  bool kind = directory ? IsDirOnCard(p) : IsFileOnCard(p);
  if (!Exists(p) || !kind || static_cast<uint32_t>(McEntryCluster(p)) != record->firstCluster) return nullptr;
  if (std::strncmp(reinterpret_cast<const char*>(p + kEntryName), record->name, sizeof record->name) != 0 ||
      std::memcmp(p + kEntryCreated, &record->created, sizeof record->created) != 0)
    return nullptr;
  return p;
}

void ClearExists(uint32_t ref) {
  McReadCluster(static_cast<uint32_t>(RefCluster(ref)), g_mcClusterBuf);
  Half(g_mcClusterBuf, RefHalf(ref))[1] &= 0x7F;
  McWriteCluster(static_cast<uint32_t>(RefCluster(ref)), g_mcClusterBuf);
}

// Writes a fresh entry into one half of a cluster, leaving the other half as it is.
void WriteEntry(int cluster, int half, const char* name, uint32_t xmode, uint32_t length, int first) {
  BYTE buf[CARD_CLUSTER_SIZE];
  McReadCluster(static_cast<uint32_t>(cluster), buf);
  BYTE* p = Half(buf, half);
  std::memset(p, 0, MC_ENTRY_SIZE);
  McSetEntryMode(p, xmode);
  McSetEntryLength(p, length);
  McSetEntryCluster(p, first);
  // No chain: the end mark in the whole field, as other tools write it.
  if (first == MC_CHAIN_END) std::memset(p + 0x10, 0xFF, 4);
  McSetEntryName(p, name);
  StampEntry(p);
  McWriteCluster(static_cast<uint32_t>(cluster), buf);
}

// Where a new entry goes in a directory chain: the first deleted entry below count, or
// none. Walks from the cluster given, whose first entry has index firstIndex.
struct Slot {
  int cluster = -1;
  int half = 0;
  int index = -1;
};

Slot FindDeletedEntry(int cluster, int firstIndex, int count) {
  BYTE buf[CARD_CLUSTER_SIZE];
  for (int c = cluster, i = firstIndex; c != MC_CHAIN_END && c != -1 && i < count; c = McChainNext(c), i += 2) {
    McReadCluster(static_cast<uint32_t>(c), buf);
    for (int half = 0; half < 2; ++half)
      if (i + half < count && !Exists(Half(buf, half))) return {c, half, i + half};
  }
  return {};
}

// True when an existing entry below count, from the cluster given on, has the name.
bool NameTaken(int cluster, int firstIndex, int count, const char* name) {
  BYTE buf[CARD_CLUSTER_SIZE];
  for (int c = cluster, i = firstIndex; c != MC_CHAIN_END && c != -1 && i < count; c = McChainNext(c), i += 2) {
    McReadCluster(static_cast<uint32_t>(c), buf);
    for (int half = 0; half < 2; ++half)
      if (i + half < count && Exists(Half(buf, half)) && NameEquals(Half(buf, half), name)) return true;
  }
  return false;
}

// A name that finds its entry again: the empty name lists the root, and "." and
// ".." are a folder's own entries.
bool FindableName(const char* name) {
  return name[0] != 0 && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

// The find command takes a save's name only when its first byte, as a signed
// char, is above 0x20; any other name lists the root.
bool FindableSaveName(const char* name) { return static_cast<signed char>(name[0]) > 0x20 && FindableName(name); }

// Sets the length of the entry at ref.
void SetLengthAt(uint32_t ref, uint32_t length) {
  BYTE buf[CARD_CLUSTER_SIZE];
  McReadCluster(static_cast<uint32_t>(RefCluster(ref)), buf);
  McSetEntryLength(Half(buf, RefHalf(ref)), length);
  McWriteCluster(static_cast<uint32_t>(RefCluster(ref)), buf);
}

// Links a fresh cluster after last as the new end of a directory chain.
int ExtendChain(int last) {
  int f = McFindFreeCluster(0);
  McSetFatEntry(last, f);
  McSetFatEntry(f, MC_CHAIN_END);
  return f;
}

// An empty file holds no cluster.
int ClustersFor(uint32_t size) { return static_cast<int>((static_cast<uint64_t>(size) + 1023) / 1024); }

// A file's first cluster of 0xFFFF or 0xFFFFFFFF: the file has no chain.
bool NoChain(uint32_t firstCluster) { return firstCluster == 0xFFFF || firstCluster == 0xFFFFFFFF; }

}  // namespace

int McEntryCluster(const BYTE* p) { return p[0x10] | p[0x11] << 8; }
uint32_t McEntryLength(const BYTE* p) { return p[4] | p[5] << 8 | p[6] << 16 | static_cast<uint32_t>(p[7]) << 24; }
uint32_t McEntryModeSwapped(const BYTE* p) { return static_cast<uint32_t>(p[0] << 8 | p[1]); }
void McCopyEntryName(const BYTE* p, CardDirEntry* record) { std::memcpy(record->name, p + kEntryName, 64); }

int McEntryNameNumber3(const BYTE* p) {
  const BYTE* s = p + kEntryName;
  return (s[7] - '0') * 100 + (s[8] - '0') * 10 + (s[9] - '0');
}

int McEntryNameNumber2(const BYTE* p) {
  const BYTE* s = p + kEntryName;
  return (s[10] - '0') * 10 + (s[11] - '0');
}

void McSetEntryName(BYTE* p, const char* text) {
  std::memset(p + kEntryName, 0, 64);
  std::memcpy(p + kEntryName, text, strnlen(text, 63));
}

void McSetEntryMode(BYTE* p, uint32_t exchangedMode) {
  p[0] = static_cast<BYTE>(exchangedMode >> 8);
  p[1] = static_cast<BYTE>(exchangedMode);
}

void McSetEntryCluster(BYTE* p, int cluster) {
  p[0x10] = static_cast<BYTE>(cluster);
  p[0x11] = static_cast<BYTE>(cluster >> 8);
}

void McSetEntryLength(BYTE* p, uint32_t length) {
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<BYTE>(length >> (8 * i));
}

static void SetStamp(BYTE* s, int hour, int minute, int second, int day, int month, int year) {
  s[1] = static_cast<BYTE>(second);
  s[2] = static_cast<BYTE>(minute);
  s[3] = static_cast<BYTE>(hour);
  s[4] = static_cast<BYTE>(day);
  s[5] = static_cast<BYTE>(month);
  s[6] = static_cast<BYTE>(year);
  s[7] = static_cast<BYTE>(year >> 8);
}

void McSetEntryCreated(BYTE* p, int hour, int minute, int second, int day, int month, int year) {
  SetStamp(p + kEntryCreated, hour, minute, second, day, month, year);
}

void McSetEntryModified(BYTE* p, int hour, int minute, int second, int day, int month, int year) {
  SetStamp(p + kEntryModified, hour, minute, second, day, month, year);
}

void McSetClock(int hour, int minute, int second, int day, int month, int year) {
  McClock = {static_cast<BYTE>(hour), static_cast<BYTE>(minute), static_cast<BYTE>(second),
             static_cast<BYTE>(day),  static_cast<BYTE>(month),  static_cast<uint16_t>(year)};
}

// Walks a chain for the first existing entry that matches; the cluster that holds it
// stays in g_mcClusterBuf.
template <typename Match>
static int FindInChain(int first, Match match) {
  int c = first;
  for (int steps = 0; c >= 0 && c < g_mcAllocClusters && steps < g_mcAllocClusters; ++steps) {
    McReadCluster(static_cast<uint32_t>(c), g_mcClusterBuf);
    for (int half = 0; half < 2; ++half) {
      BYTE* p = Half(g_mcClusterBuf, half);
      if (Exists(p) && match(p)) {
        g_mcLastRef = Ref(c, half);
        return McEntryCluster(p);
      }
    }
    int next = McChainNext(c);
    if (next == c) break;
    c = next;
  }
  return -1;
}

int McFindByName(int first, const char* name) {
  return FindInChain(first, [&](const BYTE* p) { return NameEquals(p, name); });
}

int McFindByNameNumber(int first, int a, int b) {
  return FindInChain(first, [&](const BYTE* p) { return McEntryNameNumber3(p) == a && McEntryNameNumber2(p) == b; });
}

uint32_t McLastFoundRef() { return g_mcLastRef; }

int McReadEntryByRef(uint32_t ref, CardDirEntry* record) {
  BYTE buf[CARD_CLUSTER_SIZE] = {};
  McReadCluster(static_cast<uint32_t>(RefCluster(ref)), buf);
  const BYTE* p = Half(buf, RefHalf(ref));
  record->length = McEntryLength(p);
  McCopyEntryName(p, record);
  return 1;
}

int McFindFirst(const char* name, CardDirEntry* record) {
  McReadCluster(0, g_mcClusterBuf);
  uint32_t count = McEntryLength(g_mcClusterBuf);
  int dir = 0;
  if (name) {
    std::printf("Find <%s> ", name);
    int c = McFindByName(0, name);
    std::printf(" = %x.", c);
    if (c == -1) return -1;
    std::printf("mc_fsect %x\n", g_mcLastRef);
    count = McEntryLength(Half(g_mcClusterBuf, RefHalf(g_mcLastRef)));
    dir = c;
  }
  g_mcFindCount = CheckedDirectory(dir, count, nullptr, false);
  if (g_mcFindCount < 0) {
    g_mcFindCount = 0;
    return -2;
  }

  // Entry n + 2 is the first existing one after "." and "..".
  BYTE buf[CARD_CLUSTER_SIZE];
  int n = 0, half = -1, c = McChainNext(dir);
  for (; c != MC_CHAIN_END && n + 2 < g_mcFindCount; c = McChainNext(c), n += 2) {
    McReadCluster(static_cast<uint32_t>(c), buf);
    if (Exists(Half(buf, 0))) {
      half = 0;
      break;
    }
    if (n + 3 < g_mcFindCount && Exists(Half(buf, 1))) {
      half = 1;
      n += 1;
      break;
    }
  }
  if (half < 0) return -2;
  std::printf("Find First - num ents %d\n", g_mcFindCount);
  g_mcFindCluster = half ? McChainNext(c) : c;
  g_mcFindIndex = n + 3;
  FillRecord(Half(buf, half), Ref(c, half), record);
  return 1;
}

int McFindNext(CardDirEntry* record) {
  std::printf("Get Next File - index %d num_ents %d\n", g_mcFindIndex, g_mcFindCount);
  BYTE buf[CARD_CLUSTER_SIZE];
  for (bool filled = false;;) {
    if (filled) return 1;
    if (g_mcFindIndex >= g_mcFindCount || g_mcFindCluster < 0 || g_mcFindCluster >= g_mcAllocClusters) return 0;
    McReadCluster(static_cast<uint32_t>(g_mcFindCluster), buf);
    int half = g_mcFindIndex & 1;
    if (Exists(Half(buf, half))) {
      FillRecord(Half(buf, half), Ref(g_mcFindCluster, half), record);
      filled = true;
    }
    g_mcFindIndex += 1;
    if (g_mcFindIndex % 2 == 0) {
      g_mcFindCluster = McChainNext(g_mcFindCluster);
      if (g_mcFindCluster == MC_CHAIN_END) return filled;
    }
  }
}

int McCreateDir(const char* name) {
  std::printf("! CREATE DIR !\n");
  if (!FindableSaveName(name)) return -2;
  McReadCluster(0, g_mcClusterBuf);
  int last = 0;
  int count = CheckedDirectory(0, McEntryLength(g_mcClusterBuf), &last, true);
  if (count < 0) return -4;
  // A second save of a name would never be found.
  if (NameTaken(McChainNext(0), 2, count, name)) return -2;
  Slot slot = FindDeletedEntry(0, 0, count);
  if (slot.cluster >= 0) std::printf(slot.half ? "FOUND A DELETED FILE (1)\n" : "FOUND A DELETED FILE (0)\n");
  std::printf("Find free space ");
  bool newCluster = slot.cluster < 0 && count % 2 == 0;
  if (!McHasFreeClusters(newCluster ? 2 : 1)) return -3;

  if (slot.cluster < 0) {
    slot.index = count;
    if (newCluster) {
      slot.cluster = ExtendChain(last);
      std::printf("FreeBlock %x ", slot.cluster);
    } else {
      slot = {last, 1, count};
    }
    SetLengthAt(0, static_cast<uint32_t>(count + 1));
    std::printf(" 1st free space at %x ", slot.cluster);
  } else {
    std::printf(" 1st free space at %x ", Ref(slot.cluster, slot.half));
  }
  int d = McAllocChain(512);
  if (d == -1) return -3;
  std::printf("New directory lives at %x ", d);
  WriteEntry(slot.cluster, slot.half, name, MC_XMODE_NEW_DIR, 2, d);

  BYTE buf[CARD_CLUSTER_SIZE] = {};
  for (int half = 0; half < 2; ++half) {
    BYTE* p = Half(buf, half);
    McSetEntryMode(p, MC_XMODE_NEW_DIR);
    McSetEntryName(p, half ? ".." : ".");
    StampEntry(p);
  }
  buf[kEntryRootIndex] = static_cast<BYTE>(slot.index);
  McWriteCluster(static_cast<uint32_t>(d), buf);
  return McFlush();
}

int McAddFile(CardDirEntry* parent, const char* name, const BYTE* data, uint32_t size) {
  std::printf("++++   ADD FILE %s \n", name);
  if (!(parent->mode & MC_XMODE_DIR)) return -1;
  if (!FindableName(name)) return -2;
  std::printf("+++ DIR len %x\n", parent->length);
  BYTE buf[CARD_CLUSTER_SIZE];
  const BYTE* entry = CardEntryOf(parent, true, buf);
  if (!entry) return -1;
  // The card's own count, not the caller's copy: a copy reused for several files
  // would otherwise put each of them into the same place.
  uint32_t len = McEntryLength(entry);
  int last = 0;
  int first = static_cast<int>(parent->firstCluster);
  int count = CheckedDirectory(first, len, &last, true);
  if (count < 0) return -4;

  // Two files of one name in a save would leave the second unreachable.
  if (NameTaken(McChainNext(first), 2, count, name)) return -2;
  Slot slot = FindDeletedEntry(McChainNext(first), 2, count);
  if (slot.cluster >= 0) std::printf(slot.half ? "Found deleted file (2) at %x\n" : "Found deleted file (1) at %x\n", slot.cluster);
  bool newCluster = slot.cluster < 0 && count % 2 == 0;
  if (!McHasFreeClusters(ClustersFor(size) + (newCluster ? 1 : 0))) return -3;

  if (slot.cluster < 0) {
    slot = newCluster ? Slot{ExtendChain(last), 0, count} : Slot{last, 1, count};
    std::printf("Inc dir length, ref %x len %x ", parent->entryRef, parent->length);
    parent->length = static_cast<uint32_t>(count + 1);
    SetLengthAt(parent->entryRef, parent->length);
  }
  std::printf("Make room for new %x bytes ", size);
  int chain = size == 0 ? MC_CHAIN_END : McAllocChain(size);
  if (chain == -1) return -3;
  WriteEntry(slot.cluster, slot.half, name, MC_XMODE_NEW_FILE, size, chain);
  if (chain != MC_CHAIN_END) McWriteChain(chain, data, size);
  return McFlush();
}

int McDeleteFile(const CardDirEntry* record) {
  if (!(record->mode & MC_XMODE_FILE)) return -2;
  BYTE buf[CARD_CLUSTER_SIZE];
  const BYTE* entry = CardEntryOf(record, false, buf);
  if (!entry) return -2;
  bool chain = !NoChain(FirstClusterField(entry));
  if (chain && McCheckChain(static_cast<int>(record->firstCluster), nullptr, nullptr) != 0) return -4;
  ClearExists(record->entryRef);
  if (chain) McFreeChain(static_cast<int>(record->firstCluster));
  return McFlush();
}

int McRemoveDir(const CardDirEntry* record) {
  std::printf("Remove Dir. Length %d ref %x  ", record->length, record->entryRef);
  if (!(record->mode & MC_XMODE_DIR)) return -1;
  BYTE buf[CARD_CLUSTER_SIZE];
  const BYTE* entry = CardEntryOf(record, true, buf);
  if (!entry) return -1;
  int first = static_cast<int>(record->firstCluster);
  int count = CheckedDirectory(first, McEntryLength(entry), nullptr, false);
  if (count < 0) return -4;

  // Check every chain before anything changes, so a damaged save stays as it was.
  for (int c = first, i = 0; c != MC_CHAIN_END; c = McChainNext(c), i += 2) {
    McReadCluster(static_cast<uint32_t>(c), buf);
    for (int half = 0; half < 2; ++half) {
      const BYTE* p = Half(buf, half);
      uint32_t fc = FirstClusterField(p);
      if (i + half < count && Exists(p) && fc != 0 && !(IsFileOnCard(p) && NoChain(fc)) &&
          (fc >= static_cast<uint32_t>(g_mcAllocClusters) || McCheckChain(static_cast<int>(fc), nullptr, nullptr) != 0))
        return -4;
    }
  }

  for (int c = first, i = 0; c != MC_CHAIN_END; c = McChainNext(c), i += 2) {
    std::printf("Read from %x ", c);
    McReadCluster(static_cast<uint32_t>(c), buf);
    for (int half = 0; half < 2; ++half) {
      BYTE* p = Half(buf, half);
      if (i + half >= count || !Exists(p)) continue;
      p[1] &= 0x7F;
      uint32_t fc = FirstClusterField(p);
      std::printf("Delete FAT from - %x ...", fc);
      if (fc != 0 && !(IsFileOnCard(p) && NoChain(fc))) McFreeChain(static_cast<int>(fc));
    }
    McWriteCluster(static_cast<uint32_t>(c), buf);
  }
  std::printf("ref %x\n", record->entryRef);
  ClearExists(record->entryRef);
  McFreeChain(first);
  return McFlush();
}

int McWriteEntryMode(const CardDirEntry* record) {
  int c = RefCluster(record->entryRef);
  if (c >= g_mcAllocClusters) return -1;
  McReadCluster(static_cast<uint32_t>(c), g_mcClusterBuf);
  McSetEntryMode(Half(g_mcClusterBuf, RefHalf(record->entryRef)), record->mode);
  McWriteCluster(static_cast<uint32_t>(c), g_mcClusterBuf);
  return McFlush();
}
