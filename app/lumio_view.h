// The one view of the program. Nearly all behaviour of the system is members
// of CLumioView; each member is defined in the folder of the subsystem it
// belongs to (card/, codes/, pages/, app/).
#pragma once

#include <cstdio>
#include <string>

#include "card/card.h"
#include "link/link.h"
#include "platform/framework/framework.h"

#define LUMIO_PATH_MAX 260

// Folder names below the current directory.
extern const char* const kWebFolder;   // "webcv"
extern const char* const kDataFolder;  // "datacv"

// ---- Application state (app/) ----
extern char g_startDir[LUMIO_PATH_MAX];
extern char g_curDir[LUMIO_PATH_MAX];
extern char g_pathBuf[LUMIO_PATH_MAX];
extern int g_bProgramNav;
// The page of the program's last NavigateToPage, below webcv.
extern std::string g_lastNavigatedPage;
extern int g_bDirCurrent;
extern int g_bCardRead;
extern int g_bDeviceMemMode;
// 1 when a read of the cheat codes found a memory card in port 0, until the next
// read of the port: the Cheat codes tab then shows card mode, as after Read card.
extern int g_bCodesFoundCard;
extern int g_bCheckInArmed;
extern int g_bNoProgress;
extern int g_progressEnd;
// Check-in queue: save indexes in g_cardItems, kept whole.
constexpr int CHECKIN_QUEUE_SIZE = 1024;
extern int g_checkInQueue[CHECKIN_QUEUE_SIZE];
extern int g_checkInCount;
extern int g_checkInPos;
// The driver's device list that start-up made, kept until the next start-up.
extern HDEVINFO g_hDevList;
// Puts every flag of the application shell back to its start value (tests).
void ResetAppState();
// The stamp of the lists the pages show (card saves and files, database
// records, games and cheats): every page form carries it in the hidden field
// kListStampField, and every change of a list moves it on (ListChanged), so a
// post from a page built before the change is refused.
extern unsigned g_listStamp;
extern const char* const kListStampField;  // "LISTSTAMP"
void ListChanged();
// The dispatch position of the first form command whose literal the post
// holds, from position first on; -1 when none. Its literal, by position.
int FindFormCommand(const char* post, int first = 0);
const char* FormCommandLiteral(int index);

// Control ids of the dialog bar.
enum {
  IDC_NAV_BACK = 1004,
  IDC_NAV_FORWARD = 1005,
  IDC_NAV_HOME = 1006,
  IDC_STATUS_TEXT = 1007,
};

class CLumioView : public CHtmlView {
  DECLARE_DYNCREATE(CLumioView)

 public:
  CLumioView();
  ~CLumioView() override;

  int m_bBusy;

  // ---- HTML view and navigation (app/html_view.cpp) ----
  // The view's commands: the dialog bar's buttons and the file-open command.
  BOOL OnCmdMsg(UINT id) override;
  void OnInitialUpdate() override;
  void OnBeforeNavigate2(const char* url, DWORD flags, const char* targetFrame, CByteArray& postedData,
                         const char* headers, BOOL* cancel) override;
  void OnNavigateComplete2(const char* url) override;
  void OnDocumentComplete(const char* url) override;
  void OnDownloadBegin() override;
  BOOL OnEraseBkgnd(void* dc);
  void OnDraw(void* dc);
  void OnNavBack();
  void OnNavForward();
  void OnNavHome();
  // page: the page's path below webcv, for example "index.htm" or "tarrow/gamelist.htm".
  void NavigateToPage(const char* page);
  // A followed link to a code file: fetch, save as dltvk.tvk, import (codes/code_download.cpp).
  void DownloadCodeFile(const char* url);

  // ---- Command link exit and sum reports (app/status_progress.cpp) ----
  [[noreturn]] void OnCommunicationError();
  // EndSend, showing "Checksum Error" when the device rejects the host's sum;
  // returns the verdict (the sender goes on unless it says otherwise).
  int EndSendReporting();
  // VerifyReceiveChecksum, showing "Checksum Error" on a mismatch; the verdict.
  int VerifyReceiveReporting();

