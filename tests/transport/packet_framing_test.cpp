/*
 * Checks both ends of the packet framing. SplitPacket cuts a message into packets of at most 4096
 * bytes, header included, and CPacketAssembler finds such packets in a byte stream and joins their
 * payloads. The splitter tests gather what the send callback gets and read the headers back. The
 * assembler tests build packets with Packet and pass them through Receiver, which keeps the order
 * Append, GetPacket, MergePacket, Data, CleanPacket and records the outcome. Fragments are joined
 * per code, so their order matters within one code while other codes may come between.
 */
#include "controller/packet_assembler.hpp"
#include "controller/packet_splitter.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using ArvennLink::_PACKET_HEADER;
using ArvennLink::CPacketAssembler;
using ArvennLink::SplitPacket;

// A packet as the controller would send it; `declared` overrides the length field.
std::string Packet(std::uint16_t code, int count, int index, int payload, char fill = 'x', int declared = -1) {
    // The 8 header bytes overwrite the fill: length at 0, count at 2, index at 3, connection id at
    // 4, code at 5, zero at 7. The length counts the header, so a payload of 20 gives 28.
    std::string p(8 + payload, fill);
    const std::uint16_t length = static_cast<std::uint16_t>(declared >= 0 ? declared : 8 + payload);
    std::memcpy(&p[0], &length, 2);
    p[2] = static_cast<char>(count);
    p[3] = static_cast<char>(index);
    p[4] = 7;
    std::memcpy(&p[5], &code, 2);
    p[7] = 0;
    return p;
}

std::vector<std::string> Split(std::uint16_t code, const std::string& data, std::uint8_t id = 0x2A) {
    std::vector<std::string> sent;
    const bool ok = SplitPacket(code, data.data(), static_cast<long>(data.size()), id, [&](const char* p, long n) {
        sent.emplace_back(p, static_cast<std::size_t>(n));
        return true;
    });
    EXPECT_TRUE(ok);
    return sent;
}

TEST(SplitPacket, EmptyMessageIsOneHeader) {
    const auto sent = Split(1810, "");
    ASSERT_EQ(sent.size(), 1u);
    // 1810 is 0x0712 and goes out low byte first, as 12 07. The explicit size keeps the zero
    // bytes, at which a plain C string would end.
    EXPECT_EQ(sent[0], std::string("\x08\x00\x01\x01\x2A\x12\x07\x00", 8));
}

TEST(SplitPacket, FragmentSizesAndHeaders) {
    struct Case {
        long length;
        std::vector<long> sizes;
    };
    // A message of n bytes takes n / 4088 + 1 fragments, so an exact multiple ends in a bare
    // header: 8176 gives 4096, 4096 and 8. One byte more, 8177, makes that last fragment 9.
    const Case cases[] = {
        {4088, {4096, 8}}, {4089, {4096, 9}}, {8177, {4096, 4096, 9}}, {100, {108}}, {8176, {4096, 4096, 8}}};
    for (const auto& c : cases) {
        std::string data(static_cast<std::size_t>(c.length), '\0');
        // The pattern repeats every 256 bytes and 4088 is no multiple of 256, so swapped or
        // repeated fragments spoil the joined data.
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
        const auto sent = Split(6610, data, 3);
        ASSERT_EQ(sent.size(), c.sizes.size()) << c.length;
        std::string joined;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            _PACKET_HEADER h;
            std::memcpy(&h, sent[i].data(), 8);
            EXPECT_EQ(static_cast<long>(sent[i].size()), c.sizes[i]);
            // Unary plus makes an int copy of the field. The macros bind references, which a
            // packed field such as command at odd offset 5 cannot give, and one-byte fields would
            // print as characters.
            EXPECT_EQ(+h.length, c.sizes[i]);
            EXPECT_EQ(+h.count, sent.size());
            EXPECT_EQ(+h.index, i + 1);
            EXPECT_EQ(+h.connection_id, 3);
            EXPECT_EQ(+h.command, 6610);
            EXPECT_EQ(+h.reserved, 0);
            joined += sent[i].substr(8);
        }
        EXPECT_EQ(joined, data) << c.length;
    }
}

