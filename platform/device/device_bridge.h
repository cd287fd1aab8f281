// The virtual device's command side: takes the host's command messages
// transfer by transfer, serves each one through the device emulator or by
// itself, and hands back the transfers of the answer.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

class DeviceBridge {
 public:
  // send: one IN transfer of the answer; newCommand: a command begins, so answers the
  // host has not read are stale.
  using Sink = std::function<void(std::vector<uint8_t> transfer)>;
  DeviceBridge(const std::string& dir, Sink send, std::function<void()> newCommand);
  ~DeviceBridge();

  // One OUT transfer from the host. Runs a command once its message is complete.
  void Receive(const uint8_t* data, size_t length);
  // Forgets a command message received in part.
  void Reset() { inMessage_ = false; }

  // Faults for tests; any thread.
  void SpoilNextSum();
  void SpoilNextVerdict();
  void AnswerNextCardStatus(uint32_t status);

  class Reply;

 private:
  void Execute();
  void Serve(Reply& reply);
  void Harmless(Reply& reply);
  void Finish(Reply& reply, uint32_t sum);
  bool Forward(uint8_t code, const std::vector<uint8_t>& args, Reply& reply, uint32_t* closingSum);
  uint32_t CardStatus();
  bool CardReady();
  void LoadCard();
  bool Format();
  void ReadCodeList(Reply& reply);
  bool WriteCodeList();
  uint64_t VariableLength() const;
  bool TakeFault(bool& fault);

  std::string cardPath_;
  std::string codesPath_;
  Sink send_;
  std::function<void()> newCommand_;
  dev_t cardDev_ = 0;
  ino_t cardIno_ = 0;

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

  std::mutex faultMutex_;
  bool spoilSum_ = false;
  bool spoilVerdict_ = false;
  std::deque<uint32_t> cardStatuses_;
};
