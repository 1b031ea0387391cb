// The arvenn-emulator program: it serves until SIGTERM or SIGINT and prints a line per event.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <memory>
#include <random>
#include <thread>

#include "raw_peer.hpp"
#include "loopback.hpp"

using namespace emulator_test;

namespace {

// Runs the emulator as a child process with its standard output on a pipe. The destructor kills
// and reaps a child that still runs, so a failed assertion leaves no process behind.
struct Program {
    Program(std::vector<std::string> args) {
        int fds[2];
        // Both pipe ends close in the child on exec; the copy made for descriptor 1 does not
        // inherit that flag and stays open.
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        args.insert(args.begin(), ARVENN_EMULATOR_PROGRAM);
        std::vector<char*> argv;
        // These pointers lead into the strings of args, so they are taken after the program name
        // has been inserted: an insertion moves the strings.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, ARVENN_EMULATOR_PROGRAM, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        // The parent then closes its own writing end. While it stayed open, reading would never
        // report the end of the output after the child had gone.
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out = fds[0];
    }
    ~Program() {
        // The check matters: kill with -1 would signal every process the user may signal.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0) ::close(out);
    }
    // Reads standard output until the text shows or the time-out passes.
    bool wait_for_text(const std::string& text, std::chrono::milliseconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        // Output is kept and searched from the start each time, so a text that came together with
        // an earlier one is found without reading again.
        while (output.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{out, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char b[4096];
            const ssize_t n = ::read(out, b, sizeof b);
            // Zero means that the child has closed its output, so the text can't come any more.
            if (n <= 0) return false;
            output.append(b, static_cast<std::size_t>(n));
        }
        return true;
    }
    // Exit status after the signal, or -1 when it does not end within the time-out.
    int end_with(int signal, std::chrono::milliseconds timeout) {
        ::kill(pid, signal);
        const auto until = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            // The pid is kept here, so the destructor still kills the child that did not end.
            if (std::chrono::steady_clock::now() > until) return -1;
            std::this_thread::sleep_for(5ms);
        }
        // The child has been reaped and its number may be given to another process, so the
        // destructor must not signal it.
        pid = -1;
        // Death by the signal itself gives -1; a status of 0 therefore needs a program that
        // catches the signal and exits normally.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_t pid = -1;
    int out = -1;
    std::string output;
};

}  // namespace

TEST(EmulatorProgram, ServesUntilTerminatedAndPrintsEvents) {
    int host = 1;
    for (int signal : {SIGTERM, SIGINT}) {
        const std::string address = pelorn_test::loopback(63, host++);
        Program program(std::vector<std::string>{"--address", address, "--verbose"});
        ASSERT_GT(program.pid, 0);
        // Connecting before this line is printed could be refused.
        ASSERT_TRUE(program.wait_for_text("listening on " + address, 5s));
        {
            // The peer lives in a block of its own, so its destructor closes the connection and
            // causes the last event awaited below.
            TcpPeer peer(address);
            ASSERT_TRUE(peer.identify());
            ASSERT_TRUE(peer.send(1810, {}));
            ASSERT_TRUE(peer.next(209, 1s));
        }
        EXPECT_TRUE(program.wait_for_text("connection from", 1s));
        EXPECT_TRUE(program.wait_for_text("passed the handshake", 1s));
        EXPECT_TRUE(program.wait_for_text("sent 1810", 1s));  // --verbose
        EXPECT_TRUE(program.wait_for_text("closed the connection", 1s));
        EXPECT_EQ(program.end_with(signal, 3s), 0);
    }
}

TEST(EmulatorProgram, RefusesBadArguments) {
    // Each of these command lines must make the program end by itself with a status other than
    // zero.
    for (std::vector<std::string> args : {std::vector<std::string>{"--dof", "7"}, {"--address"}, {"--speed"},
                                          {"--address", "not-an-address"}}) {
        Program program(args);
        ASSERT_GT(program.pid, 0);
        int status = 0;
        ::waitpid(program.pid, &status, 0);
        // Already reaped by the wait above, so the destructor must leave it alone.
        program.pid = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << args[0];
    }
}
