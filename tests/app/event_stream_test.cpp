#include "platform/framework/event_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/framework/json_writer.h"

namespace {

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A shell that connects late is shown the window as it stands, not its history.
TEST(EventStreamTest, AShellThatConnectsIsShownTheStateAsItStands) {
  EventStream stream;
  stream.SetFrame(800, 600, true);
  stream.SetCaption("Corvane");
  stream.SetCaption("Corvane - Halvern");
  stream.SetText(1007, "Reading");
  stream.SetText(1007, "Directory structure read.");
  stream.Navigate("/webcv/index.htm");
  stream.SetPage("/webcv/file/file.htm");
  stream.ShowPopup(7, 1, 2, 3, 4);
  stream.ShowModal("{\"t\":\"modal\",\"id\":1}");
  auto shell = stream.Connect();
  const std::string first = stream.Next(*shell);
  EXPECT_EQ(first.rfind("data: {\"t\":\"frame\",\"width\":800,\"height\":600,\"fixed\":true}\n\n", 0), 0u) << first;
  EXPECT_EQ(Count(first, "\"t\":\"caption\""), 1u);
  EXPECT_NE(first.find("{\"t\":\"caption\",\"text\":\"Corvane - Halvern\"}"), std::string::npos);
  EXPECT_EQ(first.find("Reading"), std::string::npos);
  EXPECT_NE(first.find("{\"t\":\"navigate\",\"path\":\"/webcv/file/file.htm\"}"), std::string::npos);
  EXPECT_NE(first.find("{\"t\":\"popup\",\"id\":7,\"x\":1,\"y\":2,\"width\":3,\"height\":4}"), std::string::npos);
  EXPECT_NE(first.find("{\"t\":\"modal\",\"id\":1}"), std::string::npos);
  // The page the view has loaded is shown before the box that belongs to it.
  stream.Shown("/webcv/file/file.htm");
  auto third = stream.Connect();
  EXPECT_NE(stream.Next(*third).find("{\"t\":\"navigate\",\"path\":\"/webcv/file/file.htm\",\"beforeBox\":true}"),
            std::string::npos);
  stream.Disconnect(*third);

  // A closed box and a gone window are no longer shown to the next shell.
  stream.CloseModal(1);
  stream.DestroyPopup(7);
  auto next = stream.Connect();
  const std::string again = stream.Next(*next);
  EXPECT_EQ(again.find("\"t\":\"modal\""), std::string::npos);
  EXPECT_EQ(again.find("\"t\":\"popup\""), std::string::npos);
  stream.Disconnect(*shell);
  stream.Disconnect(*next);
}

// A bar that only grows is sent as its last position; a reset starts anew,
// so a shell that lags still sees the bar full before it empties.
TEST(EventStreamTest, ProgressIsCoalescedUntilTheBarEmpties) {
  EventStream stream;
  auto shell = stream.Connect();
  stream.Next(*shell);
  for (int pos = 0; pos <= 200; ++pos) stream.SetProgress(0, 200, pos);
  stream.SetProgress(0, 200, 0);
  const std::string events = stream.Next(*shell);
  EXPECT_EQ(Count(events, "\"t\":\"progress\""), 2u) << events;
  EXPECT_NE(events.find("\"pos\":200}"), std::string::npos);
  EXPECT_LT(events.find("\"pos\":200}"), events.find("\"pos\":0}"));
  stream.Disconnect(*shell);
}

TEST(EventStreamTest, EveryShellHearsTheEndThenTheStreamCloses) {
  EventStream stream;
  auto shell = stream.Connect();
  stream.Next(*shell);
  std::string heard;
  std::thread listening([&] {
    for (std::string events; !(events = stream.Next(*shell)).empty();) heard += events;
  });
  stream.End();
  listening.join();
  EXPECT_NE(heard.find("{\"t\":\"ended\"}"), std::string::npos);
  auto late = stream.Connect();
  EXPECT_NE(stream.Next(*late).find("{\"t\":\"ended\"}"), std::string::npos);
  EXPECT_EQ(stream.Next(*late), "");
}

// The window counts as closed once no shell has listened for the grace, by the
// framework's clock: a reload's shell, back within it, keeps the window open.
TEST(EventStreamTest, TheWindowClosesWhenNoShellComesBackWithinTheGrace) {
  std::atomic<uint64_t> now{1000};
  AfxSetTickSource([&now] { return now.load(); });
  EventStream stream;
  std::promise<void> closed;
  stream.Watch(std::chrono::milliseconds(3000), [&closed] { closed.set_value(); });
  now = 100000;
  EXPECT_FALSE(stream.WindowClosed());  // no shell yet: the browser may still be starting

  auto shell = stream.Connect();
  stream.Disconnect(*shell);
  now += 2999;
  EXPECT_FALSE(stream.WindowClosed());
  auto reloaded = stream.Connect();
  now += 100000;
  EXPECT_FALSE(stream.WindowClosed());
  // A second tab takes the window's place, and the first one is closed.
  auto second = stream.Connect();
  stream.Disconnect(*reloaded);
  now += 100000;
  EXPECT_FALSE(stream.WindowClosed());

  stream.Disconnect(*second);
  now += 2999;
  EXPECT_FALSE(stream.WindowClosed());
  now += 1;
  EXPECT_TRUE(stream.WindowClosed());
  EXPECT_EQ(closed.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  stream.End();
  AfxSetTickSource(nullptr);
}

// A second tab takes the window; the first waits, still listening, and takes
// the window back, as it stands then, when the second is closed. A tab that
// waits hears when the program ends.
TEST(EventStreamTest, AReplacedTabTakesTheWindowBackWhenTheOtherGoes) {
  std::atomic<uint64_t> now{1000};
  AfxSetTickSource([&now] { return now.load(); });
  EventStream stream;
  stream.Watch(std::chrono::milliseconds(3000), [] {});
  auto first = stream.Connect();
  stream.Next(*first);
  auto second = stream.Connect();
  EXPECT_EQ(stream.Next(*first), "data: {\"t\":\"replaced\",\"waits\":true}\n\n");
  stream.Next(*second);
  stream.SetText(1007, "Formatting");
  stream.ShowModal("{\"t\":\"modal\",\"id\":1}");
  EXPECT_NE(stream.Next(*second).find("Formatting"), std::string::npos);

  stream.Disconnect(*second);
  now += 100000;
  EXPECT_FALSE(stream.WindowClosed());
  // What the second tab was shown meanwhile reaches the first as the state, not as its history.
  const std::string back = stream.Next(*first);
  EXPECT_EQ(back.rfind("data: {\"t\":\"resumed\"}\n\n", 0), 0u) << back;
  EXPECT_NE(back.find("{\"t\":\"text\",\"id\":1007,\"text\":\"Formatting\"}"), std::string::npos);
  EXPECT_NE(back.find("{\"t\":\"modal\",\"id\":1}"), std::string::npos);
  stream.SetText(1007, "Format FAILED");
  EXPECT_NE(stream.Next(*first).find("Format FAILED"), std::string::npos);

  auto third = stream.Connect();
  EXPECT_NE(stream.Next(*first).find("\"replaced\""), std::string::npos);
  stream.Next(*third);
  std::string heardFirst, heardThird;
  std::thread listeningFirst([&] {
    for (std::string events; !(events = stream.Next(*first)).empty();) heardFirst += events;
  });
  std::thread listeningThird([&] {
    for (std::string events; !(events = stream.Next(*third)).empty();) heardThird += events;
  });
  stream.End();
  listeningFirst.join();
  listeningThird.join();
  EXPECT_EQ(heardFirst, "data: {\"t\":\"ended\"}\n\n");
  EXPECT_NE(heardThird.find("{\"t\":\"ended\"}"), std::string::npos);
  AfxSetTickSource(nullptr);
}

// Each tab that waits holds a stream of the server: past a few, the oldest
// hears that it no longer waits, and its stream ends.
TEST(EventStreamTest, OnlyTheLastFewReplacedTabsWait) {
  EventStream stream;
  std::vector<std::shared_ptr<EventStream::Listener>> tabs;
  for (int i = 0; i < 6; ++i) {
    tabs.push_back(stream.Connect());
    stream.Next(*tabs.back());
  }
  EXPECT_EQ(stream.Next(*tabs[0]), "data: {\"t\":\"replaced\",\"waits\":false}\n\n");
  EXPECT_EQ(stream.Next(*tabs[0]), "");
  for (int i = 1; i < 5; ++i) EXPECT_EQ(stream.Next(*tabs[i]), "data: {\"t\":\"replaced\",\"waits\":true}\n\n") << i;
  // The tabs that still wait are the newest: the last replaced takes the window back.
  stream.Disconnect(*tabs[5]);
  EXPECT_EQ(stream.Next(*tabs[4]).rfind("data: {\"t\":\"resumed\"}\n\n", 0), 0u);
  for (int i = 0; i < 5; ++i) stream.Disconnect(*tabs[i]);
}

// A waiting shell that lost its stream connects again to wait, not to take
// the window from the shell that has it.
TEST(EventStreamTest, AShellThatOnlyWaitsTakesTheWindowOnlyWhenNoneHasIt) {
  EventStream stream;
  auto first = stream.Connect(false);
  EXPECT_NE(stream.Next(*first).find("\"t\":\"caption\""), std::string::npos);
  auto second = stream.Connect();
  stream.Next(*second);
  stream.Disconnect(*first);
  auto again = stream.Connect(false);
  EXPECT_EQ(stream.Next(*again), "data: {\"t\":\"replaced\",\"waits\":true}\n\n");
  stream.Disconnect(*second);
  EXPECT_EQ(stream.Next(*again).rfind("data: {\"t\":\"resumed\"}\n\n", 0), 0u);
  stream.Disconnect(*again);
}

// With several tabs waiting, the one the window was taken from last takes it
// back, and the window is told closed only when no tab has it.
TEST(EventStreamTest, TheTabReplacedLastTakesTheWindowBack) {
  EventStream stream;
  std::vector<bool> told;
  stream.OnWindow([&told](bool open) { told.push_back(open); });
  auto first = stream.Connect();
  auto second = stream.Connect();
  auto third = stream.Connect();
  for (auto* tab : {&first, &second, &third}) stream.Next(**tab);
  stream.Disconnect(*third);
  EXPECT_EQ(stream.Next(*second).rfind("data: {\"t\":\"resumed\"}\n\n", 0), 0u);
  stream.SetText(1007, "Directory structure read.");
  EXPECT_NE(stream.Next(*second).find("Directory structure read."), std::string::npos);
  stream.Disconnect(*second);
  EXPECT_EQ(stream.Next(*first).rfind("data: {\"t\":\"resumed\"}\n\n", 0), 0u);
  stream.Disconnect(*first);
  EXPECT_EQ(told, (std::vector<bool>{true, false}));
  auto reloaded = stream.Connect();
  EXPECT_EQ(told, (std::vector<bool>{true, false, true}));
  stream.Disconnect(*reloaded);
}

TEST(EventStreamTest, PicturesAndButtons) {
  EventStream stream;
  std::string bytes;
  stream.PaintPicture(3, 0, 0, 1, 1, {'B', 'M'}, 0, 0);
  EXPECT_FALSE(stream.Picture(3, &bytes));  // no such window
  stream.ShowPopup(3, 0, 0, 1, 1);
  stream.PaintPicture(3, 0, 0, 1, 1, {'B', 'M'}, 0, 0);
  ASSERT_TRUE(stream.Picture(3, &bytes));
  EXPECT_EQ(bytes, "BM");
  ControlInfo button{};
  button.id = 1006;
  button.kind = ControlInfo::kButton;
  ControlInfo text{};
  text.id = 1007;
  text.kind = ControlInfo::kStatic;
  stream.AddControl(button);
  stream.AddControl(text);
  EXPECT_TRUE(stream.IsButton(1006));
  EXPECT_FALSE(stream.IsButton(1007));
  EXPECT_FALSE(stream.IsButton(1));
}

TEST(JsonWriterTest, WritesMembersInOrderAndEscapesTexts) {
  JsonArray list;
  list.Add(JsonObject().Add("name", "a\"b").Add("dir", false));
  list.Add(JsonObject());
  const std::string json =
      JsonObject().Add("t", "x").Add("n", -3).Add("ok", true).Add("list", list).Add("none", JsonArray()).str();
  EXPECT_EQ(json, "{\"t\":\"x\",\"n\":-3,\"ok\":true,\"list\":[{\"name\":\"a\\\"b\",\"dir\":false},{}],\"none\":[]}");
  EXPECT_EQ(JsonString("</script>\n\t\\\x01"), "\"\\u003c/script\\u003e\\n\\t\\\\\\u0001\"");
  EXPECT_EQ(JsonObject().Add("a", static_cast<const char*>(nullptr)).str(), "{\"a\":\"\"}");
  EXPECT_EQ(JsonObject().Add("a", 1).AddMembers(JsonObject().Add("b", 2)).str(), "{\"a\":1,\"b\":2}");
}

}  // namespace
