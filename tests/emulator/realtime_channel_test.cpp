// The emulator's real-time channel, driven by a raw UDP client.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>

#include "arvenn/emulator/controller.hpp"
#include "raw_peer.hpp"
#include "loopback.hpp"

using namespace emulator_test;
using arvenn::emulator::Channel;
using arvenn::emulator::Controller;

namespace {

// Each test takes a free address of its own in the range.
struct Emulator {
    // Members are initialised in declaration order and addr's initialiser calls controller, so
    // controller must stay declared ahead of addr.
    Emulator() : addr(controller.start_in_range(pelorn_test::loopback(62, 1), pelorn_test::loopback(62, 254))) {}
    Controller controller;
    std::string addr;
};

// The size picks the layout: 80 bytes carry a loss count at offset 36, and with another size the
// loss argument is ignored. The size must reach past offset 35, since the version text and the
// period are written unconditionally.
Bytes config(std::size_t size, float period, std::int32_t loss) {
    Bytes b(size, 0);
    std::memcpy(b.data(), "v1.0", 4);
    putf(b, 32, period);
    // The count goes out least significant byte first: 2147483647 becomes ff ff ff 7f in bytes 36
    // to 39.
    if (size == 80)
        for (int i = 0; i < 4; ++i) b[36 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(loss) >> (8 * i));
    return b;
}

// The six targets fill bytes 0 to 23 and a fixed 0.06 fills the last four. What lies between stays
// zero, which a test relies on when it spoils byte 24 onwards alone.
Bytes servo(const std::array<float, 6>& target) {
    Bytes b(76, 0);
    for (int j = 0; j < 6; ++j) putf(b, 4 * j, target[j]);
    putf(b, 72, 0.06f);
    return b;
}

// The time sits at byte 48, after 24 zero bytes. The controller moves each joint by value times
// time, so 50 for 0.1 adds 5.
Bytes speed(const std::array<float, 6>& v, float time) {
    Bytes b(52, 0);
    for (int j = 0; j < 6; ++j) putf(b, 4 * j, v[j]);
    putf(b, 48, time);
    return b;
}

// Connects, configures a 4 ms stream and starts it.
void start_stream(UdpPeer& peer) {
    // The ASSERT_ macros fail by a plain return, so this helper has to return void.
    ASSERT_TRUE(peer.connect_rt());
    ASSERT_TRUE(peer.send(6901, config(80, 0.004f, 2147483647)));
    ASSERT_TRUE(peer.send(6902, config(76, 0.004f, 0)));
    ASSERT_TRUE(peer.send(6601, {1}));
    // A 201 acknowledgement carries the code it answers as its two-byte payload. Waiting for it
    // here means the stream is on before a test goes further.
    auto ack = peer.next(201, 1s);
    ASSERT_TRUE(ack);
    ASSERT_EQ(ack->payload.size(), 2u);
    ASSERT_EQ(get16(ack->payload.data()), 6601);
}

}  // namespace

TEST(EmulatorRealtime, ConnectConfigureStartStreamAndStop) {
    Emulator e;
    UdpPeer peer(e.addr);
    start_stream(peer);
    EXPECT_NE(peer.id(), 0);
    EXPECT_TRUE(e.controller.realtime_connected());
    EXPECT_FLOAT_EQ(e.controller.input_period(), 0.004f);
    EXPECT_FLOAT_EQ(e.controller.output_period(), 0.004f);
    EXPECT_EQ(e.controller.input_loss_count(), 2147483647);

    auto first = peer.next(6011, 1s);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->payload.size(), 1338u);
    EXPECT_EQ(first->id, peer.id());
    EXPECT_EQ(first->payload[1079], 3);          // safe off at start
    EXPECT_EQ(get16(first->payload.data() + 1080), 0);  // servos off
    int records = 0;
    const auto until = std::chrono::steady_clock::now() + 400ms;
    while (std::chrono::steady_clock::now() < until)
        if (peer.next(6011, 50ms)) ++records;
    EXPECT_GE(records, 25);  // one every 4 ms: about 100
    // The ceiling catches a stream that ignores the configured period: at 2 ms about 200 records
    // would arrive in these 400 ms.
    EXPECT_LE(records, 110);

    ASSERT_TRUE(peer.send(6602, {0}));
    auto ack = peer.next(201, 1s);
    ASSERT_TRUE(ack);
    EXPECT_EQ(get16(ack->payload.data()), 6602);
    EXPECT_FALSE(e.controller.streaming());
    // Records sent before the stop may still be on their way. The pause lets them arrive and the
    // drain discards them, so the check after it sees only what is sent once streaming is off.
    std::this_thread::sleep_for(20ms);
    peer.drain();
    EXPECT_FALSE(peer.next(6011, 100ms));

    ASSERT_TRUE(peer.send(6999, {0}));
    // The test waits for no reply to 6999; it polls the controller's count of received packets
    // instead.
    ASSERT_TRUE(e.controller.wait_for_count(6999, 1, 1s));
    // The payload matters: 6502 with 0 ends the session, while 6502 with 1 is counted as a bad
    // payload in a later test.
    ASSERT_TRUE(peer.send(6502, {0}));
    EXPECT_TRUE(e.controller.wait_until([&] { return !e.controller.realtime_connected(); }, 1s));
    EXPECT_EQ(e.controller.counters().malformed(), 0u);
}

