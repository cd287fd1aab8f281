// The virtual Tarrow device as the USB driver stand-in sees it: a descriptor,
// two bulk endpoints and transfers completed by the device's own thread.
#include "platform/device/virtual_device.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "link/link.h"
#include "platform/device/device_bridge.h"

namespace {

// A transfer the host submitted: its buffer, the buffer's length and the completion to call. The
// buffer is read or filled only when the device thread takes the transfer, so it has to stay valid
// until done runs.
struct Pending {
  uint8_t* buffer;
  uint32_t length;
  UsbioDevice::Completion done;
};

}  // namespace

// Each of the bridge's three callbacks captures this, and each one takes mutex itself. For that
// reason the bridge is only ever called with mutex released.
struct VirtualDevice::Impl {
  explicit Impl(const std::string& dir)
      : bridge(dir, [this](std::vector<uint8_t> t) { Send(std::move(t)); }, [this] { DropStaleAnswers(); },
               [this] { Silence(); }) {}

  // Device thread: takes the host's writes one by one and hands answers to its reads.
  void Run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      // Wakes for quit, for any OUT write, for any refused transfer, or when a waiting read has an
      // answer. The branches below give refused transfers first place, then answers, then writes.
      // As a result, answers already queued go out before the next write reaches the bridge.
      changed.wait(lock, [&] { return quit || !writes.empty() || !refused.empty() || CanAnswer(); });
      if (quit) return;
      if (!refused.empty()) {
        Pending p = std::move(refused.front());
        refused.pop_front();
        Complete(lock, p, USBIO_ERR_PIPE_NOT_FOUND, 0);
      } else if (CanAnswer()) {
        AnswerOne(lock);
      } else {
        Pending p = std::move(writes.front());
        writes.pop_front();
        // The write is copied before it completes. The bridge then works on its own bytes,
        // whatever the host does with the buffer once it has it back.
        std::vector<uint8_t> data(p.buffer, p.buffer + p.length);
        // The reset is taken under the lock and applied right before the next write. So a message
        // cut short before ResetDevice is forgotten on the device thread, which is the only thread
        // that touches the bridge.
        bool reset = resetRequested;
        resetRequested = false;
        Complete(lock, p, 0, p.length);
        // Receive can call Send, DropStaleAnswers or Silence, which all lock mutex. Holding the
        // lock here would deadlock on the non-recursive mutex.
        lock.unlock();
        if (reset) bridge.Reset();
        bridge.Receive(data.data(), data.size());
        lock.lock();
      }
    }
  }

  // Runs a completion outside the lock; CancelTransfers waits for those in flight.
  void Complete(std::unique_lock<std::mutex>& lock, Pending& p, uint32_t status, uint32_t bytes) {
    // While completing is above zero, a completion is running unlocked. The notify after the
    // decrement wakes a CancelTransfers waiting for it to reach zero.
    ++completing;
    lock.unlock();
    p.done(status, bytes);
    lock.lock();
    --completing;
    changed.notify_all();
  }

  bool CanAnswer() const { return answering && !reads.empty() && !answers.empty(); }

  void AnswerOne(std::unique_lock<std::mutex>& lock) {
    Pending p = std::move(reads.front());
    reads.pop_front();
    std::vector<uint8_t> answer = std::move(answers.front());
    answers.pop_front();
    // Example: a 512-byte read gets a 100-byte answer, so n is 100. If endEarly is 10, n becomes
    // 10 and the rest of that answer is dropped, not kept for the next read. Resetting endEarly
    // means only one transfer is cut.
    uint32_t n = std::min<uint32_t>(p.length, static_cast<uint32_t>(answer.size()));
    n = std::min(n, endEarly);
    endEarly = UINT32_MAX;
    std::memcpy(p.buffer, answer.data(), n);
    Complete(lock, p, 0, n);
  }

  // An answer transfer from the bridge (device thread); goes out as soon as a read waits.
  void Send(std::vector<uint8_t> transfer) {
    std::unique_lock<std::mutex> lock(mutex);
    // This runs on the device thread inside bridge.Receive. The loop hands out as many answers as
    // there are waiting reads.
    answers.push_back(std::move(transfer));
    while (CanAnswer()) AnswerOne(lock);
  }

  // An aimed fault: the device goes silent on its own thread.
  void Silence() {
    // The hook is copied under the lock and called outside it. That way it can call back into the
    // device.
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mutex);
      answering = false;
      hook = onSilenced;
    }
    if (hook) hook();
  }

  // Runs when the bridge starts a command. Answers from earlier commands that no read took are
  // thrown away, so they cannot be taken as answers to this command.
  void DropStaleAnswers() {
    std::lock_guard<std::mutex> lock(mutex);
    answers.clear();
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Pending> writes;   // OUT transfers not yet taken
  std::deque<Pending> reads;    // IN transfers waiting for an answer
  std::deque<Pending> refused;  // transfers on endpoints the device does not have
  std::deque<std::vector<uint8_t>> answers;
  int completing = 0;
  bool quit = false;
  bool answering = true;
  bool resetRequested = false;
  // Byte limit for the next answered read only; UINT32_MAX means no limit.
  uint32_t endEarly = UINT32_MAX;
  std::function<void()> onSilenced;
  // Lets CancelTransfers tell whether it is being called from a completion on the device thread.
  std::thread::id threadId;
  DeviceBridge bridge;
  std::thread thread;
};