TEST(SplitPacket, StopsAtTheFirstFailedSendAndRefusesWhatCannotBeNumbered) {
    // Three full payloads need a fourth, empty fragment, so stopping at two calls shows that the
    // false answer ended the sending early.
    std::string data(3 * 4088, 'a');
    int calls = 0;
    EXPECT_FALSE(SplitPacket(5, data.data(), static_cast<long>(data.size()), 0, [&](const char*, long) {
        return ++calls < 2;
    }));
    EXPECT_EQ(calls, 2);

    // 255 fragments still fit the one-byte count; 256 do not.
    std::string big(255L * 4088, 'b');
    calls = 0;
    auto count = [&](const char*, long) { return ++calls, true; };
    // The exact multiple needs a 256th fragment. It is refused before the first send, so no part
    // of the message goes out.
    EXPECT_FALSE(SplitPacket(5, big.data(), static_cast<long>(big.size()), 0, count));
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(SplitPacket(5, big.data(), static_cast<long>(big.size()) - 1, 0, count));
    EXPECT_EQ(calls, 255);
    EXPECT_FALSE(SplitPacket(5, nullptr, 10, 0, count));
    EXPECT_FALSE(SplitPacket(5, big.data(), -1, 0, count));
}

// Feeds chunks and records, per cut packet, code and merged data when MergePacket accepted it.
struct Receiver {
    CPacketAssembler assembler;
    struct Seen {
        unsigned code;
        bool merged;
        std::string data;
    };
    std::vector<Seen> seen;

    // A chunk may hold several packets or a piece of one. The loop cuts until no whole packet is
    // left, and the rest waits in the assembler for the next chunk.
    void Feed(const std::string& chunk) {
        assembler.Append(chunk.data(), static_cast<long>(chunk.size()));
        while (assembler.GetPacket()) {
            const _PACKET_HEADER* h = assembler.CurrentHeader();
            const bool merged = assembler.MergePacket(h);
            std::string data;
            // Data gives what has been joined so far for the code, so a middle fragment records a
            // growing prefix. It is copied here because a finished message's joining buffer is
            // gone once Feed returns.
            if (merged) data.assign(assembler.Data(h->command), static_cast<std::size_t>(assembler.DataLength(h->command)));
            seen.push_back({h->command, merged, data});
            assembler.CleanPacket(h);
        }
    }
};

TEST(PacketAssembler, CutsPacketsAcrossChunkBorders) {
    Receiver r;
    r.Feed(Packet(101, 1, 1, 20, 'a') + Packet(102, 1, 1, 3, 'b'));
    ASSERT_EQ(r.seen.size(), 2u);
    EXPECT_EQ(r.seen[0].code, 101u);
    EXPECT_EQ(r.seen[0].data, std::string(20, 'a'));
    EXPECT_EQ(r.seen[1].data, std::string(3, 'b'));

    // One packet fed a byte at a time is cut when its last byte arrives.
    const std::string p = Packet(103, 1, 1, 60, 'c');
    // Stops one byte short: 67 of the 68 bytes must leave the count at 2.
    for (std::size_t i = 0; i + 1 < p.size(); ++i) r.Feed(p.substr(i, 1));
    EXPECT_EQ(r.seen.size(), 2u);
    r.Feed(p.substr(p.size() - 1));
    ASSERT_EQ(r.seen.size(), 3u);
    EXPECT_EQ(r.seen[2].data, std::string(60, 'c'));
    EXPECT_EQ(r.assembler.Fill(), 0);
}

