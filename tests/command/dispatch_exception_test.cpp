// The command channel's dispatch thread goes on after an exception that is no Poco exception.
// The failure is real: this program's operator new refuses one allocation of the dispatch
// thread when a test arms it.

#include "controller/ndk_handler.hpp"
#include "wire.hpp"

#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Size of the allocation to refuse on the dispatch thread; 0 when disarmed.
std::atomic<std::size_t> g_refuse{0};

bool OnDispatchThread()
{
    char name[16] = {};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    return std::strcmp(name, ArvennLink::CNDKHandler::kDispatchThreadName) == 0;
}

} // namespace

void* operator new(std::size_t size)
{
    const std::size_t refused = g_refuse.load(std::memory_order_relaxed);
    if (refused != 0 && size == refused && OnDispatchThread() && g_refuse.exchange(0) == refused)
        throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

// The replacement allocates with malloc, so free is its match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using ArvennLink::CNDKHandler;
using wire::Bytes;
using wire::Eventually;
using wire::Packet;

TEST(DispatchThread, GoesOnAfterAnExceptionThatIsNoPocoException)
{
    auto handler = std::make_unique<CNDKHandler>();
    handler->OnConnected();
    const Bytes name(255, 't');  // the tool name's text takes a 256-byte allocation
    testing::internal::CaptureStdout();
    g_refuse = name.size() + 1;
    const Bytes packet = Packet(108, name);
    ArvennLink::CNDKMessage tool(packet.data(), static_cast<long>(packet.size()));
    handler->OnMessage(tool);
    ASSERT_TRUE(Eventually([] { return g_refuse.load() == 0; }));

    // Still served afterwards.
    const Bytes system = Packet(77, {4});
    ArvennLink::CNDKMessage report(system.data(), static_cast<long>(system.size()));
    handler->OnMessage(report);
    EXPECT_TRUE(Eventually([&] { return handler->GetRobotSystem() == 4; }));
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("std::bad_alloc"), std::string::npos) << printed;
    EXPECT_EQ(handler->GetCurrentToolName(), "");
}

} // namespace
