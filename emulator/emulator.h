// Device emulator and card-image file system: the device side of the
// command protocol, served from a raw PlayStation 2 memory-card image over a
// byte channel (a ring per direction) by the emulator's own thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "link/link.h"

// The open card image, the in-memory image and the two events the emulator channel's
// sides sleep on: the emulator on the host event, its peer on the device event.
extern FILE* g_cardImage;
extern BYTE* g_cardImageBuf;
extern HANDLE g_hEmuHostEvent;
extern HANDLE g_hEmuDeviceEvent;

// ---- Card image pages and page ECC ----
constexpr int CARD_PAGE_DATA = 512;
constexpr int CARD_PAGE_SPARE = 16;
constexpr int CARD_PAGE_SIZE = CARD_PAGE_DATA + CARD_PAGE_SPARE;  // 528
constexpr int CARD_CLUSTER_SIZE = 1024;
constexpr int CARD_PAGES_PER_CLUSTER = 2;

extern const std::array<BYTE, 256> CardEccParityTable;
// Length of g_cardImageBuf in bytes (0 when it is not set); the in-memory readers stay inside it.
extern size_t g_cardImageBufSize;
// Layout values of the in-memory readers: byte offsets of the FAT and the data area.
extern int g_imageFatStart;
extern int g_imageDataStart;

int CardImageReadCluster(int page, BYTE buffer[CARD_CLUSTER_SIZE]);
int CardImageWriteCluster(int page, const BYTE buffer[CARD_CLUSTER_SIZE]);
void CardEccPage(const BYTE data[CARD_PAGE_DATA], BYTE spare[CARD_PAGE_SPARE]);
void CardEccChunk(const BYTE data[128], BYTE out[3]);
void CardAccessBegin(int unit);
void CardFlushHook();
uint16_t ReadImageCluster(unsigned n, BYTE* out);
int ImageClusterOffset(unsigned n);
void SetImageLayout();
uint32_t SwapBytes32(uint32_t v);
uint16_t SwapBytes16(uint16_t v);

// ---- The card image in use and its journal ----
// A command's page writes are kept until McFlush commits them: written whole to
// IMAGE.journal and flushed to disk, then applied to the image, then the journal is
// emptied. The journal names its card: the image's size and the sum of its pages
// before the command, and each page's sum before and after and the sums before of
// its parts. Opening an image replays a complete journal only onto that card in that
// state (a page already replayed, or torn by a power cut with each part before or
// after, counts as such; a journal of the version before, without sums of parts,
// takes whole pages only); one cut short is dropped; any other is refused: the image
// is left alone and the journal kept aside as IMAGE.journal.refused (or .refused.2, ...).
// A refused journal that cannot be kept aside is never written over: the card takes
// no change until it can be. Only a file is taken as a journal: anything else at its
// name (a FIFO, a folder, a link) keeps the card from being changed until it is gone.

// What opening an image did with the journal beside it.
enum CardJournalOutcome {
  CARD_JOURNAL_NONE = 0,      // none, or one cut short (dropped when the image is writable)
  CARD_JOURNAL_REPLAYED = 1,  // its command is on the image (read-only: read through the journal)
  CARD_JOURNAL_FAILED = -1,   // the image could not take it; the journal stays
  CARD_JOURNAL_REFUSED = -2,  // not for this card as it is; the image is not touched
};
struct CardJournalReport {
  int outcome = CARD_JOURNAL_NONE;
  std::string journal;  // the journal's path
  std::string keptAs;   // refused: where it is now (read-only, or not kept aside: where it was)
  std::string notKept;  // refused, writable and not kept aside: why
  // Writable: what is at the journal's name that cannot be a journal ("is not a file").
  std::string notAJournal;
  // The card must not be changed while this holds.
  bool blocked() const { return !notKept.empty() || !notAJournal.empty(); }
};

// The card image a program has open: the open file, what tells this card from
// another, and the journal of the command under way live and die together. What
// identifies the card is taken from the open file (its file, size and times, and the
// sum of each page) when it is opened and after its own writes, never from the path.
// Whoever opens it owns it; the file system works on the one handed to McUseCard.
class OpenCard {
 public:
  // Opens the card image at path after its journal was seen to. Writable, the card's
  // writes are journaled. Read-only, nothing is written: a complete journal for this
  // card is read through in memory, and one refused leaves the image unopened. Null
  // when it cannot be opened (or a writable one's journal not replayed).
  static std::unique_ptr<OpenCard> Open(const std::string& path, bool writable, CardJournalReport* report = nullptr);
  ~OpenCard();
  OpenCard(const OpenCard&) = delete;
  OpenCard& operator=(const OpenCard&) = delete;

