#pragma once
#include <chrono>
#include <functional>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>

namespace ostrel::testing {

// Takes over std::cout for its lifetime and collects what any thread writes to it.
class CoutCapture : private std::streambuf {
public:
    CoutCapture() : previous {std::cout.rdbuf(this)} {}
    ~CoutCapture() override { std::cout.rdbuf(previous); }

    std::string text() const {
        std::lock_guard lock {mutex};
        return collected;
    }

    // Waits, boundedly, until the collected text satisfies `done`; returns the text at that point.
    std::string wait_for(const std::function<bool(const std::string&)>& done,
                         std::chrono::milliseconds timeout = std::chrono::seconds {5}) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        auto current = text();
        while (!done(current) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds {2});
            current = text();
        }
        return current;
    }

private:
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) {
            std::lock_guard lock {mutex};
            collected.push_back(traits_type::to_char_type(c));
        }
        return traits_type::not_eof(c);
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard lock {mutex};
        collected.append(s, static_cast<std::size_t>(n));
        return n;
    }

    std::streambuf* previous;
    mutable std::mutex mutex;
    std::string collected;
};

}  // namespace ostrel::testing