TEST(EmulatorRealtime, ServoCommandsDriveTheArmAndTheRecord) {
    Emulator e;
    // Without this call the controller starts as in the first test, with 3 at byte 1079 and the
    // servos off.
    e.controller.set_robot_state(1);
    UdpPeer peer(e.addr);
    start_stream(peer);
    // Set-points ramping to 10 degrees on joint 1 and -5 on joint 6, every 4 ms.
    bool moving_seen = false;
    for (int i = 1; i <= 50; ++i) {
        // The fraction runs from 0.02 to 1, so each set-point adds 0.2 degrees on joint 1 and
        // takes 0.1 off joint 6.
        const float f = static_cast<float>(i) / 50.0f;
        ASSERT_TRUE(peer.send(6701, servo({10 * f, 0, 0, 0, 0, -5 * f})));
        std::this_thread::sleep_for(4ms);
        // State 2 shows only during the motion, so it has to be sampled inside the loop;
        // afterwards the state returns to 1.
        if (e.controller.robot().state == 2) moving_seen = true;
    }
    EXPECT_TRUE(moving_seen);
    ASSERT_TRUE(e.controller.wait_until([&] { return std::abs(e.controller.robot().position[0] - 10) < 1e-3; }, 1s));
    EXPECT_TRUE(e.controller.wait_for_robot_state(1, 1s));  // standing again
    // Records queued during the ramp hold older positions and must go before the final one is
    // read.
    peer.drain();
    auto r = peer.next(6011, 1s);
    ASSERT_TRUE(r);
    const std::uint8_t* p = r->payload.data();
    EXPECT_NEAR(getf(p + 8), 10.0f, 1e-3);
    // Joint 6 lies five floats, 20 bytes, after joint 1. The block at 8 holds measured positions
    // and the one at 344 the commanded ones.
    EXPECT_NEAR(getf(p + 8 + 20), -5.0f, 1e-3);
    EXPECT_FLOAT_EQ(getf(p + 344), 10.0f);
    EXPECT_FLOAT_EQ(getf(p + 344 + 20), -5.0f);
    EXPECT_NEAR(getf(p + 56), 0.0f, 1e-2);
    EXPECT_EQ(p[1079], 1);
    EXPECT_NE(get16(p + 1080), 0);
    EXPECT_EQ(e.controller.count(6701), 50u);

    // Speed commands integrate; a following error shows in the measured position only.
    ASSERT_TRUE(peer.send(6703, speed({0, 50, 0, 0, 0, 0}, 0.1f)));
    // 50 for 0.1 s moves joint 2 by 5 from its resting 0.
    ASSERT_TRUE(e.controller.wait_until([&] { return std::abs(e.controller.robot().position[1] - 5) < 1e-3; }, 1s));
    e.controller.set_following_error(3.0);
    peer.drain();
    r = peer.next(6011, 1s);
    ASSERT_TRUE(r);
    // The following error is taken off the measured value, 10 - 3 = 7, while the commanded 10
    // stays.
    EXPECT_NEAR(getf(r->payload.data() + 8), 7.0f, 1e-3);
    EXPECT_FLOAT_EQ(getf(r->payload.data() + 344), 10.0f);
}

