// The program the crash tests kill: one card operation of the view against the
// virtual device of folder LUMIO_CRASH_DIR (its card.ps2, and cheats.db for a
// check-out), chosen by LUMIO_CRASH_OPERATION: checkout, delete-save,
// delete-file, format, or read (Read card alone). The saves it works on are named in crash_plan.h.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "../crash_plan.h"
#include "view_fixture.h"
#include "virtual_device_fixture.h"

namespace {

int SaveIndex(const char* name) {
  for (int k = 0; k < g_cardItemCount; ++k)
    if (std::string(g_cardItems[k]->entry.name) == name) return k;
  return -1;
}

class CrashVictim : public ViewFixture {};

TEST_F(CrashVictim, Run) {
  const char* dir = std::getenv("LUMIO_CRASH_DIR");
  const char* operation = std::getenv("LUMIO_CRASH_OPERATION");
  ASSERT_TRUE(dir && operation);
  if (const char* app = std::getenv("LUMIO_CRASH_APP_DIR")) std::snprintf(g_curDir, sizeof g_curDir, "%s", app);
  std::filesystem::copy_file(std::filesystem::path(dir) / "cheats.db",
                             std::filesystem::path(g_curDir) / "datacv" / "cheats.db",
                             std::filesystem::copy_options::overwrite_existing);
  VirtualDeviceHarness rig{std::filesystem::path(dir)};
  rig.Start();
  const std::string op = operation;
  if (op == "read") {
    view->CmdReadCard("readCard.x=1");
    EXPECT_TRUE(host.MessageTexts().empty());
    rig.Stop();
    return;
  }
  view->ReadCardDirectory();
  g_bCardRead = 1;
  view->LoadDatabaseHeaders();
  const int target = SaveIndex(kCrashTarget);
  ASSERT_GE(target, 0);
  char post[64];
  if (op == "checkout") {
    EXPECT_EQ(view->RestoreSavesToCard("list=MCDAT000&checkout.x=1"), 1);
  } else if (op == "delete-save") {
    std::snprintf(post, sizeof post, "list=MEMC%03d&DELSAVE.x=1", target);
    view->CmdDeleteSaves(post);
  } else if (op == "delete-file") {
    g_openSave = target;
    std::snprintf(post, sizeof post, "list=MEMC%03d&delete.x=1", kCrashDeletedFileIndex);
    view->CmdDeleteFiles(post);
  } else if (op == "format") {
    view->CmdFormat("format.x=1");
  }
  // Questions are answered Yes; nothing may fail.
  for (const std::string& m : host.MessageTexts())
    EXPECT_TRUE(m.find("Error") == std::string::npos && m.find("FAILED") == std::string::npos) << m;
  rig.Stop();
}

}  // namespace
