// Bridges the host link and the emulator's channel: checks the preamble and the
// host's sum, answers with a verdict and a reply in 4096-byte transfers, and
// makes up what the emulator does differently (no preamble, its own sums and
// verdicts, no check on card status and find next). Card info, format and the
// device's code list are served here.
#include "platform/device/device_bridge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "emulator/emulator.h"
#include "platform/device/virtual_device.h"

namespace {

constexpr size_t kCodeListImageSize = 131072;
constexpr uint32_t kMaxFileBytes = MC_FAT_ENTRIES * CARD_CLUSTER_SIZE;
constexpr uint64_t kMaxArgs = 96 + 32 + 4 + uint64_t{kMaxFileBytes};
constexpr uint32_t kFailed = 0xFFFFFFFF;
const char kFormatPayload[16] = "FORMAT 8MEG";

// Argument bytes after the command byte, before data of a length given in them; -1
// for a code the device does not know.
int FixedArgs(uint8_t code) {
  switch (code) {
    case CMD_PROBE: case CMD_CARD_STATUS: case CMD_FIND_NEXT: case CMD_CARD_INFO: case CMD_READ_CODE_LIST: return 0;
    case CMD_FIND_FIRST: return 64;
    case CMD_READ_FILE: case CMD_WRITE_FILE: case CMD_REMOVE_DIR: case CMD_DELETE_FILE: return 96;
    case CMD_CREATE_DIR: return 32;
    case CMD_ADD_FILE: return 96 + 32 + 4;
    case CMD_SET_CLOCK: return 7;
    case CMD_FORMAT: return 16;
    case CMD_WRITE_CODE_LIST: return static_cast<int>(kCodeListImageSize);
    default: return -1;
  }
}

// How the emulator frames one command: whether it checks the arguments, the length of
// its reply (-1: the length of the entry sent) and whether it closes with its sum.
struct EmulatorFraming {
  bool check;
  int reply;
  bool close;
};

bool EmulatorServes(uint8_t code) { return code >= CMD_PROBE && code <= CMD_SET_CLOCK && code != 7; }

EmulatorFraming FramingOf(uint8_t code) {
  switch (code) {
    case CMD_CARD_STATUS: return {false, 4, false};
    case CMD_FIND_FIRST: return {true, 4 + 96, true};
    case CMD_FIND_NEXT: return {false, 4 + 96, true};
    case CMD_READ_FILE: return {true, -1, true};
    case CMD_WRITE_FILE: case CMD_SET_CLOCK: return {true, 0, false};
    default: return {true, 4, true};
  }
}

// Commands that read or change the card: they fail once it changed under the host.
bool TouchesCard(uint8_t code) { return EmulatorServes(code) && code != CMD_PROBE && code != CMD_SET_CLOCK; }

bool ChangesCard(uint8_t code) {
  return code == CMD_WRITE_FILE || code == CMD_REMOVE_DIR || code == CMD_DELETE_FILE || code == CMD_CREATE_DIR ||
         code == CMD_ADD_FILE;
}

uint32_t LoadLE32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint32_t LoadBE32(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

bool PeerPutLong(uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    if (!EmulatorPeerPut(static_cast<BYTE>(v >> shift))) return false;
  return true;
}

bool PeerGetLong(uint32_t* v) {
  *v = 0;
  for (int i = 0; i < 4; ++i) {
    BYTE b;
    if (!EmulatorPeerGet(&b)) return false;
    *v = *v << 8 | b;
  }
  return true;
}

// The box the program shows about a journal the card met: one refused, or one that
// could not be kept aside and keeps the card from being changed.
std::string JournalNotice(const CardJournalReport& journal) {
  if (journal.blocked())
    return "The memory card in port 0 cannot be changed now. " + CardJournalRefusedText(journal) +
           ", then read the card again.";
  return CardJournalRefusedText(journal) + ". Check the card's saves and repeat the change if you still want it.";
}

bool CardFileExists(const std::string& path, struct stat* st) {
  return stat(path.c_str(), st) == 0 && S_ISREG(st->st_mode);
}

}  // namespace

// A reply on its way to the host: summed bytes in 4096-byte transfers, the last one
// shorter, closed by the device's sum. Without a sink the bytes go nowhere. Faults
// may put another word in its first four bytes (the closing sum follows them) and
// cut its first transfer short.
class DeviceBridge::Reply {
 public:
  explicit Reply(const Sink* send) : send_(send) {}
  void Put(uint8_t b) {
    rawSum_ = rawSum_ * 2 + b;
    if (put_ < 4 && replaceFirstWord_) b = static_cast<uint8_t>(firstWord_ >> (24 - 8 * put_));
    ++put_;
    sum_ = sum_ * 2 + b;
    PutRaw(b);
  }
  void PutLong(uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) Put(static_cast<uint8_t>(v >> shift));
  }
  void PutZeros(uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) Put(0);
  }
  void PutBlock(const uint8_t* data, size_t n) {
    for (; n > 0 && put_ < 4 && replaceFirstWord_; ++data, --n) Put(*data);
    for (size_t i = 0; i < n; ++i) {
      rawSum_ = rawSum_ * 2 + data[i];
      sum_ = sum_ * 2 + data[i];
    }
    put_ += n;
    while (n > 0) {
      size_t piece = std::min(n, LINK_BLOCK_SIZE - block_.size());
      block_.insert(block_.end(), data, data + piece);
      if (block_.size() == LINK_BLOCK_SIZE) Flush();
      data += piece;
      n -= piece;
    }
  }
  // deviceSum covers the bytes as they were put; the host gets the sum of the bytes sent.
  void End(uint32_t deviceSum) {
    deviceSum += sum_ - rawSum_;
    for (int shift = 24; shift >= 0; shift -= 8) PutRaw(static_cast<uint8_t>(deviceSum >> shift));
    if (!block_.empty()) Flush();
  }
  uint32_t sum() const { return rawSum_; }
  void ReplaceFirstWord(uint32_t word) {
    replaceFirstWord_ = true;
    firstWord_ = word;
  }
  void CutFirstTransfer(uint32_t bytes) { cut_ = bytes; }

 private:
  void PutRaw(uint8_t b) {
    block_.push_back(b);
    if (block_.size() == LINK_BLOCK_SIZE) Flush();
  }
  void Flush() {
    if (block_.size() > cut_) block_.resize(cut_);
    cut_ = UINT32_MAX;
    if (send_) (*send_)(std::move(block_));
    block_.clear();
    block_.reserve(LINK_BLOCK_SIZE);
  }
  const Sink* send_;
  std::vector<uint8_t> block_;
  uint32_t rawSum_ = 0;
  uint32_t sum_ = 0;
  uint64_t put_ = 0;
  bool replaceFirstWord_ = false;
  uint32_t firstWord_ = 0;
  uint32_t cut_ = UINT32_MAX;
};

