// The shell that the browser host serves: the main window as a page. Each
// text is a file of its own under shell/, built into the program.
#pragma once

// shell.html, shell.css, shell.js
extern const char* const kShellPage;
extern const char* const kShellStyle;
extern const char* const kShellScript;
// page.js, added to every page of the web folder: it hands links to outside
// pages and to code files, and the window's keys, to the shell.
extern const char* const kPageScript;
// opening.html, the answer to the printed address: it opens the shell.
extern const char* const kOpeningPage;
// already_open.html, the answer to the printed address once its window is open.
extern const char* const kAlreadyOpenPage;
