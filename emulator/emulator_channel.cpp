// The emulator: the device side of the command protocol over a channel of one
// ring per direction, its value operations, command handlers and thread.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "emulator/emulator.h"

HANDLE g_hEmuHostEvent = nullptr;
HANDLE g_hEmuDeviceEvent = nullptr;
uint32_t g_emuRecvSum = 0;
uint32_t g_emuSendSum = 0;
CardDirEntry g_emuEntry;
int g_bEmuMounted = 0;

namespace {

// Thrown out of a channel wait when the emulator is told to stop, so that a command
// in progress ends without acting on bytes that never came.
struct EmulatorStopped {};

std::atomic<bool> s_stop{false};
std::atomic<bool> s_running{false};
std::atomic<uint32_t> s_done{0};
std::thread s_thread;
std::mutex s_lifecycle;

// The largest file a card can hold; larger uploads are taken in and refused.
constexpr uint32_t kMaxFileBytes = MC_FAT_ENTRIES * CARD_CLUSTER_SIZE;
constexpr uint32_t kWholeReadLimit = 0x8000;

// ---- Transport ----
//
// Bytes travel in order through one ring per direction, each with one writer and one
// reader. A side sleeps on its event only when its ring is empty (or full), and the
// other side wakes it once per batch, or when it is about to sleep itself, rather than
// once per byte: a hand-over per byte costs two thread switches, which on one CPU is
// all the time there is. The emulator sleeps on g_hEmuHostEvent, the peer on
// g_hEmuDeviceEvent.

constexpr uint32_t kRingBytes = 1u << 15;
constexpr uint32_t kRingMask = kRingBytes - 1;
// Bytes moved between two looks at whether the other side sleeps.
constexpr uint32_t kBatchBytes = 4096;

struct Ring {
  // The writer's: bytes written, its copy of tail and bytes since it last looked.
  alignas(64) std::atomic<uint32_t> head{0};
  uint32_t writerTail = 0;
  uint32_t written = 0;
  // The reader's: bytes read, its copy of head and bytes since it last looked.
  alignas(64) std::atomic<uint32_t> tail{0};
  uint32_t readerHead = 0;
  uint32_t read = 0;
  alignas(64) std::atomic<bool> readerSleeps{false};
  std::atomic<bool> writerSleeps{false};
  alignas(64) BYTE bytes[kRingBytes];

  void Clear() {
    head.store(0);
    tail.store(0);
    writerTail = written = readerHead = read = 0;
    readerSleeps.store(false);
    writerSleeps.store(false);
  }
};

Ring s_toEmulator;
Ring s_toPeer;
std::atomic<bool> s_peerAwaitsDone{false};

enum class Side { kEmulator, kPeer };

HANDLE EventOf(Side side) { return side == Side::kEmulator ? g_hEmuHostEvent : g_hEmuDeviceEvent; }

void Wake(std::atomic<bool>& sleeps, Side side) {
  if (sleeps.load(std::memory_order_relaxed) && sleeps.exchange(false)) SetEvent(EventOf(side));
}

// Before a side sleeps, the other one gets every byte and every free place it may be
// waiting for.
void WakeTheOther(Side self) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (self == Side::kEmulator) {
    Wake(s_toPeer.readerSleeps, Side::kPeer);
    Wake(s_toEmulator.writerSleeps, Side::kPeer);
    Wake(s_peerAwaitsDone, Side::kPeer);
  } else {
    Wake(s_toEmulator.readerSleeps, Side::kEmulator);
    Wake(s_toPeer.writerSleeps, Side::kEmulator);
  }
}