DeviceBridge::DeviceBridge(const std::string& dir, Sink send, std::function<void()> newCommand,
                           std::function<void()> silence)
    : dir_(dir),
      cardPath_(dir + "/card.ps2"),
      codesPath_(dir + "/codes.bin"),
      send_(std::move(send)),
      newCommand_(std::move(newCommand)),
      silence_(std::move(silence)) {}

DeviceBridge::~DeviceBridge() { DropCard(); }

void DeviceBridge::AimFault(const DeviceFault& fault) {
  std::lock_guard<std::mutex> lock(faultMutex_);
  aimed_.push_back(fault);
  if (aimed_.back().nth == 0) aimed_.back().nth = 1;
}

void DeviceBridge::AnswerNextCardStatus(uint32_t status) {
  std::lock_guard<std::mutex> lock(faultMutex_);
  uint32_t queued = 0;
  for (const DeviceFault& f : aimed_)
    if (f.kind == DeviceFaultKind::kStatus && f.code == CMD_CARD_STATUS) queued = std::max(queued, f.nth);
  aimed_.push_back({DeviceFaultKind::kStatus, CMD_CARD_STATUS, queued + 1, status});
}

// A command begins: the faults aimed at it hit it, the others come one command nearer.
void DeviceBridge::ArmFaults() {
  std::lock_guard<std::mutex> lock(faultMutex_);
  hit_ = Hit{};
  for (auto it = aimed_.begin(); it != aimed_.end();) {
    if (it->code != 0 && it->code != code_) {
      ++it;
      continue;
    }
    if (--it->nth > 0) {
      ++it;
      continue;
    }
    switch (it->kind) {
      case DeviceFaultKind::kStopAnswering: hit_.stop = true; break;
      case DeviceFaultKind::kSpoilSum: hit_.spoilSum = true; break;
      case DeviceFaultKind::kSpoilVerdict: hit_.spoilVerdict = true; break;
      case DeviceFaultKind::kStatus:
        hit_.status = true;
        hit_.statusValue = it->value;
        break;
      case DeviceFaultKind::kShortTransfer: hit_.shortBytes = it->value; break;
      case DeviceFaultKind::kSlow: hit_.slowMs = it->value; break;
      case DeviceFaultKind::kCardSwapped:
      case DeviceFaultKind::kCardRewritten:
        hit_.cardChange = it->kind;
        hit_.cardChangeAt = it->value;
        break;
    }
    it = aimed_.erase(it);
  }
}

