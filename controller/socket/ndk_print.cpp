/*
 * Sends whole lines to stdout under one process-wide mutex, including the text of a caught
 * exception.
 */
#include "controller/socket/ndk_print.hpp"

#include <Poco/Exception.h>

#include <cstdio>
#include <exception>
#include <mutex>

namespace ArvennLink {

namespace {

std::mutex& print_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

void PrintLine(std::string_view text) {
    std::lock_guard<std::mutex> lock(print_mutex());
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void PrintCurrentException() {
    try {
        // Rethrown to sort it by type; with no exception in flight this would call std::terminate.
        throw;
    } catch (const Poco::Exception& e) {
        PrintLine(e.displayText());
    } catch (const std::exception& e) {
        PrintLine(e.what());
    } catch (...) {
        PrintLine("Unknown Exception\n");
    }
}

}  // namespace ArvennLink