// Sleeps until ready() holds; false when the emulator is told to stop first. The flag
// is raised before ready() is looked at again, so a wake-up cannot fall between them.
template <class Ready>
bool Sleep(Side self, std::atomic<bool>& sleeps, Ready ready) {
  for (;;) {
    sleeps.store(true, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (ready()) {
      sleeps.store(false, std::memory_order_relaxed);
      return true;
    }
    WakeTheOther(self);
    if (s_stop.load(std::memory_order_acquire)) return false;
    WaitForSingleObject(EventOf(self), INFINITE);
    sleeps.store(false, std::memory_order_relaxed);
    if (s_stop.load(std::memory_order_acquire)) return false;
  }
}

Side ReaderOf(const Ring& ring) { return &ring == &s_toEmulator ? Side::kEmulator : Side::kPeer; }
Side WriterOf(const Ring& ring) { return &ring == &s_toEmulator ? Side::kPeer : Side::kEmulator; }

// Room for at least one byte; false when the emulator stops first.
bool AwaitRoom(Ring& ring, uint32_t head) {
  if (head - ring.writerTail < kRingBytes) return true;
  ring.writerTail = ring.tail.load(std::memory_order_acquire);
  return head - ring.writerTail < kRingBytes || Sleep(WriterOf(ring), ring.writerSleeps, [&] {
           ring.writerTail = ring.tail.load(std::memory_order_acquire);
           return head - ring.writerTail < kRingBytes;
         });
}

// Bytes to read, at least one; 0 when the emulator stops first.
uint32_t AwaitBytes(Ring& ring, uint32_t tail) {
  if (ring.readerHead == tail) {
    ring.readerHead = ring.head.load(std::memory_order_acquire);
    if (ring.readerHead == tail && !Sleep(ReaderOf(ring), ring.readerSleeps, [&] {
          ring.readerHead = ring.head.load(std::memory_order_acquire);
          return ring.readerHead != tail;
        }))
      return 0;
  }
  return ring.readerHead - tail;
}

// After a writer's batch: a sleeping reader has enough to go on with.
void AfterWriting(Ring& ring, uint32_t count) {
  ring.written += count;
  if (ring.written < kBatchBytes) return;
  ring.written = 0;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  Wake(ring.readerSleeps, ReaderOf(ring));
}

// After a reader's batch: a sleeping writer is woken once half the ring is free.
void AfterReading(Ring& ring, uint32_t count) {
  ring.read += count;
  if (ring.read < kBatchBytes) return;
  ring.read = 0;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (ring.head.load(std::memory_order_relaxed) - ring.tail.load(std::memory_order_relaxed) <= kRingBytes / 2)
    Wake(ring.writerSleeps, WriterOf(ring));
}

bool RingPut(Ring& ring, BYTE b) {
  const uint32_t head = ring.head.load(std::memory_order_relaxed);
  if (!AwaitRoom(ring, head)) return false;
  ring.bytes[head & kRingMask] = b;
  ring.head.store(head + 1, std::memory_order_release);
  AfterWriting(ring, 1);
  return true;
}

bool RingGet(Ring& ring, BYTE* b) {
  const uint32_t tail = ring.tail.load(std::memory_order_relaxed);
  if (AwaitBytes(ring, tail) == 0) return false;
  *b = ring.bytes[tail & kRingMask];
  ring.tail.store(tail + 1, std::memory_order_release);
  AfterReading(ring, 1);
  return true;
}

bool RingPutBlock(Ring& ring, const BYTE* data, size_t length) {
  while (length > 0) {
    const uint32_t head = ring.head.load(std::memory_order_relaxed);
    if (!AwaitRoom(ring, head)) return false;
    const uint32_t at = head & kRingMask;
    const uint32_t n = static_cast<uint32_t>(
        std::min<size_t>({length, kRingBytes - (head - ring.writerTail), kRingBytes - at}));
    std::memcpy(ring.bytes + at, data, n);
    ring.head.store(head + n, std::memory_order_release);
    AfterWriting(ring, n);
    data += n;
    length -= n;
  }
  return true;
}

bool RingGetBlock(Ring& ring, BYTE* data, size_t length) {
  while (length > 0) {
    const uint32_t tail = ring.tail.load(std::memory_order_relaxed);
    const uint32_t have = AwaitBytes(ring, tail);
    if (have == 0) return false;
    const uint32_t at = tail & kRingMask;
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>({length, have, kRingBytes - at}));
    std::memcpy(data, ring.bytes + at, n);
    ring.tail.store(tail + n, std::memory_order_release);
    AfterReading(ring, n);
    data += n;
    length -= n;
  }
  return true;
}