void DeviceBridge::Receive(const uint8_t* data, size_t length) {
  size_t i = 0;
  if (!inMessage_) {
    // A command starts a transfer with the preamble; anything else is dropped, and so
    // is the empty write that ends a message of whole blocks.
    if (length < 9 || std::memcmp(data, g_cmdPreamble, 8) != 0) return;
    int fixed = FixedArgs(data[8]);
    if (fixed < 0 && length < 13) return;
    newCommand_();
    inMessage_ = true;
    code_ = data[8];
    ArmFaults();
    sum_ = 0;
    for (i = 0; i < 9; ++i) sum_ = sum_ * 2 + data[i];
    // A code the device does not know takes the rest of its transfer, the sum last.
    argsNeed_ = fixed >= 0 ? static_cast<uint64_t>(fixed) : length - 13;
    argsGot_ = 0;
    args_.clear();
    variablePending_ = code_ == CMD_WRITE_FILE || code_ == CMD_ADD_FILE;
    tooLong_ = false;
    sumGot_ = 0;
  }
  for (; i < length; ++i) {
    uint8_t b = data[i];
    if (argsGot_ < argsNeed_) {
      sum_ = sum_ * 2 + b;
      if (args_.size() < kMaxArgs)
        args_.push_back(b);
      else
        tooLong_ = true;
      if (++argsGot_ == argsNeed_ && variablePending_) {
        variablePending_ = false;
        argsNeed_ += VariableLength();
      }
      continue;
    }
    sumBytes_[sumGot_++] = b;
    if (sumGot_ == 4) {
      inMessage_ = false;
      Execute();
      return;
    }
  }
}

uint64_t DeviceBridge::VariableLength() const {
  if (code_ == CMD_WRITE_FILE) return LoadLE32(args_.data() + 64);
  return LoadBE32(args_.data() + 96 + 32);
}

// The card in the port and another image of the device's folder trade names, as a
// user takes one card out and puts another in between two commands.
void DeviceBridge::SwapCard() {
  const std::string other = dir_ + "/" + kOtherCardName;
  if (renameat2(AT_FDCWD, other.c_str(), AT_FDCWD, cardPath_.c_str(), RENAME_EXCHANGE) == 0) return;
  // An empty port takes the other card; a card in it is never written over.
  struct stat st;
  if (CardFileExists(cardPath_, &st) || std::rename(other.c_str(), cardPath_.c_str()) != 0)
    std::printf("Virtual device: no card image %s to put into the port.\n", other.c_str());
}

