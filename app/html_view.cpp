// The HTML view: start-up with the device, the navigation hooks that write
// every page just before the browser loads it, and the dialog bar's buttons.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/lumio_view.h"
#include "emulator/emulator.h"
#include "link/usb_device.h"
#include "pages/pages.h"

IMPLEMENT_DYNCREATE(CLumioView)

namespace {
constexpr int kHomeSteps = 200;
constexpr int kMaxDeviceInstances = 127;

// The read endpoint that the ids of a device ask for; unchanged for other devices.
int ReadEndpointFor(const BYTE descriptor[18], int current) {
  const int vendor = descriptor[8] | (descriptor[9] << 8);
  const int product = descriptor[10] | (descriptor[11] << 8);
  if (vendor == 0x0547 && product == 0x2720) return 0x82;
  if (vendor == 0x067B) return 0x83;
  return current;
}
}  // namespace

CLumioView::CLumioView() : m_bBusy(0) {
  g_dbIndex = static_cast<SaveRecordHeader*>(std::calloc(DB_MAX_RECORDS, sizeof(SaveRecordHeader)));
  g_dbCount = 0;
  // The virtual device may run the emulator in this process; its state is then the device's.
  if (!EmulatorRunning()) {
    g_cardImage = nullptr;
    g_cardImageBuf = nullptr;
  }
}

CLumioView::~CLumioView() {
  if (!EmulatorRunning()) {
    McCloseImage();
    std::free(g_cardImageBuf);
    g_cardImageBuf = nullptr;
  }
  std::free(g_dbIndex);
  g_dbIndex = nullptr;
  if (!EmulatorRunning()) {
    for (HANDLE* event : {&g_hEmuHostEvent, &g_hEmuDeviceEvent}) {
      if (*event) CloseHandle(*event);
      *event = nullptr;
    }
  }
  FreeCardDirectory();
  UsbClose();
}

BOOL CLumioView::OnCmdMsg(UINT id) {
  switch (id) {
    case IDC_NAV_BACK:
      OnNavBack();
      return TRUE;
    case IDC_NAV_FORWARD:
      OnNavForward();
      return TRUE;
    case IDC_NAV_HOME:
      OnNavHome();
      return TRUE;
    case ID_FILE_OPEN:
      ReadCardDirectory();
      return TRUE;
    default:
      return CHtmlView::OnCmdMsg(id);
  }
}

void CLumioView::OnInitialUpdate() {
  CHtmlView::OnInitialUpdate();
  g_readEndpoint = 0x83;

  CUsbDevice device;
  CUsbDevice::DestroyDeviceList(g_hDevList);
  g_hDevList = CUsbDevice::CreateDeviceList(&USB_DRIVER_INTERFACE_CLASS);
  if (!g_hDevList) {
    MessageBox("CreateDeviceList failed", "Lumio", MB_OK);
  } else {
    // The last matching device decides.
    for (int i = 0; i < kMaxDeviceInstances; ++i) {
      if (device.Open(i, g_hDevList, &USB_DRIVER_INTERFACE_CLASS) != 0) break;
      BYTE descriptor[18];
      if (device.GetDeviceDescriptor(descriptor) == 0) g_readEndpoint = ReadEndpointFor(descriptor, g_readEndpoint);
      device.Close();
    }
  }

  const int first = UsbOpen();
  if (first == 0) UsbResetDevice();
  const int second = UsbOpen();
  if (first != 0 || second != 0) {
    MessageBox("Please install USB cable drivers.", "Lumio", MB_OK);
    AfxEndProcess(0);
  }

  if (_getcwd(g_curDir, sizeof g_curDir)) {
    std::printf("%s\n", g_curDir);
    std::fflush(stdout);
  } else {
    std::perror("_getcwd error");
  }
  // Our own files, and the temporaries of their writes that a crash cut short.
  ClaimSaveDatabaseFiles();
  ClaimOwnFile(g_startDir, "dltvk.tvk", "the code file of the last download");
  ReportCutOffCheckOut(this);
  g_bDirCurrent = 1;
  NavigateToPage("index.htm");
}

