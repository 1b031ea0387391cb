// Streams to the controller emulator, running in a process of its own, and reports side by side, on
// an idle machine and with every core kept busy by a load that this program starts itself:
//   - the periods longer than 5 ms and the p95/p99 period error of the driver's set-points and of a
//     bare loop on an absolute clock_nanosleep schedule with the same period, both timed by the
//     kernel's receive timestamps (SO_TIMESTAMPNS on a packet socket on the loopback device);
//   - the voluntary context switches per cycle of the streaming thread (and of the bare loop's
//     thread): 1.00 means that it slept only for its period; and its CPU time per cycle;
// with the driver streaming alone and while a caller thread changes the speed every few ms, at once
// and along short ramps by turns.
//
// The emulator stands in for a controller, which is another machine: by default its process runs on
// a CPU of its own (the last one this program may use) and this program, with its load, on the
// others. Sharing the CPUs, the emulator's own periodic work lands on the streaming thread's CPU
// (the kernel places a woken receiver beside its sender) out of phase with the stream, and each
// time the busy thread there gets the CPU back with a fresh slice that the streaming thread's
// wake-up then waits out, up to a few ms; the bare loop's receiver has no such work of its own.
// --emulator-cpu -1 keeps that sharing.
//
// stream_bench [--seconds 10] [--rounds 3] [--address 127.70.202.1] [--bare-address 127.70.202.2]
//              [--emulator PATH] [--emulator-cpu N]

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <ostrel/planner.hpp>
#include <ostrel/robot.hpp>

#include "arrival_capture.hpp"
#include "bench/support/busy_load.hpp"
#include "bench/support/swing.hpp"
#include "arvenn/arvenn_driver.hpp"
#include "arvenn/time_slice.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using ostrel::drivers::ArvennDriver;
using pelorn_bench::Arrival;
using pelorn_bench::ArrivalCapture;

constexpr std::int64_t period_ns = 4000000;
constexpr std::int64_t late_ns = 5000000;
constexpr std::uint16_t realtime_port = 12347;
constexpr std::uint16_t servo_code = 6701;
constexpr auto settle = 300ms;  // into a run before its window opens

struct Settings {
    double seconds = 10.0;
    int rounds = 3;
    std::string address = "127.70.202.1";
    std::string bare_address = "127.70.202.2";
    std::string emulator = PELORN_EMULATOR;
    int emulator_cpu = -2;  // -2: the last CPU this program may use; -1: shared with the rest
};

// --- Threads of this process --------------------------------------------------------------

std::string read_line(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

std::optional<pid_t> task_named(const std::string& name) {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return std::nullopt;
    }
    std::optional<pid_t> found;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        if (read_line(std::string("/proc/self/task/") + entry->d_name + "/comm") == name) {
            found = static_cast<pid_t>(std::stol(entry->d_name));
            break;
        }
    }
    closedir(tasks);
    return found;
}

long voluntary_switches(pid_t tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    const std::string key = "voluntary_ctxt_switches:";
    while (std::getline(status, line)) {
        if (line.compare(0, key.size(), key) == 0) {
            return std::stol(line.substr(key.size()));
        }
    }
    return -1;
}

// Nanoseconds the thread has run on a CPU.
long long cpu_ns(pid_t tid) {
    std::ifstream schedstat("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    long long ns = -1;
    schedstat >> ns;
    return ns;
}


// The scheduling attributes of a thread (policy, priority, nice and, for a fair policy, the slice
// it asked for), as the kernel reports them.
using Scheduling = ostrel::drivers::SchedAttributes;

Scheduling scheduling_of(pid_t tid) {
    Scheduling s {};
    s.size = sizeof s;
    if (syscall(SYS_sched_getattr, tid, &s, sizeof s, 0U) != 0) {
        s = {};
        s.size = sizeof s;
        s.sched_policy = static_cast<std::uint32_t>(sched_getscheduler(tid));
        sched_param parameter {};
        sched_getparam(tid, &parameter);
        s.sched_priority = static_cast<std::uint32_t>(parameter.sched_priority);
    }
    return s;
}

std::string describe(const Scheduling& s) {
    const auto policy = static_cast<int>(s.sched_policy);
    const char* name = policy == SCHED_FIFO ? "SCHED_FIFO" : policy == SCHED_RR ? "SCHED_RR" : "SCHED_OTHER";
    std::string text = std::string(name) + " priority " + std::to_string(s.sched_priority);
    if (policy == SCHED_OTHER && s.sched_runtime != 0) {
        char slice[48];
        std::snprintf(slice, sizeof slice, ", slice %.0f us", static_cast<double>(s.sched_runtime) / 1e3);
        text += slice;
    }
    return text;
}

// The calling thread takes on `s`.
void run_as(const Scheduling& s) {
    Scheduling attributes = s;
    attributes.size = sizeof attributes;
    attributes.sched_flags = 0;
    if (syscall(SYS_sched_setattr, 0, &attributes, 0U) != 0) {
        sched_param parameter {static_cast<int>(s.sched_priority)};
        pthread_setschedparam(pthread_self(), static_cast<int>(s.sched_policy), &parameter);
    }
}

// --- CPUs ---------------------------------------------------------------------------------

std::vector<int> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)) {
                cpus.push_back(cpu);
            }
        }
    }
    return cpus;
}

