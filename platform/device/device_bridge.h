// The virtual device's command side: takes the host's command messages
// transfer by transfer, serves each one through the device emulator or by
// itself, and hands back the transfers of the answer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/device/virtual_device.h"

class OpenCard;

class DeviceBridge {
 public:
  // send: one IN transfer of the answer; newCommand: a command begins, so answers the
  // host has not read are stale; silence: an aimed fault stops the device answering.
  using Sink = std::function<void(std::vector<uint8_t> transfer)>;
  DeviceBridge(const std::string& dir, Sink send, std::function<void()> newCommand,
               std::function<void()> silence = nullptr);
  ~DeviceBridge();

  // One OUT transfer from the host. Runs a command once its message is complete.
  void Receive(const uint8_t* data, size_t length);
  // Forgets a command message received in part.
  void Reset() { inMessage_ = false; }

  // Faults for tests; any thread.
  void AimFault(const DeviceFault& fault);
  void AnswerNextCardStatus(uint32_t status);

  class Reply;

 private:
  void Execute();
  void Serve(Reply& reply);
  void Harmless(Reply& reply, bool changed = false);
  void Finish(Reply& reply, uint32_t sum);
  bool Forward(uint8_t code, const std::vector<uint8_t>& args, Reply& reply, uint32_t* closingSum);
  uint32_t CardStatus();
  bool CardReady();
  bool CardInPort();
  void LoadCard();
  void DropCard();
  uint32_t Format();
  // False when the device's memory exists but could not be read whole.
  bool ReadCodeList(Reply& reply);
  uint32_t WriteCodeList();
  uint64_t VariableLength() const;
  void ArmFaults();
  void ChangeCardAt(uint32_t moment);
  void ChangeCardInItsWrite();
  void SwapCard();
  void RewriteCard();

  std::string dir_;
  std::string cardPath_;
  std::string codesPath_;
  Sink send_;
  std::function<void()> newCommand_;
  std::function<void()> silence_;
  // The card the emulator serves: its open file, what tells it from another card, and
  // the journal of its command.
  std::unique_ptr<OpenCard> card_;
  bool cardChanged_ = false;  // the card changed since the host last asked for the card status
  bool cardReadable_ = false;

  // The command message being received.
  bool inMessage_ = false;
  uint8_t code_ = 0;
  std::vector<uint8_t> args_;
  uint64_t argsNeed_ = 0;
  uint64_t argsGot_ = 0;
  bool variablePending_ = false;
  bool tooLong_ = false;
  uint32_t sum_ = 0;
  uint8_t sumBytes_[4] = {};
  int sumGot_ = 0;

  // Faults aimed at later commands, and those that hit the command being run.
  std::mutex faultMutex_;
  std::vector<DeviceFault> aimed_;
  struct Hit {
    bool stop = false;
    bool spoilSum = false;
    bool spoilVerdict = false;
    bool status = false;
    uint32_t statusValue = 0;
    uint32_t shortBytes = UINT32_MAX;
    uint32_t slowMs = 0;
    std::optional<DeviceFaultKind> cardChange;  // kCardSwapped or kCardRewritten, when one is due
    uint32_t cardChangeAt = 0;                  // its CardChangeMoment
  } hit_;
};
