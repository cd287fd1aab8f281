// Runs the calling thread, and every thread it starts from then on, on a few of
// the CPUs it was given, until the pin goes out of scope.
#pragma once

#include <sched.h>

class CpuPin {
 public:
  // The last n of the thread's CPUs; all of them when n is 0 or more than it has.
  explicit CpuPin(int n) {
    CPU_ZERO(&given_);
    if (sched_getaffinity(0, sizeof given_, &given_) != 0) return;
    const int all = CPU_COUNT(&given_);
    if (n <= 0 || n > all) n = all;
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    for (int c = CPU_SETSIZE - 1, left = n; c >= 0 && left > 0; --c)
      if (CPU_ISSET(c, &given_)) {
        CPU_SET(c, &pinned);
        --left;
      }
    if (sched_setaffinity(0, sizeof pinned, &pinned) == 0) {
      cpus_ = n;
      pinned_ = true;
    } else {
      cpus_ = all;
    }
  }
  ~CpuPin() {
    if (pinned_) sched_setaffinity(0, sizeof given_, &given_);
  }
  CpuPin(const CpuPin&) = delete;
  CpuPin& operator=(const CpuPin&) = delete;

  int cpus() const { return cpus_; }

 private:
  cpu_set_t given_;
  int cpus_ = 0;
  bool pinned_ = false;
};