  FILE* file() const { return file_; }
  // What opening it did with its journal; while it is blocked, the card takes no change.
  const CardJournalReport& journal() const { return journal_; }
  // The image's size in bytes as the card last left it.
  int64_t size() const { return size_; }
  // Whether the path still names this file, of the size and times its own writes left
  // it, and no command met another card in it. False: the card was taken out, or
  // changed by another program (and maybe another put in).
  bool InPort() const;
  // Whether the file at path (another name of it, say) is this card's file as its own
  // writes left it: the same file, of that size and modification time, every page as
  // the card knows it. Its status time is not looked at: a rename changes it.
  bool IsOwnFileAt(const std::string& path) const;

  // Page writes and reads of the command under way; false when the card takes no
  // writes (read-only) or (reading) the command did not write that page. Once the
  // command met another card, its writes are dropped.
  bool WritePage(int page, const BYTE bytes[CARD_PAGE_SIZE]);
  bool ReadPage(int page, BYTE bytes[CARD_PAGE_SIZE]) const;
  // Whether a page read from the file (got bytes of it) is what the card's own writes
  // left there, by its sum. False: another card is in the file; the command met it,
  // writes nothing and InPort is false from then on.
  bool CheckRead(int page, const BYTE bytes[CARD_PAGE_SIZE], size_t got);
  // Whether the command under way read a page that was not the card's own.
  bool MetAnotherCard() const { return changed_; }
  // Before anything of the command is written, and again right before the image is,
  // the path must still name this file and every page to be written hold what the
  // card's own writes left there; after the image is written, the card takes as its
  // own only pages that hold what it wrote. 0 when the pending writes are safe (or
  // there were none); MC_CARD_CHANGED when the card is not the one left there, or a
  // page it read was not (InPort is false from then on, and the journal holds
  // nothing of the command); MC_WRITE_FAILED when
  // the journal could not be written, a page lies outside the image, or a refused
  // journal still cannot be kept aside. Writes that fail are dropped, and nothing of
  // them reaches the image or the journal.
  int Commit();

  // The moments of a write at which the virtual device's test faults change the card in
  // the port: the command's journal is on the disk, and after the last look at the
  // card, right before the image is written.
  enum class WriteMoment { kJournalOnDisk, kImageAboutToBeWritten };
  // Runs change once, on the thread that writes, at that moment of the card's next
  // write; an empty change clears it.
  void ChangeAtNextWrite(WriteMoment moment, std::function<void()> change);

 private:
  using Page = std::array<BYTE, CARD_PAGE_SIZE>;
  OpenCard() = default;
  friend void McUseCard(OpenCard* card);
  // Takes what identifies the card from the open file; whole: its bytes too.
  void TakeStock(bool whole);
  // Takes the image as the file holds it now as the card's own; imageKnown_ says whether it could.
  void TakeImage();
  const BYTE* OwnPage(int page) const { return image_.data() + static_cast<size_t>(page) * CARD_PAGE_SIZE; }
  // The pages that hold the card's file system as its own writes left it, which tell it
  // from another card: those before the data area (superblock and FAT) and the two of
  // every cluster in use (free clusters hold nothing of it); every page without the
  // card's layout.
  std::vector<bool> CardPages() const;
  // Whether each of those pages of the file holds the card's own bytes.
  bool FileHolds(const std::vector<bool>& pages) const;
  int CardChanged();
  // Whether path (the card's own path unless given) names the open file, of the size
  // the card's own writes left; *st gets the open file's status.
  bool NamesOwnFile(struct stat* st) const { return NamesOwnFile(path_, st); }
  bool NamesOwnFile(const std::string& path, struct stat* st) const;
  // Right before the image is written: the card is in the port as its own writes left
  // it and every page to be written still holds what they left there.
  bool StillOwn(const std::map<int, Page>& pages) const;
  // After the image was written: when the file holds what was written and, in the rest
  // of the card, what the card's own writes left there, takes the file's times and the
  // pages written as the card's own; false when it does not (another card copied over it).
  bool TakeOwnWrites(const std::map<int, Page>& pages);
  // Keeps aside a refused journal that could not be kept aside when the card was
  // opened; true when nothing is in the way of the card's journal any more.
  bool Unblock();
  void ChangeIfDue(WriteMoment moment);

