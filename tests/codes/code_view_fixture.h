// A view on a scripted device for the code-list transfers, code files,
// pages and commands.
#pragma once

#include <memory>

#include "code_list_fixture.h"
#include "scripted_pipe.h"
#include "view_fixture.h"

// A device block: recognisable header bytes, the list, left-overs after it.
inline std::vector<BYTE> Image(const std::vector<TGame>& games, BYTE seed = 1) {
  std::vector<BYTE> image(CODELIST_IMAGE_SIZE, 0xEE);
  for (size_t i = 0; i < CODELIST_IMAGE_LIST_OFFSET; ++i) image[i] = static_cast<BYTE>(seed + i * 7);
  std::vector<BYTE> list = ListBytes(games);
  std::copy(list.begin(), list.end(), image.begin() + CODELIST_IMAGE_LIST_OFFSET);
  return image;
}

class CodeViewTest : public PipedViewFixture {
 protected:
  void QueueStatus(uint32_t status) {
    pipe->QueueVerdict(0);
    pipe->QueueReply(ScriptedPipe::BigEndian(status));
  }
  void QueueDownload(const std::vector<BYTE>& image, bool spoilSum = false) {
    QueueStatus(CARD_STATUS_DEVICE_ONLY);
    pipe->QueueVerdict(0);
    pipe->QueueReply(image, spoilSum);
  }
  // status: the device's answer word after the block.
  void QueueUploadAnswers(uint32_t verdict = 0, uint32_t status = 0) {
    QueueStatus(CARD_STATUS_DEVICE_ONLY);
    pipe->QueueVerdict(verdict);
    if (verdict == 0) pipe->QueueReply(ScriptedPipe::BigEndian(status));
  }
  // Everything written since `from`, as one stream.
  std::vector<BYTE> Sent(size_t from = 0) const {
    std::vector<BYTE> all;
    for (size_t i = from; i < pipe->writes.size(); ++i) all.insert(all.end(), pipe->writes[i].begin(), pipe->writes[i].end());
    return all;
  }
  // The block of the last write command: the bytes between its command byte and its sum.
  std::vector<BYTE> UploadedImage() const {
    std::vector<BYTE> all = Sent();
    EXPECT_GE(all.size(), CODELIST_IMAGE_SIZE + 13);
    EXPECT_EQ(all[all.size() - CODELIST_IMAGE_SIZE - 5], CMD_WRITE_CODE_LIST);
    return std::vector<BYTE>(all.end() - 4 - CODELIST_IMAGE_SIZE, all.end() - 4);
  }

  // Loads the list through a download, as the program does (uploads need its header).
  void DownloadList(const std::vector<TGame>& games) {
    QueueDownload(Image(games));
    ASSERT_TRUE(view->DownloadCodeList());
    host.navigations.clear();
    pipe->writes.clear();
  }
  // Transfers written to the device (since the last DownloadList).
  size_t Writes() const { return pipe->writes.size(); }

};