// Receives length data bytes (summed); more than a card can hold are summed and dropped.
std::vector<BYTE> GetData(uint32_t length, bool* tooLong) {
  *tooLong = length > kMaxFileBytes;
  std::vector<BYTE> data(std::min(length, kMaxFileBytes) + CARD_CLUSTER_SIZE);
  for (uint32_t i = 0; i < length; ++i) {
    BYTE b = EmulatorGetByteSum();
    if (i < kMaxFileBytes) data[i] = b;
  }
  return data;
}

CardDirEntry GetEntry() {
  CardDirEntry entry;
  EmulatorGetBlock(&entry, sizeof entry);
  return entry;
}

void PutStatus(bool ok, uint32_t failure) { EmulatorPutLong(ok ? 0 : failure); }

// The failure status of a change to the card: one the PC could not write says why, and
// one that met another card says so, also when it failed before it came to write.
uint32_t ChangeFailure(int result) {
  if (result == MC_CARD_CHANGED || (McCardInUse() && !McCardInUse()->InPort())) return CARD_STATUS_CHANGED;
  if (result != MC_WRITE_FAILED) return 0xFFFFFFFF;
  return g_mcWriteError == ENOSPC || g_mcWriteError == EDQUOT ? CARD_STATUS_PC_DISK_FULL : CARD_STATUS_PC_WRITE_FAILED;
}

void PutChangeStatus(int result) { PutStatus(result == 0, ChangeFailure(result)); }

// Whether the command under way read a page of another card than the one in use.
bool MetAnotherCard() { return McCardInUse() && McCardInUse()->MetAnotherCard(); }

// A found entry, or the listing's end or failure; one read from another card is not sent.
void PutFound(bool found, uint32_t failure) {
  if (MetAnotherCard()) {
    std::memset(&g_emuEntry, 0, sizeof g_emuEntry);
    EmulatorPutLong(CARD_STATUS_CHANGED);
  } else {
    PutStatus(found, failure);
  }
  EmulatorPutBlock(&g_emuEntry, sizeof g_emuEntry);
}

void Dispatch(BYTE code) {
  switch (code) {
    case CMD_PROBE: EmulatorCmdProbe(); break;
    case CMD_CARD_STATUS: EmulatorCmdCardStatus(); break;
    case CMD_FIND_FIRST: EmulatorCmdFindFirst(); break;
    case CMD_FIND_NEXT: EmulatorCmdFindNext(); break;
    case CMD_READ_FILE: EmulatorCmdReadFile(); break;
    case CMD_WRITE_FILE: EmulatorCmdWriteFile(); break;
    case CMD_REMOVE_DIR: EmulatorCmdRemoveDir(); break;
    case CMD_DELETE_FILE: EmulatorCmdDeleteFile(); break;
    case CMD_CREATE_DIR: EmulatorCmdCreateDir(); break;
    case CMD_ADD_FILE: EmulatorCmdAddFile(); break;
    case CMD_SET_CLOCK: EmulatorCmdSetClock(); break;
    default: break;
  }
}

}  // namespace

// ---- Channel and values ----

BYTE EmulatorGetByte() {
  BYTE b;
  if (!RingGet(s_toEmulator, &b)) throw EmulatorStopped{};
  return b;
}

void EmulatorPutByte(BYTE b) {
  if (!RingPut(s_toPeer, b)) throw EmulatorStopped{};
}

void EmulatorResetSums() { g_emuRecvSum = g_emuSendSum = 0; }

