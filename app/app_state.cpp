/*
 * Defines the shell's shared flags, path buffers, check-in queue and list stamp with their start
 * values. ResetAppState puts these back and frees the device list, but leaves g_startDir and
 * g_curDir as they are.
 */
#include <cstring>

#include "app/lumio_view.h"
#include "link/usb_device.h"

const char* const kWebFolder = "webcv";
const char* const kDataFolder = "datacv";

char g_startDir[LUMIO_PATH_MAX];
char g_curDir[LUMIO_PATH_MAX];
char g_pathBuf[LUMIO_PATH_MAX];
int g_bProgramNav = 0;
std::string g_lastNavigatedPage;
int g_bDirCurrent = 1;
int g_bCardRead = 0;
int g_bDeviceMemMode = 0;
int g_bCodesFoundCard = 0;
int g_bCheckInArmed = 0;
int g_bNoProgress = 0;
int g_progressEnd = 200;
int g_checkInQueue[CHECKIN_QUEUE_SIZE];
int g_checkInCount = 0;
int g_checkInPos = 0;
HDEVINFO g_hDevList = nullptr;
unsigned g_listStamp = 1;
const char* const kListStampField = "LISTSTAMP";

// The stamp is unsigned, so after its highest value it wraps to 0 instead of overflowing. Posts
// are compared with it only for equality.
void ListChanged() { ++g_listStamp; }

void ResetAppState() {
  std::memset(g_pathBuf, 0, sizeof g_pathBuf);
  g_bProgramNav = 0;
  g_lastNavigatedPage.clear();
  g_bDirCurrent = 1;
  g_bCardRead = 0;
  g_bDeviceMemMode = 0;
  g_bCodesFoundCard = 0;
  g_bCheckInArmed = 0;
  g_bNoProgress = 0;
  g_progressEnd = 200;
  std::memset(g_checkInQueue, 0, sizeof g_checkInQueue);
  g_checkInCount = 0;
  g_checkInPos = 0;
  g_listStamp = 1;
  CUsbDevice::DestroyDeviceList(g_hDevList);
  g_hDevList = nullptr;
}