TEST(PacketAssembler, JoinsFragmentsAndReleasesTheJoiningBuffer) {
    Receiver r;
    r.Feed(Packet(209, 3, 1, 4088, 'a'));
    r.Feed(Packet(77, 1, 1, 4, 'z'));  // another code may come between
    r.Feed(Packet(209, 3, 2, 4088, 'b'));
    const char* joining = r.assembler.Data(209);
    ASSERT_NE(joining, nullptr);
    EXPECT_EQ(r.assembler.DataLength(209), 8176);
    r.Feed(Packet(209, 3, 3, 100, 'c'));
    ASSERT_EQ(r.seen.size(), 4u);
    // A fragment that does not finish its message counts as merged too, so two messages give four
    // true entries.
    for (const auto& s : r.seen) EXPECT_TRUE(s.merged);
    EXPECT_EQ(r.seen[3].data, std::string(4088, 'a') + std::string(4088, 'b') + std::string(100, 'c'));
    EXPECT_EQ(r.assembler.Data(209), nullptr);
    EXPECT_EQ(r.assembler.DataLength(209), 0);
    // A one-fragment message is used in place.
    EXPECT_EQ(r.assembler.DataLength(77), 4);
}

TEST(PacketAssembler, ANewFirstFragmentStartsOver) {
    Receiver r;
    r.Feed(Packet(300, 2, 1, 4088, 'a'));
    // The second index 1 throws away the 4088 'a' bytes and counts one abandoned message; index 2
    // then joins the 'b' bytes.
    r.Feed(Packet(300, 2, 1, 4088, 'b'));
    r.Feed(Packet(300, 2, 2, 10, 'c'));
    ASSERT_EQ(r.seen.size(), 3u);
    EXPECT_EQ(r.seen[2].data, std::string(4088, 'b') + std::string(10, 'c'));
    EXPECT_EQ(r.assembler.GetCounters().abandoned, 1u);
}

TEST(PacketAssembler, MalformedInputIsDroppedAndCountedOnce) {
    using Counters = CPacketAssembler::Counters;
    const std::string good = Packet(102, 1, 1, 2, 'g');
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        // A pointer to member lets each row name the counter that must reach 1.
        std::uint64_t Counters::*counter;
        std::size_t merged_before_good;  // packets of the chunks that merge
        bool good_in_same_chunk_survives;
    };
    // A bad length loses the rest of its chunk, as nothing tells where the next packet starts,
    // while a bad fragment with a valid length costs just itself. In the joining buffer row the
    // second fragment completes the message, so the third finds none in progress and counts as an
    // orphan.
    const Case cases[] = {
        {"declared length above 4096", {Packet(101, 1, 1, 4089)}, &Counters::bad_length, 0, false},
        {"declared length 0", {Packet(101, 1, 1, 8, 'x', 0)}, &Counters::bad_length, 0, false},
        {"declared length 5", {Packet(101, 1, 1, 8, 'x', 5)}, &Counters::bad_length, 0, false},
        {"index above count", {Packet(101, 2, 3, 8)}, &Counters::bad_fragment, 0, true},
        {"index 0", {Packet(101, 2, 0, 8)}, &Counters::bad_fragment, 0, true},
        {"count 0", {Packet(101, 0, 1, 8)}, &Counters::bad_fragment, 0, true},
        {"fragment with no message in progress", {Packet(101, 2, 2, 8)}, &Counters::orphan_fragment, 0, true},
        {"fragment out of order", {Packet(101, 3, 1, 4088), Packet(101, 3, 3, 8)}, &Counters::bad_fragment, 1, true},
        {"count changes within a message", {Packet(101, 2, 1, 4088), Packet(101, 3, 2, 8)}, &Counters::bad_fragment, 1, true},
        {"more fragments than the joining buffer holds",
         {Packet(101, 2, 1, 4088), Packet(101, 2, 2, 4088), Packet(101, 2, 2, 4088)}, &Counters::orphan_fragment, 2, true},
        {"code without an entry", {Packet(46703, 1, 1, 8)}, &Counters::code_out_of_range, 0, true},
        {"chunk beyond the receive buffer", {Packet(101, 1, 1, 4088).substr(0, 4000), std::string(8192 + 1, '\x10')},
         &Counters::overflow, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Receiver r;
        std::vector<std::string> chunks = c.chunks;
        // The good packet sits behind the bad bytes in the same chunk, which shows whether cutting
        // can go on there.
        chunks.back() += good;
        for (const auto& chunk : chunks) r.Feed(chunk);
        EXPECT_EQ(r.assembler.GetCounters().*(c.counter), 1u);
        std::size_t merged = 0;
        for (const auto& s : r.seen) merged += s.merged;
        const bool good_seen = !r.seen.empty() && r.seen.back().code == 102 && r.seen.back().merged;
        EXPECT_EQ(good_seen, c.good_in_same_chunk_survives);
        EXPECT_EQ(merged, c.merged_before_good + (good_seen ? 1 : 0));
        // Whatever happened, the next packet in a chunk of its own is received.
        const std::size_t before = r.seen.size();
        r.Feed(good);
        // Exactly one more entry also proves that no leftover of the bad input is cut ahead of the
        // good packet.
        ASSERT_EQ(r.seen.size(), before + 1);
        EXPECT_TRUE(r.seen.back().merged);
        EXPECT_EQ(r.seen.back().data, "gg");
    }
}

