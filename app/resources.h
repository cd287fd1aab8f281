// Resource ids of the application and the table that holds the resources.
#pragma once

#include "platform/framework/framework.h"

#define IDD_ABOUTBOX 100
#define IDD_NAVBAR 102
#define ID_VIEW_NAVBAR 103
#define IDB_SPLASH 104
#define IDR_MAINFRAME 128
#define IDI_FRAME 132

extern const ResourceTable g_lumioResources;

// The splash picture (bitmap 104): 520 x 317 pixels in 16 colours, as a bitmap file.
std::vector<BYTE> SplashBitmapFile();
