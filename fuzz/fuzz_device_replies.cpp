// Replies of a device to the host's card read, check-in and check-out: every
// status, entry, length, icon.sys byte and file byte comes from the input; the
// device answers every command (sums correct unless the input spoils them), so
// the program never ends and every save it lists is sound.
#include <cstring>
#include <deque>
#include <string>

#include "database/save_file_builder.h"
#include "fuzz_support.h"

namespace {

FuzzView* g_view = nullptr;

// The input read from the front, in the order the device answers; zeros once it runs out.
class Cursor {
 public:
  Cursor(const uint8_t* data, size_t size) : at_(data), end_(data + size) {}
  size_t left() const { return static_cast<size_t>(end_ - at_); }
  uint8_t Byte() { return at_ < end_ ? *at_++ : 0; }
  uint32_t Long() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | Byte();
    return v;
  }
  std::vector<uint8_t> Bytes(size_t n) {
    n = std::min(n, left());
    std::vector<uint8_t> out(at_, at_ + n);
    at_ += n;
    return out;
  }

 private:
  const uint8_t* at_;
  const uint8_t* end_;
};

// The device: takes the host's command bytes; the first read after them gets the
// verdict, the reads after that the reply, shaped as the command expects.
class FuzzDevice {
 public:
  explicit FuzzDevice(Cursor& in) : in_(in) {
    s_active = this;
    SetLinkPipe(&FuzzDevice::Read, &FuzzDevice::Write);
  }
  ~FuzzDevice() {
    SetLinkPipe(nullptr, nullptr);
    s_active = nullptr;
  }

 private:
  static int Write(const BYTE* buf, int n) {
    FuzzDevice* d = s_active;
    if (!d->sent_) d->command_.clear();
    d->sent_ = true;
    d->command_.insert(d->command_.end(), buf, buf + n);
    return n;
  }

  static int Read(BYTE* buf) {
    FuzzDevice* d = s_active;
    std::memset(buf, 0, LINK_BLOCK_SIZE);
    if (d->sent_) {
      d->sent_ = false;
      d->Answer(buf);
    } else {
      for (int i = 0; i < LINK_BLOCK_SIZE; ++i) buf[i] = d->NextByte();
    }
    return LINK_BLOCK_SIZE;
  }

  // The reply stream: its bytes, the zeros the host asked for beyond them, its sum.
  BYTE NextByte() {
    if (!body_.empty()) {
      BYTE b = body_.front();
      body_.pop_front();
      return b;
    }
    if (zeros_ > 0) {
      --zeros_;
      return 0;
    }
    if (sumLeft_ == 0) return 0;
    return static_cast<BYTE>(sum_ >> (8 * --sumLeft_));
  }

  void Byte(BYTE b) {
    body_.push_back(b);
    sum_ = sum_ * 2 + b;
  }
  void Long(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) Byte(static_cast<BYTE>(v >> s));
  }
  // n reply bytes: what the input holds, then zeros.
  void Bytes(uint64_t n) {
    std::vector<BYTE> given = in_.Bytes(static_cast<size_t>(std::min<uint64_t>(n, 1 << 16)));
    for (BYTE b : given) Byte(b);
    zeros_ = n - given.size();
    // A zero byte only doubles the sum.
    for (uint64_t i = 0; i < zeros_ && i < 32; ++i) sum_ *= 2;
  }
  uint32_t Status() {
    // The end of a listing once the input runs out.
    if (in_.left() == 0) return 0xFFFFFFFF;
    uint8_t pick = in_.Byte();
    return pick < 200 ? 0 : pick < 230 ? 0xFFFFFFFF : in_.Long();
  }

  void Answer(BYTE* buf) {
    body_.clear();
    sum_ = 0;
    zeros_ = 0;
    static const BYTE kPreamble[8] = {0x21, 0x08, 0x19, 0x83, 0x14, 0x02, 0x19, 0x79};
    bool command = command_.size() >= 13 && std::memcmp(command_.data(), kPreamble, 8) == 0;
    BYTE code = command ? command_[8] : 0;
    uint8_t fault = in_.Byte();
    // Verdict: a match unless the input spoils it.
    if (fault == 0xFF) buf[3] = 1;
    switch (code) {
      case CMD_FIND_FIRST:
      case CMD_FIND_NEXT:
        Long(Status());
        Bytes(sizeof(CardDirEntry));
        break;
      case CMD_READ_FILE: {
        uint32_t length = 0;
        if (command_.size() >= 9 + 68) std::memcpy(&length, &command_[9 + 64], 4);
        Bytes(length);
        break;
      }
      case CMD_CARD_INFO:
        Long(in_.Long());
        Long(in_.Long());
        break;
      case CMD_SET_CLOCK:
        break;
      default:
        Long(Status());
        break;
    }
    if (fault == 0xFE) ++sum_;
    sumLeft_ = 4;
  }

  static inline FuzzDevice* s_active = nullptr;
  Cursor& in_;
  std::vector<BYTE> command_;
  bool sent_ = false;
  std::deque<BYTE> body_;
  uint64_t zeros_ = 0;
  uint32_t sum_ = 0;
  int sumLeft_ = 0;
};

}  // namespace

