// The streaming thread at the top FIFO priority, a caller of normal priority in a tight loop
// (changing the speed, or sending on the real-time channel that the streaming thread sends on), and
// threads of a lower FIFO priority keeping every core of the test busy: the caller is preempted
// wherever it happens to be, inside its critical sections too, and gets the CPU back only in the
// load's short pauses. A cycle that waited for it would be late by a whole stretch of load; the
// cycles must keep their schedule instead.
//
// The test runs on two CPUs of its own, so that the rest of the machine goes on meanwhile, and the
// busy threads stop at a deadline they watch themselves.

#include <pthread.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "arvenn/robot_link.hpp"
#include "controller/flat_realtime.hpp"
#include "driver/realtime.hpp"
#include "emulated_robot.hpp"
#include "loopback.hpp"

namespace pelorn_test {
namespace {

using ostrel::drivers::Action;
using ostrel::drivers::ArvennDriver;
using ostrel::drivers::Trigger;
using Clock = std::chrono::steady_clock;

// Addresses loopback(210, x) belong to this file.

constexpr std::chrono::nanoseconds period = 4ms;
// Wake-up latency of a FIFO thread on a virtual machine, with room for the host's hiccups; a cycle
// held back by the caller is late by a stretch of load (`busy` below), many times this.
constexpr std::chrono::nanoseconds lateness_bound = 15ms;
// The load: busy stretches with short pauses (in which the caller runs), short of the kernel's
// real-time throttling (95 %), until the deadline.
constexpr auto busy = 150ms;
constexpr auto pause_between = 15ms;
constexpr auto load_lasts = 3s;
constexpr int load_priority = 1;

std::int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Up to two CPUs that this process may run on.
std::vector<int> test_cpus() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return cpus;
    }
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            cpus.push_back(cpu);
        }
    }
    return cpus;
}

bool fifo_allowed() {
    bool allowed = false;
    std::thread probe([&] {
        const sched_param parameter {load_priority};
        allowed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameter) == 0;
    });
    probe.join();
    return allowed;
}

// This machine's turn for a real-time load. Two such loads at once (two suites on one machine)
// would ask the same CPUs for more than the kernel's real-time budget, and the kernel then stops
// every FIFO thread there, the streaming thread too, for the rest of its second: a late cycle
// that is no inversion. Waits at most `wait`.
class LoadTurn {
public:
    explicit LoadTurn(std::chrono::seconds wait) {
        const char* directory = std::getenv("TMPDIR");
        const std::string path = std::string(directory != nullptr && *directory != 0 ? directory : "/tmp") +
                                 "/pelorn-fifo-load.lock";
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        const auto deadline = Clock::now() + wait;
        while (fd >= 0 && !held) {
            held = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            if (!held) {
                if (Clock::now() >= deadline) {
                    break;
                }
                std::this_thread::sleep_for(50ms);
            }
        }
    }
    ~LoadTurn() {
        if (fd >= 0) {
            ::close(fd);  // releases the lock
        }
    }
    LoadTurn(const LoadTurn&) = delete;
    LoadTurn& operator=(const LoadTurn&) = delete;

    bool held {false};

private:
    int fd {-1};
};

// Confines the calling thread, and so every thread it starts meanwhile, to `cpus`.
class Confined {
public:
    explicit Confined(const std::vector<int>& cpus) {
        sched_getaffinity(0, sizeof before, &before);
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : cpus) {
            CPU_SET(cpu, &set);
        }
        sched_setaffinity(0, sizeof set, &set);
    }
    ~Confined() { sched_setaffinity(0, sizeof before, &before); }
    Confined(const Confined&) = delete;
    Confined& operator=(const Confined&) = delete;

private:
    cpu_set_t before;
};

void spin() {
    volatile double x = 1.0;
    for (int k = 0; k < 1000; ++k) {
        x = x * 1.0000001;
    }
}

// One FIFO thread per CPU, busy in stretches that start together on all of them, until `until`.
class BusyCores {
public:
    BusyCores(const std::vector<int>& cpus, Clock::time_point until) {
        const auto epoch = Clock::now();
        for (int cpu : cpus) {
            threads.emplace_back([this, cpu, epoch, until] {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(cpu, &one);
                pthread_setaffinity_np(pthread_self(), sizeof one, &one);
                const sched_param parameter {load_priority};
                if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameter) != 0) {
                    refused = true;
                    return;
                }
                for (auto stretch = epoch; stretch < until; stretch += busy + pause_between) {
                    const auto end = std::min(stretch + busy, until);
                    while (Clock::now() < end) {
                        spin();
                    }
                    std::this_thread::sleep_until(std::min(stretch + busy + pause_between, until));
                }
            });
        }
    }
    ~BusyCores() {
        for (auto& thread : threads) {
            thread.join();
        }
    }
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;

    std::atomic<bool> refused {false};

private:
    std::vector<std::thread> threads;
};

// The moments at which the streaming thread evaluates a trigger: once in every played cycle.
struct CycleStamps {
    explicit CycleStamps(std::size_t capacity) : stamps(capacity) {}

    static Trigger trigger(const std::shared_ptr<CycleStamps>& cycles) {
        return Trigger {[cycles](const auto&, double, const auto&, const auto&) {
            const std::size_t k = cycles->count.load(std::memory_order_relaxed);
            if (k < cycles->stamps.size()) {
                cycles->stamps[k] = now_ns();
                cycles->count.store(k + 1, std::memory_order_release);
            }
            return false;
        }};
    }

    std::vector<std::int64_t> stamps;
    std::atomic<std::size_t> count {0};
};