// Another program copies the other image of the device's folder over the card, in
// place, and puts the card file's times back as they were.
void DeviceBridge::RewriteCard() {
  std::ifstream in(dir_ + "/" + kOtherCardName, std::ios::binary);
  const std::vector<char> other{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  struct stat st;
  const int fd = open(cardPath_.c_str(), O_WRONLY | O_CLOEXEC);
  bool done = fd >= 0 && fstat(fd, &st) == 0 && !other.empty() &&
              pwrite(fd, other.data(), other.size(), 0) == static_cast<ssize_t>(other.size()) &&
              ftruncate(fd, static_cast<off_t>(other.size())) == 0;
  if (done) {
    const timespec times[2] = {st.st_atim, st.st_mtim};
    done = futimens(fd, times) == 0;
  }
  if (fd >= 0) close(fd);
  if (!done) std::printf("Virtual device: cannot copy %s over the card in the port.\n", kOtherCardName);
}

void DeviceBridge::ChangeCardAt(uint32_t moment) {
  if (!hit_.cardChange || hit_.cardChangeAt != moment) return;
  if (hit_.cardChange == DeviceFaultKind::kCardSwapped)
    SwapCard();
  else
    RewriteCard();
  hit_.cardChange.reset();
}

// A change due inside the command's write is made by the card at that moment, on the
// emulator's thread, while this one waits for the command.
void DeviceBridge::ChangeCardInItsWrite() {
  if (!hit_.cardChange || (hit_.cardChangeAt != kJournalOnDisk && hit_.cardChangeAt != kBeforeTheImageWrite)) return;
  const uint32_t moment = hit_.cardChangeAt;
  card_->ChangeAtNextWrite(moment == kJournalOnDisk ? OpenCard::WriteMoment::kJournalOnDisk
                                                    : OpenCard::WriteMoment::kImageAboutToBeWritten,
                           [this, moment] { ChangeCardAt(moment); });
}

void DeviceBridge::Execute() {
  ChangeCardAt(kBeforeTheCommand);
  if (hit_.stop) {
    if (silence_) silence_();
    return;
  }
  if (hit_.slowMs) std::this_thread::sleep_for(std::chrono::milliseconds(hit_.slowMs));
  bool accepted = LoadBE32(sumBytes_) == sum_ && !hit_.spoilVerdict;
  send_(std::vector<uint8_t>{0, 0, 0, static_cast<uint8_t>(accepted ? 0 : 1)});

  Reply reply(&send_);
  if (hit_.status) reply.ReplaceFirstWord(hit_.statusValue);
  reply.CutFirstTransfer(hit_.shortBytes);
  if (accepted)
    Serve(reply);
  else
    Harmless(reply);
}

void DeviceBridge::Serve(Reply& reply) {
  switch (code_) {
    case CMD_CARD_STATUS:
      // A status put in by a fault stands for the card's: the card is not looked at.
      reply.PutLong(hit_.status ? 0 : CardStatus());
      break;
    case CMD_CARD_INFO: {
      // A card the host has not been told of, or one that changes while its FAT is
      // counted, answers that the card changed, never another card's free space.
      const bool ready = CardReady();
      if (cardChanged_) return Harmless(reply, true);
      if (!ready) return Harmless(reply);
      ChangeCardAt(kWhileItRuns);
      const int free = McCountFreeClusters();
      if (!card_->InPort()) return Harmless(reply, true);
      reply.PutLong(static_cast<uint32_t>(g_mcAllocClusters));
      reply.PutLong(static_cast<uint32_t>(free));
      break;
    }
    case CMD_FORMAT:
      reply.PutLong(Format());
      break;
    case CMD_READ_CODE_LIST:
      // A memory that cannot be read whole is never answered as read: its sum is wrong.
      if (!ReadCodeList(reply)) {
        reply.End(~reply.sum());
        return;
      }
      break;
    case CMD_WRITE_CODE_LIST:
      reply.PutLong(WriteCodeList());
      break;
    default: {
      if (!EmulatorServes(code_)) return;
      bool impossibleRead = code_ == CMD_READ_FILE && LoadLE32(args_.data() + 64) > kMaxFileBytes;
      uint32_t sum = 0;
      const bool ready = CardReady();
      // Once the card changed under the host, every card command fails until it asks
      // for the card status.
      if (TouchesCard(code_) && cardChanged_) return Harmless(reply, true);
      if (tooLong_ || impossibleRead || !ready) return Harmless(reply);
      ChangeCardAt(kWhileItRuns);
      ChangeCardInItsWrite();
      const bool forwarded = Forward(code_, args_, reply, &sum);
      // A command that wrote nothing leaves no change due at the next one.
      card_->ChangeAtNextWrite(OpenCard::WriteMoment::kJournalOnDisk, nullptr);
      if (!forwarded) return Harmless(reply);
      ChangeCardAt(kAfterItRan);
      // A change that a journal kept the card from taking is told again at the next read of the card.
      if (ChangesCard(code_) && card_->journal().blocked()) PostVirtualDeviceNotice(JournalNotice(card_->journal()));
      if (FramingOf(code_).reply != 0) Finish(reply, sum);
      return;
    }
  }
  Finish(reply, reply.sum());
}

void DeviceBridge::Finish(Reply& reply, uint32_t sum) { reply.End(sum ^ (hit_.spoilSum ? 1u : 0u)); }

// The answer of a command that cannot be carried out: a failure status, or empty data,
// in the shape the host reads; changed: the status says the card is not the host's.
void DeviceBridge::Harmless(Reply& reply, bool changed) {
  switch (code_) {
    case CMD_FIND_FIRST:
    case CMD_FIND_NEXT:
      reply.PutLong(changed ? CARD_STATUS_CHANGED : code_ == CMD_FIND_FIRST ? 0xFFFFFFFE : 0xFFFFFFFD);
      reply.PutZeros(sizeof(CardDirEntry));
      break;
    case CMD_READ_FILE:
      // No status word: the wrong closing sum is the failure the host sees.
      reply.PutZeros(std::min<uint64_t>(args_.size() >= 68 ? LoadLE32(args_.data() + 64) : 0, kMaxFileBytes));
      reply.End(~reply.sum());
      return;
    case CMD_CARD_INFO:
      reply.PutLong(changed ? CARD_STATUS_CHANGED : 0);
      reply.PutLong(0);
      break;
    case CMD_READ_CODE_LIST:
      // A memory that cannot be read whole is never answered as read: its sum is wrong.
      if (!ReadCodeList(reply)) {
        reply.End(~reply.sum());
        return;
      }
      break;
    case CMD_WRITE_FILE:
    case CMD_SET_CLOCK:
      return;
    default:
      if (FixedArgs(code_) < 0) return;
      reply.PutLong(changed ? CARD_STATUS_CHANGED : kFailed);
      break;
  }
  Finish(reply, reply.sum());
}

// Runs one command on the emulator: the code raw, the arguments with their sum and
// verdict where it checks them, its reply, and a verdict on its closing sum. The host
// gets the emulator's own sum, so a reply the emulator marks as bad stays bad.
bool DeviceBridge::Forward(uint8_t code, const std::vector<uint8_t>& args, Reply& reply, uint32_t* closingSum) {
  EmulatorFraming framing = FramingOf(code);
  uint32_t before = EmulatorCommandsDone();
  if (!EmulatorPeerPut(code) || !EmulatorPeerPutBlock(args.data(), args.size())) return false;
  uint32_t argsSum = 0;
  for (uint8_t b : args) argsSum = argsSum * 2 + b;
  uint32_t verdict = 0;
  if (framing.check && (!PeerPutLong(argsSum) || !PeerGetLong(&verdict) || verdict != 0)) return false;

  uint64_t length = framing.reply >= 0 ? static_cast<uint64_t>(framing.reply) : LoadLE32(args.data() + 64);
  uint8_t piece[LINK_BLOCK_SIZE];
  for (uint64_t left = length; left > 0;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, sizeof piece));
    if (!EmulatorPeerGetBlock(piece, n)) return false;
    reply.PutBlock(piece, n);
    left -= n;
  }
  *closingSum = reply.sum();
  if (framing.close && (!PeerGetLong(closingSum) || !PeerPutLong(*closingSum == reply.sum() ? 0 : 1))) return false;
  EmulatorWaitCommandsDone(before + 1);
  return true;
}

