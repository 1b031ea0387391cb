// What a process that links libpelorn sees of it beyond the driver: the real-time utilities by
// their exact signatures, and the name of the library's log printer thread.

#include <dirent.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver/realtime.hpp"

namespace ostrel::drivers {
namespace {

std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return names;
    }
    while (const dirent* entry = ::readdir(tasks)) {
        std::ifstream comm {std::string("/proc/self/task/") + entry->d_name + "/comm"};
        std::string name;
        if (std::getline(comm, name)) {
            names.push_back(name);
        }
    }
    ::closedir(tasks);
    return names;
}

TEST(RealtimeSignatures, TheNamedFormsExistWithoutAPathArgument) {
    // Each pointer names one overload by its exact type; a defaulted extra argument would not do.
    bool (*is_realtime)() = &is_realtime_kernel;
    bool (*raise)(std::thread&) = &set_thread_priority;

    EXPECT_EQ(is_realtime(), is_realtime_kernel(realtime_kernel_file));
    std::thread idle {[] {}};
    if (!is_realtime()) {
        // Without a real-time kernel nothing is tried, whatever the process may do.
        EXPECT_FALSE(raise(idle));
    }
    idle.join();
}

TEST(LogPrinter, TheLibrarysPrinterThreadIsNamed) {
    int printers = 0;
    for (const auto& name : thread_names()) {
        printers += name == "pelorn-log" ? 1 : 0;
    }
    EXPECT_EQ(printers, 1);
}

}  // namespace
}  // namespace ostrel::drivers