  // ---- Status line and progress (app/status_progress.cpp) ----
  void SetStatusText(CString text);
  void SetProgressRange(int n);
  BOOL StepProgress();
  void ResetProgress();

  // ---- Card directory model (card/card_directory.cpp) ----
  int AddCardItem();
  CardItem* FillChildFromEntry(CardItem* child);
  void FreeCardDirectory();

  // ---- Card commands and directory reading (card/card_commands.cpp) ----
  int FindFirstCardEntry(char* name);
  int FindNextCardEntry();
  void ReadCardFile(CardItem* file, BYTE* buffer);
  void ReadCardDirectory();
  int ReadItemChildren(CardItem* save);
  int ScanItemFiles(int index);
  int ReadIconSys(CardItem* save);
  int ReadTitleWithoutIconSys(CardItem* save);
  FILE* OpenFile(const char* path, const char* mode);
  int CloseFile(FILE* file);

  // ---- Save database (card/save_database.cpp) ----
  void LoadDatabaseHeaders();
  int CopyDatabaseToWorkFile();
  int AppendSaveRecord(int saveIndex, const char* name, const char* desc);
  int CopyWorkFileToDatabase();
  BOOL IsDuplicateRecord(int candidate);
  int CompactDatabase();
  // File steps of the database commands. Each tells the user when it fails and
  // then leaves cheats.db as it was.
  BOOL DeleteDatabaseRecords(const int* positions, int count);
  BOOL WriteSaveArchive(const char* path);
  BOOL ImportSaveArchive(const char* path, BOOL* duplicates);
  // cheats.db positioned at the stored files of the record that the index
  // entry names, once that record is found whole at its offset; else null.
  FILE* OpenDatabaseRecord(const SaveRecordHeader* entry);

  // ---- Check-out (card/check_out.cpp) ----
  BOOL RestoreSavesToCard(const char* postData);

  // ---- Code-list transfer and code files (codes/) ----
  BOOL DownloadCodeList();
  // The download after its handshake: "readCard.x" uses it once the device has
  // answered that it serves its own memory.
  BOOL ReceiveCodeList();
  BOOL UploadCodeList();
  void ImportCodeFile(const char* path);

  // ---- Page builders (pages/) ----
  void BuildGameListPage(const char* path);
  void BuildCodeListPage(const char* link);
  void BuildIndexPage(const char* path);
  void BuildFilePage(const char* path);
  void BuildStillsPage(const char* link);
  void BuildManagePage(const char* path);
  void BuildCheckInPage(const char* path);
  void SortDatabase();

  // ---- Form commands (app/) ----
  // Returns FALSE when the browser's own navigation for the form is cancelled.
  BOOL DispatchFormCommand(const char* url, CByteArray& postedData);
  // Memory-card commands (app/memory_card_commands.cpp).
  BOOL CmdReadCard(const char* post);
  // Returns FALSE when the save number was refused (the dispatch then ends).
  BOOL CmdOpenSave(const char* post);
  BOOL CmdDeleteFiles(const char* post);
  BOOL CmdDeleteSaves(const char* post);
  BOOL CmdFormat(const char* post);
  BOOL CmdCheckOut(const char* post);
  BOOL CmdSortCards(const char* post);
  // Save-database commands (app/database_commands.cpp).
  BOOL CmdCheckIn(const char* post);
  BOOL CmdCheckInDone(const char* post);
  BOOL CmdCheckInCancel(const char* post);
  BOOL CmdCheckInCancelAll(const char* post);
  BOOL CmdImportArchive(const char* post);
  BOOL CmdSaveArchive(const char* post);
  BOOL CmdDeleteRecords(const char* post);
  BOOL CmdSortDatabase(const char* post);
  // Cheat-code commands (app/cheat_commands.cpp).
  BOOL CmdReadCodeList(const char* post);
  BOOL CmdImportCodeFile(const char* post);
  BOOL CmdSaveGames(const char* post);
  BOOL CmdDeleteCheats(const char* post);
  BOOL CmdDeleteGames(const char* post);
  BOOL CmdSelectAll(const char* post);
};
