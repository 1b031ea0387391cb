// What a peer's fragment counts may cost: joining buffers grow with the fragments that arrive,
// unfinished messages share one cap, and a hostile controller's flood of first fragments
// neither grows the process nor ends the connection.

#include "controller/ndk_handler.hpp"
#include "controller/packet_assembler.hpp"
#include "loopback.hpp"
#include "proc_figures.hpp"
#include "raw_controller.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using ArvennLink::CNDKHandler;
using ArvennLink::CPacketAssembler;
using wire::Bytes;
using wire::Eventually;
using wire::Packet;
using namespace std::chrono_literals;

constexpr std::size_t kCap = CPacketAssembler::kMaxUnfinishedBytes;

// Feeds one packet and reports whether its fragment was taken, and the data joined so far.
bool Merge(CPacketAssembler& assembler, const Bytes& packet, std::string* joined = nullptr)
{
    assembler.Append(packet.data(), static_cast<long>(packet.size()));
    bool merged = false;
    while (assembler.GetPacket()) {
        const auto* header = assembler.CurrentHeader();
        merged = assembler.MergePacket(header);
        if (merged && joined != nullptr)
            joined->assign(assembler.Data(header->command), static_cast<std::size_t>(assembler.DataLength(header->command)));
        assembler.CleanPacket(header);
    }
    return merged;
}

// Out of line: inlined with a constant size, GCC 12 warns about a copy it cannot bound.
[[gnu::noinline]] Bytes Fragment(std::uint16_t code, std::uint8_t count, std::uint8_t index, std::size_t payload, unsigned char fill = 0x5A)
{
    return Packet(code, Bytes(payload, fill), count, index);
}