TEST(EmulatorRealtime, StrangersWrongIdsAndBadPayloadsAreRefused) {
    Emulator e;
    e.controller.set_robot_state(1);
    UdpPeer peer(e.addr);
    UdpPeer stranger(e.addr);
    ASSERT_TRUE(stranger.send(6999, {0}));  // a heartbeat before any connect
    start_stream(peer);
    ASSERT_TRUE(peer.send_raw(packet(6999, {0}, 0)));  // its first heartbeat may carry 0
    ASSERT_TRUE(stranger.send_raw(packet(6701, servo({30, 0, 0, 0, 0, 0}), peer.id())));
    ASSERT_TRUE(peer.send_raw(packet(6701, servo({30, 0, 0, 0, 0, 0}), static_cast<std::uint8_t>(peer.id() + 1))));
    Bytes nan = servo({1, 0, 0, 0, 0, 0});
    // Byte 24 is the first after the six targets (6 x 4), so the refusal shows that more than the
    // joint values is checked.
    putf(nan, 24, std::nanf(""));
    const std::vector<std::pair<std::uint16_t, Bytes>> bad{
        {6701, nan},
        {6701, Bytes(75, 0)},
        {6703, Bytes(53, 0)},
        {6901, config(80, 0.0f, 1)},
        {6902, config(76, std::numeric_limits<float>::infinity(), 0)},
        {6902, config(80, 0.004f, 0)},
        {6601, {2}},
        {6502, {1}},
    };
    for (const auto& [code, payload] : bad) ASSERT_TRUE(peer.send(code, payload));
    Bytes with_loss = config(76, 0.004f, 0);
    with_loss[36] = 1;  // the output configuration carries no loss count
    ASSERT_TRUE(peer.send(6902, with_loss));
    ASSERT_TRUE(peer.send(6111, {}));
    // Two packets in one datagram, then a truncated one.
    Bytes two = packet(6999, {0}, peer.id());
    const Bytes second = packet(6999, {0}, peer.id());
    two.insert(two.end(), second.begin(), second.end());
    ASSERT_TRUE(peer.send_raw(two));
    // The length field claims 20 bytes but only four arrive. This datagram goes last, so its
    // bad_frames count signals that the earlier ones have been handled.
    ASSERT_TRUE(peer.send_raw(Bytes{20, 0, 1, 1}));
    ASSERT_TRUE(e.controller.wait_until([&] { return e.controller.counters().bad_frames == 1; }, 1s));
    const auto c = e.controller.counters();
    // Both come from the stranger: the heartbeat before any connect, and the set-point bearing the
    // peer's id. A borrowed id does not help, because the sender counts too.
    EXPECT_EQ(c.out_of_turn, 2u);
    EXPECT_EQ(c.wrong_connection_id, 1u);
    EXPECT_EQ(c.bad_payloads, bad.size() + 1);
    EXPECT_EQ(c.unknown_codes, 1u);
    // The count includes refused packets: one from the stranger, one with id 0 and two sharing a
    // datagram.
    EXPECT_EQ(e.controller.count(6999), 4u);
    EXPECT_TRUE(e.controller.realtime_connected());
    EXPECT_TRUE(e.controller.streaming());
    EXPECT_LT(e.controller.robot().target[0], 1e-9);  // no refused set-point moved the arm

    // Noise of every kind leaves the channel working.
    std::mt19937 random(11);
    for (int i = 0; i < 2000; ++i) {
        Bytes d(random() % 120);
        for (auto& b : d) b = static_cast<std::uint8_t>(random());
        // About half of the datagrams long enough get a true length, the live id and a known code,
        // so they pass the framing and reach the payload checks. The size test also keeps these
        // writes, up to byte 6, inside the buffer.
        if (d.size() >= 8 && random() % 2) {
            put16(d, 0, static_cast<std::uint16_t>(d.size()));
            d[4] = peer.id();
            const std::uint16_t codes[] = {6501, 6502, 6601, 6602, 6701, 6703, 6901, 6902, 6999};
            put16(d, 5, codes[random() % std::size(codes)]);
        }
        ASSERT_TRUE(peer.send_raw(d));
        if (i % 100 == 0) std::this_thread::sleep_for(2ms);  // a burst beyond the socket buffer is lost
    }
    UdpPeer fresh(e.addr);
    bool connected = false;
    for (int attempt = 0; attempt < 3 && !connected; ++attempt) connected = fresh.connect_rt();
    EXPECT_TRUE(connected);
}

TEST(EmulatorRealtime, AlarmSilenceAndDroppedDatagrams) {
    Emulator e;
    EXPECT_FALSE(e.controller.send_alarm(3014));  // no client yet
    UdpPeer peer(e.addr);
    start_stream(peer);
    ASSERT_TRUE(e.controller.send_alarm(3014));
    auto alarm = peer.next(6205, 1s);
    ASSERT_TRUE(alarm);
    ASSERT_EQ(alarm->payload.size(), 774u);
    EXPECT_EQ(get32(alarm->payload.data() + 2), 3014u);
    ASSERT_TRUE(e.controller.inject(Channel::Realtime, 6201, {1, 2}));
    auto list = peer.next(6201, 1s);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->payload, (Bytes{1, 2}));
    EXPECT_FALSE(e.controller.inject(Channel::Realtime, 6201, Bytes(4089, 0)));

    e.controller.set_silent(Channel::Realtime, true);
    // As after a stop, records already sent must arrive and be drained before silence can be
    // tested.
    std::this_thread::sleep_for(20ms);
    peer.drain();
    EXPECT_FALSE(peer.next(0, 200ms));
    e.controller.set_silent(Channel::Realtime, false);
    EXPECT_TRUE(peer.next(6011, 1s));

    e.controller.set_drop_fraction(0.5);
    peer.drain();
    int records = 0;
    const auto until = std::chrono::steady_clock::now() + 400ms;
    while (std::chrono::steady_clock::now() < until)
        if (peer.next(6011, 50ms)) ++records;
    const auto c = e.controller.counters();
    // About 100 records fall due in 400 ms and half should be dropped, so both limits leave wide
    // room for chance and a slow machine.
    EXPECT_GT(c.dropped_outgoing, 10u);
    EXPECT_GT(records, 5);
    // The first fraction applies to outgoing datagrams and the second to incoming ones, so the
    // stream is whole again while every client packet is lost.
    e.controller.set_drop_fraction(0.0, 1.0);
    ASSERT_TRUE(peer.send(6999, {0}));
    EXPECT_TRUE(e.controller.wait_until([&] { return e.controller.counters().dropped_incoming == 1; }, 1s));
    // A datagram dropped on arrival appears in dropped_incoming but not in the per-code count.
    EXPECT_EQ(e.controller.count(6999), 0u);
}