uint32_t DeviceBridge::CardStatus() {
  const bool inPort = CardInPort();
  // The host now knows the card that is in the port.
  cardChanged_ = false;
  if (!inPort) return CARD_STATUS_DEVICE_ONLY;
  // A card that is not formatted, or whose image is cut short or damaged, is in the port but cannot be read.
  return EmulatorRunning() && card_ ? (cardReadable_ ? CARD_STATUS_CARD : CARD_STATUS_UNREADABLE) : CARD_STATUS_DEVICE_ONLY;
}

bool DeviceBridge::CardReady() { return CardInPort() && EmulatorRunning() && card_ && cardReadable_; }

// Whether a card image is in the port, looked at before every card command. Another
// file at the path, the file changed under the device, or the file gone is a card
// taken out (and maybe another put in), which the device mounts afresh and which the
// host is told of by the next card command.
bool DeviceBridge::CardInPort() {
  struct stat st;
  if (!CardFileExists(cardPath_, &st)) {
    if (card_) cardChanged_ = true;
    DropCard();
    return false;
  }
  if (card_ && EmulatorRunning() && card_->InPort()) return true;
  if (card_) cardChanged_ = true;
  LoadCard();
  return true;
}

// The emulator stops before the card it works on is closed.
void DeviceBridge::DropCard() {
  StopEmulator();
  card_.reset();
  cardReadable_ = false;
}