// The calling thread, and the threads and processes it starts from now on, run on `cpus` only.
void run_on(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) {
        CPU_SET(cpu, &set);
    }
    sched_setaffinity(0, sizeof set, &set);
}

// --- The emulator's process ---------------------------------------------------------------

class EmulatorProcess {
public:
    EmulatorProcess(const std::string& program, const std::string& address) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> arguments {program, "--address", address};
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        const int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0) {
            throw std::runtime_error("cannot start " + program + ": " + std::strerror(failed));
        }
    }
    ~EmulatorProcess() {
        kill(pid, SIGTERM);
        for (int k = 0; k < 300; ++k) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }

private:
    pid_t pid {0};
};

// --- Figures ------------------------------------------------------------------------------

struct Figures {
    std::size_t periods = 0;
    std::size_t late = 0;
    double p95_us = 0, p99_us = 0, max_us = 0;
    double switches_per_cycle = -1;
    double cpu_us_per_cycle = -1;
    std::uint64_t dropped = 0;
};

Figures figures_of(const std::vector<Arrival>& arrivals, std::uint32_t destination, long switches) {
    std::vector<std::int64_t> stamps;
    for (const auto& arrival : arrivals) {
        if (arrival.destination == destination && arrival.code == servo_code) {
            stamps.push_back(arrival.kernel_ns);
        }
    }
    Figures f;
    if (stamps.size() < 2) {
        return f;
    }
    std::vector<double> errors;
    for (std::size_t i = 1; i < stamps.size(); ++i) {
        const std::int64_t gap = stamps[i] - stamps[i - 1];
        errors.push_back(std::abs(static_cast<double>(gap - period_ns)) / 1000.0);
        if (gap > late_ns) {
            ++f.late;
        }
    }
    f.periods = errors.size();
    std::sort(errors.begin(), errors.end());
    const auto at = [&](double q) { return errors[std::min(errors.size() - 1, static_cast<std::size_t>(q * static_cast<double>(errors.size())))]; };
    f.p95_us = at(0.95);
    f.p99_us = at(0.99);
    f.max_us = errors.back();
    if (switches >= 0) {
        f.switches_per_cycle = static_cast<double>(switches) / static_cast<double>(stamps.size());
    }
    return f;
}

// A window of `seconds` over a run that is already going: the arrivals and the thread's switches.
template <class During>
Figures window(ArrivalCapture& capture, std::uint32_t destination, pid_t tid, During&& during) {
    capture.dropped_since_last_call();
    const std::size_t from = capture.size();
    const long before = voluntary_switches(tid);
    const long long cpu_before = cpu_ns(tid);
    during();
    const long after = voluntary_switches(tid);
    const long long cpu_after = cpu_ns(tid);
    auto arrivals = capture.since(from);
    Figures f = figures_of(arrivals, destination, before >= 0 && after >= 0 ? after - before : -1);
    if (cpu_before >= 0 && cpu_after >= 0 && f.periods > 0) {
        f.cpu_us_per_cycle = static_cast<double>(cpu_after - cpu_before) / 1000.0 / static_cast<double>(f.periods + 1);
    }
    f.dropped = capture.dropped_since_last_call();
    return f;
}

// --- The driver's stream ------------------------------------------------------------------

