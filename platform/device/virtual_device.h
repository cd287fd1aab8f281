// The virtual Tarrow device: speaks the host link and serves the card from
// an image through the device emulator (see LUMIO_VIRTUAL_DEVICE). Port 0
// holds a card while DIR/card.ps2 exists; the device's own memory (its
// cheat-code list) is DIR/codes.bin. Only one virtual device runs at a time,
// because the emulator it drives is one per process.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/usbio/usbio.h"

struct CardJournalReport;
class OpenCard;

constexpr uint16_t VIRTUAL_DEVICE_VENDOR = 0x0547;
constexpr uint16_t VIRTUAL_DEVICE_PRODUCT = 0x2720;
constexpr uint8_t VIRTUAL_DEVICE_IN = 0x82;
constexpr uint8_t VIRTUAL_DEVICE_OUT = 0x02;

// A misbehaviour of the device for tests, aimed at one command.
enum class DeviceFaultKind {
  kStopAnswering,  // the device answers nothing from that command on (it is not carried out)
  kSpoilSum,       // the reply's closing sum is wrong
  kSpoilVerdict,   // the verdict says the host's sum did not match; the command is not carried out
  kStatus,         // the reply's first word is value (for CMD_CARD_STATUS: the card status)
  kShortTransfer,  // the reply's first transfer ends after value bytes; the rest of its block is lost
  kCardSwapped,    // the card in the port and kOtherCardName trade places; value: when (CardChangeMoment)
  kCardRewritten,  // kOtherCardName's bytes are copied over the card in the port, in place, keeping its size
                   // and modification time; value: when (CardChangeMoment)
  kSlow,           // the device takes value milliseconds before it answers the command
};

// When a kCardSwapped or kCardRewritten fault changes the card, as seen from a card
// command.
enum CardChangeMoment : uint32_t {
  kBeforeTheCommand = 0,  // before the device looks at the card for the command
  kWhileItRuns = 1,       // after the device looked at the card, before the command is carried out
                          // (a format: after its fresh card is written, before it replaces the card)
  kAfterItRan = 2,        // after the command was carried out, before the device answers it (the
                          // commands the emulator serves)
  // In a command that changes the card: its journal is on the PC's disk, and the
  // device's last look at the card before it writes the image is still to come.
  kJournalOnDisk = 3,
  // In a command that changes the card: after the device's last look at the card,
  // right before it writes the command's pages into the image.
  kBeforeTheImageWrite = 4,
};

struct DeviceFault {
  DeviceFaultKind kind;
  uint8_t code = 0;    // the command code it is aimed at; 0: any command
  uint32_t nth = 1;    // the N-th command of that code from now (1: the next)
  uint32_t value = 0;  // kStatus: the word answered; kShortTransfer: the bytes the transfer keeps; kSlow: ms
};

// The card image in the device's folder that a kCardSwapped fault puts into the port
// (the card taken out takes its name) or a kCardRewritten fault copies over the card.
constexpr const char* kOtherCardName = "other.ps2";

// Faults written as text (LUMIO_TEST_DEVICE_FAULT): items joined by ',', each
// KIND[=VALUE][@CODE[#N]] with KIND one of silent, spoil-sum, spoil-verdict,
// status (also card-status; without @CODE aimed at CMD_CARD_STATUS), short,
// card-swapped and slow. For example "spoil-verdict@18#2" refuses the second code-list write, and
// "card-swapped@11" puts other.ps2 into the port before the next add. False,
// with nothing added, when the text is not of this form.
bool ParseDeviceFaults(const std::string& text, std::vector<DeviceFault>* faults);

class VirtualDevice : public UsbioDevice {
 public:
  explicit VirtualDevice(const std::string& dir);
  ~VirtualDevice() override;

  void GetDeviceDescriptor(uint8_t descriptor[18]) override;
  uint32_t SetConfiguration(uint32_t maxTransferSize) override;
  // Drops a half-received command and every reply not yet read.
  uint32_t ResetDevice() override;
  bool HasEndpoint(uint8_t endpoint) override;
  // Completions run on the device's own thread (CancelTransfers: on the caller's).
  void SubmitTransfer(uint8_t endpoint, uint8_t* buffer, uint32_t length, Completion done) override;
  void CancelTransfers(uint8_t endpoint) override;

  // Faults for tests. While not answering, IN transfers stay pending until they are
  // cancelled or answering resumes.
  void StopAnswering(bool on);
  bool Answering() const;
  // Runs (on the device's thread) when an aimed kStopAnswering fault silences the device.
  void OnSilenced(std::function<void()> hook);
  // Aims a fault at a later command. Faults aimed at the same command all apply.
  void AimFault(const DeviceFault& fault);
  // The next reply carries a wrong sum.
  void SpoilNextSum();
  // The next verdict says the host's sum did not match; the command is not carried out.
  void SpoilNextVerdict();
  // The next CMD_CARD_STATUS not yet given a status answers this one (each call queues one answer).
  void AnswerNextCardStatus(uint32_t status);
  // The next IN transfer ends after this many bytes; the rest of its block is lost.
  void EndNextTransferEarly(uint32_t bytes);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The virtual device of folder dir: the one already running for dir, or a new one;
// null (with a line on standard output) while another folder's device runs.
std::shared_ptr<VirtualDevice> OpenVirtualDevice(const char* dir);

// The devices of the virtual Tarrow device in folder dir (card image dir/card.ps2,
// device memory dir/codes.bin); the driver stand-in uses it when
// LUMIO_VIRTUAL_DEVICE is set.
std::unique_ptr<UsbioDeviceProvider> CreateVirtualDeviceProvider(const char* dir);

// A notice about the card the virtual device opened (a journal it refused), for the
// program to show; Take hands it over once and clears it, empty when there is none.
// A notice already waiting is not added again.
void PostVirtualDeviceNotice(const std::string& text);
std::string TakeVirtualDeviceNotice();

// A freshly formatted standard 8 MB card image at path, written atomically; false, with
// nothing written, when it cannot be or the journal beside it keeps the card from
// being changed (journal: what was done with that journal).
bool FormatCardImageFile(const std::string& path, CardJournalReport* journal = nullptr);
// The first step of it: sees to the journal beside path as FormatCardImageFile does and
// writes a freshly formatted card to a new file beside path, whole on the disk; *fresh
// names it. False, with nothing left beside path, when it cannot be.
bool WriteFormattedCardBeside(const std::string& path, CardJournalReport* journal, std::string* fresh);
// What became of a replace of the card open at a path.
enum class CardReplaced { kDone, kCardChanged, kFailed };
// Puts the file fresh (beside path) in place of card, the card open at path, and
// removes the card it replaced. Only that card is replaced: another file at path, or
// the card changed by another program, stays as it is (kCardChanged). The two files
// are exchanged in one step where the file system can; elsewhere the card is looked at
// right before the rename. fresh is gone afterwards.
CardReplaced ReplaceOpenCard(const std::string& fresh, const std::string& path, const OpenCard& card);