TEST(ReassemblyMemory, AJoiningBufferGrowsOnlyWithTheFragmentsThatArrive)
{
    const struct {
        const char* name;
        std::uint8_t count;
        std::vector<std::size_t> payloads;  // of the fragments sent, in order
    } cases[] = {
        {"a first fragment of 255 that carries nothing", 255, {0}},
        {"a first fragment of 255 with a few bytes", 255, {10}},
        {"three full fragments of 255", 255, {4088, 4088, 4088}},
        {"a whole message of three", 3, {4088, 4088, 100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CPacketAssembler assembler;
        std::size_t joined = 0;
        for (std::size_t i = 0; i < c.payloads.size(); ++i) {
            const auto index = static_cast<std::uint8_t>(i + 1);
            ASSERT_TRUE(Merge(assembler, Fragment(300, c.count, index, c.payloads[i], static_cast<unsigned char>('a' + i))));
            joined += c.payloads[i];
            if (index == c.count)
                break;
            EXPECT_GE(assembler.UnfinishedBytes(), joined);
            EXPECT_LE(assembler.UnfinishedBytes(), 2 * joined);
            EXPECT_EQ(assembler.DataLength(300), static_cast<std::int64_t>(joined));
            EXPECT_NE(assembler.Data(300), nullptr);
        }
        if (c.payloads.size() == c.count) {
            EXPECT_EQ(assembler.UnfinishedBytes(), 0u);  // released with the last fragment
        } else {
            assembler.Reset();
            EXPECT_EQ(assembler.UnfinishedBytes(), 0u);
        }
    }
}

TEST(ReassemblyMemory, UnfinishedMessagesShareOneCapAndWhatPassesItIsDroppedAndCounted)
{
    CPacketAssembler assembler;
    const int codes = static_cast<int>(2 * kCap / ArvennLink::kMaxPacketPayload);
    int taken = 0;
    for (int c = 0; c < codes; ++c) {
        if (Merge(assembler, Fragment(static_cast<std::uint16_t>(1000 + c), 2, 1, 4088)))
            ++taken;
        ASSERT_LE(assembler.UnfinishedBytes(), kCap);
    }
    EXPECT_GT(taken, 0);
    EXPECT_LT(taken, codes);
    EXPECT_EQ(assembler.GetCounters().over_cap, static_cast<std::uint64_t>(codes - taken));

    // With the cap full, a message held within it still completes intact when its last
    // fragment needs no room; one that needs room is dropped like a newcomer. The second
    // fragment of a dropped message is an orphan; a message of one fragment never counts
    // against the cap.
    const std::string held = std::string(4088, 0x5A);
    const auto overCap = assembler.GetCounters().over_cap;
    EXPECT_FALSE(Merge(assembler, Fragment(1001, 2, 2, 20)));
    EXPECT_EQ(assembler.GetCounters().over_cap, overCap + 1);
    std::string joined;
    ASSERT_TRUE(Merge(assembler, Fragment(1000, 2, 2, 0), &joined));
    EXPECT_EQ(joined, held);
    const auto orphans = assembler.GetCounters().orphan_fragment;
    EXPECT_FALSE(Merge(assembler, Fragment(static_cast<std::uint16_t>(1000 + codes - 1), 2, 2, 20)));
    EXPECT_EQ(assembler.GetCounters().orphan_fragment, orphans + 1);
    EXPECT_TRUE(Merge(assembler, Fragment(77, 1, 1, 4088)));

    // Completing the held messages gives their memory back for new ones.
    for (int c = 2; c < taken; ++c)
        ASSERT_TRUE(Merge(assembler, Fragment(static_cast<std::uint16_t>(1000 + c), 2, 2, 0)));
    EXPECT_EQ(assembler.UnfinishedBytes(), 0u);
    ASSERT_TRUE(Merge(assembler, Fragment(5000, 2, 1, 4088)));
    ASSERT_TRUE(Merge(assembler, Fragment(5000, 2, 2, 4088, 'c'), &joined));
    EXPECT_EQ(joined, held + std::string(4088, 'c'));
    assembler.Reset();
    EXPECT_EQ(assembler.UnfinishedBytes(), 0u);
}

class HostileController : public ::testing::Test {
protected:
    void SetUp() override
    {
        controller = std::make_unique<wire::RawController>(pelorn_test::loopback(161, 1));
        controller->OnPacket([](const wire::Received& r, wire::RawController& c) {
            if (r.code == 1001)
                c.Send(Packet(1, {5}));
        });
        handler = std::make_unique<CNDKHandler>();
        unsigned int port = 12345;
        ASSERT_TRUE(handler->OpenConnection(controller->Address(), port));
        ASSERT_TRUE(handler->SendAuthData());
    }
    void TearDown() override
    {
        handler.reset();
        controller.reset();
    }

    // Sends the packets, then a robot-state report, and waits until the handler has taken it:
    // everything before it has been received by then.
    void Flood(const Bytes& packets, unsigned char marker)
    {
        controller->Send(packets);
        controller->Send(Packet(102, {marker}));
        ASSERT_TRUE(Eventually([&] { return handler->GetRobotState() == marker; }, 20s));
    }

    std::unique_ptr<wire::RawController> controller;
    std::unique_ptr<CNDKHandler> handler;
};

TEST_F(HostileController, FirstFragmentsOfDistinctCodesNeitherGrowTheProcessNorEndTheConnection)
{
    // One 8-byte packet per code, each declaring a message of 255 fragments; then full first
    // fragments of twice as many codes as the cap holds. Built before measuring: the test's
    // own buffers are no part of the figures.
    Bytes empty;
    for (int c = 0; c < 1000; ++c) {
        const Bytes p = Fragment(static_cast<std::uint16_t>(2000 + c), 255, 1, 0);
        empty.insert(empty.end(), p.begin(), p.end());
    }
    Bytes full;
    const int codes = static_cast<int>(2 * kCap / ArvennLink::kMaxPacketPayload);
    for (int c = 0; c < codes; ++c) {
        const Bytes p = Fragment(static_cast<std::uint16_t>(4000 + c), 255, 1, 4088);
        full.insert(full.end(), p.begin(), p.end());
    }
    const proc::Figures start = proc::Read();

    Flood(empty, 1);
    const proc::Figures afterEmpty = proc::Read();
    std::cout << "1,000 empty first fragments: RSS +" << afterEmpty.rss_kb - start.rss_kb << " kB" << std::endl;
    ASSERT_LT(afterEmpty.rss_kb - start.rss_kb, 16 * 1024);
    EXPECT_EQ(handler->GetUnfinishedBytes(), 0u);

    Flood(full, 8);
    const proc::Figures afterFull = proc::Read();
    std::cout << codes << " full first fragments: RSS +" << afterFull.rss_kb - start.rss_kb << " kB" << std::endl;
    EXPECT_LT(afterFull.rss_kb - start.rss_kb, 48 * 1024);
    EXPECT_LE(handler->GetUnfinishedBytes(), kCap);
    EXPECT_GT(handler->GetFramingCounters().over_cap, 0u);

    // The connection is still served.
    EXPECT_TRUE(handler->IsConnected());
    controller->Send(Packet(101, Bytes(517, 3)));
    EXPECT_TRUE(Eventually([&] { return handler->GetMonitoringData().ReadAt<std::uint8_t>(0) == 3; }));

    // A disconnect gives back everything unfinished.
    handler->CloseConnection();
    EXPECT_EQ(handler->GetUnfinishedBytes(), 0u);
    EXPECT_EQ(handler->GetReceiveFill(), 0);
}

} // namespace
