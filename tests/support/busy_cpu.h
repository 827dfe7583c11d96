// Threads that keep every core busy while they live, as the other workers
// of a loaded daemon do: for tests whose result must not depend on load.
//
// Not copyable. The destructor stops and joins the threads.
#ifndef TESTS_SUPPORT_BUSY_CPU_H_
#define TESTS_SUPPORT_BUSY_CPU_H_

#include <atomic>
#include <stop_token>
#include <thread>
#include <vector>

namespace corvane_test {

class BusyCpu {
 public:
  explicit BusyCpu(int threads) {
    for (int i = 0; i < threads; ++i) {
      spinners_.emplace_back([](const std::stop_token& stop) {
        std::atomic<unsigned long> spins{0};
        while (!stop.stop_requested()) spins.fetch_add(1);
      });
    }
  }

 private:
  std::vector<std::jthread> spinners_;
};

}  // namespace corvane_test

#endif  // TESTS_SUPPORT_BUSY_CPU_H_
