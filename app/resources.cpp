// The application's resources: strings, keys, the dialog bar's template, the
// (never shown) menu and the icons.
#include "app/resources.h"

#include "app/lumio_view.h"

namespace {
// Each table pairs resource ids with their data, and all of them are gathered into
// g_lumioResources, whose counts come from sizeof except for the three one-entry tables, which are
// given a literal 1. The IDD_NAVBAR template holds the Back, Forward and Home buttons and the
// IDC_STATUS_TEXT static that CNavBar reads; the bar's progress control is not an item here but is
// made by CMainFrame::OnCreate.
#define IDC_STATIC 0xFFFFu

// Fields are split by newlines; the ID_VIEW_NAVBAR string gives the command's prompt, then its
// tooltip.
constexpr StringResource kStrings[] = {
    {IDR_MAINFRAME, "lumio\n\nLumio\n\n\nLumio.Document\nLumio Document"},
    {ID_VIEW_NAVBAR, "Show or hide My Dialog Bar\nToggle My Dialog Bar"},
    {AFX_IDS_APP_TITLE, "lumio"},
};

constexpr ACCEL kAccelerators[] = {
    {FVIRTKEY | FCONTROL, 'N', ID_FILE_NEW},
    {FVIRTKEY | FCONTROL, 'O', ID_FILE_OPEN},
    {FVIRTKEY | FCONTROL, 'S', ID_FILE_SAVE},
    {FVIRTKEY | FCONTROL, 'Z', ID_EDIT_UNDO},
    {FVIRTKEY | FALT, VK_BACK, ID_EDIT_UNDO},
    {FVIRTKEY | FCONTROL, 'X', ID_EDIT_CUT},
    {FVIRTKEY | FSHIFT, VK_DELETE, ID_EDIT_CUT},
    {FVIRTKEY | FCONTROL, 'C', ID_EDIT_COPY},
    {FVIRTKEY | FCONTROL, VK_INSERT, ID_EDIT_COPY},
    {FVIRTKEY | FCONTROL, 'V', ID_EDIT_PASTE},
    {FVIRTKEY | FSHIFT, VK_INSERT, ID_EDIT_PASTE},
    {FVIRTKEY, VK_F6, ID_NEXT_PANE},
    {FVIRTKEY | FSHIFT, VK_F6, ID_PREV_PANE},
};
constexpr AcceleratorTable kAcceleratorTables[] = {
    {IDR_MAINFRAME, kAccelerators, static_cast<int>(sizeof kAccelerators / sizeof kAccelerators[0])},
};

constexpr DialogItem kNavBarItems[] = {
    {IDC_NAV_BACK, "BUTTON", "<-", 5, 5, 20, 20, WS_VISIBLE | WS_TABSTOP},
    {IDC_NAV_FORWARD, "BUTTON", "->", 30, 5, 20, 20, WS_VISIBLE | WS_TABSTOP},
    {IDC_NAV_HOME, "BUTTON", "Home", 55, 5, 25, 20, WS_VISIBLE | WS_TABSTOP},
    {IDC_STATUS_TEXT, "STATIC", "", 90, 10, 170, 10, WS_VISIBLE | WS_GROUP | SS_SUNKEN},
    {IDC_STATIC, "STATIC", "Progress", 270, 10, 35, 10, WS_VISIBLE | WS_GROUP},
};
constexpr DialogTemplate kDialogs[] = {
    {IDD_NAVBAR, 486, 30, "MS Sans Serif", 8, kNavBarItems,
     static_cast<int>(sizeof kNavBarItems / sizeof kNavBarItems[0])},
};

constexpr const char* kMenuPopups[] = {"File", "Edit", "View", "Help"};
// The count 4 must match the number of entries in kMenuPopups.
constexpr MenuResource kMenus[] = {{IDR_MAINFRAME, kMenuPopups, 4}};

constexpr IconResource kIcons[] = {
    {IDR_MAINFRAME, "32 x 32 (24 bits per pixel) and 16 x 16 (16 colours)"},
    {IDI_FRAME, "32 x 32 and 16 x 16"},
};

// Not constexpr: the entry holds the address of SplashBitmapFile, which builds the picture when it
// is called.
const BitmapResource kBitmaps[] = {{IDB_SPLASH, &SplashBitmapFile}};
}  // namespace

const ResourceTable g_lumioResources = {
    kStrings,   static_cast<int>(sizeof kStrings / sizeof kStrings[0]),
    kAcceleratorTables, 1,
    kDialogs,   1,
    kMenus,     1,
    kIcons,     static_cast<int>(sizeof kIcons / sizeof kIcons[0]),
    kBitmaps,   static_cast<int>(sizeof kBitmaps / sizeof kBitmaps[0]),
};
