// arvenn-emulator [--address 127.0.0.1] [--dof 6] [--verbose]
// Plays an Arvenn controller on the address until SIGINT or SIGTERM.

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <iostream>
#include <string>

#include "arvenn/emulator/controller.hpp"

namespace {

int usage() {
    std::cerr << "usage: arvenn-emulator [--address 127.0.0.1] [--dof 6] [--verbose]\n";
    return 2;
}

// Stamps the line with UTC time to the millisecond, and flushes so that it shows at once even when
// stdout is a pipe or a file.
void print_line(const std::string& line) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    gmtime_r(&ts.tv_sec, &t);
    std::printf("%02d:%02d:%02d.%03ld %s\n", t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000000, line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    arvenn::emulator::Options options;
    std::string address = "127.0.0.1";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--verbose") {
            options.verbose = true;
        } else if (arg == "--address" && i + 1 < argc) {
            // An option given last, without its value, fails the i + 1 test above and falls
            // through to the usage text.
            address = argv[++i];
        } else if (arg == "--dof" && i + 1 < argc) {
            try {
                // std::stoi throws both for text that is no number and for one too large for int;
                // either ends in the usage text.
                options.dof = std::stoi(argv[++i]);
            } catch (const std::exception&) {
                return usage();
            }
            if (options.dof < 1 || options.dof > 6) return usage();
        } else {
            return usage();
        }
    }
    options.log = print_line;
    // A long-running emulator keeps only the recent packets.
    options.packet_log_limit = 10000;

    // The signals are taken by sigwait below; the emulator's thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // This has to come before start: a thread created earlier would keep the signals unblocked,
    // and one delivered there would end the process without stop.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    arvenn::emulator::Controller controller(options);
    try {
        controller.start(address);
    } catch (const std::exception& e) {
        // A failed start exits with 1, wrong arguments with 2.
        std::cerr << "arvenn-emulator: " << e.what() << "\n";
        return 1;
    }
    int sig = 0;
    // The main thread sleeps here, and since the signal is taken in ordinary code, not in a
    // handler, printing and stopping below are allowed.
    sigwait(&signals, &sig);
    print_line(std::string("emulator: ") + (sig == SIGINT ? "interrupted" : "terminated") + ", stopping");
    controller.stop();
    return 0;
}
