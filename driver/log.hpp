#pragma once
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <string>

#include "driver/task_queue.hpp"
#include "driver/text.hpp"

// The process-wide logger. Everything is defined in this header, so that each binary that includes it
// (the library, and the Python module with its hidden symbols) gets its singletons and printer thread
// once, initialised in order at load.
namespace ostrel::log {

// A line of level L is printed when the current level is at most L.
enum class Level : int { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// One queued line, its tag prefix included.
struct Log {
    Level level;
    std::string text;
};

// Writes lines to standard output, coloured by level.
struct LogPrinter {
    std::string red {"\033[1;31m"};
    std::string yellow {"\033[1;33m"};
    std::string blue {"\033[34m"};
    std::string white {"\033[37m"};
    std::string reset {"\033[0m"};

    void operator()(const Log& log) const {
        switch (log.level) {
        case Level::Error: std::cout << red << log.text << reset; break;
        case Level::Warn: std::cout << yellow << log.text << reset; break;
        case Level::Debug: std::cout << white << log.text << reset; break;
        default: std::cout << log.text; break;
        }
        std::cout << '\n' << std::flush;
    }
};

// The least level printed, from OSTREL_LOG_LEVEL; Warn when unset or not one of the four names.
inline Level get_default_level() {
    const char* value = std::getenv("OSTREL_LOG_LEVEL");
    if (value == nullptr) {
        return Level::Warn;
    }
    const std::string text {value};
    if (equals_ignore_case(text, "debug")) {
        return Level::Debug;
    }
    if (equals_ignore_case(text, "info")) {
        return Level::Info;
    }
    if (equals_ignore_case(text, "warn")) {
        return Level::Warn;
    }
    if (equals_ignore_case(text, "error")) {
        return Level::Error;
    }
    return Level::Warn;
}

// Read by every log call and re-set by each driver construction, possibly while others log.
inline std::atomic<Level> level {get_default_level()};
inline LogPrinter log_printer {};
// The printer thread, "pelorn-log", started when the binary is loaded; lines still queued at exit
// are not printed.
inline utils::TaskQueue<Log, LogPrinter> async_printer {log_printer, "pelorn-log"};

// Queues "[ostrel.<tag>] <message>" when L is at least the current level; below it, builds nothing.
// Any thread; never blocks on standard output (the printer thread writes the line).
template <Level L>
void log_(const std::string& tag, const std::string& message) {
    if (static_cast<int>(level.load(std::memory_order_relaxed)) > static_cast<int>(L)) {
        return;
    }
    async_printer.push(Log {L, "[ostrel." + tag + "] " + message});
}

}  // namespace ostrel::log