namespace {

// Multi-byte values travel most significant byte first.
uint32_t GetValue(int bytes, bool summed) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | (summed ? EmulatorGetByteSum() : EmulatorGetByteRaw());
  return v;
}

void PutValue(uint32_t v, int bytes, bool summed) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
    BYTE b = static_cast<BYTE>(v >> shift);
    if (summed)
      EmulatorPutByteSum(b);
    else
      EmulatorPutByteRaw(b);
  }
}

}  // namespace

BYTE EmulatorGetByteSum() {
  BYTE b = EmulatorGetByte();
  g_emuRecvSum = g_emuRecvSum * 2 + b;
  return b;
}

BYTE EmulatorGetByteRaw() { return EmulatorGetByte(); }

void EmulatorPutByteSum(BYTE b) {
  g_emuSendSum = g_emuSendSum * 2 + b;
  EmulatorPutByte(b);
}

void EmulatorPutByteRaw(BYTE b) { EmulatorPutByte(b); }
uint16_t EmulatorGetWord() { return static_cast<uint16_t>(GetValue(2, true)); }
void EmulatorPutWord(uint16_t v) { PutValue(v, 2, true); }
uint16_t EmulatorGetWordRaw() { return static_cast<uint16_t>(GetValue(2, false)); }
void EmulatorPutWordRaw(uint16_t v) { PutValue(v, 2, false); }
uint32_t EmulatorGetLong() { return GetValue(4, true); }
void EmulatorPutLong(uint32_t v) { PutValue(v, 4, true); }
uint32_t EmulatorGetLongRaw() { return GetValue(4, false); }
void EmulatorPutLongRaw(uint32_t v) { PutValue(v, 4, false); }

void EmulatorGetBlock(void* buffer, uint32_t length) {
  BYTE* p = static_cast<BYTE*>(buffer);
  for (uint32_t i = 0; i < length; ++i) p[i] = EmulatorGetByteSum();
}

void EmulatorPutBlock(const void* data, uint32_t length) {
  const BYTE* p = static_cast<const BYTE*>(data);
  for (uint32_t i = 0; i < length; ++i) EmulatorPutByteSum(p[i]);
}

int EmulatorVerifyReceiveChecksum() {
  int verdict = EmulatorGetLongRaw() != g_emuRecvSum ? 1 : 0;
  EmulatorPutLongRaw(static_cast<uint32_t>(verdict));
  return verdict;
}

int EmulatorEndSend() {
  EmulatorPutLongRaw(g_emuSendSum);
  return static_cast<int>(EmulatorGetLongRaw());
}

// ---- Handlers ----

void EmulatorCmdProbe() {
  if (EmulatorVerifyReceiveChecksum()) return;
  EmulatorPutLong(1);
  EmulatorEndSend();
}

void EmulatorCmdCardStatus() {
  if (!g_bEmuMounted) {
    McReadLayout(0);
    g_bEmuMounted = 1;
  }
  EmulatorPutLong(McIsFormatted(0) ? 0 : 0xFFFFFFFF);
}

void EmulatorCmdFindFirst() {
  char name[64];
  EmulatorGetBlock(name, sizeof name);
  if (EmulatorVerifyReceiveChecksum()) return;
  name[63] = 0;
  bool named = static_cast<signed char>(name[0]) > 0x20;
  std::memset(&g_emuEntry, 0, sizeof g_emuEntry);
  int r = McFindFirst(named ? name : nullptr, &g_emuEntry);
  PutFound(r >= 0, 0xFFFFFFFE);
  EmulatorEndSend();
}

void EmulatorCmdFindNext() {
  int r = McFindNext(&g_emuEntry);
  PutFound(r != 0, 0xFFFFFFFD);
  EmulatorEndSend();
}

