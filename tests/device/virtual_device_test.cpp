#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "device_commands.h"
#include "emulator/emulator.h"
#include "virtual_device_fixture.h"
#include "view_fixture.h"

namespace {

using namespace host;

using VirtualDeviceTest = VirtualDeviceFixture;

TEST_F(VirtualDeviceTest, CardLifeEndToEnd) {
  EXPECT_EQ(CardStatus(), CARD_STATUS_CARD);
  EXPECT_EQ(FreeKB(), 8134u);
  EXPECT_TRUE(List("").empty());

  ASSERT_EQ(CreateDir("BESLES-50000GAME"), 0u);
  ASSERT_EQ(CreateDir("BASLUS-20001OTHER"), 0u);
  std::vector<CardDirEntry> root = List("");
  ASSERT_EQ(Names(root), (std::vector<std::string>{"BESLES-50000GAME", "BASLUS-20001OTHER"}));
  EXPECT_EQ(root[0].mode, 0x2784u);

  // Sizes across the block rules: 8047 bytes make a message of exactly two blocks.
  CardDirEntry game = root[0];
  const std::vector<std::pair<std::string, std::vector<BYTE>>> files = {
      {"icon.sys", Pattern(964, 1)}, {"BESLES-50000GAME", Pattern(40000, 2)}, {"empty", {}}, {"twoblocks", Pattern(8047, 3)}};
  for (const auto& [name, data] : files) EXPECT_EQ(AddFile(game, name, data), 0u) << name;

  std::vector<CardDirEntry> saved = List("BESLES-50000GAME");
  ASSERT_EQ(saved.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(saved[i].name, files[i].first);
    EXPECT_EQ(saved[i].mode, 0x1784u);
    EXPECT_EQ(saved[i].length, files[i].second.size());
    EXPECT_EQ(ReadFile(saved[i]), files[i].second) << files[i].first;
  }
  EXPECT_EQ(Find("", "BESLES-50000GAME").length, 6u);
  // Root +1, two saves, two directory clusters and 1 + 40 + 8 data clusters (none for the empty file).
  EXPECT_EQ(FreeKB(), 8134u - 1 - 2 - 2 - 49);

  EXPECT_EQ(EntryCommand(CMD_DELETE_FILE, saved[1]), 0u);
  EXPECT_EQ(Names(List("BESLES-50000GAME")), (std::vector<std::string>{"icon.sys", "empty", "twoblocks"}));
  EXPECT_EQ(EntryCommand(CMD_DELETE_FILE, saved[1]), 0xFFFFFFFFu) << "already deleted";

  EXPECT_EQ(EntryCommand(CMD_REMOVE_DIR, Find("", "BESLES-50000GAME")), 0u);
  EXPECT_EQ(Names(List("")), std::vector<std::string>{"BASLUS-20001OTHER"});
  EXPECT_EQ(FreeKB(), 8134u - 1 - 1);

  // The card image holds what the device wrote.
  rig.Stop();
  EXPECT_EQ(rig.Card().List(), std::vector<std::string>{"BASLUS-20001OTHER"});
}

TEST_F(VirtualDeviceTest, FormatNeedsItsExactPayload) {
  ASSERT_EQ(CreateDir("SAVE"), 0u);
  std::vector<BYTE> tail = FormatPayload(), longer = FormatPayload(), small = FormatPayload();
  tail[15] = 'X';
  std::memcpy(longer.data(), "FORMAT 16MEG", 12);
  small[0] = 'f';
  for (const std::vector<BYTE>& payload : {tail, longer, small}) EXPECT_NE(Format(payload), 0u);
  EXPECT_EQ(Names(List("")), std::vector<std::string>{"SAVE"});

  EXPECT_EQ(Format(FormatPayload()), 0u);
  EXPECT_EQ(CardStatus(), CARD_STATUS_CARD);
  EXPECT_TRUE(List("").empty());
  EXPECT_EQ(FreeKB(), 8134u);
  ASSERT_EQ(CreateDir("AFTER"), 0u);
  EXPECT_EQ(Names(List("")), std::vector<std::string>{"AFTER"});
  for (const auto& f : std::filesystem::directory_iterator(rig.dir)) {
    if (f.path().filename() == "card.ps2.journal")
      EXPECT_EQ(f.file_size(), 0u) << "the card's journal holds nothing between commands";
    else
      EXPECT_EQ(f.path().filename(), "card.ps2") << "no temporary file is left";
  }
}

TEST_F(VirtualDeviceTest, CardPutInAndTakenOut) {
  std::filesystem::remove(rig.CardPath());
  EXPECT_EQ(CardStatus(), CARD_STATUS_DEVICE_ONLY);

  // Card commands without a card answer in their usual shape and change nothing.
  CardDirEntry e{};
  EXPECT_EQ(FindFirst("", &e), 0xFFFFFFFEu);
  EXPECT_EQ(FindNext(&e), 0xFFFFFFFDu);
  CardDirEntry fake{};
  fake.length = 300;
  fake.mode = 0x2784;
  // A read has no status word: its wrong sum says it failed, never zeros as the card's bytes.
  Command(CMD_READ_FILE, EntryBytes(fake));
  ReceiveBlock(300);
  EXPECT_EQ(VerifyReceiveChecksum(), 1);
  EXPECT_EQ(AddFile(fake, "x", {1, 2, 3}), 0xFFFFFFFFu);
  EXPECT_EQ(CreateDir("X"), 0xFFFFFFFFu);
  EXPECT_EQ(EntryCommand(CMD_REMOVE_DIR, fake), 0xFFFFFFFFu);
  EXPECT_EQ(FreeKB(), 0u);
  EXPECT_NE(Format(FormatPayload()), 0u);
  EXPECT_FALSE(std::filesystem::exists(rig.CardPath()));

  // A card written beside the running device is found at the next status.
  CardImageBuilder(rig.CardPath()).AddSave("NEW");
  EXPECT_EQ(CardStatus(), CARD_STATUS_CARD);
  EXPECT_EQ(Names(List("")), std::vector<std::string>{"NEW"});
  // Another card written beside it and renamed over it, as a tool does.
  rig.Stop();
  std::string other = (rig.dir / "other.ps2").string();
  CardImageBuilder(other).AddSave("OTHER");
  rig.Start();
  std::filesystem::rename(other, rig.CardPath());
  EXPECT_EQ(CardStatus(), CARD_STATUS_CARD);
  EXPECT_EQ(Names(List("")), std::vector<std::string>{"OTHER"});
}

TEST_F(VirtualDeviceTest, CardMadeByTheBuilderIsServed) {
  rig.Stop();
  CardStamp stamp{2003, 7, 14, 21, 5, 59};
  rig.Card().AddSave("BESLES-1", stamp).AddFile("BESLES-1", "data", Pattern(3000, 9), stamp);
  rig.Card().AddFile("BESLES-1", "secret", {7}, {}, true);
  rig.Start();
  EXPECT_EQ(CardStatus(), CARD_STATUS_CARD);
  CardDirEntry save = Find("", "BESLES-1");
  EXPECT_EQ(save.created.year, 2003);
  EXPECT_EQ(save.created.month, 7);
  EXPECT_EQ(save.created.day, 14);
  EXPECT_EQ(save.created.hour, 21);
  EXPECT_EQ(save.created.minute, 5);
  EXPECT_EQ(save.created.second, 59);
  std::vector<CardDirEntry> files = List("BESLES-1");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(ReadFile(files[0]), Pattern(3000, 9));
  EXPECT_EQ(files[1].mode, 0x1784u | CARD_MODE_HIDDEN);
}

TEST_F(VirtualDeviceTest, CodeListImageReadAndWrittenBack) {
  std::vector<BYTE> image = ReadCodeList();
  ASSERT_EQ(image.size(), 131072u);
  EXPECT_EQ(image[124], 4);
  EXPECT_EQ(std::count(image.begin(), image.end(), 0), 131071);

  for (size_t i = 0; i < image.size(); i += 7) image[i] = static_cast<BYTE>(i);
  EXPECT_EQ(WriteCodeList(image), 0u);
  EXPECT_EQ(ReadCodeList(), image);
  EXPECT_EQ(ReadFileBytes(rig.CodesPath()), image);

  // The device memory needs no card, and survives the device.
  std::filesystem::remove(rig.CardPath());
  EXPECT_EQ(CardStatus(), CARD_STATUS_DEVICE_ONLY);
  rig.Stop();
  rig.Start();
  EXPECT_EQ(ReadCodeList(), image);
}

TEST_F(VirtualDeviceTest, FaultsReachTheHost) {
  // A device that stops answering: the read gives up at once.
  rig.device().StopAnswering(true);
  SendCommand(CMD_CARD_STATUS);
  EndSend();
  EXPECT_EQ(g_bCommError, 1);
  EXPECT_EQ(ReceiveLong(), 0u);
  rig.device().StopAnswering(false);
  g_bCommError = 0;
  EXPECT_EQ(CardStatus(), CARD_STATUS_CARD) << "answers left over are dropped";

  rig.device().SpoilNextSum();
  Command(CMD_CARD_STATUS);
  ReceiveLong();
  EXPECT_EQ(VerifyReceiveChecksum(), 1);
  EXPECT_EQ(CardStatus(), CARD_STATUS_CARD);

  // A spoiled verdict: the command is refused and answered with a failure.
  rig.device().SpoilNextVerdict();
  SendCommand(CMD_CREATE_DIR);
  std::vector<BYTE> name = Field("REFUSED", 32);
  SendBlock(name.data(), name.size());
  EXPECT_NE(EndSend(), 0);
  EXPECT_EQ(StatusReply(), 0xFFFFFFFFu);
  EXPECT_TRUE(List("").empty());

  rig.device().AnswerNextCardStatus(0x12345678);
  rig.device().AnswerNextCardStatus(CARD_STATUS_DEVICE_ONLY);
  EXPECT_EQ(CardStatus(), 0x12345678u);
  EXPECT_EQ(CardStatus(), CARD_STATUS_DEVICE_ONLY);
  EXPECT_EQ(CardStatus(), CARD_STATUS_CARD);

  // A reply transfer cut short leaves the host with stale bytes and a wrong sum (the
  // sum only covers the last 32 bytes, so the cut falls among them).
  ASSERT_EQ(CreateDir("SAVE"), 0u);
  Command(CMD_FIND_FIRST, Field("", 64));
  rig.device().EndNextTransferEarly(90);
  CardDirEntry e{};
  ReceiveLong();
  std::vector<BYTE> rest = ReceiveBlock(sizeof e);
  EXPECT_EQ(VerifyReceiveChecksum(), 1);
  EXPECT_EQ(CardStatus(), CARD_STATUS_CARD);
}

TEST_F(VirtualDeviceTest, WireRules) {
  // Raw transfers: the verdict in a transfer of its own, the reply in 4096-byte
  // transfers with a shorter last one that ends with the device's sum.
  ResetLink();
  std::vector<BYTE> msg(g_cmdPreamble, g_cmdPreamble + 8);
  msg.push_back(CMD_READ_CODE_LIST);
  uint32_t sum = 0;
  for (BYTE b : msg) sum = sum * 2 + b;
  for (int s = 24; s >= 0; s -= 8) msg.push_back(static_cast<BYTE>(sum >> s));
  VirtualDevice& d = rig.device();
  auto transfer = [&](uint8_t ep, std::vector<BYTE>& buf) {
    std::promise<std::pair<uint32_t, uint32_t>> done;
    d.SubmitTransfer(ep, buf.data(), static_cast<uint32_t>(buf.size()),
                     [&](uint32_t st, uint32_t n) { done.set_value({st, n}); });
    return done.get_future().get();
  };
  EXPECT_EQ(transfer(VIRTUAL_DEVICE_OUT, msg), std::make_pair(0u, 13u));
  std::vector<BYTE> block(4096);
  EXPECT_EQ(transfer(VIRTUAL_DEVICE_IN, block), std::make_pair(0u, 4u));
  EXPECT_EQ(block[3], 0);
  for (int i = 0; i < 32; ++i) ASSERT_EQ(transfer(VIRTUAL_DEVICE_IN, block).second, 4096u);
  EXPECT_EQ(transfer(VIRTUAL_DEVICE_IN, block).second, 4u);

  // A command that does not start with the preamble is not answered.
  msg[0] ^= 1;
  EXPECT_EQ(transfer(VIRTUAL_DEVICE_OUT, msg).first, 0u);
  d.StopAnswering(true);
  std::promise<uint32_t> cancelled;
  d.SubmitTransfer(VIRTUAL_DEVICE_IN, block.data(), 4096, [&](uint32_t st, uint32_t) { cancelled.set_value(st); });
  d.CancelTransfers(VIRTUAL_DEVICE_IN);
  auto result = cancelled.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "completed before returning";
  EXPECT_EQ(result.get(), USBIO_ERR_CANCELED);
  d.StopAnswering(false);
}

TEST(VirtualDeviceSurface, DescriptorEndpointsAndProvider) {
  ResetAllModuleState();
  VirtualDeviceHarness rig(false);
  std::unique_ptr<UsbioDeviceProvider> provider = CreateVirtualDeviceProvider(rig.dir.c_str());
  ASSERT_EQ(provider->Count(), 1);
  std::shared_ptr<UsbioDevice> device = provider->Open(0);
  ASSERT_TRUE(device);
  EXPECT_EQ(provider->Open(0), device);
  uint8_t d[18];
  device->GetDeviceDescriptor(d);
  EXPECT_EQ(d[0], 18);
  EXPECT_EQ(d[1], 1);
  EXPECT_EQ(d[8] | d[9] << 8, 0x0547);
  EXPECT_EQ(d[10] | d[11] << 8, 0x2720);
  EXPECT_EQ(device->SetConfiguration(4096), 0u);
  EXPECT_EQ(device->ResetDevice(), 0u);
  for (uint8_t ep : {0x82, 0x02}) EXPECT_TRUE(device->HasEndpoint(ep));
  for (uint8_t ep : {0x81, 0x83, 0x01, 0x00}) {
    EXPECT_FALSE(device->HasEndpoint(ep));
    BYTE buf[16];
    std::promise<uint32_t> done;
    device->SubmitTransfer(ep, buf, sizeof buf, [&](uint32_t st, uint32_t) { done.set_value(st); });
    EXPECT_EQ(done.get_future().get(), USBIO_ERR_PIPE_NOT_FOUND);
  }

  // One device per process: another folder's device cannot run beside it.
  VirtualDeviceHarness other(false);
  EXPECT_EQ(OpenVirtualDevice(other.dir.c_str()), nullptr);
  EXPECT_EQ(CreateVirtualDeviceProvider((rig.dir / "missing").c_str())->Count(), 0);
  device.reset();
  provider.reset();
  EXPECT_NE(OpenVirtualDevice(other.dir.c_str()), nullptr);
}

}  // namespace
