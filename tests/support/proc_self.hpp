#pragma once
// What the kernel says about this process: its threads, its thread-stack-sized mappings and its
// virtual size, read from /proc/self. For tests that fail when repeated work leaks threads.
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace pelorn_test {

struct ProcFigures {
    long threads = 0;        // Threads: of /proc/self/status
    long stack_mappings = 0; // mappings of 8 MiB (a default thread stack) up to 8 MiB + 64 KiB
    long virtual_kib = 0;    // VmSize: of /proc/self/status
    long descriptors = 0;    // entries of /proc/self/fd
};

inline std::string DescribeFigures(const ProcFigures& f)
{
    std::ostringstream out;
    out << "threads " << f.threads << ", 8 MiB mappings " << f.stack_mappings << ", virtual size "
        << f.virtual_kib / 1024 << " MiB, descriptors " << f.descriptors;
    return out.str();
}

inline ProcFigures ReadProcFigures()
{
    ProcFigures f;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0)
            f.threads = std::stol(line.substr(8));
        else if (line.rfind("VmSize:", 0) == 0)
            f.virtual_kib = std::stol(line.substr(7));
    }
    std::ifstream maps("/proc/self/maps");
    constexpr unsigned long kStack = 8ul << 20;
    for (std::string line; std::getline(maps, line);) {
        unsigned long from = 0, to = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) != 2)
            continue;
        const unsigned long size = to - from;
        if (size >= kStack && size <= kStack + (64ul << 10))
            ++f.stack_mappings;
    }
    for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator("/proc/self/fd"))
        ++f.descriptors;
    return f;
}

// The names of this process's threads (comm of each task).
inline std::multiset<std::string> ThreadNames()
{
    std::multiset<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name))
            names.insert(name);
    }
    return names;
}

} // namespace pelorn_test