void EmulatorCmdReadFile() {
  CardDirEntry entry = GetEntry();
  if (EmulatorVerifyReceiveChecksum()) return;
  bool ok;
  if (entry.length <= kWholeReadLimit) {
    std::vector<BYTE> data(entry.length + CARD_CLUSTER_SIZE);
    ok = McReadChainBounded(static_cast<int>(entry.firstCluster), data.data(), static_cast<int>(entry.length)) == 0;
    EmulatorPutBlock(data.data(), entry.length);
  } else {
    ok = EmulatorSendFileChunked(&entry);
  }
  // The reply must carry length bytes whatever the card holds; a wrong sum tells the
  // host that the file could not be read, or was read from another card.
  if (!ok || MetAnotherCard()) g_emuSendSum = ~g_emuSendSum;
  EmulatorEndSend();
}

bool EmulatorSendFileChunked(const CardDirEntry* entry) {
  std::vector<BYTE> buffer(kWholeReadLimit);
  int cluster = static_cast<int>(entry->firstCluster);
  bool ok = McCheckChain(cluster, nullptr, nullptr) == 0;
  for (int64_t n = entry->length; n > 0; n -= kWholeReadLimit) {
    int piece = static_cast<int>(std::min<int64_t>(n, kWholeReadLimit));
    std::fill(buffer.begin(), buffer.end(), 0);
    if (ok && McReadChainPart(cluster, buffer.data(), piece, &cluster) != 0) ok = false;
    EmulatorPutBlock(buffer.data(), static_cast<uint32_t>(piece));
  }
  return ok;
}

void EmulatorCmdWriteFile() {
  CardDirEntry entry = GetEntry();
  bool tooLong;
  std::vector<BYTE> data = GetData(entry.length, &tooLong);
  if (EmulatorVerifyReceiveChecksum() || tooLong) return;
  McWriteChain(static_cast<int>(entry.firstCluster), data.data(), entry.length);
  McFlush();
}

void EmulatorCmdRemoveDir() {
  CardDirEntry entry = GetEntry();
  if (EmulatorVerifyReceiveChecksum()) return;
  PutChangeStatus(McRemoveDir(&entry));
  EmulatorEndSend();
}

void EmulatorCmdDeleteFile() {
  CardDirEntry entry = GetEntry();
  if (EmulatorVerifyReceiveChecksum()) return;
  PutChangeStatus(McDeleteFile(&entry));
  EmulatorEndSend();
}

void EmulatorCmdCreateDir() {
  char name[32];
  EmulatorGetBlock(name, sizeof name);
  if (EmulatorVerifyReceiveChecksum()) return;
  name[31] = 0;
  PutChangeStatus(McCreateDir(name));
  EmulatorEndSend();
}

void EmulatorCmdAddFile() {
  CardDirEntry parent = GetEntry();
  char name[32];
  EmulatorGetBlock(name, sizeof name);
  uint32_t size = EmulatorGetLong();
  bool tooLong;
  std::vector<BYTE> data = GetData(size, &tooLong);
  if (EmulatorVerifyReceiveChecksum()) return;
  name[31] = 0;
  PutChangeStatus(tooLong ? -1 : McAddFile(&parent, name, data.data(), size));
  EmulatorEndSend();
}

void EmulatorCmdSetClock() {
  BYTE t[7];
  EmulatorGetBlock(t, sizeof t);
  if (EmulatorVerifyReceiveChecksum()) return;
  // The host sends UTC; the card keeps its own zone, Japan time, as consoles
  // and other tools read it. A time that names no moment is kept as sent.
  const int year = t[5] | t[6] << 8;
  int64_t seconds;
  CardTimeStamp card;
  if (UtcTimeToSeconds(year, t[4], t[3], t[0], t[1], t[2], &seconds) && CardTimeFromSeconds(seconds, &card))
    McSetClock(card.hour, card.minute, card.second, card.day, card.month, card.year);
  else
    McSetClock(t[0], t[1], t[2], t[3], t[4], year);
}

