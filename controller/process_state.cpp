#include "controller/process_state.hpp"

#include "controller/fixed_text.hpp"

#include <mutex>

extern "C" {
std::atomic<bool> OnRTConnection{false};
char FLANGEBOARD_VERSION[32] = {};
}

namespace {

// Guards FLANGEBOARD_VERSION (written by a connecting caller, read by dispatch threads) and the
// holder of the real-time channel.
std::mutex& StateMutex()
{
    static std::mutex mutex;
    return mutex;
}

ArvennLink::CNDKHandlerUDP* rtHolder = nullptr;

} // namespace

extern "C" bool CheckNewFlange()
{
    std::lock_guard<std::mutex> lock(StateMutex());
    // Compared as signed bytes: 0x80 and above never count as greater than '1'.
    const signed char third = static_cast<signed char>(FLANGEBOARD_VERSION[3]);
    const char second = FLANGEBOARD_VERSION[2];
    return third > '1' && (second == '0' || second == '1');
}

namespace ArvennLink {

void SetFlangeBoardVersion(const char* text)
{
    std::lock_guard<std::mutex> lock(StateMutex());
    CopyFixedText(FLANGEBOARD_VERSION, text);
}

void SetRTConnection(CNDKHandlerUDP* handle)
{
    std::lock_guard<std::mutex> lock(StateMutex());
    rtHolder = handle;
    OnRTConnection.store(true);
}

void ReleaseRTConnection(CNDKHandlerUDP* handle)
{
    std::lock_guard<std::mutex> lock(StateMutex());
    if (handle == nullptr || handle != rtHolder)
        return;
    rtHolder = nullptr;
    OnRTConnection.store(false);
}

} // namespace ArvennLink