Figures run_driver(ArvennDriver& driver, ArrivalCapture& capture, std::uint32_t destination, pid_t tid,
                   double seconds, bool speed_changes) {
    const auto motion = driver.run_async(pelorn_bench::swing(driver.get_current_joint_position(), seconds + 3.0));
    std::this_thread::sleep_for(settle);
    const Figures f = window(capture, destination, tid, [&] {
        std::atomic<bool> stop {false};
        std::thread caller;
        if (speed_changes) {
            caller = std::thread([&] {
                for (bool slower = true; !stop.load(); slower = !slower) {
                    if (slower) {
                        driver.set_speed(0.97);
                    } else {
                        driver.set_speed(1.0, 0.05);
                    }
                    std::this_thread::sleep_for(3ms);
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        stop = true;
        if (caller.joinable()) {
            caller.join();
        }
    });
    driver.set_speed(1.0);
    driver.stop(true);
    if (motion.wait_for(5s) != std::future_status::ready) {
        std::printf("  (the motion did not end after its fast stop)\n");
    }
    return f;
}

// --- The bare loop ------------------------------------------------------------------------

// Takes the bare loop's datagrams, so that they are delivered rather than refused.
class Sink {
public:
    explicit Sink(const std::string& address) {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local {};
        local.sin_family = AF_INET;
        local.sin_port = htons(realtime_port);
        local.sin_addr.s_addr = htonl(pelorn_bench::ipv4(address));
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            throw std::runtime_error("cannot bind " + address + ":" + std::to_string(realtime_port));
        }
        const timeval wait {0, 100000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        reader = std::thread([this] {
            char data[256];
            while (!stop.load()) {
                recv(fd, data, sizeof data, 0);
            }
        });
    }
    ~Sink() {
        stop = true;
        reader.join();
        close(fd);
    }

private:
    int fd {-1};
    std::atomic<bool> stop {false};
    std::thread reader;
};

Figures run_bare(ArrivalCapture& capture, const std::string& address, double seconds, const Scheduling& scheduling) {
    std::atomic<bool> stop {false};
    std::atomic<pid_t> tid {0};
    std::thread loop([&] {
        pthread_setname_np(pthread_self(), "bare-loop");
        run_as(scheduling);  // as the streaming thread runs
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in peer {};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(realtime_port);
        peer.sin_addr.s_addr = htonl(pelorn_bench::ipv4(address));
        connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
        unsigned char datagram[84] {};  // a servo command's size, with its code in the header
        datagram[0] = sizeof datagram;
        std::memcpy(datagram + 5, &servo_code, sizeof servo_code);
        timespec next {};
        clock_gettime(CLOCK_MONOTONIC, &next);
        while (!stop.load(std::memory_order_relaxed)) {
            next.tv_nsec += period_ns;
            if (next.tv_nsec >= 1000000000) {
                next.tv_nsec -= 1000000000;
                ++next.tv_sec;
            }
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
            }
            send(fd, datagram, sizeof datagram, 0);
        }
        close(fd);
    });
    std::this_thread::sleep_for(settle);
    const Figures f = window(capture, pelorn_bench::ipv4(address), tid.load(), [&] { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
    stop = true;
    loop.join();
    return f;
}

// --- Report -------------------------------------------------------------------------------

void print_row(const char* what, const Figures& f) {
    std::printf("  %-24s %8zu %7zu %9.1f %9.1f %9.1f %9.3f %9.1f", what, f.periods, f.late, f.p95_us, f.p99_us,
                f.max_us, f.switches_per_cycle, f.cpu_us_per_cycle);
    if (f.dropped > 0) {
        std::printf("  (%llu not captured)", static_cast<unsigned long long>(f.dropped));
    }
    std::printf("\n");
}

void print_header(const char* condition) {
    std::printf("%s\n  %-24s %8s %7s %9s %9s %9s %9s %9s\n", condition, "", "periods", "> 5 ms", "p95 us", "p99 us",
                "max us", "vcs/cycle", "cpu us");
}

struct Totals {
    std::size_t driver_late = 0, speed_late = 0, bare_late = 0;
    double worst_speed_switches = 0;
};

Settings parse(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw std::invalid_argument(arg + " needs a value");
            }
            return argv[++i];
        };
        if (arg == "--seconds") {
            s.seconds = std::stod(value());
        } else if (arg == "--rounds") {
            s.rounds = std::stoi(value());
        } else if (arg == "--address") {
            s.address = value();
        } else if (arg == "--bare-address") {
            s.bare_address = value();
        } else if (arg == "--emulator") {
            s.emulator = value();
        } else if (arg == "--emulator-cpu") {
            s.emulator_cpu = std::stoi(value());
        } else {
            throw std::invalid_argument("unknown argument " + arg);
        }
    }
    return s;
}

std::shared_ptr<ArvennDriver> connect(const std::shared_ptr<ostrel::Planner>& planner, const std::string& address) {
    // The emulator's process needs a moment before it listens.
    for (int attempt = 0; attempt < 50; ++attempt) {
        try {
            return std::make_shared<ArvennDriver>(planner, address);
        } catch (const std::exception&) {
            std::this_thread::sleep_for(100ms);
        }
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    try {
        settings = parse(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "stream_bench: %s\n", e.what());
        return 2;
    }

    // Placed before any thread starts, so that every thread of this program keeps off the
    // emulator's CPU.
    std::vector<int> ours = allowed_cpus();
    std::vector<int> emulator_cpus = ours;
    if (settings.emulator_cpu != -1 && ours.size() > 1) {
        const int cpu = settings.emulator_cpu == -2 ? ours.back() : settings.emulator_cpu;
        std::erase(ours, cpu);
        emulator_cpus = {cpu};
        run_on(ours);
    }

    std::unique_ptr<ArrivalCapture> capture;
    try {
        capture = std::make_unique<ArrivalCapture>(std::vector<std::string> {settings.address, settings.bare_address},
                                                   realtime_port);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "stream_bench: no kernel timestamps: %s\n", e.what());
        return 1;
    }
    Sink sink(settings.bare_address);
    // The emulator's process takes the affinity of the thread that starts it.
    run_on(emulator_cpus);
    EmulatorProcess emulator(settings.emulator, settings.address);
    run_on(ours);

    auto arm = ostrel::RobotArm::generic_six_axis("arm");
    auto planner = std::make_shared<ostrel::Planner>(std::make_shared<ostrel::Environment>(arm), 0.004);
    auto driver = connect(planner, settings.address);
    if (!driver || driver->enable().code != ostrel::drivers::Result::Success.code) {
        std::fprintf(stderr, "stream_bench: could not enable the emulated robot on %s\n", settings.address.c_str());
        return 1;
    }

    // The streaming thread by its name; a driver that does not name it yet gets it named here.
    const char* named_by = "the driver";
    auto tid = task_named("pelorn-stream");
    if (!tid && driver->stream_thread) {
        pthread_setname_np(driver->stream_thread->native_handle(), "pelorn-stream");
        tid = task_named("pelorn-stream");
        named_by = "this benchmark";
    }
    if (!tid) {
        std::fprintf(stderr, "stream_bench: no streaming thread found\n");
        return 1;
    }
    // Read once the streaming thread has set itself up, which it does when it first runs.
    std::this_thread::sleep_for(500ms);
    const Scheduling scheduling = scheduling_of(*tid);
    const auto cores = static_cast<unsigned>(ours.size());
    std::printf("streaming thread %d (named by %s), %s; the bare loop runs the same way\n", *tid, named_by,
                describe(scheduling).c_str());
    if (emulator_cpus.size() == 1) {
        std::printf("the emulator on CPU %d, this program on the %u others\n", emulator_cpus.front(), cores);
    } else {
        std::printf("the emulator and this program share the %u CPUs\n", cores);
    }
    std::printf("%.0f s windows, period 4 ms, kernel receive timestamps; loaded: %u busy threads\n\n",
                settings.seconds, cores);

    const std::uint32_t destination = pelorn_bench::ipv4(settings.address);
    Totals idle, loaded;
    for (int round = 1; round <= settings.rounds; ++round) {
        for (const bool busy : {false, true}) {
            std::unique_ptr<pelorn_bench::BusyLoad> load;
            if (busy) {
                load = std::make_unique<pelorn_bench::BusyLoad>(cores);
                std::this_thread::sleep_for(200ms);
            }
            const auto plain = run_driver(*driver, *capture, destination, *tid, settings.seconds, false);
            const auto speed = run_driver(*driver, *capture, destination, *tid, settings.seconds, true);
            const auto bare = run_bare(*capture, settings.bare_address, settings.seconds, scheduling);
            load.reset();
            char title[64];
            std::snprintf(title, sizeof title, "round %d, %s", round, busy ? "every core busy" : "idle");
            print_header(title);
            print_row("driver", plain);
            print_row("driver, speed changes", speed);
            print_row("bare loop", bare);
            std::printf("\n");
            std::fflush(stdout);
            auto& totals = busy ? loaded : idle;
            totals.driver_late += plain.late;
            totals.speed_late += speed.late;
            totals.bare_late += bare.late;
            totals.worst_speed_switches = std::max(totals.worst_speed_switches, speed.switches_per_cycle);
        }
    }
    for (const auto& [name, totals] : {std::pair {"idle", idle}, std::pair {"every core busy", loaded}}) {
        std::printf("%s, %d rounds: periods > 5 ms: driver %zu, with speed changes %zu, bare loop %zu "
                    "(1.2 x bare + 5 = %.1f); most switches per cycle with speed changes %.3f\n",
                    name, settings.rounds, totals.driver_late, totals.speed_late, totals.bare_late,
                    1.2 * static_cast<double>(totals.bare_late) + 5.0, totals.worst_speed_switches);
    }
    driver->disconnect();
    return 0;
}
