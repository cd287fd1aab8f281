// The device link: USB pipe layer, command link protocol and the wire records
// shared by every subsystem that talks to the Tarrow device.
#pragma once

#include <cstdint>
#include <ctime>

#include "platform/win32/win32.h"
#include "link/usb_device.h"

constexpr int LINK_BLOCK_SIZE = 4096;

// Command codes of the device protocol.
enum : BYTE {
  CMD_PROBE = 1,
  CMD_CARD_STATUS = 2,
  CMD_FIND_FIRST = 3,
  CMD_FIND_NEXT = 4,
  CMD_READ_FILE = 5,
  CMD_WRITE_FILE = 6,
  CMD_REMOVE_DIR = 8,
  CMD_DELETE_FILE = 9,
  CMD_CREATE_DIR = 10,
  CMD_ADD_FILE = 11,
  CMD_SET_CLOCK = 12,
  CMD_CARD_INFO = 14,
  CMD_FORMAT = 15,
  CMD_READ_CODE_LIST = 17,
  CMD_WRITE_CODE_LIST = 18,
};

constexpr uint32_t CARD_STATUS_CARD = 0;
constexpr uint32_t CARD_STATUS_DEVICE_ONLY = 0x80000000u;
// A card is in the port but is not formatted or cannot be read.
constexpr uint32_t CARD_STATUS_UNREADABLE = 0xFFFFFFFFu;
// The status word of a card command that met another card than the one the host had
// (taken out, or another put in, since the host last asked for the card status).
constexpr uint32_t CARD_STATUS_CHANGED = CARD_STATUS_DEVICE_ONLY;
// The status word of a change (to the card or to the device's code list) that the
// virtual device could not keep because its file on the PC could not be written:
// the PC's disk is full, or another error.
constexpr uint32_t CARD_STATUS_PC_DISK_FULL = 0xFFFFFFFBu;
constexpr uint32_t CARD_STATUS_PC_WRITE_FAILED = 0xFFFFFFFCu;

#pragma pack(push, 1)
// The memory card's own time stamp; kept and passed on as raw bytes.
struct CardTimeStamp {
  BYTE reserved;  // 0
  BYTE second;    // 1
  BYTE minute;    // 2
  BYTE hour;      // 3
  BYTE day;       // 4
  BYTE month;     // 5
  uint16_t year;  // 6, little-endian
};

// Directory entry as it travels on the link: raw memory bytes, integers little-endian.
struct CardDirEntry {
  char name[64];           // 0
  uint32_t length;         // 64: file size, or entries of a directory incl. "." and ".."
  uint32_t firstCluster;   // 68: device reference, sent back unchanged
  uint32_t entryRef;       // 72: device reference, sent back unchanged
  uint32_t mode;           // 76: card mode word with its bytes exchanged
  CardTimeStamp created;   // 80
  CardTimeStamp modified;  // 88
};
#pragma pack(pop)

static_assert(sizeof(CardTimeStamp) == 8);
static_assert(sizeof(CardDirEntry) == 96);
static_assert(offsetof(CardDirEntry, length) == 64);
static_assert(offsetof(CardDirEntry, firstCluster) == 68);
static_assert(offsetof(CardDirEntry, entryRef) == 72);
static_assert(offsetof(CardDirEntry, mode) == 76);
static_assert(offsetof(CardDirEntry, created) == 80);
static_assert(offsetof(CardDirEntry, modified) == 88);

// Cards keep their time stamps in Japan time (UTC+9, no daylight saving), as
// consoles and other card tools do; the PC speaks UTC or its own local time.
// Seconds since 1970 of a UTC calendar time; false when it names no real time.
bool UtcTimeToSeconds(int year, int month, int day, int hour, int minute, int second, int64_t* seconds);
// The card's stamp of a moment; false when its year does not fit the stamp.
bool CardTimeFromSeconds(int64_t seconds, CardTimeStamp* stamp);
// The moment of a card stamp; false when the stamp names no real time.
bool CardTimeToSeconds(const CardTimeStamp& stamp, int64_t* seconds);
// The PC's local time of a card stamp; false when the stamp names no real time.
bool CardTimeToLocal(const CardTimeStamp& stamp, std::tm* local);
// The card's stamp of a local time of the PC; false when the PC's zone has no such time.
bool CardTimeFromLocal(int year, int month, int day, int hour, int minute, int second, CardTimeStamp* stamp);

// Mode bits the host looks at (exchanged form).
constexpr uint32_t CARD_MODE_HIDDEN = 0x20;
constexpr uint32_t CARD_MODE_TYPE = 0x10;

// ---- Command link state ----
extern BYTE g_sendBuf[LINK_BLOCK_SIZE];
extern int g_sendPos;
extern uint32_t g_sendSum;
extern BYTE g_recvBuf[LINK_BLOCK_SIZE];
extern int g_recvPos;
extern uint32_t g_recvSum;
extern int g_lastCommand;
extern int g_bCommError;
extern const BYTE g_cmdPreamble[8];

void ResetChecksums();
void ResetLink();
void SendCommand(BYTE code);
void SendByte(BYTE b);
void SendRawByte(BYTE b);
void SendLong(uint32_t v);
void SendRawLong(uint32_t v);
int FlushSend();
int EndSend();
BYTE ReceiveByte();
BYTE ReceiveRawByte();
uint32_t ReceiveLong();
uint32_t ReceiveRawLong();
int VerifyReceiveChecksum();

// Puts the link back to its start values (tests).
void ResetLinkState();
// The block pipe under the link: UsbRead/UsbWrite unless a test scripts its own.
typedef int (*LinkReadFn)(BYTE* buf);
typedef int (*LinkWriteFn)(const BYTE* buf, int n);
void SetLinkPipe(LinkReadFn read, LinkWriteFn write);
// Called after every byte moved; StepHook unless a test observes it.
typedef void (*LinkStepFn)();
void SetLinkStepHook(LinkStepFn hook);

// ---- USB pipe layer ----
extern int g_readEndpoint;
extern uint32_t g_bytesTransferred;
extern int g_readTimeouts;
extern int g_writeTimeouts;

int UsbOpen();
int UsbResetDevice();
int UsbRead(BYTE* buf);
int UsbWrite(const BYTE* buf, int n);
void UsbClose();
// Puts the pipe layer back to its start values (tests).
void ResetUsbPipeState();
// The one-second wait of a transfer: WaitForSingleObject unless a test counts the slices.
typedef DWORD (*UsbWaitFn)(HANDLE event, DWORD milliseconds);
void SetUsbWait(UsbWaitFn wait);

// Provided by the application shell; does nothing.
void StepHook();