  FILE* file_ = nullptr;
  std::string path_;
  std::string journalPath_;
  CardJournalReport journal_;
  bool writable_ = false;
  bool inUse_ = false;
  // The command's writes; read-only, a complete journal's after-pages served in place of the file's.
  std::map<int, Page> pages_;
  bool readThrough_ = false;
  // What identifies the card as its own writes left it.
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  int64_t size_ = 0;
  timespec modified_{};
  timespec statusChanged_{};
  // The image's bytes as the card's own writes left them: a page read from the file is
  // the card's own when it holds them.
  std::vector<BYTE> image_;
  bool imageKnown_ = false;
  uint64_t imageSum_ = 0;  // the sum of its pages, by which a journal names the card
  bool changed_ = false;   // a command met another card
  // A test fault's change of the card, due at a moment of the next write.
  WriteMoment changeAt_ = WriteMoment::kJournalOnDisk;
  std::function<void()> change_;
};

// The card the file system works on from now on (null: none); g_cardImage is its file.
void McUseCard(OpenCard* card);
OpenCard* McCardInUse();

// Replays, drops or refuses the journal beside a writable image; a CardJournalOutcome.
int CardJournalRecover(const char* imagePath, CardJournalReport* report = nullptr);
// What a refused journal means, for a message: where it is, that it was not applied and
// that the card may hold part of it, and, when it could not be kept aside, that the card
// is not changed until it is and what to do.
std::string CardJournalRefusedText(const CardJournalReport& report);
// The name a refused journal would be kept aside under now: the first of ours that is
// free, or empty, with why in *none, when every one is taken.
std::string CardJournalAsideName(const std::string& journal, std::string* none);
// The sum of one page of the image at its place: the journal keeps it of every page it
// writes, and an open card tells its own pages from another card's by it.
uint64_t CardPageSum(uint32_t page, const BYTE bytes[CARD_PAGE_SIZE]);
// A page's parts that a power cut can leave apart, one before and one after: up to
// where its first disk sector ends, the rest of its data, its spare area.
constexpr int CARD_PAGE_PARTS = 3;
void CardPagePartSums(uint32_t page, const BYTE bytes[CARD_PAGE_SIZE], uint64_t sums[CARD_PAGE_PARTS]);
// The sums of every whole page of an image file of size bytes; false when it cannot be read.
bool CardImagePageSums(int fd, uint64_t size, std::vector<uint64_t>* sums);
// Reads n bytes of a card's image or journal file from byte at, however the system
// splits the read; false when the file ends first or cannot be read.
bool CardFileReadAt(int fd, BYTE* out, size_t n, uint64_t at);
// Page writes and reads of the command under way on the card in use; false when no
// card is in use or it takes no writes, or (reading) the command did not write that page.
bool CardJournalWritePage(int page, const BYTE bytes[CARD_PAGE_SIZE]);
bool CardJournalReadPage(int page, BYTE bytes[CARD_PAGE_SIZE]);
// OpenCard::CheckRead of a page read from the file of the card in use; true when none is in use.
bool CardCheckPageRead(int page, const BYTE bytes[CARD_PAGE_SIZE], size_t got);
// OpenCard::Commit of the card in use; 0 when none is in use.
int CardJournalCommit();

// ---- Card file system: superblock and FAT ----
constexpr int MC_CHAIN_END = 0xFFFF;
constexpr int MC_WRITE_FAILED = -5;
constexpr int MC_CARD_CHANGED = -6;  // the image is not the card the command began on
constexpr int MC_FAT_SLOTS = 32;                   // FAT clusters the cache holds
constexpr int MC_FAT_ENTRIES = MC_FAT_SLOTS * 256;  // data clusters the FAT can describe

extern int g_mcFatStart;
extern int g_mcDataStart;
extern int g_mcCardMB;
// Data clusters that may hold data: the superblock's allocatable count, kept inside the
// FAT and the card's pages; every cluster number read from the card is checked against it.
extern int g_mcAllocClusters;
extern BYTE g_mcClusterBuf[CARD_CLUSTER_SIZE];
extern BYTE* g_mcFatCache;  // MC_FAT_SLOTS x 1024 bytes, null when released
extern BYTE g_mcFatCacheFlags[MC_FAT_SLOTS];

