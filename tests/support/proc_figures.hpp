#pragma once

// What the process itself says about its threads and memory, read from /proc, so that leak
// tests measure rather than estimate.

#include <dirent.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace proc {

struct Figures {
    long threads = 0;     // tasks of the process
    long vm_size_kb = 0;  // virtual size
    long rss_kb = 0;      // resident set
    long maps = 0;        // mappings
    long stacks = 0;      // mappings of the size of a thread's default stack
    long fds = 0;         // open descriptors
};

inline long CountEntries(const char* folder)
{
    long n = 0;
    if (DIR* dir = opendir(folder)) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ++n;
        closedir(dir);
    }
    return n;
}

// The size of a thread stack that nobody chose: what a left-over thread keeps mapped.
inline unsigned long DefaultStackSize()
{
    std::size_t size = 0;
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    return size;
}

inline Figures Read()
{
    Figures f;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        std::istringstream in(line);
        std::string key;
        long value = 0;
        in >> key >> value;
        if (key == "Threads:")
            f.threads = value;
        else if (key == "VmSize:")
            f.vm_size_kb = value;
        else if (key == "VmRSS:")
            f.rss_kb = value;
    }
    const unsigned long stack = DefaultStackSize();
    std::ifstream maps("/proc/self/maps");
    while (std::getline(maps, line)) {
        ++f.maps;
        std::istringstream in(line);
        std::string range, perms, offset, device, inode, path;
        in >> range >> perms >> offset >> device >> inode >> path;
        const auto dash = range.find('-');
        if (dash == std::string::npos || perms != "rw-p" || inode != "0" || !path.empty())
            continue;
        const unsigned long start = std::stoul(range.substr(0, dash), nullptr, 16);
        const unsigned long end = std::stoul(range.substr(dash + 1), nullptr, 16);
        if (end - start == stack)
            ++f.stacks;
    }
    f.fds = CountEntries("/proc/self/fd");
    return f;
}

// Kernel ids of this process's threads whose name is `name` (what pthread_setname_np gave
// them), so that a test can tell one thread from another of the same name.
inline std::vector<long> ThreadIdsNamed(const std::string& name)
{
    std::vector<long> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string text;
            if (std::getline(comm, text) && text == name)
                ids.push_back(std::stol(entry->d_name));
        }
        closedir(dir);
    }
    return ids;
}

inline int ThreadsNamed(const std::string& name)
{
    return static_cast<int>(ThreadIdsNamed(name).size());
}

// Whether ThreadsNamed(name) comes to n within the limit: a thread that has just been joined
// may still be listed for a moment while the kernel releases it.
inline bool ThreadsNamedCome(const std::string& name, int n,
                             std::chrono::milliseconds limit = std::chrono::seconds(2))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (ThreadsNamed(name) != n) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// This thread's id, as /proc/self/task lists it.
inline long ThisTask() { return syscall(SYS_gettid); }

// The scheduler state of a thread of this process: 'R' running, 'S' asleep in the kernel (on a
// futex, a poll, a read), ...; 0 once the thread is gone.
inline char TaskState(long tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The name in parentheses may hold spaces; the state follows the last parenthesis.
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size())
        return 0;
    return text[close + 2];
}

// Whether the thread whose id `tid` holds (0 until the thread has stored it) comes to sleep in
// the kernel within the limit. A thread that has nothing left to block on but the wait a test
// means is then held there. False when it ends instead.
inline bool TaskBlocks(const std::atomic<long>& tid,
                       std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const long id = tid.load();
        const char state = id != 0 ? TaskState(id) : '?';
        if (state == 'S')
            return true;
        if (state == 0 || std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

inline std::string Describe(const Figures& f)
{
    return "threads " + std::to_string(f.threads) + ", VmSize " + std::to_string(f.vm_size_kb) +
           " kB, VmRSS " + std::to_string(f.rss_kb) + " kB, maps " + std::to_string(f.maps) +
           ", stacks " + std::to_string(f.stacks) +
           ", fds " + std::to_string(f.fds);
}

} // namespace proc