void DeviceBridge::LoadCard() {
  DropCard();
  CardJournalReport journal;
  card_ = OpenCard::Open(cardPath_, true, &journal);
  if (journal.outcome == CARD_JOURNAL_REFUSED) PostVirtualDeviceNotice(JournalNotice(journal));
  if (!card_) {
    std::printf("Virtual device: cannot open the card image %s.\n", cardPath_.c_str());
    return;
  }
  McUseCard(card_.get());
  StartEmulator();
  // The emulator reads the card's layout on its first card status; its answer is
  // 0 (a sum of 0) only for a formatted card.
  Reply status(nullptr);
  uint32_t sum;
  const bool formatted = Forward(CMD_CARD_STATUS, {}, status, &sum) && status.sum() == 0;
  // Every cluster the card's layout gives must be in the image: a short image would
  // be answered with bytes that were never read from it. Its superblock, FAT and root
  // must be readable too: a damaged one is never shown as an empty card.
  const int64_t wholeSize = int64_t{g_mcDataStart} + int64_t{g_mcAllocClusters} * CARD_PAGES_PER_CLUSTER * CARD_PAGE_SIZE;
  cardReadable_ = formatted && g_mcAllocClusters > 0 && card_->size() >= wholeSize && McCardReadable();
}

// Formats only the card the host was told of: 0 once it is formatted; CARD_STATUS_CHANGED
// when another card is in the port, or comes in while the fresh image is written (that
// card stays as it is); a failure otherwise.
uint32_t DeviceBridge::Format() {
  if (args_.size() != sizeof kFormatPayload || std::memcmp(args_.data(), kFormatPayload, sizeof kFormatPayload) != 0)
    return kFailed;
  const bool inPort = CardInPort();
  if (cardChanged_) return CARD_STATUS_CHANGED;
  if (!inPort || !card_) return kFailed;
  CardJournalReport journal;
  std::string fresh;
  if (!WriteFormattedCardBeside(cardPath_, &journal, &fresh)) {
    if (journal.blocked()) PostVirtualDeviceNotice(JournalNotice(journal));
    return kFailed;
  }
  ChangeCardAt(kWhileItRuns);
  switch (ReplaceOpenCard(fresh, cardPath_, *card_)) {
    case CardReplaced::kDone:
      LoadCard();
      return 0;
    case CardReplaced::kCardChanged:
      return CARD_STATUS_CHANGED;
    case CardReplaced::kFailed:
      break;
  }
  return kFailed;
}

bool DeviceBridge::ReadCodeList(Reply& reply) {
  // A device whose memory was never written holds an empty list: used length 4, no games.
  std::vector<uint8_t> image(kCodeListImageSize, 0);
  image[124] = 4;
  bool whole = true;
  if (FILE* f = std::fopen(codesPath_.c_str(), "rb")) {
    whole = std::fread(image.data(), 1, image.size(), f) == image.size();
    std::fclose(f);
  } else {
    whole = errno == ENOENT;
  }
  for (uint8_t b : image) reply.Put(b);
  return whole;
}

// 0 once codes.bin holds the new list; a failure leaves the old one whole and
// says whether the PC's disk was full.
uint32_t DeviceBridge::WriteCodeList() {
  if (args_.size() != kCodeListImageSize) return kFailed;
  if (WriteFileAtomically(codesPath_, args_.data(), args_.size())) return 0;
  return errno == ENOSPC || errno == EDQUOT ? CARD_STATUS_PC_DISK_FULL : CARD_STATUS_PC_WRITE_FAILED;
}
