// Streams a long trajectory through the driver to the controller emulator for 10 s and reports
// the set-point period as the controller saw it, once on an idle machine and once with every core
// kept busy by a load that this program starts itself.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include <arvenn/emulator/controller.hpp>
#include <ostrel/planner.hpp>
#include <ostrel/robot.hpp>

#include "arvenn/arvenn_driver.hpp"
#include "bench/support/busy_load.hpp"
#include "bench/support/swing.hpp"

using namespace std::chrono_literals;
using ostrel::drivers::ArvennDriver;

namespace {

// The same 4 ms as the 0.004 handed to the planner in main; change both together, or the
// deviations and the missing count are taken against the wrong period.
constexpr double period_us = 4000.0;
constexpr double measured_seconds = 10.0;

// Reads the CPU time the given thread has used so far, from outside that thread. Failure gives
// 0.0, which measure treats as no usable figure when the later reading is not above the earlier
// one.
double thread_cpu_seconds(std::thread& thread) {
    clockid_t clock;
    timespec now {};
    if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || clock_gettime(clock, &now) != 0) {
        return 0.0;
    }
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Needs an enabled driver whose stream_thread exists, since it is dereferenced before the motion
// starts.
void measure(const char* label, ArvennDriver& driver, arvenn::emulator::Controller& controller) {
    const auto here = driver.get_current_joint_position();
    controller.clear();
    const double cpu_before = thread_cpu_seconds(*driver.stream_thread);
    // The swing is asked for with 11 s while this thread sleeps 10.2 s, so that the motion
    // outlasts the 10 s window and stop ends it early.
    const auto motion = driver.run_async(pelorn_bench::swing(here, measured_seconds + 1.0));
    std::this_thread::sleep_for(std::chrono::duration<double>(measured_seconds + 0.2));
    // Taken before the stop, so the cost of stopping stays out of the per-cycle figure.
    const double cpu_after = thread_cpu_seconds(*driver.stream_thread);
    driver.stop(true);
    motion.wait();

    // The measured window: the first 10 s of set-points of this motion.
    auto packets = controller.packets(6701);
    // One packet alone makes no gap, and the statistics below index into the gap lists.
    if (packets.size() < 2) {
        std::printf("%s: no set-points arrived\n", label);
        return;
    }
    const auto first = packets.front().arrival;
    std::vector<arvenn::emulator::Packet> window;
    for (const auto& packet : packets) {
        // Time counts from the first arrival, so the delay between run_async and the first
        // set-point does not shorten the window.
        if (packet.arrival - first <= std::chrono::duration<double>(measured_seconds)) {
            window.push_back(packet);
        }
    }
    std::vector<double> gaps;
    std::vector<double> deviations;
    std::size_t late = 0;
    for (std::size_t i = 1; i < window.size(); ++i) {
        const double gap = std::chrono::duration<double, std::micro>(window[i].arrival - window[i - 1].arrival).count();
        gaps.push_back(gap);
        deviations.push_back(std::abs(gap - period_us));
        // Late means a gap above 5000 us, a quarter over the period; early arrivals show up only
        // in the deviations.
        if (gap > period_us * 1.25) {
            ++late;
        }
    }
    std::sort(gaps.begin(), gaps.end());
    std::sort(deviations.begin(), deviations.end());
    const double span = std::chrono::duration<double, std::micro>(window.back().arrival - window.front().arrival).count();
    // The span covers one period fewer than there are set-points: 10 s / 4000 us is 2500 periods,
    // so 2501 are expected. Rounding absorbs arrival jitter at both ends.
    const auto expected = static_cast<long long>(std::llround(span / period_us)) + 1;
    // With 2499 received out of 2501 this gives 2; a surplus is clamped to 0.
    const long long missing = std::max(0LL, expected - static_cast<long long>(window.size()));
    // With 2500 sorted deviations this picks index 2475; the min keeps the index within the list.
    const double p99 = deviations[std::min(deviations.size() - 1, deviations.size() * 99 / 100)];
    // A nominal count, 10.2 s / 4000 us = 2550 cycles, not the number of packets. Zero drops the
    // CPU line from the report when the thread clock gave no increase.
    const double cycles = (cpu_after > cpu_before) ? (measured_seconds + 0.2) * 1e6 / period_us : 0.0;
    std::printf("%s\n", label);
    std::printf("  set-points      %zu in %.3f s\n", window.size(), span * 1e-6);
    std::printf("  period median   %.1f us (deviation %.1f us)\n", gaps[gaps.size() / 2],
                std::abs(gaps[gaps.size() / 2] - period_us));
    std::printf("  deviation p99   %.1f us\n", p99);
    std::printf("  deviation max   %.1f us\n", deviations.back());
    std::printf("  late cycles     %zu (period above %.0f us)\n", late, period_us * 1.25);
    std::printf("  missing cycles  %lld\n", missing);
    if (cycles > 0) {
        std::printf("  streaming CPU   %.1f us per cycle\n", (cpu_after - cpu_before) * 1e6 / cycles);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string address = argc > 1 ? argv[1] : "127.70.200.1";
    arvenn::emulator::Options options;
    options.packet_log_limit = 1000000;
    arvenn::emulator::Controller controller(options);
    // The emulator has to be started before the driver enables against the same address. Declared
    // earlier, it is also destroyed after the driver.
    controller.start(address);

    auto arm = ostrel::RobotArm::generic_six_axis("arm");
    auto planner = std::make_shared<ostrel::Planner>(std::make_shared<ostrel::Environment>(arm), 0.004);
    ArvennDriver driver(planner, address);
    if (driver.enable().code != ostrel::drivers::Result::Success.code) {
        std::printf("could not enable the emulated robot\n");
        return 1;
    }
    std::this_thread::sleep_for(500ms);

    measure("idle machine", driver, controller);
    {
        // hardware_concurrency may return 0 when the count is unknown; one busy thread is then
        // used.
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        // Scoped to this block so that the load spans the second measurement and is destroyed
        // before the driver disconnects.
        pelorn_bench::BusyLoad load(cores);
        std::this_thread::sleep_for(200ms);
        char label[64];
        std::snprintf(label, sizeof(label), "loaded machine (%u busy threads)", cores);
        measure(label, driver, controller);
    }
    driver.disconnect();
    return 0;
}
