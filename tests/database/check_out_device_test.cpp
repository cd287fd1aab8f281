// Check-out against the virtual device when the card holds other tools' empty
// files and when the device misbehaves at a delete or an add: the card stays
// sound, other saves are untouched, and every file is its old or its new self.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "save_file_builder.h"
#include "view_fixture.h"
#include "virtual_device_fixture.h"

namespace {

const char kSave[] = "BASLUS-21050";
const char kOther[] = "BESLES-50000";

struct FaultCase {
  const char* name;
  DeviceFault fault;
};

class CheckOutDeviceTest : public ViewFixture, public ::testing::WithParamInterface<FaultCase> {
 protected:
  void SetUp() override {
    ViewFixture::SetUp();
    rig.Card()
        .AddSave(kSave)
        .AddFile(kSave, "icon.sys", Fill(964, 0))
        .AddFile(kSave, "DATA", Fill(5000, 2))
        .AddFile(kSave, "EMPTY", {})
        .AddSave(kOther)
        .AddFile(kOther, "KEEP", Fill(3000, 4))
        .AddFile(kOther, "ALSO", {});
    // The empty file as another tool stores it: no chain, the end mark in the whole field.
    ASSERT_EQ(McOpenImage(rig.CardPath().c_str()), 0);
    CardDirEntry e{};
    ASSERT_EQ(McLookup(kSave, "EMPTY", &e), 0);
    BYTE c[CARD_CLUSTER_SIZE];
    McReadCluster(e.entryRef & 0xFFFF, c);
    std::memset(c + (e.entryRef >> 31) * MC_ENTRY_SIZE + 0x10, 0xFF, 4);
    McWriteCluster(e.entryRef & 0xFFFF, c);
    ASSERT_EQ(McFlush(), 0);
    McCloseImage();
    before_ = Files();

    RecordPlan record;
    record.folder = kSave;
    record.title = "MY SAVE DATA";
    record.files = {{"DATA", Fill(9000, 7)}, {"EMPTY", Fill(5, 8)}, {"NEW", Fill(300, 9)}};
    newFiles_ = {{"DATA", record.files[0].data}, {"EMPTY", record.files[1].data}, {"NEW", record.files[2].data}};
    WriteBytes(Path("datacv/cheats.db"), BuildSaveFile({record}));
    rig.Start();
    view->ReadCardDirectory();
    g_bCardRead = 1;
    view->LoadDatabaseHeaders();
  }
  void TearDown() override {
    rig.Stop();
    ViewFixture::TearDown();
  }

  std::map<std::string, Bytes> Files() { return rig.Card().Files(); }

  VirtualDeviceHarness rig;
  std::map<std::string, Bytes> before_;
  std::map<std::string, Bytes> newFiles_;
};

TEST_F(CheckOutDeviceTest, ReplacesEmptyFilesOfOtherTools) {
  EXPECT_EQ(view->RestoreSavesToCard("list=MCDAT000&checkout.x=1"), 1);
  EXPECT_TRUE(host.messages.empty()) << host.messages[0].text;
  rig.Stop();
  std::map<std::string, Bytes> after = Files();
  std::map<std::string, Bytes> expected = before_;
  for (const auto& [name, data] : newFiles_) expected[std::string(kSave) + "/" + name] = data;
  EXPECT_EQ(after, expected);
}

TEST_P(CheckOutDeviceTest, AFaultStopsItAndEveryFileIsOldOrNew) {
  rig.device().AimFault(GetParam().fault);
  bool ended = false;
  try {
    view->RestoreSavesToCard("list=MCDAT000&checkout.x=1");
  } catch (const ProcessEnded&) {
    ended = true;
  }
  std::vector<std::string> messages = host.MessageTexts();
  if (!ended && !messages.empty()) {
    EXPECT_TRUE(messages.back().find("Check-out stopped.") != std::string::npos ||
                messages.back() == "No Memory card in Port 0 on your PS2")
        << messages.back();
  }
  rig.Stop();

  std::map<std::string, Bytes> after = Files();
  // Without a word, the check-out must have written every file (a reply cut short
  // can still carry the true status).
  if (messages.empty()) {
    for (const auto& [name, data] : newFiles_) EXPECT_EQ(after[std::string(kSave) + "/" + name], data) << name;
  }
  for (const auto& [name, data] : before_)
    if (name.rfind(kOther, 0) == 0) {
      EXPECT_EQ(after[name], data) << name;
    }
  for (const auto& [name, data] : after) {
    if (name.rfind(kSave, 0) != 0) continue;
    auto old = before_.find(name);
    auto fresh = newFiles_.find(name.substr(sizeof kSave));
    bool isOld = old != before_.end() && old->second == data;
    bool isNew = fresh != newFiles_.end() && fresh->second == data;
    EXPECT_TRUE(isOld || isNew) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CheckOutDeviceTest,
    ::testing::Values(FaultCase{"SilentAtDelete", {DeviceFaultKind::kStopAnswering, CMD_DELETE_FILE, 1}},
                      FaultCase{"SilentAtAdd", {DeviceFaultKind::kStopAnswering, CMD_ADD_FILE, 2}},
                      FaultCase{"SpoiledSumAtDelete", {DeviceFaultKind::kSpoilSum, CMD_DELETE_FILE, 2}},
                      FaultCase{"SpoiledSumAtAdd", {DeviceFaultKind::kSpoilSum, CMD_ADD_FILE, 1}},
                      FaultCase{"SpoiledVerdictAtDelete", {DeviceFaultKind::kSpoilVerdict, CMD_DELETE_FILE, 1}},
                      FaultCase{"SpoiledVerdictAtAdd", {DeviceFaultKind::kSpoilVerdict, CMD_ADD_FILE, 2}},
                      FaultCase{"FailureAtDelete", {DeviceFaultKind::kStatus, CMD_DELETE_FILE, 2, 0xFFFFFFFF}},
                      FaultCase{"FailureAtAdd", {DeviceFaultKind::kStatus, CMD_ADD_FILE, 3, 0xFFFFFFFF}},
                      FaultCase{"ShortAtDelete", {DeviceFaultKind::kShortTransfer, CMD_DELETE_FILE, 1, 2}},
                      FaultCase{"ShortAtAdd", {DeviceFaultKind::kShortTransfer, CMD_ADD_FILE, 1, 2}},
                      FaultCase{"CardGone", {DeviceFaultKind::kStatus, CMD_CARD_STATUS, 1, CARD_STATUS_DEVICE_ONLY}}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace
