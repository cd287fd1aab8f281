// A view on a scripted host and a scripted device link, with helpers that
// build a card tree and queue the device's answers.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "card/card.h"
#include "platform/usbio/usbio.h"
#include "scripted_pipe.h"
#include "view_fixture.h"

class AppTest : public PipedViewFixture {
 protected:

  // Adds a save with these files to the card tree; returns its index.
  int AddSave(const std::string& name, const std::vector<std::string>& files = {}) {
    g_cardEntry = Entry(name, static_cast<uint32_t>(files.size() + 2));
    view->AddCardItem();
    CardItem* save = g_cardItems[g_cardItemCount - 1];
    save->childCount = static_cast<int32_t>(files.size());
    if (!files.empty()) {
      CardItem** children = AllocCardItemChildren(save, static_cast<int>(files.size()));
      for (size_t i = 0; i < files.size(); ++i) {
        g_cardEntry = Entry(files[i], 100 + static_cast<uint32_t>(i));
        children[i] = view->FillChildFromEntry(static_cast<CardItem*>(std::calloc(1, sizeof(CardItem))));
      }
    }
    return g_cardItemCount - 1;
  }

  static CardDirEntry Entry(const std::string& name, uint32_t length) {
    CardDirEntry e{};
    std::memcpy(e.name, name.data(), std::min(name.size(), sizeof e.name - 1));
    e.length = length;
    e.firstCluster = 0x40 + length;
    e.entryRef = 0x1000 + length;
    e.mode = 0x9784;
    e.created = CardTimeStamp{0, 7, 5, 9, 3, 4, 2001};
    return e;
  }

  // The device's side of one standard exchange: its verdict on our sum, then its status
  // (with a closing sum that does not match it when spoilSum).
  void QueueExchange(uint32_t status, uint32_t verdict = 0, bool spoilSum = false) {
    pipe->QueueVerdict(verdict);
    pipe->QueueReply(ScriptedPipe::BigEndian(status), spoilSum);
  }
  // The card that the tree shows was the one read, and it is in the port: a command that
  // changes it first lists the root, which gives the tree's saves. The listing's commands.
  size_t QueueCardAsRead() {
    RememberCardRead(CardReadKind::kReadable);
    for (int k = 0; k < g_cardItemCount; ++k) QueueEntry(0, g_cardItems[k]->entry);
    QueueEntry(g_cardItemCount > 0 ? 0xFFFFFFFD : 0xFFFFFFFE, CardDirEntry{});
    return static_cast<size_t>(g_cardItemCount) + 1;
  }
  void QueueEntry(uint32_t status, const CardDirEntry& entry) {
    pipe->QueueVerdict(0);
    std::vector<uint8_t> reply = ScriptedPipe::BigEndian(status);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&entry);
    reply.insert(reply.end(), bytes, bytes + sizeof entry);
    pipe->QueueReply(reply);
  }
  // An empty card: the first find of the root answers that there is nothing.
  void QueueEmptyCard() {
    pipe->QueueVerdict(0);
    std::vector<uint8_t> reply = ScriptedPipe::BigEndian(1);
    reply.resize(4 + sizeof(CardDirEntry), 0);
    pipe->QueueReply(reply);
  }

  // The command byte and argument bytes of a block the host sent (preamble, sum cut off).
  std::vector<uint8_t> Sent(size_t write) const {
    const std::vector<uint8_t>& block = pipe->writes.at(write);
    return std::vector<uint8_t>(block.begin() + 8, block.end() - 4);
  }
  static std::vector<uint8_t> Command(BYTE code, const void* args = nullptr, size_t size = 0) {
    std::vector<uint8_t> out{code};
    const auto* b = static_cast<const uint8_t*>(args);
    out.insert(out.end(), b, b + size);
    return out;
  }

  // The posted bytes of a form, as the browser host hands them over.
  static CByteArray Post(const std::string& text) {
    CByteArray data;
    for (char c : text) data.Add(static_cast<BYTE>(c));
    data.Add(0);
    return data;
  }
  BOOL Dispatch(const std::string& text) {
    CByteArray data = Post(text);
    return view->DispatchFormCommand("file:///x/webcv/index.htm", data);
  }
  // The page a navigation went to, from the web folder on.
  std::string LastPage() const {
    if (host.navigations.empty()) return {};
    const std::string& url = host.navigations.back();
    size_t at = url.find("/webcv/");
    return at == std::string::npos ? url : url.substr(at + 7);
  }

};

// Devices that the USB driver stand-in presents: ids only; transfers fail.
class IdOnlyDevice : public UsbioDevice {
 public:
  IdOnlyDevice(uint16_t vendor, uint16_t product) : vendor_(vendor), product_(product) {}
  void GetDeviceDescriptor(uint8_t d[18]) override {
    std::memset(d, 0, 18);
    d[0] = 18;
    d[1] = 1;
    d[8] = static_cast<uint8_t>(vendor_);
    d[9] = static_cast<uint8_t>(vendor_ >> 8);
    d[10] = static_cast<uint8_t>(product_);
    d[11] = static_cast<uint8_t>(product_ >> 8);
  }
  uint32_t SetConfiguration(uint32_t) override { return 0; }
  uint32_t ResetDevice() override { return 0; }
  bool HasEndpoint(uint8_t) override { return true; }
  void SubmitTransfer(uint8_t, uint8_t*, uint32_t, Completion done) override { done(USBIO_ERR_FAILED, 0); }
  void CancelTransfers(uint8_t) override {}

 private:
  uint16_t vendor_;
  uint16_t product_;
};

class IdOnlyProvider : public UsbioDeviceProvider {
 public:
  explicit IdOnlyProvider(std::vector<std::pair<uint16_t, uint16_t>> ids) : ids_(std::move(ids)) {}
  int Count() override { return static_cast<int>(ids_.size()); }
  std::shared_ptr<UsbioDevice> Open(int i) override {
    return std::make_shared<IdOnlyDevice>(ids_[static_cast<size_t>(i)].first, ids_[static_cast<size_t>(i)].second);
  }

 private:
  std::vector<std::pair<uint16_t, uint16_t>> ids_;
};

inline void InstallDevices(std::vector<std::pair<uint16_t, uint16_t>> ids) {
  UsbioSetDeviceProvider(std::make_unique<IdOnlyProvider>(std::move(ids)));
}