VirtualDevice::VirtualDevice(const std::string& dir) : impl_(std::make_unique<Impl>(dir)) {
  // The thread is started only after Impl is fully built, because Run uses every member, bridge
  // included.
  impl_->thread = std::thread([this] { impl_->Run(); });
  impl_->threadId = impl_->thread.get_id();
}

VirtualDevice::~VirtualDevice() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->quit = true;
    impl_->changed.notify_all();
  }
  // After the join no thread touches the queues. The transfers left are cancelled without the
  // lock.
  impl_->thread.join();
  for (auto* queue : {&impl_->writes, &impl_->reads, &impl_->refused})
    for (Pending& p : *queue) p.done(USBIO_ERR_CANCELED, 0);
}

void VirtualDevice::GetDeviceDescriptor(uint8_t d[18]) {
  // A standard 18-byte USB device descriptor, with the vendor and product IDs stored low byte
  // first at bytes 8 to 11.
  const uint8_t descriptor[18] = {18, 1, 0x10, 0x01, 0xFF, 0xFF, 0xFF, 64,
                                  VIRTUAL_DEVICE_VENDOR & 0xFF, VIRTUAL_DEVICE_VENDOR >> 8,
                                  VIRTUAL_DEVICE_PRODUCT & 0xFF, VIRTUAL_DEVICE_PRODUCT >> 8,
                                  0x00, 0x01, 0, 0, 0, 1};
  std::memcpy(d, descriptor, sizeof descriptor);
}

uint32_t VirtualDevice::SetConfiguration(uint32_t) { return 0; }

// Answers not yet read are dropped now. The bridge's reset waits for the device thread to take the
// next write.
uint32_t VirtualDevice::ResetDevice() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->answers.clear();
  impl_->resetRequested = true;
  return 0;
}

bool VirtualDevice::HasEndpoint(uint8_t endpoint) {
  return endpoint == VIRTUAL_DEVICE_IN || endpoint == VIRTUAL_DEVICE_OUT;
}

void VirtualDevice::SubmitTransfer(uint8_t endpoint, uint8_t* buffer, uint32_t length, Completion done) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Pending p{buffer, length, std::move(done)};
  // Transfers on an endpoint the device lacks are queued as refused. Run then completes them with
  // a pipe error.
  if (endpoint == VIRTUAL_DEVICE_IN)
    impl_->reads.push_back(std::move(p));
  else if (endpoint == VIRTUAL_DEVICE_OUT)
    impl_->writes.push_back(std::move(p));
  else
    impl_->refused.push_back(std::move(p));
  impl_->changed.notify_all();
}

void VirtualDevice::CancelTransfers(uint8_t endpoint) {
  std::deque<Pending> cancelled;
  {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    // Only the IN and OUT queues can be cancelled. Other endpoints cancel nothing but still wait
    // below.
    if (endpoint == VIRTUAL_DEVICE_IN) cancelled.swap(impl_->reads);
    if (endpoint == VIRTUAL_DEVICE_OUT) cancelled.swap(impl_->writes);
    // A completion already running finishes first (unless this is called from one).
    if (std::this_thread::get_id() != impl_->threadId)
      impl_->changed.wait(lock, [&] { return impl_->completing == 0; });
  }
  // Completions run after the lock is released, like those in Run.
  for (Pending& p : cancelled) p.done(USBIO_ERR_CANCELED, 0);
}

void VirtualDevice::StopAnswering(bool on) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->answering = !on;
  // Wakes Run, so that turning answering back on serves reads that are already waiting.
  impl_->changed.notify_all();
}

bool VirtualDevice::Answering() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->answering;
}

void VirtualDevice::OnSilenced(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->onSilenced = std::move(hook);
}

void VirtualDevice::AimFault(const DeviceFault& fault) { impl_->bridge.AimFault(fault); }
void VirtualDevice::SpoilNextSum() { AimFault({DeviceFaultKind::kSpoilSum}); }
void VirtualDevice::SpoilNextVerdict() { AimFault({DeviceFaultKind::kSpoilVerdict}); }
void VirtualDevice::AnswerNextCardStatus(uint32_t status) { impl_->bridge.AnswerNextCardStatus(status); }

void VirtualDevice::EndNextTransferEarly(uint32_t bytes) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->endEarly = bytes;
}