TEST(PacketAssembler, ChunkThatDoesNotFitDropsTheBufferedBytesButKeepsItself) {
    Receiver r;
    r.Feed(Packet(101, 1, 1, 4088).substr(0, 4000));
    EXPECT_EQ(r.assembler.Fill(), 4000);
    // This chunk has 4096 + 292 = 4388 bytes. With the 4000 held that makes 8388, too many for the
    // receive buffer, but alone it fits, so packet 102 is still cut whole.
    r.Feed(Packet(102, 1, 1, 4088, 'k') + Packet(103, 1, 1, 400).substr(0, 292));
    EXPECT_EQ(r.assembler.GetCounters().overflow, 1u);
    ASSERT_EQ(r.seen.size(), 1u);
    EXPECT_EQ(r.seen[0].code, 102u);
    EXPECT_EQ(r.seen[0].data, std::string(4088, 'k'));
}

TEST(PacketAssembler, ResetReleasesJoiningBuffersAndZeroes) {
    Receiver r;
    // Leaves two unfinished messages and the first 12 bytes of an 18-byte packet for Reset to
    // clear.
    r.Feed(Packet(500, 4, 1, 4088) + Packet(501, 2, 1, 10) + Packet(502, 1, 1, 10).substr(0, 12));
    EXPECT_EQ(r.assembler.Fill(), 12);
    r.assembler.Reset();  // the sanitizer build reports a leaked joining buffer
    EXPECT_EQ(r.assembler.Fill(), 0);
    EXPECT_EQ(r.assembler.Data(500), nullptr);
    EXPECT_EQ(r.assembler.DataLength(501), 0);
    // Fragment 2 would have continued code 500 before Reset; with no message in progress it is
    // refused.
    r.Feed(Packet(500, 4, 2, 10));
    EXPECT_FALSE(r.seen.back().merged);
}

TEST(PacketAssembler, SurvivesRandomBytesMixedWithPackets) {
    std::mt19937 rng(12345);
    Receiver r;
    for (int round = 0; round < 3000; ++round) {
        std::string chunk;
        switch (rng() % 4) {
            case 0: {  // a plausible header with random fields
                // Payloads of 0 to 4088 keep the true length within 4096. Counts 0 to 3 against
                // indexes 0 to 4 give many invalid pairs, and about one header in eight declares a
                // random length.
                const int payload = static_cast<int>(rng() % 4089);
                chunk = Packet(static_cast<std::uint16_t>(rng() % 8 + 100), static_cast<int>(rng() % 4),
                               static_cast<int>(rng() % 5), payload, 'r',
                               rng() % 8 ? -1 : static_cast<int>(rng() % 65536));
                break;
            }
            case 1:
                chunk.resize(rng() % 4097);
                for (auto& ch : chunk) ch = static_cast<char>(rng());
                break;
            default:
                chunk = Packet(static_cast<std::uint16_t>(rng() % 3 + 200), 1, 1, static_cast<int>(rng() % 200));
        }
        // The guard avoids a modulo by zero. A cut of 0 makes the first chunk empty, which Feed
        // has to take as well.
        const std::size_t cut = chunk.empty() ? 0 : rng() % chunk.size();
        r.Feed(chunk.substr(0, cut));
        r.Feed(chunk.substr(cut));
        ASSERT_LE(r.assembler.Fill(), CPacketAssembler::kReceiveBufferSize);
    }
}

}  // namespace
