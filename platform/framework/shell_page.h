// The shell page that the browser host serves: the main window as a page.
#pragma once

extern const char* const kShellPage;
extern const char* const kShellStyle;
extern const char* const kShellScript;
// Added to every page of the web folder: it hands links to outside pages and
// to code files, and the window's keys, to the shell.
extern const char* const kPageScript;
extern const char* const kPageScriptTag;
// The answer to the printed address: it opens the shell.
extern const char* const kOpeningPage;
// The answer to the printed address once its window is open.
extern const char* const kAlreadyOpenPage;

// Opens a local file in a browser window: chromium in app mode with the
// profile folder profileDir where installed, else the desktop's opener. Does
// not wait for it.
void LaunchBrowser(const char* file, const char* profileDir);