bool McIsFormatted(int unit);
void McReadLayout(int unit);
void McLoadFatCluster(int k, BYTE buffer[CARD_CLUSTER_SIZE]);
void McStoreFatCluster(int k, const BYTE buffer[CARD_CLUSTER_SIZE]);
// Writes the cached FAT back and commits the command's writes; 0, or MC_WRITE_FAILED
// when they could not be kept, or MC_CARD_CHANGED when the image is no longer the card
// they were made for (the card is as it was before the command).
int McFlush();
// The errno of the last write McFlush could not keep (0: none, or no cause known).
extern int g_mcWriteError;
int McDropFatCache();
int McFatNext(int n);
void McSetFatEntry(int n, int next);
int McFreeFatEntry(int n);
int McFreeChain(int first);
int McFindFreeCluster(int n);
int McAllocChain(unsigned size);
void McReadCluster(uint32_t n, BYTE buffer[CARD_CLUSTER_SIZE]);
void McWriteCluster(uint32_t n, const BYTE buffer[CARD_CLUSTER_SIZE]);
int McClusterOffset(int n);
// Reads the chain into consecutive 1024-byte pieces, at most capacity bytes; -1 when
// the chain is damaged.
int McReadChain(int first, BYTE* buffer, int capacity);
// Both return -1 when the chain is damaged or ends before length bytes were read.
int McReadChainBounded(int first, BYTE* buffer, int length);
int McReadChainPart(int first, BYTE* buffer, int length, int* next);
int McWriteClusterPadded(uint32_t n, const BYTE* data, int count);
int McWriteChain(int first, const BYTE* data, unsigned length);

// The next cluster of a chain: a valid cluster, MC_CHAIN_END, or -1 when the entry or
// the cluster it names lies outside the allocatable clusters.
int McChainNext(int n);
// Walks a whole chain without changing anything: 0 with its cluster count and last
// cluster, or -1 when it loops, leaves the card or starts outside it.
int McCheckChain(int first, int* count, int* last);
// FAT entries below the allocatable count with bit 31 clear.
int McCountFreeClusters();
// True when at least count clusters after cluster 0 are free.
bool McHasFreeClusters(int count);

// ---- Card file system: directories and files ----
constexpr int MC_ENTRY_SIZE = 512;
// Mode words in the exchanged form of a CardDirEntry: new directories (0x8427 on the
// card) and new files (0x8417), and the directory and file bits.
constexpr uint32_t MC_XMODE_NEW_DIR = 0x2784;
constexpr uint32_t MC_XMODE_NEW_FILE = 0x1784;
constexpr uint32_t MC_XMODE_DIR = 0x2000;
constexpr uint32_t MC_XMODE_FILE = 0x1000;
constexpr uint32_t MC_REF_SECOND_HALF = 0x80000000u;

struct McClockValue {
  BYTE hour, minute, second, day, month;
  uint16_t year;
};

extern int g_mcFindCount;
extern int g_mcFindIndex;
extern int g_mcFindCluster;
extern uint32_t g_mcLastRef;
extern McClockValue McClock;

int McEntryCluster(const BYTE* p);
uint32_t McEntryLength(const BYTE* p);
uint32_t McEntryModeSwapped(const BYTE* p);
void McCopyEntryName(const BYTE* p, CardDirEntry* record);
int McEntryNameNumber3(const BYTE* p);
int McEntryNameNumber2(const BYTE* p);
void McSetEntryName(BYTE* p, const char* text);
void McSetEntryMode(BYTE* p, uint32_t exchangedMode);
void McSetEntryCluster(BYTE* p, int cluster);
void McSetEntryLength(BYTE* p, uint32_t length);
void McSetEntryCreated(BYTE* p, int hour, int minute, int second, int day, int month, int year);
void McSetEntryModified(BYTE* p, int hour, int minute, int second, int day, int month, int year);

int McFindByName(int first, const char* name);
int McFindByNameNumber(int first, int a, int b);
uint32_t McLastFoundRef();
int McReadEntryByRef(uint32_t ref, CardDirEntry* record);
int McFindFirst(const char* name, CardDirEntry* record);
int McFindNext(CardDirEntry* record);
// A name finds its entry again unless it is empty, "." or "..", or taken by another
// entry of the same folder, and a save's name only when its first byte (signed) is
// above 0x20, as the find command wants it; other names are refused with -2.
// 0; -2 for a name that would not find the save again, -3 when the card has no room
// (nothing is changed then).
int McCreateDir(const char* name);
// 0; -1 when the parent is not a directory (or not the entry it names), -2 when the
// name would not find the file again, -3 when the card has no room, -4 when the parent's chain
// is damaged; nothing is changed on failure.
int McAddFile(CardDirEntry* parent, const char* name, const BYTE* data, uint32_t size);
// 0; -2 when the entry is not a file on the card, -4 when its chain is damaged.
int McDeleteFile(const CardDirEntry* record);
// 0; -1 when the entry is not a directory on the card, -4 when a chain is damaged.
int McRemoveDir(const CardDirEntry* record);
int McWriteEntryMode(const CardDirEntry* record);
void McSetClock(int hour, int minute, int second, int day, int month, int year);

// Writes a standard formatted 8 MB card (superblock, FAT, empty root) over the whole of
// g_cardImage and releases the FAT cache; 0, or -1 when a write fails.
int McFormat();