namespace {

// Base 0 accepts forms like "0x10" (16). Text such as "12a", overflow, values above UINT32_MAX and
// a leading '-' are refused; strtoull would otherwise wrap a negative number.
bool ParseNumber(const std::string& text, uint32_t* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (*end != '\0' || errno != 0 || v > UINT32_MAX || text[0] == '-') return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

// The form is name[=value][@code[#nth]], split at '@' first and then at '='. Example:
// "short=8@0x22#2" gives kShortTransfer with value 8, code 0x22 and nth 2. The code must be 1 to
// 255 and nth above 0.
bool ParseDeviceFault(const std::string& item, DeviceFault* fault) {
  std::string what = item;
  std::string aim;
  if (size_t at = what.find('@'); at != std::string::npos) {
    aim = what.substr(at + 1);
    what.resize(at);
  }
  std::string value;
  if (size_t eq = what.find('='); eq != std::string::npos) {
    value = what.substr(eq + 1);
    what.resize(eq);
  }
  static const struct {
    const char* name;
    DeviceFaultKind kind;
    bool takesValue;
  } kKinds[] = {{"silent", DeviceFaultKind::kStopAnswering, false},
                {"spoil-sum", DeviceFaultKind::kSpoilSum, false},
                {"spoil-verdict", DeviceFaultKind::kSpoilVerdict, false},
                {"status", DeviceFaultKind::kStatus, true},
                {"card-status", DeviceFaultKind::kStatus, true},
                {"short", DeviceFaultKind::kShortTransfer, true},
                {"card-swapped", DeviceFaultKind::kCardSwapped, false},
                {"slow", DeviceFaultKind::kSlow, true}};
  const auto* kind = std::find_if(std::begin(kKinds), std::end(kKinds), [&](const auto& k) { return what == k.name; });
  // A kind with a value needs a non-empty one, and a kind without one must have none. So "slow"
  // alone fails, and so does "silent=1".
  if (kind == std::end(kKinds) || kind->takesValue != !value.empty()) return false;
  *fault = DeviceFault{kind->kind};
  if (kind->takesValue && !ParseNumber(value, &fault->value)) return false;
  // A status fault aims at card-status commands unless an "@code" part sets another code.
  if (fault->kind == DeviceFaultKind::kStatus) fault->code = CMD_CARD_STATUS;
  if (aim.empty()) return true;
  const size_t hash = aim.find('#');
  uint32_t code = 0;
  if (!ParseNumber(aim.substr(0, hash), &code) || code == 0 || code > 255) return false;
  fault->code = static_cast<uint8_t>(code);
  return hash == std::string::npos || (ParseNumber(aim.substr(hash + 1), &fault->nth) && fault->nth > 0);
}

}  // namespace

// All or nothing: faults grows only when every comma-separated item parses. Empty text, or a
// trailing comma as in "silent,", yields an empty item, which fails.
bool ParseDeviceFaults(const std::string& text, std::vector<DeviceFault>* faults) {
  std::vector<DeviceFault> parsed;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    DeviceFault fault{};
    if (!ParseDeviceFault(text.substr(start, comma - start), &fault)) return false;
    parsed.push_back(fault);
    start = comma + 1;
  }
  faults->insert(faults->end(), parsed.begin(), parsed.end());
  return true;
}

// One device per process at a time. Opening the same dir again returns the live device, and any
// other dir fails while it lives. The weak_ptr lets the device die with its last user, after which
// a new dir can be opened.
std::shared_ptr<VirtualDevice> OpenVirtualDevice(const char* dir) {
  static std::mutex mutex;
  static std::weak_ptr<VirtualDevice> live;
  static std::string liveDir;
  std::lock_guard<std::mutex> lock(mutex);
  if (auto device = live.lock()) {
    if (liveDir == dir) return device;
    std::printf("Virtual device: the device of %s is still running.\n", liveDir.c_str());
    return nullptr;
  }
  // Also removes the temporaries of writes that a crash (a power cut of the device) cut short.
  ClaimOwnFile(dir, "card.ps2", "the memory card of the virtual device");
  ClaimOwnFile(dir, "codes.bin", "the memory of the virtual device");
  AddOwnFile(std::string(dir) + "/card.ps2.journal", "the journal of the virtual device's memory card");
  auto device = std::make_shared<VirtualDevice>(dir);
  live = device;
  liveDir = dir;
  return device;
}

namespace {

class VirtualDeviceProvider : public UsbioDeviceProvider {
 public:
  explicit VirtualDeviceProvider(std::string dir) : dir_(std::move(dir)) {}
  // One device when dir_ names an existing directory, else none.
  int Count() override {
    struct stat st;
    return stat(dir_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
  }
  std::shared_ptr<UsbioDevice> Open(int index) override {
    if (index != 0 || Count() == 0) {
      std::printf("Virtual device: no folder %s.\n", dir_.c_str());
      return nullptr;
    }
    // The provider keeps the device it opened alive for its own lifetime. A failed open leaves
    // device_ empty, so the next Open tries again.
    if (!device_) device_ = OpenVirtualDevice(dir_.c_str());
    return device_;
  }

 private:
  std::string dir_;
  std::shared_ptr<VirtualDevice> device_;
};

}  // namespace

std::unique_ptr<UsbioDeviceProvider> CreateVirtualDeviceProvider(const char* dir) {
  // A null dir becomes "", which stat rejects, so the provider then counts no device.
  return std::make_unique<VirtualDeviceProvider>(dir ? dir : "");
}