namespace {

std::string Name64(const char* name) { return std::string(name, strnlen(name, 64)); }

// The tree the read built: every save and file there, with a terminated title.
void CheckTree() {
  FUZZ_CHECK(g_cardItemCount >= 0 && g_cardItemCount <= g_cardItemCapacity);
  for (int i = 0; i < g_cardItemCount; ++i) {
    const CardItem* save = g_cardItems[i];
    FUZZ_CHECK(save != nullptr);
    FUZZ_CHECK(strnlen(save->title, sizeof save->title) < sizeof save->title);
    FUZZ_CHECK(save->childCount >= 0);
    CardItem** children = CardItemChildren(save);
    FUZZ_CHECK(save->childCount == 0 || children != nullptr);
    for (int j = 0; j < save->childCount; ++j) {
      FUZZ_CHECK(children[j] != nullptr);
      FUZZ_CHECK(strnlen(children[j]->title, sizeof children[j]->title) < sizeof children[j]->title);
    }
  }
}

void ReadAndShow(int pick) {
  g_view->view->ReadCardDirectory();
  FUZZ_CHECK(!g_bCommError && g_view->view->m_bBusy == 0);
  CheckTree();
  g_view->view->BuildIndexPage(g_view->Path("webcv/index.htm").c_str());
  if (g_cardItemCount > 0) {
    g_openSave = pick % g_cardItemCount;
    g_view->view->BuildFilePage(g_view->Path("webcv/file/file.htm").c_str());
  }
}

// A check-in of one save leaves a work copy that loads whole: with the save's
// record, or without it when the check-in told the user why it stored nothing.
void CheckIn(int pick) {
  std::string work = g_view->Path("datacv/cheats2.db"), db = g_view->Path("datacv/cheats.db");
  std::filesystem::remove(work);
  std::filesystem::remove(db);
  if (g_cardItemCount == 0) return;
  size_t shown = g_view->host.messages.size();
  g_view->view->AppendSaveRecord(pick % g_cardItemCount, "name", "desc");
  bool told = g_view->host.messages.size() != shown;
  if (!std::filesystem::exists(work)) return;
  std::filesystem::rename(work, db);
  shown = g_view->host.messages.size();
  g_view->view->LoadDatabaseHeaders();
  FUZZ_CHECK(g_view->host.messages.size() == shown);
  FUZZ_CHECK(told ? g_dbCount <= 1 : g_dbCount == 1);
}

// A check-out of a record for the first save, as the device answers.
void CheckOut() {
  if (g_cardItemCount == 0) return;
  RecordPlan plan{Name64(g_cardItems[0]->entry.name), "title", "name", "desc", {},
                  {{"icon.sys", Fill(964, 1)}, {"DATA", Fill(3000, 2)}, {"PIC.JPG", Fill(10, 3)}}};
  WriteBytes(g_view->Path("datacv/cheats.db"), BuildSaveFile({plan}));
  g_view->view->LoadDatabaseHeaders();
  g_bCardRead = 1;
  g_view->view->RestoreSavesToCard("list=MCDAT000");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InitFuzzRun();
  g_view = new FuzzView();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Cursor in(data, size);
  g_view->view->FreeCardDirectory();
  ResetLinkState();
  g_view->host.messages.clear();
  int pick = in.Byte();
  FuzzDevice device(in);
  try {
    ReadAndShow(pick);
    CheckIn(pick);
    CheckOut();
  } catch (const ProcessEnded&) {
    FUZZ_CHECK(!"the program ended while the device answered every command");
  }
  // Nothing of an input stays allocated, so the leak check sees each input whole.
  g_view->view->FreeCardDirectory();
  return 0;
}