// Exactly the datagrams a rule names are lost, each way, and nothing else.
TEST(EmulatorRealtime, DropNextLosesExactlyTheNamedDatagrams) {
    using arvenn::emulator::Direction;
    Emulator e;
    UdpPeer peer(e.addr);

    // The connect reply is lost once: the repeated connect is answered.
    e.controller.drop_next(Direction::FromController, 6001);
    // The connect is sent by hand so that the missing reply can be observed before connect_rt
    // repeats it.
    ASSERT_TRUE(peer.send(6501, {1}));
    EXPECT_FALSE(peer.next(6001, 300ms));
    ASSERT_TRUE(peer.connect_rt());
    EXPECT_EQ(e.controller.counters().dropped_outgoing, 1u);

    // Two starts are lost on arrival: neither is logged nor acted on; the third streams.
    e.controller.drop_next(Direction::ToController, 6601, 2);
    ASSERT_TRUE(peer.send(6601, {1}));
    ASSERT_TRUE(peer.send(6601, {1}));
    EXPECT_FALSE(peer.next(201, 300ms));
    EXPECT_EQ(e.controller.count(6601), 0u);
    EXPECT_FALSE(e.controller.streaming());
    EXPECT_EQ(e.controller.counters().dropped_incoming, 2u);

    // Only the acknowledgement of the start is lost: the records flow, the stop's arrives.
    e.controller.drop_next(Direction::FromController, 201, 1, 6602);
    // The last argument narrows the rule to acknowledgements of that code. The 6602 rule, though
    // set first, stays pending while the start's acknowledgement uses up this one.
    e.controller.drop_next(Direction::FromController, 201, 1, 6601);
    ASSERT_TRUE(peer.send(6601, {1}));
    EXPECT_TRUE(peer.next(6011, 1s));
    EXPECT_TRUE(e.controller.streaming());
    ASSERT_TRUE(peer.send(6602, {0}));
    EXPECT_FALSE(peer.next(201, 300ms));  // the rule for the stop's acknowledgement
    // Both rules were good for one datagram and are now spent, so this start and the next stop are
    // acknowledged.
    ASSERT_TRUE(peer.send(6601, {1}));
    auto ack = peer.next(201, 1s);
    ASSERT_TRUE(ack);
    EXPECT_EQ(get16(ack->payload.data()), 6601);
    ASSERT_TRUE(peer.send(6602, {0}));
    ack = peer.next(201, 1s);
    ASSERT_TRUE(ack);
    EXPECT_EQ(get16(ack->payload.data()), 6602);
    // The three are the connect reply, the first start's acknowledgement and the first stop's.
    EXPECT_EQ(e.controller.counters().dropped_outgoing, 3u);
    EXPECT_EQ(e.controller.counters().dropped_incoming, 2u);
}

// A connect repeated by the same client keeps its session: the same id, the stream goes on.
TEST(EmulatorRealtime, ARepeatedConnectKeepsTheSession) {
    Emulator e;
    UdpPeer peer(e.addr);
    start_stream(peer);
    const std::uint8_t id = peer.id();
    ASSERT_TRUE(peer.next(6011, 1s));

    // Id 0 makes this look like a client that knows no session yet, so the reply has to supply the
    // existing id.
    ASSERT_TRUE(peer.send_raw(packet(6501, {1}, 0)));
    auto reply = peer.next(6001, 1s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, Bytes{id});
    EXPECT_TRUE(e.controller.streaming());
    peer.drain();
    auto record = peer.next(6011, 1s);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->id, id);

    // Another client's connect still replaces it.
    UdpPeer other(e.addr);
    ASSERT_TRUE(other.connect_rt());
    EXPECT_NE(other.id(), id);
    // Taking over the session does not take over the stream, which is off after the new connect.
    EXPECT_FALSE(e.controller.streaming());
}
