// The hand-over of the real-time output record from the dispatch thread to the one thread that
// reads it every control period: the read never waits for the writer and never sees a record
// half old and half new.

#include "controller/flat_realtime.hpp"
#include "controller/ndk_handler_udp.hpp"
#include "tests/realtime/open_channel.hpp"
#include "tests/realtime/wait_until.hpp"

#include <gtest/gtest.h>

#include <future>
#include "gate.hpp"
#include "loopback.hpp"

using namespace std::chrono_literals;
using ArvennLink::CNDKHandlerUDP;
using ArvennLink::RealtimeProbe;
using pelorn_test::Gate;
using rt_test::RecordPacket;
using rt_test::RawRtPeer;
using rt_test::WaitUntil;

namespace {

// True when every byte of the record is `fill`.
bool Uniform(const ArvennLink::_RT_OUTPUT_SAMPLE* record, std::uint8_t fill)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(record);
    for (std::size_t i = 0; i < sizeof *record; ++i)
        if (bytes[i] != fill)
            return false;
    return true;
}

struct Channel : rt_test::OpenChannel {
    explicit Channel(int host) : OpenChannel(pelorn_test::loopback(152, host)) {}
};

} // namespace

// The dispatch thread is held in the middle of storing a record: the reader gets the previous
// record at once, whole, and the new one once the store is done.
TEST(RtRecord, AReadNeverWaitsForTheRecordBeingStored)
{
    Channel c(1);
    ASSERT_TRUE(c.connected);
    c.peer.Send(RecordPacket(0x11));
    ASSERT_TRUE(WaitUntil([&] { return Uniform(_read_data_rt(c.handle), 0x11); }));

    struct Probe : RealtimeProbe {
        void StoringRecord() override
        {
            if (storing.IsOpen())
                return;
            storing.Open();
            release.WaitFor(5s);
        }
        Gate storing, release;
    } probe;
    c.handle->SetRealtimeProbe(&probe);
    c.peer.Send(RecordPacket(0x22));
    ASSERT_TRUE(probe.storing.WaitFor(3s));

    auto read = std::async(std::launch::async, [&] { return Uniform(_read_data_rt(c.handle), 0x11); });
    const bool returned = read.wait_for(2s) == std::future_status::ready;
    probe.release.Open();
    EXPECT_TRUE(returned) << "the read waited for the dispatch thread";
    EXPECT_TRUE(read.get());
    EXPECT_TRUE(WaitUntil([&] { return Uniform(_read_data_rt(c.handle), 0x22); }));
}

// Records of one repeated byte arrive as fast as the peer sends them while a reader reads without
// pause: every record it sees is one of them, whole.
TEST(RtRecord, ARecordReadIsNeverTorn)
{
    Channel c(2);
    ASSERT_TRUE(c.connected);
    constexpr int kRecords = 3000;
    std::atomic<bool> seenLast{false};
    std::thread sender([&] {
        for (int i = 1; i <= kRecords; ++i) {
            c.peer.Send(RecordPacket(std::uint8_t(i % 250 + 1)));
            if (i % 100 == 0)
                std::this_thread::sleep_for(1ms);  // within what a socket buffer holds
        }
        // Datagrams may be dropped on the way; the last record is sent until it is seen.
        for (int i = 0; i < 2000 && !seenLast; ++i) {
            c.peer.Send(RecordPacket(0xFF));
            std::this_thread::sleep_for(5ms);
        }
    });
    long reads = 0, torn = 0, changes = 0;
    std::uint8_t last = 0;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
        const auto* record = _read_data_rt(c.handle);
        const std::uint8_t first = reinterpret_cast<const std::uint8_t*>(record)[0];
        if (!Uniform(record, first))
            ++torn;
        if (first != last)
            ++changes;
        last = first;
        ++reads;
        if (first == 0xFF)
            break;
    }
    seenLast = true;
    sender.join();
    EXPECT_EQ(torn, 0) << reads << " reads";
    EXPECT_EQ(last, 0xFF);
    EXPECT_GT(changes, 10);
}
