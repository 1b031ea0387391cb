#pragma once
// Keeps threads busy with arithmetic at normal priority until destroyed, so that a benchmark can
// measure with every core taken.

#include <atomic>
#include <thread>
#include <vector>

namespace pelorn_bench {

class BusyLoad {
public:
    explicit BusyLoad(unsigned threads) {
        for (unsigned i = 0; i < threads; ++i) {
            workers.emplace_back([this] {
                volatile double x = 1.0;
                while (!stop.load(std::memory_order_relaxed)) {
                    for (int k = 0; k < 10000; ++k) {
                        x = x * 1.0000001 + 1e-9;
                    }
                }
            });
        }
    }
    ~BusyLoad() {
        stop = true;
        for (auto& worker : workers) {
            worker.join();
        }
    }
    BusyLoad(const BusyLoad&) = delete;
    BusyLoad& operator=(const BusyLoad&) = delete;

private:
    std::atomic<bool> stop {false};
    std::vector<std::thread> workers;
};

}  // namespace pelorn_bench
