/*
 * Covers the path of a log line from the level setting to coloured text on std::cout, along with
 * the task queue and the number formatting. The log_ calls filter by the shared variable level and
 * queue their text, which is printed later, so these tests capture std::cout and wait for the
 * output with a time bound. Tests that change level set it back to Warn, since later tests run in
 * the same process. The queue tests use their own handlers to see order and shutdown behaviour
 * directly.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver/log.hpp"
#include "tests/playback/capture_stdout.hpp"

namespace ostrel::log {
namespace {

using ostrel::testing::CoutCapture;

struct LevelCase {
    // No value means the variable is removed from the environment, which is a different input from
    // an empty string; both lead to Warn.
    std::optional<std::string> value;
    Level expected;
};

TEST(LogLevel, ComesFromTheEnvironmentWithoutRegardToCase) {
    const std::vector<LevelCase> cases {
        {"ERROR", Level::Error}, {"Debug", Level::Debug}, {"info", Level::Info}, {"wArN", Level::Warn},
        {"error", Level::Error}, {"", Level::Warn},       {" error", Level::Warn}, {"error ", Level::Warn},
        {"verbose", Level::Warn}, {"err", Level::Warn},    {std::nullopt, Level::Warn},
    };
    for (const auto& c : cases) {
        if (c.value) {
            ::setenv("OSTREL_LOG_LEVEL", c.value->c_str(), 1);
        } else {
            ::unsetenv("OSTREL_LOG_LEVEL");
        }
        // The level is asked for anew after each change of the variable, so the result must follow
        // the current text. Names match whole: a space before or after "error" makes it unknown
        // and gives Warn.
        EXPECT_EQ(get_default_level(), c.expected) << "OSTREL_LOG_LEVEL=" << c.value.value_or("(unset)");
    }
    ::unsetenv("OSTREL_LOG_LEVEL");
}

TEST(LogLevel, EnvironmentTextsCompareByLengthAndLowerCase) {
    EXPECT_TRUE(equals_ignore_case("TRUE", "true"));
    EXPECT_TRUE(equals_ignore_case("", ""));
    EXPECT_FALSE(equals_ignore_case("true ", "true"));
    EXPECT_FALSE(equals_ignore_case("tru", "true"));
    EXPECT_FALSE(equals_ignore_case("\xc3\xa9", "\xc3\x89"));  // bytes beyond ASCII are compared as they are
}

TEST(LogPrinter, ColoursEachLevelAndEndsEveryLineWithANewline) {
    const LogPrinter printer;
    std::ostringstream out;
    // The printer is called directly, so its output is complete on return and needs no waiting.
    // The old buffer has to go back before out is destroyed, or std::cout would point at a dead
    // one.
    auto* previous = std::cout.rdbuf(out.rdbuf());
    printer(Log {Level::Error, "[ostrel.driver] e"});
    printer(Log {Level::Warn, "[ostrel.driver] w"});
    printer(Log {Level::Info, "[ostrel.driver] i"});
    printer(Log {Level::Debug, "[ostrel.driver] d"});
    // A value outside the enumeration still has to print its text, without colour.
    printer(Log {static_cast<Level>(7), "[ostrel.driver] other"});
    std::cout.rdbuf(previous);
    EXPECT_EQ(out.str(),
              "\033[1;31m[ostrel.driver] e\033[0m\n"
              "\033[1;33m[ostrel.driver] w\033[0m\n"
              "[ostrel.driver] i\n"
              "\033[37m[ostrel.driver] d\033[0m\n"
              "[ostrel.driver] other\n");
}

TEST(Log, DefaultLevelPrintsWarningsAndErrorsOnly) {
    level = Level::Warn;
    CoutCapture capture;
    log_<Level::Debug>("driver", "not this debug line");
    log_<Level::Info>("driver", "not this info line");
    log_<Level::Warn>("driver", "Something is odd.");
    log_<Level::Error>("driver", "Something failed.");
    const std::string expected =
        "\033[1;33m[ostrel.driver] Something is odd.\033[0m\n"
        "\033[1;31m[ostrel.driver] Something failed.\033[0m\n";
    // Lines are printed in the order queued, so anything wrongly queued would come before these.
    EXPECT_EQ(capture.wait_for([&](const std::string& text) { return text.size() >= expected.size(); }), expected);
}

TEST(Log, InfoLevelPrintsInfoLinesWithoutEscapes) {
    level = Level::Info;
    CoutCapture capture;
    log_<Level::Debug>("driver", "hidden");
    log_<Level::Info>("driver", "Connected.");
    log_<Level::Info>("studio", "tag is free text");
    const std::string expected = "[ostrel.driver] Connected.\n[ostrel.studio] tag is free text\n";
    EXPECT_EQ(capture.wait_for([&](const std::string& text) { return text.size() >= expected.size(); }), expected);
    level = Level::Warn;
}

TEST(Log, LinesFromManyThreadsComeOutWholeAndInOrderPerThread) {
    level = Level::Debug;
    constexpr int threads = 8;
    constexpr int lines = 300;
    CoutCapture capture;
    {
        // Leaving this scope joins the writers, so the 8 * 300 = 2400 lines have been submitted
        // before the wait for output begins.
        std::vector<std::jthread> writers;
        for (int t = 0; t < threads; ++t) {
            writers.emplace_back([t] {
                for (int i = 0; i < lines; ++i) {
                    log_<Level::Info>("driver", "thread " + std::to_string(t) + " line " + std::to_string(i) +
                                                    std::string(static_cast<std::size_t>(i % 40), '.'));
                }
            });
        }
    }
    const auto count_lines = [](const std::string& text) {
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    };
    const auto text = capture.wait_for([&](const std::string& t) { return count_lines(t) >= threads * lines; });
    level = Level::Warn;
    ASSERT_EQ(count_lines(text), threads * lines);

    // Holds the next line number due from each thread. Lines of different threads may interleave
    // freely, but a lost, doubled or swapped line within one thread breaks the count.
    std::vector<int> next(threads, 0);
    std::istringstream stream {text};
    std::string line;
    while (std::getline(stream, line)) {
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "[ostrel.driver] thread %d line %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < threads) << line;
        ASSERT_EQ(i, next[static_cast<std::size_t>(t)]) << line;
        EXPECT_EQ(line, "[ostrel.driver] thread " + std::to_string(t) + " line " + std::to_string(i) +
                            std::string(static_cast<std::size_t>(i % 40), '.'));
        ++next[static_cast<std::size_t>(t)];
    }
}

// A handler that blocks on its first record until the queue is being destroyed.
struct BlockingHandler {
    // Has to be set before the first push, because the first record makes the handler read it.
    const utils::TaskQueue<int, BlockingHandler>* queue = nullptr;
    std::promise<void> first_started;
    std::mutex mutex;
    std::vector<int> handled;

    void operator()(int record) {
        bool first = false;
        {
            std::lock_guard lock {mutex};
            // Decided under the lock together with the insertion, so that one record alone counts
            // as first. A second set_value on the promise would throw.
            first = handled.empty();
            handled.push_back(record);
        }
        if (first) {
            first_started.set_value();
            // The bound lets the test fail rather than hang if the queue never reports that it is
            // stopping.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds {5};
            while (queue->is_running() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds {1});
            }
        }
    }
};

TEST(TaskQueue, DestructionFinishesTheRecordInHandAndDropsTheRest) {
    BlockingHandler handler;
    auto started = handler.first_started.get_future();
    {
        utils::TaskQueue<int, BlockingHandler> queue {handler};
        handler.queue = &queue;
        queue.push(1);
        // Record 1 must be in the handler before 2 and 3 are pushed; otherwise destruction might
        // drop it as well and the expected result would depend on timing.
        ASSERT_EQ(started.wait_for(std::chrono::seconds {5}), std::future_status::ready);
        queue.push(2);
        queue.push(3);
    }
    EXPECT_EQ(handler.handled, std::vector<int> {1});
}

TEST(TaskQueue, HandsRecordsOverInOrder) {
    struct Collect {
        std::mutex mutex;
        std::vector<int> seen;
        void operator()(int r) {
            std::lock_guard lock {mutex};
            seen.push_back(r);
        }
        std::size_t size() {
            std::lock_guard lock {mutex};
            return seen.size();
        }
    } collect;
    // Declared after collect, so the queue is destroyed first and its handler outlives it.
    utils::TaskQueue<int, Collect> queue {collect};
    for (int i = 0; i < 100; ++i) {
        queue.push(i);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds {5};
    while (collect.size() < 100 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds {1});
    }
    std::vector<int> expected(100);
    std::iota(expected.begin(), expected.end(), 0);
    std::lock_guard lock {collect.mutex};
    EXPECT_EQ(collect.seen, expected);
}

TEST(Join, RendersNumbersWithTheGivenPrecision) {
    // The precision counts significant digits, not decimals: 3.14159265 with 4 gives 3.142.
    // Trailing zeros go, and very small or large numbers switch to exponent form, as 1234567 with
    // 6 digits does.
    EXPECT_EQ(ostrel::join(std::vector<double> {0.5, 1.25, -3.0}, 6), "0.5, 1.25, -3");
    EXPECT_EQ(ostrel::join(std::vector<double> {3.14159265}, 4), "3.142");
    EXPECT_EQ(ostrel::join(std::vector<double> {0.0000001}, 6), "1e-07");
    EXPECT_EQ(ostrel::join(std::vector<double> {1234567.0, 0.0}, 6), "1.23457e+06, 0");
    EXPECT_EQ(ostrel::join(std::vector<double> {}, 6), "");
}

}  // namespace
}  // namespace ostrel::log