// How late the cycles stamped within [from, to] are on their absolute schedule: cycle k runs at
// t0 + k periods or later, so the stamp less k periods is least for a cycle on time.
std::chrono::nanoseconds worst_lateness(const CycleStamps& cycles, std::int64_t from, std::int64_t to,
                                        std::size_t& within) {
    const std::size_t n = cycles.count.load(std::memory_order_acquire);
    std::int64_t on_time = INT64_MAX;
    for (std::size_t k = 0; k < n; ++k) {
        on_time = std::min(on_time, cycles.stamps[k] - static_cast<std::int64_t>(k) * period.count());
    }
    std::int64_t worst = 0;
    within = 0;
    for (std::size_t k = 0; k < n; ++k) {
        if (cycles.stamps[k] >= from && cycles.stamps[k] <= to) {
            ++within;
            worst = std::max(worst, cycles.stamps[k] - static_cast<std::int64_t>(k) * period.count() - on_time);
        }
    }
    return std::chrono::nanoseconds {worst};
}

// A trajectory that holds `position` for `duration` seconds: the robot never lags behind it.
ostrel::Trajectory held(const std::vector<double>& position, double duration) { return smooth_move(position, position, duration); }

// Plays a held motion for ten seconds with the streaming thread at the top FIFO priority while a
// thread of normal priority repeats `call` in a tight loop and FIFO load keeps both CPUs busy; the
// cycles must keep their schedule.
void expect_cycles_on_time_while(int host, const char* calls, const std::function<void(ArvennDriver&)>& call) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's runtime takes locks of its own, which do not inherit priority, inside "
                    "every lock and unlock of the program: under it a preempted caller can hold the streaming "
                    "thread back whatever the program's mutexes do";
#endif
    const auto cpus = test_cpus();
    if (cpus.empty() || !fifo_allowed()) {
        GTEST_SKIP() << "SCHED_FIFO is refused here; the inversion cannot be shown";
    }
    const LoadTurn turn(60s);
    if (!turn.held) {
        GTEST_SKIP() << "another run on this machine held its real-time load for 60 s";
    }
    const Confined confined(cpus);

    EmulatedRobot emulated(pelorn_test::loopback(210, host));
    auto driver = emulated.enabled_driver();
    driver->monitor_path_deviation = false;
    {
        char directory[] = "/tmp/pelorn-realtime-XXXXXX";
        ASSERT_NE(::mkdtemp(directory), nullptr);
        const std::string file = std::string(directory) + "/realtime";
        std::ofstream {file} << "1\n";
        const bool raised = ostrel::drivers::set_thread_priority(*driver->stream_thread, file);
        ::unlink(file.c_str());
        ::rmdir(directory);
        if (!raised) {
            GTEST_SKIP() << "the streaming thread cannot have SCHED_FIFO here";
        }
    }

    constexpr double motion_seconds = 10.0;
    const auto cycles = std::make_shared<CycleStamps>(static_cast<std::size_t>(motion_seconds / 0.004) + 1000);
    driver->add_event(CycleStamps::trigger(cycles), Action {[](double) {}});
    const auto motion = driver->run_async(held(driver->get_current_joint_position(), motion_seconds));
    ASSERT_TRUE(driver->is_running());
    std::this_thread::sleep_for(300ms);

    std::atomic<bool> stop_caller {false};
    std::atomic<long> made {0};
    std::thread caller([&] {
        while (!stop_caller.load(std::memory_order_relaxed)) {
            call(*driver);
            made.fetch_add(1, std::memory_order_relaxed);
        }
    });

    const std::int64_t from = now_ns();
    bool refused = false;
    {
        BusyCores load(cpus, Clock::now() + load_lasts);
        std::this_thread::sleep_for(load_lasts);
        refused = load.refused.load();
    }
    const std::int64_t to = now_ns();
    stop_caller = true;
    caller.join();

    const bool ended_early = completes_within(motion, 0ms);
    driver->set_speed(1.0);
    driver->stop(true);
    ASSERT_FALSE(refused) << "a busy thread could not have SCHED_FIFO";
    ASSERT_FALSE(ended_early) << "the motion ended under load with " << motion.get().code;

    std::size_t within = 0;
    const auto worst = worst_lateness(*cycles, from, to, within);
    const auto expected = static_cast<std::size_t>((to - from) / period.count());
    std::ostringstream report;
    report << within << " cycles under load (" << expected << " due), " << made.load() << " " << calls
           << ", latest cycle " << std::chrono::duration<double, std::milli>(worst).count() << " ms late";
    std::cout << report.str() << std::endl;
    EXPECT_GT(made.load(), 100) << report.str();
    // Cycles still catching up at the end may fall after the window.
    EXPECT_GE(within + static_cast<std::size_t>(lateness_bound / period) + 2, expected) << report.str();
    EXPECT_LT(worst, lateness_bound) << report.str();
}

TEST(StreamingPriority, ACallerChangingTheSpeedUnderLoadNeverHoldsACycleBack) {
    bool slower = true;
    expect_cycles_on_time_while(1, "speed changes", [&](ArvennDriver& driver) {
        if (slower) {
            driver.set_speed(0.97);
        } else {
            driver.set_speed(1.0, 0.1);
        }
        slower = !slower;
    });
}

// As the heartbeat does, on the handle whose set-points the streaming thread sends: the stream's
// own configuration again, which changes nothing at the controller.
TEST(StreamingPriority, AThreadSendingOnTheRealTimeChannelUnderLoadNeverHoldsACycleBack) {
    expect_cycles_on_time_while(2, "datagrams sent", [](ArvennDriver& driver) {
        _set_rt_control_input(driver.handles->rt, "v1.0", 0.004f, 2147483647);
    });
}

}  // namespace
}  // namespace pelorn_test