// ---- Emulator channel and command handlers ----
extern uint32_t g_emuRecvSum;
extern uint32_t g_emuSendSum;
extern CardDirEntry g_emuEntry;
extern int g_bEmuMounted;

BYTE EmulatorGetByte();
void EmulatorPutByte(BYTE b);
void EmulatorResetSums();
BYTE EmulatorGetByteSum();
BYTE EmulatorGetByteRaw();
void EmulatorPutByteSum(BYTE b);
void EmulatorPutByteRaw(BYTE b);
uint16_t EmulatorGetWord();
void EmulatorPutWord(uint16_t v);
uint16_t EmulatorGetWordRaw();
void EmulatorPutWordRaw(uint16_t v);
uint32_t EmulatorGetLong();
void EmulatorPutLong(uint32_t v);
uint32_t EmulatorGetLongRaw();
void EmulatorPutLongRaw(uint32_t v);
void EmulatorGetBlock(void* buffer, uint32_t length);
void EmulatorPutBlock(const void* data, uint32_t length);
int EmulatorVerifyReceiveChecksum();
int EmulatorEndSend();

void EmulatorCmdProbe();
void EmulatorCmdCardStatus();
void EmulatorCmdFindFirst();
void EmulatorCmdFindNext();
void EmulatorCmdReadFile();
void EmulatorCmdWriteFile();
void EmulatorCmdRemoveDir();
void EmulatorCmdDeleteFile();
void EmulatorCmdCreateDir();
void EmulatorCmdAddFile();
void EmulatorCmdSetClock();
void EmulatorCmdReadPart();
// False when the chain could not give length bytes (the rest is sent as zeros).
bool EmulatorSendFileChunked(const CardDirEntry* entry);

DWORD EmulatorThreadProc(LPVOID unused);

// Creates the two events when they do not exist yet and starts EmulatorThreadProc on a
// thread of its own; g_cardImage should be open by then. Does nothing while it runs.
void StartEmulator();
// Stops the emulator's thread, then closes the card image (McCloseImage) and both
// events and frees g_cardImageBuf. Call it while no peer is in the middle of a command.
void StopEmulator();
bool EmulatorRunning();
// The emulator's peer (one thread at a time): hands bytes to the emulator or takes bytes
// from it, in order; false once the emulator has stopped. Bytes handed over reach a
// sleeping emulator when the peer waits for its answer, or at the latest with the
// next EmulatorWaitCommandsDone.
bool EmulatorPeerPut(BYTE b);
bool EmulatorPeerGet(BYTE* b);
bool EmulatorPeerPutBlock(const BYTE* data, size_t length);
bool EmulatorPeerGetBlock(BYTE* data, size_t length);
// Completed commands (ignored codes included); a peer waits for the count to move on
// before it touches the card between commands.
uint32_t EmulatorCommandsDone();
void EmulatorWaitCommandsDone(uint32_t count);

// Stops the emulator and puts the whole subsystem back to its start values (tests).
void ResetEmulatorState();

// ---- Card images worked on in place (tools and tests) ----
// Opens the card image at path (OpenCard::Open) as the card the tools work on and puts
// it in use; its file, or null. McCloseImage closes it.
FILE* CardImageOpen(const char* path, bool writable, CardJournalReport* report = nullptr);
// Opens an image file writable as the tools' card and reads its layout: 0, -1 when the
// file cannot be opened, -2 when it is not a formatted card (it stays open then).
int McOpenImage(const char* path);
// Drops the FAT cache and closes the tools' card, or a g_cardImage opened without one;
// a card another owner put in use is put out of use and left to that owner to close.
void McCloseImage();
// The root entry of a save folder, or the entry of a file in one (file not null); 0 or -1.
int McLookup(const char* save, const char* file, CardDirEntry* out);
// Every listed entry of the root (save null) or of a save folder; -1 when it is missing.
int McListEntries(const char* save, std::vector<CardDirEntry>* out);
// The whole data of a file entry; -1 when its chain is damaged.
int McReadFileData(const CardDirEntry& entry, std::vector<BYTE>* out);
// Checks the open image without changing it: page ECC, lost clusters, chains that
// are cross-linked, run through free clusters, loop, leave the card or do not fit
// their files, and duplicate names. One line per finding; empty when the card is sound.
std::vector<std::string> McCheckCard();
// Whether the open image's superblock, FAT and root directory can be read: their
// pages pass their ECC (or one bit puts them right), every chain of the FAT stays
// on the card and the root's entries are entries. A damaged save does not count.
bool McCardReadable();
