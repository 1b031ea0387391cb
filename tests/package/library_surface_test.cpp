// What a process that links libpelorn sees of it beyond the driver: the real-time utilities by
// their exact signatures, and the name of the library's log printer thread.

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "driver/realtime.hpp"
#include "proc_figures.hpp"

namespace ostrel::drivers {
namespace {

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
    EXPECT_TRUE(proc::ThreadsNamedCome("pelorn-log", 1)) << proc::ThreadsNamed("pelorn-log");
}

}  // namespace
}  // namespace ostrel::drivers