void EmulatorCmdReadPart() {
  CardDirEntry entry = GetEntry();
  uint32_t length = std::min(EmulatorGetLong(), kMaxFileBytes);
  if (EmulatorVerifyReceiveChecksum()) return;
  std::vector<BYTE> data(length + CARD_CLUSTER_SIZE);
  McReadChainBounded(static_cast<int>(entry.firstCluster), data.data(), static_cast<int>(length));
  EmulatorPutBlock(data.data(), length);
}

// ---- Thread ----

DWORD EmulatorThreadProc(LPVOID) {
  try {
    for (;;) {
      BYTE code = EmulatorGetByte();
      if (s_stop.load(std::memory_order_acquire)) break;
      EmulatorResetSums();
      Dispatch(code);
      s_done.fetch_add(1, std::memory_order_release);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      Wake(s_peerAwaitsDone, Side::kPeer);
    }
  } catch (const EmulatorStopped&) {
  }
  return 0;
}

void StartEmulator() {
  std::lock_guard<std::mutex> lock(s_lifecycle);
  if (s_thread.joinable()) return;
  if (!g_hEmuHostEvent) g_hEmuHostEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!g_hEmuDeviceEvent) g_hEmuDeviceEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  McDropFatCache();
  g_bEmuMounted = 0;
  s_toEmulator.Clear();
  s_toPeer.Clear();
  s_peerAwaitsDone.store(false);
  s_stop.store(false);
  s_running.store(true);
  s_thread = std::thread(EmulatorThreadProc, nullptr);
}

void StopEmulator() {
  std::lock_guard<std::mutex> lock(s_lifecycle);
  if (s_thread.joinable()) {
    s_stop.store(true, std::memory_order_release);
    SetEvent(g_hEmuHostEvent);
    SetEvent(g_hEmuDeviceEvent);
    s_thread.join();
  }
  s_running.store(false);
  McCloseImage();
  if (g_hEmuHostEvent) CloseHandle(g_hEmuHostEvent);
  if (g_hEmuDeviceEvent) CloseHandle(g_hEmuDeviceEvent);
  g_hEmuHostEvent = g_hEmuDeviceEvent = nullptr;
  std::free(g_cardImageBuf);
  g_cardImageBuf = nullptr;
  g_cardImageBufSize = 0;
  McDropFatCache();
}

bool EmulatorRunning() { return s_running.load(); }

bool EmulatorPeerPut(BYTE b) { return s_running.load(std::memory_order_acquire) && RingPut(s_toEmulator, b); }

bool EmulatorPeerGet(BYTE* b) { return s_running.load(std::memory_order_acquire) && RingGet(s_toPeer, b); }

bool EmulatorPeerPutBlock(const BYTE* data, size_t length) {
  return s_running.load(std::memory_order_acquire) && RingPutBlock(s_toEmulator, data, length);
}

bool EmulatorPeerGetBlock(BYTE* data, size_t length) {
  return s_running.load(std::memory_order_acquire) && RingGetBlock(s_toPeer, data, length);
}

uint32_t EmulatorCommandsDone() { return s_done.load(std::memory_order_acquire); }

void EmulatorWaitCommandsDone(uint32_t count) {
  if (!s_running.load(std::memory_order_acquire)) return;
  Sleep(Side::kPeer, s_peerAwaitsDone,
        [&] { return static_cast<int32_t>(s_done.load(std::memory_order_acquire) - count) >= 0; });
}

void ResetEmulatorState() {
  StopEmulator();
  EmulatorResetSums();
  std::memset(&g_emuEntry, 0, sizeof g_emuEntry);
  g_bEmuMounted = 0;
  g_mcFatStart = g_mcDataStart = g_mcCardMB = g_mcAllocClusters = 0;
  std::memset(g_mcClusterBuf, 0, sizeof g_mcClusterBuf);
  g_mcFindCount = g_mcFindIndex = g_mcFindCluster = 0;
  g_mcLastRef = 0;
  McSetClock(17, 9, 0, 13, 11, 2000);
  g_imageFatStart = 17952;
  g_imageDataStart = 43296;
}
