// Posted forms through the view's navigation hook, with the program in the
// states the pages reach: an input is a sequence of posts, page loads, loads
// that complete and dialog-bar buttons against the virtual device (with a
// card, or with only its own memory), each with the user's answers and chosen
// files. The program never ends while the device answers, the card image never
// grows, the save database always walks whole and the card passes the
// card-image tool's check.
#include <string>

#include "codes/code_list_fixture.h"
#include "database/save_file_builder.h"
#include "fuzz_support.h"
#include "virtual_device_fixture.h"

namespace {

FuzzView* g_view = nullptr;
VirtualDeviceHarness* g_rig = nullptr;
std::vector<uint8_t> g_card, g_codes, g_archive, g_codeFile;

const char* const kPages[] = {"index.htm",        "file/file.htm",        "tarrow/gamelist.htm", "tarrow/codes/codelist.htm",
                              "manage/manage.htm", "check_in/check_in.htm", "stills/stills.htm",   "showpic000",
                              "showcodes001",      "showcodes002",          "showpic001"};

std::string Url(FuzzedDataProvider& in) {
  return "file:///" + g_view->dir.string() + "/webcv/" + kPages[in.ConsumeIntegralInRange<size_t>(0, std::size(kPages) - 1)];
}

long ImageSize() { return FileSizeOf(g_rig->CardPath()); }

bool Navigate(const std::string& url, const std::vector<uint8_t>& post) {
  CByteArray data;
  for (uint8_t b : post) data.Add(b);
  BOOL cancel = FALSE;
  g_view->view->OnBeforeNavigate2(url.c_str(), 0, nullptr, data, nullptr, &cancel);
  return cancel != FALSE;
}

// The browser follows the program's own navigations and reports their loads.
void FollowProgram() {
  for (int hops = 0; hops < 4 && !g_view->host.navigations.empty(); ++hops) {
    std::string url = g_view->host.navigations.front();
    g_view->host.navigations.erase(g_view->host.navigations.begin());
    if (!Navigate(url, {})) g_view->view->OnDocumentComplete(url.c_str());
  }
  g_view->host.navigations.clear();
}

// What the user answers and chooses for the next step.
void Script(FuzzedDataProvider& in) {
  static const char* const kFiles[] = {"", "archive.lmx", "codes.tvk", "missing/x.lmx", "datacv/cheats.db", "new.lmx"};
  g_view->host.answers.assign(3, in.ConsumeBool() ? IDYES : IDNO);
  std::string file = kFiles[in.ConsumeIntegralInRange<size_t>(0, std::size(kFiles) - 1)];
  g_view->host.chosenFiles.assign(1, file.empty() ? file : g_view->Path(file));
}

void Step(FuzzedDataProvider& in) {
  Script(in);
  switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0:
    case 1: {
      std::string url = Url(in);
      std::string post = in.ConsumeRandomLengthString(300);
      if (!Navigate(url, std::vector<uint8_t>(post.begin(), post.end())) && g_view->host.navigations.empty())
        g_view->view->OnDocumentComplete(url.c_str());
      break;
    }
    case 2: {
      std::string url = Url(in);
      if (!Navigate(url, {})) g_view->view->OnDocumentComplete(url.c_str());
      break;
    }
    case 3:
      g_view->view->OnDocumentComplete(Url(in).c_str());
      break;
    default:
      g_view->view->OnCmdMsg(in.PickValueInArray({IDC_NAV_BACK, IDC_NAV_FORWARD, IDC_NAV_HOME}));
      break;
  }
  FollowProgram();
}

// The database file, whenever it is there, is whole by its layout (unless the
// user saved a code file under its name).
void CheckDatabase() {
  Bytes db = ReadFileBytes(g_view->Path("datacv/cheats.db"));
  if (!db.empty() && !(db.size() >= 4 && std::memcmp(db.data(), "TVKF", 4) == 0)) ParseSaveFile(db);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InitFuzzRun();
  g_view = new FuzzView();
  g_rig = new VirtualDeviceHarness(true);
  CardStamp stamp;
  std::vector<uint8_t> icon(964, 0);
  std::memcpy(icon.data(), "PS2D", 4);
  std::memcpy(&icon[192], "\x82\x60Title", 7);
  g_rig->Card()
      .AddSave("BASLUS-20001", stamp)
      .AddFile("BASLUS-20001", "icon.sys", icon, stamp)
      .AddFile("BASLUS-20001", "DATA", Fill(700, 1), stamp)
      .AddFile("BASLUS-20001", "pic.jpg", Fill(50, 2), stamp)
      .AddSave("BESLES-30002", stamp)
      .AddFile("BESLES-30002", "SAVE0", Fill(100, 3), stamp);
  g_card = ReadFileBytes(g_rig->CardPath());
  std::vector<TGame> games = {{"Alpha", {CheatWithCodes("Lives", 2, 0x80), CheatWithCodes("Ammo", 1)}},
                              {"beta", {CheatWithCodes("Time", 0)}}};
  std::vector<uint8_t> list = ListBytes(games);
  g_codes.assign(CODELIST_IMAGE_SIZE, 0);
  std::copy(list.begin(), list.end(), g_codes.begin() + CODELIST_IMAGE_LIST_OFFSET);
  g_codeFile = CodeFileBytes({{"ALPHA", {CheatWithCodes("Health", 1)}}, {"Gamma", {CheatWithCodes("X", 2)}}});
  g_archive = BuildSaveFile({{"BASLUS-20001", "Title", "Mine", "Desc", {}, {{"DATA", Fill(700, 9)}}}});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  g_view->Renew();
  bool card = in.ConsumeBool();
  if (card) {
    WriteWholeFile(g_rig->CardPath(), g_card);
  } else {
    std::filesystem::remove(g_rig->CardPath());
  }
  WriteWholeFile(g_rig->CodesPath(), g_codes);
  std::filesystem::remove(g_view->Path("datacv/cheats.db"));
  std::filesystem::remove(g_view->Path("datacv/cheats2.db"));
  if (in.ConsumeBool()) WriteWholeFile(g_view->Path("datacv/cheats.db"), g_archive);
  WriteWholeFile(g_view->Path("archive.lmx"), g_archive);
  WriteWholeFile(g_view->Path("codes.tvk"), g_codeFile);
  g_rig->Start();
  long imageSize = ImageSize();
  try {
    for (int steps = 0; steps < 12 && in.remaining_bytes() > 0; ++steps) {
      Step(in);
      FUZZ_CHECK(ImageSize() == imageSize);
      CheckDatabase();
    }
  } catch (const ProcessEnded&) {
    FUZZ_CHECK(!"the program ended while the device answered");
  }
  // Nothing of an input outlives it: not the emulator's thread (the process may end
  // after it), nor the view's memory (the leak check sees each input whole).
  g_view->view.reset();
  g_rig->Stop();
  if (card) FUZZ_CHECK(CardImageSound(g_rig->CardPath()));
  return 0;
}
