// Events: an auto-reset event keeps one signal until one wait takes it, a
// manual-reset event stays set; two threads on one CPU hand over without losing
// a signal.
#include <gtest/gtest.h>

#include <thread>

#include "cpu_pin.h"
#include "platform/win32/win32.h"

namespace {

TEST(Events, AutoResetKeepsOneSignalForOneWaitManualResetStaysSet) {
  HANDLE autoReset = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE manual = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(WaitForSingleObject(autoReset, 0), WAIT_TIMEOUT);
  SetEvent(autoReset);
  SetEvent(autoReset);
  // The set made above lets this infinite wait return at once.
  EXPECT_EQ(WaitForSingleObject(autoReset, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoReset, 0), WAIT_TIMEOUT) << "two sets before a wait are one signal";

  SetEvent(manual);
  EXPECT_EQ(WaitForSingleObject(manual, INFINITE), WAIT_OBJECT_0);
  // A manual-reset event stays signalled after a wait takes it, until ResetEvent.
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  ResetEvent(manual);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  CloseHandle(autoReset);
  CloseHandle(manual);
}

TEST(Events, TwoThreadsOnOneCpuHandOverEverySignal) {
  // Pinning both threads to one CPU forces every hand-over through the scheduler.
  CpuPin pin(1);
  ASSERT_EQ(pin.cpus(), 1);
  HANDLE ping = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE pong = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  constexpr int kRounds = 20000;
  int answered = 0;
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      // A failed wait ends the thread, so the join below does not hang.
      if (WaitForSingleObject(ping, INFINITE) != WAIT_OBJECT_0) return;
      ++answered;
      SetEvent(pong);
    }
  });
  int rounds = 0;
  for (; rounds < kRounds; ++rounds) {
    SetEvent(ping);
    // Each auto-reset pong is taken by exactly one wait; a lost signal would leave this infinite
    // wait blocked.
    if (WaitForSingleObject(pong, INFINITE) != WAIT_OBJECT_0) break;
  }
  other.join();
  // Both counts reaching kRounds show that no ping and no pong was lost.
  EXPECT_EQ(rounds, kRounds);
  EXPECT_EQ(answered, kRounds);
  CloseHandle(ping);
  CloseHandle(pong);
}

}  // namespace