void CLumioView::OnBeforeNavigate2(const char* url, DWORD flags, const char* targetFrame, CByteArray& postedData,
                                   const char* headers, BOOL* cancel) {
  if (postedData.GetSize() > 0 && g_bProgramNav == 0) {
    if (!DispatchFormCommand(url, postedData)) *cancel = TRUE;
  } else {
    g_bProgramNav = 0;
    // The browser reports local pages as file URLs; the builders write files.
    const std::string page = PagePathFromUrl(url);
    if (!url) {
    } else if (std::strstr(url, "index.htm")) {
      BuildIndexPage(page.c_str());
    } else if (std::strstr(url, "gamelist.htm")) {
      BuildGameListPage(page.c_str());
    } else if (std::strstr(url, "manage.htm")) {
      LoadDatabaseHeaders();
      BuildManagePage(page.c_str());
    } else if (std::strstr(url, "check_in.htm")) {
      BuildCheckInPage(page.c_str());
    } else if (std::strstr(url, "showpic")) {
      BuildStillsPage(url);
      *cancel = TRUE;
      NavigateToPage("stills/stills.htm");
    } else if (std::strstr(url, "showcodes")) {
      BuildCodeListPage(url);
      *cancel = TRUE;
      NavigateToPage("tarrow/codes/codelist.htm");
    } else if (std::strstr(url, ".tvk")) {
      DownloadCodeFile(url);
      *cancel = TRUE;
      NavigateToPage("tarrow/gamelist.htm");
    }
  }
  if (m_bBusy == 1) *cancel = TRUE;
  CHtmlView::OnBeforeNavigate2(url, flags, targetFrame, postedData, headers, cancel);
}

void CLumioView::OnNavigateComplete2(const char* url) { CHtmlView::OnNavigateComplete2(url); }

void CLumioView::OnDocumentComplete(const char* url) {
  if (url && std::strstr(url, "index.htm")) {
    if (g_bDirCurrent == 0) {
      ReadCardDirectory();
      if (g_bCommError) OnCommunicationError();
      // An empty listing may be a card taken out or one that cannot be read: never call that a read.
      const uint32_t status = g_cardItemCount > 0 ? CARD_STATUS_CARD : QueryCardStatus(this);
      const bool card = status == CARD_STATUS_CARD;
      if (!card) {
        g_bCardRead = 0;
        RememberCardRead(status == CARD_STATUS_UNREADABLE ? CardReadKind::kUnreadable : CardReadKind::kNone);
      }
      SetStatusText(card ? "Directory structure read." : "No readable memory card in port 0.");
      g_bProgramNav = 1;
      // The same URL again, so the page is written from the fresh tree.
      const std::string same = url;
      Navigate2(same.c_str());
    }
    g_bDirCurrent = 1;
  }
  if (url && std::strstr(url, "check_in.htm")) g_bCheckInArmed = 1;
  CHtmlView::OnDocumentComplete(url);
}

void CLumioView::OnDownloadBegin() { CHtmlView::OnDownloadBegin(); }

BOOL CLumioView::OnEraseBkgnd(void*) { return FALSE; }

// The browser paints the page.
void CLumioView::OnDraw(void*) {}

void CLumioView::OnNavBack() {
  if (!m_bBusy) GoBack();
}

void CLumioView::OnNavForward() {
  if (!m_bBusy) GoForward();
}

void CLumioView::OnNavHome() {
  SetStatusText("Going Home");
  SetProgressRange(kHomeSteps);
  m_bBusy = 1;
  while (!StepProgress()) {
  }
  ResetProgress();
  m_bBusy = 0;
  SetStatusText("Last command completed successful.");
  NavigateToPage(g_bDeviceMemMode ? "tarrow/gamelist.htm" : "index.htm");
}

void CLumioView::NavigateToPage(const char* page) {
  std::snprintf(g_pathBuf, sizeof g_pathBuf, "file:///%s/%s/%s", g_curDir, kWebFolder, page);
  g_lastNavigatedPage = page;
  g_bProgramNav = 1;
  Navigate2(g_pathBuf);
}
