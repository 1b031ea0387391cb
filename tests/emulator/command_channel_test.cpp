// The emulator's command channel, driven by a raw TCP client.

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "arvenn/emulator/controller.hpp"
#include "raw_peer.hpp"
#include "loopback.hpp"

using namespace emulator_test;
using arvenn::emulator::Controller;

namespace {

// Each test takes a free address of its own in the range.
struct Emulator {
    Emulator() : addr(controller.start_in_range(pelorn_test::loopback(61, 1), pelorn_test::loopback(61, 254))) {}
    // Must stay declared before addr. Members are initialised in order of declaration, and addr's
    // initialiser calls start_in_range on this object, so the controller has to be constructed by
    // then.
    Controller controller;
    std::string addr;
};

// Reads a zero-padded text field of at most 32 bytes. A name that fills the field has no
// terminating zero, and strnlen then stops at 32. The caller must make sure that the field lies
// inside b.
std::string text_at(const Bytes& b, std::size_t at) {
    return std::string(reinterpret_cast<const char*>(b.data() + at), strnlen(reinterpret_cast<const char*>(b.data() + at), 32));
}

}  // namespace

TEST(EmulatorCommand, HandshakeThenStateAndMonitoringRecords) {
    Emulator e;
    TcpPeer peer(e.addr);
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(peer.identify());
    EXPECT_NE(peer.id(), 0);
    EXPECT_NE(peer.id(), 0xFF);
    auto state = peer.next(102, 1s);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->payload, Bytes{3});
    // Records pushed unasked, with their sizes, carrying the assigned id.
    for (auto [code, size] : {std::pair{101, 517}, {103, 63}, {104, 3402}, {112, 1143}, {113, 93}}) {
        auto r = peer.next(static_cast<std::uint16_t>(code), 1s);
        ASSERT_TRUE(r) << code;
        EXPECT_EQ(r->payload.size(), static_cast<std::size_t>(size)) << code;
        EXPECT_EQ(r->id, peer.id());
    }
    // About 50 records in 500 ms is one every 10 ms. The floor of 10 leaves room for a loaded
    // machine, and the 100 ms wait bounds how far the loop can run past its deadline.
    int monitoring = 0;
    const auto until = std::chrono::steady_clock::now() + 500ms;
    while (std::chrono::steady_clock::now() < until)
        if (peer.next(101, 100ms)) ++monitoring;
    EXPECT_GE(monitoring, 10);  // about 50 on an idle machine
    EXPECT_EQ(e.controller.command_connections(), 1u);
    // Looks at the other side: this is the controller's own record of the handshake packet it
    // received from the peer.
    auto hs = e.controller.wait_for(1001, 1s);
    ASSERT_TRUE(hs);
    EXPECT_EQ(hs->payload.size(), 161u);
    EXPECT_EQ(hs->channel, arvenn::emulator::Channel::Command);
    EXPECT_EQ(e.controller.counters().malformed(), 0u);
}

TEST(EmulatorCommand, RefusedHandshakesCloseTheConnection) {
    Emulator e;
    struct Case {
        const char* what;
        // Built per connection, because a valid handshake depends on the peer's own local address
        // and port, which are known only once it has connected.
        std::function<Bytes(TcpPeer&)> payload;
    };
    // Most cases spoil one byte or the length of an otherwise valid handshake. The encrypted text
    // fills bytes 33 to 56, so byte 40 puts a character into it that Base64 does not have, while
    // byte 100 lies in the padding behind it.
    const std::vector<Case> cases{
        {"another port", [](TcpPeer& p) { return handshake(p.local_address(), p.local_port() + 1); }},
        {"another key", [](TcpPeer& p) { return handshake("127.0.0.2", p.local_port()); }},
        {"first byte", [](TcpPeer& p) { auto b = handshake(p.local_address(), p.local_port()); b[0] = 5; return b; }},
        {"padding", [](TcpPeer& p) { auto b = handshake(p.local_address(), p.local_port()); b[100] = 1; return b; }},
        {"short", [](TcpPeer& p) { auto b = handshake(p.local_address(), p.local_port()); b.pop_back(); return b; }},
        {"garbage text", [](TcpPeer& p) { auto b = handshake(p.local_address(), p.local_port()); b[40] = '*'; return b; }},
    };
    for (const auto& c : cases) {
        // A refusal ends the connection, so each case needs a new one.
        TcpPeer peer(e.addr);
        ASSERT_TRUE(peer.send_raw(packet(1001, c.payload(peer))));
        EXPECT_TRUE(peer.closed_by_peer(1s)) << c.what;
    }
    EXPECT_EQ(e.controller.counters().bad_handshakes, cases.size());
    EXPECT_EQ(e.controller.command_connections(), 0u);

    // The injected refusal closes even a valid one.
    e.controller.set_refuse_handshake(true);
    // This handshake is unspoiled, so only the switch can explain the close. The next peer
    // connects after the switch is cleared and shows that the refusal does not linger.
    TcpPeer refused(e.addr);
    ASSERT_TRUE(refused.send_raw(packet(1001, handshake(refused.local_address(), refused.local_port()))));
    EXPECT_TRUE(refused.closed_by_peer(1s));
    e.controller.set_refuse_handshake(false);
    TcpPeer accepted(e.addr);
    EXPECT_TRUE(accepted.identify());
}

TEST(EmulatorCommand, CommandsBeforeTheHandshakeAndWithAnotherIdAreIgnored) {
    Emulator e;
    TcpPeer peer(e.addr);
    // No id has been assigned yet, so the packet carries 0. It is counted and dropped, but the
    // connection stays open: the same peer identifies itself next.
    ASSERT_TRUE(peer.send_raw(packet(1810, {}, 0)));
    EXPECT_FALSE(peer.next(209, 200ms));
    EXPECT_EQ(e.controller.counters().out_of_turn, 1u);
    ASSERT_TRUE(peer.identify());
    // The sum is an int and is cast back to a byte. The result differs from the assigned id for
    // every value, even where 255 would wrap to 0.
    ASSERT_TRUE(peer.send_raw(packet(1810, {}, static_cast<std::uint8_t>(peer.id() + 1))));
    EXPECT_FALSE(peer.next(209, 200ms));
    EXPECT_EQ(e.controller.counters().wrong_connection_id, 1u);
    ASSERT_TRUE(peer.send(1810, {}));
    EXPECT_TRUE(peer.next(209, 1s));
    EXPECT_EQ(e.controller.count(1810), 3u);  // every arrival is recorded, refused or not
}

TEST(EmulatorCommand, VersionReply) {
    Emulator e;
    TcpPeer peer(e.addr);
    ASSERT_TRUE(peer.identify());
    ASSERT_TRUE(peer.send(1810, {}));
    auto r = peer.next(209, 1s);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->payload.size(), 288u);
    // The second field takes up the last 32 bytes of the reply, 256 + 32 = 288, so text_at stays
    // inside the payload for both.
    EXPECT_EQ(text_at(r->payload, 32), "DF20005");
    EXPECT_EQ(text_at(r->payload, 256), "FB0201");
    ASSERT_TRUE(peer.send(1810, {0}));  // the query has no payload
    EXPECT_FALSE(peer.next(209, 200ms));
    EXPECT_EQ(e.controller.counters().bad_payloads, 1u);
}

TEST(EmulatorCommand, SentenceCommandsAreCheckedAndAnswered) {
    Emulator e;
    TcpPeer peer(e.addr);
    ASSERT_TRUE(peer.identify());
    const Bytes mode = sentence(1714, {1, 1});
    // The wrapping adds eight bytes before Base64 and two marker bytes at each end after it. Here
    // 2 payload bytes become 10, then 16 characters, then 20 bytes. Below, 32 become 40, 56 and
    // 60, and 60 become 68, 92 and 96.
    ASSERT_EQ(mode.size(), 20u);
    ASSERT_TRUE(peer.send(1714, mode));
    ASSERT_TRUE(peer.next(1714, 1s));
    EXPECT_EQ(e.controller.safety_mode(), 1);
    EXPECT_EQ(e.controller.safety_event(), 1);

    // The name goes into a zero-filled field of fixed size, and the controller must give it back
    // without the padding.
    Bytes tool(32, 0);
    std::memcpy(tool.data(), "gripper", 7);
    ASSERT_EQ(sentence(1720, tool).size(), 60u);
    ASSERT_TRUE(peer.send(1720, sentence(1720, tool)));
    ASSERT_TRUE(peer.next(1720, 1s));
    EXPECT_EQ(e.controller.tool_name(), "gripper");

    Bytes payload(60, 0);
    putf(payload, 0, 2.5f);
    ASSERT_EQ(sentence(1740, payload).size(), 96u);
    ASSERT_TRUE(peer.send(1740, sentence(1740, payload)));
    ASSERT_TRUE(peer.next(1740, 1s));
    EXPECT_FLOAT_EQ(getf(e.controller.payload_record().data()), 2.5f);

    // Every fault in the wrapping is answered with nothing.
    struct Case {
        const char* what;
        Bytes text;
    };
    // All the faulty texts ask for mode 2, while the mode set above is 1. A mode still at 1 after
    // the loop therefore shows that none of them was carried out.
    Bytes bad_crc = sentence(1714, {2, 0});
    // One Base64 letter replaces another, so the text still decodes and the fault is left for the
    // checksum to find. Choosing between A and B guarantees that the letter really changes.
    bad_crc[10] = bad_crc[10] == 'A' ? 'B' : 'A';
    Bytes no_end = sentence(1714, {2, 0});
    no_end.back() = 0x04;
    Bytes bad_char = sentence(1714, {2, 0});
    bad_char[5] = '#';
    Bytes with_zero = sentence(1714, {2, 0});
    with_zero.push_back(0);
    const std::vector<Case> cases{
        {"crc", bad_crc},
        {"inner code", sentence(1713, {2, 0})},
        {"end bytes", no_end},
        {"alphabet", bad_char},
        {"terminating zero", with_zero},
        {"payload size", sentence(1714, {2, 0, 0})},
        {"plain payload", Bytes{2, 0}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(peer.send(1714, c.text));
        EXPECT_FALSE(peer.next(1714, 150ms)) << c.what;
    }
    // All the cases count as bad sentences, even the one whose only fault is a payload of three
    // bytes instead of two.
    EXPECT_EQ(e.controller.counters().bad_sentences, cases.size());
    EXPECT_EQ(e.controller.safety_mode(), 1);
    // The injected safety stop answers a good sentence with 245 and keeps the old mode.
    e.controller.set_safety_stop_on_sentences(true);
    ASSERT_TRUE(peer.send(1714, sentence(1714, {2, 0})));
    EXPECT_TRUE(peer.next(245, 1s));
    EXPECT_EQ(e.controller.safety_mode(), 1);
    e.controller.set_safety_stop_on_sentences(false);
    // A well-formed sentence with values outside the modes and events is refused too.
    ASSERT_TRUE(peer.send(1714, sentence(1714, {7, 0})));
    EXPECT_FALSE(peer.next(1714, 150ms));
    // This sentence was wrapped correctly and only its values were wrong, so it lands in a
    // different counter from the faults above.
    EXPECT_EQ(e.controller.counters().bad_payloads, 1u);
}

TEST(EmulatorCommand, SafeOffResetSwitchesTheServosOn) {
    Emulator e;
    TcpPeer peer(e.addr);
    ASSERT_TRUE(peer.identify());
    ASSERT_EQ(peer.next(102, 1s)->payload, Bytes{3});
    // Taken before the command is sent, so the measured time includes the sending and can only be
    // longer than the controller's own delay, never shorter.
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(peer.send(1713, sentence(1713, {1})));
    ASSERT_TRUE(peer.next(1713, 1s));
    std::optional<Received> on;
    // Reports of the old state may still come first and are skipped. The assignment is tested
    // before the payload is read, so a timeout ends the loop with an empty value, which the
    // assertion below catches.
    while ((on = peer.next(102, 2s)) && on->payload != Bytes{1}) {
    }
    ASSERT_TRUE(on);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 90ms);
    EXPECT_TRUE(e.controller.robot().servos_on);
    EXPECT_EQ(e.controller.robot().control_mode, 1);

    // Servo off: state 3, control mode 0, reported.
    ASSERT_TRUE(peer.send(1163, {0}));
    while ((on = peer.next(102, 1s)) && on->payload != Bytes{3}) {
    }
    ASSERT_TRUE(on);
    EXPECT_EQ(e.controller.robot().control_mode, 0);

    // With the servo-on fault the reset is answered, and the robot stays off.
    e.controller.set_servo_on_allowed(false);
    ASSERT_TRUE(peer.send(1713, sentence(1713, {1})));
    ASSERT_TRUE(peer.next(1713, 1s));
    // Asks the controller itself and not the reports. The wait of 400 ms is well beyond the 90 ms
    // that the successful reset above is checked against.
    EXPECT_FALSE(e.controller.wait_for_robot_state(1, 400ms));
}

TEST(EmulatorCommand, StopsAndSafeStopResetReportTheState) {
    Emulator e;
    TcpPeer peer(e.addr);
    ASSERT_TRUE(peer.identify());
    e.controller.set_robot_state(1);
    // Throws away reports that arrived earlier, so that the next 102 can be taken as the answer to
    // the stop.
    peer.drain();
    ASSERT_TRUE(peer.send(1201, {2}));
    auto r = peer.next(102, 500ms);  // at once, not with the periodic report
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payload, Bytes{1});

    e.controller.set_robot_state(5);
    ASSERT_EQ(peer.next(102, 500ms)->payload, Bytes{5});
    ASSERT_TRUE(peer.send(1111, {0}));
    r = peer.next(102, 500ms);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payload, Bytes{1});

    // The answer 77 carries back the byte that was sent. Another test relies on this to mark the
    // end of its noise.
    ASSERT_TRUE(peer.send(1132, {0}));
    r = peer.next(77, 500ms);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payload, Bytes{0});
    ASSERT_TRUE(peer.send(1812, {2}));
    // No reply is awaited for 1812, so its arrival is read from the controller's records. Once the
    // count is reached, the lookup below needs no waiting time.
    ASSERT_TRUE(e.controller.wait_for_count(1812, 1, 1s));
    EXPECT_EQ(e.controller.wait_for(1812, 0ms)->payload, Bytes{2});
}

TEST(EmulatorCommand, OutputsInputsAndAnalogModesReachTheRecords) {
    Emulator e;
    TcpPeer peer(e.addr);
    ASSERT_TRUE(peer.identify());
    // Builds a 1603 payload: the location (0 for the controller's own outputs, 1 for the tool's),
    // a fixed 1, the signal (0 digital, 1 analog), the index, and then the value as a float at
    // byte 4.
    auto gpio = [](std::uint8_t location, std::uint8_t signal, std::uint8_t index, float value) {
        Bytes b{location, 1, signal, index, 0, 0, 0, 0};
        putf(b, 4, value);
        return b;
    };
    ASSERT_TRUE(peer.send(1603, gpio(0, 0, 15, 1.0f)));
    ASSERT_TRUE(peer.send(1603, gpio(1, 0, 2, 1.0f)));
    ASSERT_TRUE(peer.send(1603, gpio(0, 1, 1, 4.5f)));
    ASSERT_TRUE(peer.send(1603, gpio(0, 0, 16, 1.0f)));  // no such channel
    ASSERT_TRUE(peer.send(1603, gpio(1, 1, 0, 1.0f)));   // no flange analog output
    ASSERT_TRUE(peer.send(1604, {0, 1, 1}));
    ASSERT_TRUE(peer.send(1604, {1, 0, 2}));  // no such mode
    e.controller.set_digital_input(3, true);
    e.controller.set_analog_input(1, 7.25f);
    e.controller.set_tool_digital_input(5, true);
    e.controller.set_tool_analog_input(1, 1.5f);
    // The 1604 commands were sent last on one TCP connection, so once both are recorded, the 1603
    // commands ahead of them have arrived too.
    ASSERT_TRUE(e.controller.wait_for_count(1604, 2, 1s));
    EXPECT_TRUE(e.controller.digital_output(15));
    EXPECT_TRUE(e.controller.tool_digital_output(2));
    EXPECT_FLOAT_EQ(e.controller.analog_output(1), 4.5f);
    EXPECT_EQ(e.controller.analog_mode(0, 1), 1);
    // The refused mode left nothing stored, so there is no value here at all, which is different
    // from a stored mode 0.
    EXPECT_FALSE(e.controller.analog_mode(1, 0));
    // The three are digital output 16, the analog output on the flange and mode 2.
    EXPECT_EQ(e.controller.counters().bad_payloads, 3u);

    // Records sent before the changes may still be queued; without this, the checks below could
    // read old values.
    peer.drain();
    auto io = peer.next(103, 1s);
    ASSERT_TRUE(io);
    EXPECT_EQ(io->payload[3], 1);
    // The analog inputs are four-byte floats starting at byte 16, so input 1 is at 20. The digital
    // outputs start at byte 39, one byte each, which puts output 15 at 54; its neighbour 14 must
    // still be 0.
    EXPECT_FLOAT_EQ(getf(io->payload.data() + 16 + 4), 7.25f);
    EXPECT_EQ(io->payload[39 + 15], 1);
    EXPECT_EQ(io->payload[39 + 14], 0);
    auto mon = peer.next(101, 1s);
    ASSERT_TRUE(mon);
    // In this record the tool's digital inputs start at byte 431 and its digital outputs at 437,
    // again with one byte for each channel.
    EXPECT_EQ(mon->payload[431 + 5], 1);
    EXPECT_EQ(mon->payload[437 + 2], 1);
    auto ex = peer.next(112, 1s);
    ASSERT_TRUE(ex);
    EXPECT_FLOAT_EQ(getf(ex->payload.data() + 1091), 1.5f);
}

TEST(EmulatorCommand, ModbusWriteAnswersWhetherTheRegisterExists) {
    Emulator e;
    ASSERT_TRUE(e.controller.add_modbus_register("speed", 3));
    // A name may fill all 32 bytes of its field, with no terminating zero; one byte more is
    // refused.
    ASSERT_TRUE(e.controller.add_modbus_register(std::string(32, 'x'), 9));
    EXPECT_FALSE(e.controller.add_modbus_register(std::string(33, 'x'), 9));
    TcpPeer peer(e.addr);
    ASSERT_TRUE(peer.identify());
    auto write = [](const std::string& name, std::uint16_t value) {
        Bytes b(34, 0);
        // The copy is capped at 32 bytes so that a long name cannot run into the value, which
        // takes the last two bytes of the 34. Shorter names keep the zero padding.
        std::memcpy(b.data(), name.data(), std::min<std::size_t>(name.size(), 32));
        put16(b, 32, value);
        return b;
    };
    ASSERT_TRUE(peer.send(1608, write("speed", 1234)));
    auto r = peer.next(244, 1s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payload, Bytes{1});
    EXPECT_EQ(e.controller.modbus_value("speed"), 1234);
    // A near miss: names have to match in full. An unknown register is answered with 0, not with
    // silence.
    ASSERT_TRUE(peer.send(1608, write("sped", 1)));
    r = peer.next(244, 1s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payload, Bytes{0});
    ASSERT_TRUE(peer.send(1608, write(std::string(32, 'x'), 77)));
    EXPECT_EQ(peer.next(244, 1s)->payload, Bytes{1});
    EXPECT_EQ(e.controller.modbus_value(std::string(32, 'x')), 77);

    peer.drain();
    auto list = peer.next(104, 1s);
    ASSERT_TRUE(list);
    // The record starts with a two-byte count, followed by entries of 34 bytes, a name of 32 and a
    // value of 2. The second value is therefore at 2 + 34 + 32 = 68.
    EXPECT_EQ(get16(list->payload.data()), 2);
    EXPECT_EQ(text_at(list->payload, 2), "speed");
    EXPECT_EQ(get16(list->payload.data() + 2 + 32), 1234);
    EXPECT_EQ(get16(list->payload.data() + 2 + 34 + 32), 77);
}

TEST(EmulatorCommand, SilenceAndClosingAreInjected) {
    Emulator e;
    TcpPeer peer(e.addr);
    ASSERT_TRUE(peer.identify());
    ASSERT_TRUE(peer.next(101, 1s));
    e.controller.set_silent(arvenn::emulator::Channel::Command, true);
    // Gives records already on their way time to arrive, so that the drain removes them and a late
    // one does not break the silence checked next.
    std::this_thread::sleep_for(20ms);
    peer.drain();
    EXPECT_FALSE(peer.next(101, 300ms));
    ASSERT_TRUE(peer.send(1810, {}));
    EXPECT_FALSE(peer.next(209, 200ms));
    EXPECT_EQ(e.controller.count(1810), 1u);  // still heard
    e.controller.set_silent(arvenn::emulator::Channel::Command, false);
    EXPECT_TRUE(peer.next(101, 1s));
    // The state report repeats at least once a second.
    EXPECT_TRUE(peer.next(102, 1500ms));

    // Any packet can be pushed, here the tool-name report.
    ASSERT_TRUE(e.controller.inject(arvenn::emulator::Channel::Command, 108, {'t', '1', 0}));
    auto tool = peer.next(108, 1s);
    ASSERT_TRUE(tool);
    EXPECT_EQ(tool->payload, (Bytes{'t', '1', 0}));
    EXPECT_EQ(tool->id, peer.id());

    e.controller.close_command_connections();
    EXPECT_TRUE(peer.closed_by_peer(1s));
    // The peer may notice the close before the controller's count has dropped, so the count is
    // polled and not read once.
    EXPECT_TRUE(e.controller.wait_until([&] { return e.controller.command_connections() == 0; }, 1s));
    // With no connection left there is nobody to send to, and inject reports that by returning
    // false.
    EXPECT_FALSE(e.controller.inject(arvenn::emulator::Channel::Command, 108, {}));
}

TEST(EmulatorCommand, MalformedStreamsNeverBreakTheEmulator) {
    Emulator e;
    {
        // A length that no packet can have ends the connection.
        TcpPeer peer(e.addr);
        ASSERT_TRUE(peer.identify());
        Bytes bad = packet(1810, {}, peer.id());
        // The first two bytes hold the packet's length. A value of 3 is shorter than the header
        // itself, whose byte 7 is still in use further down.
        put16(bad, 0, 3);
        ASSERT_TRUE(peer.send_raw(bad));
        EXPECT_TRUE(peer.closed_by_peer(1s));
        EXPECT_EQ(e.controller.counters().bad_frames, 1u);
    }
    TcpPeer peer(e.addr);
    ASSERT_TRUE(peer.identify());
    const std::uint8_t id = peer.id();
    // Without this, the bad frame counted in the block above would be added to the three expected
    // below.
    e.controller.clear();
    // Fragments: a second one alone, a short first one, a reserved byte; then a whole
    // two-fragment message, which is joined and only then found too long for its code.
    ASSERT_TRUE(peer.send_raw(packet(1812, Bytes(10, 0), id, 2, 2)));
    ASSERT_TRUE(peer.send_raw(packet(1812, Bytes(10, 0), id, 2, 1)));
    Bytes reserved = packet(1810, {}, id);
    reserved[7] = 1;
    ASSERT_TRUE(peer.send_raw(reserved));
    // A fragment that is not the last must be full, which 4088 bytes are and the 10 above were
    // not. These two join into 4089 bytes, so the fault is found in the payload and not in the
    // framing.
    ASSERT_TRUE(peer.send_raw(packet(1812, Bytes(4088, 0), id, 2, 1)));
    ASSERT_TRUE(peer.send_raw(packet(1812, Bytes(1, 0), id, 2, 2)));
    ASSERT_TRUE(peer.send(1810, {}));
    // The query was sent behind the faulty packets on the same connection, so by the time its
    // reply is here they have been dealt with and the counters can be read.
    ASSERT_TRUE(peer.next(209, 1s));
    auto c = e.controller.counters();
    EXPECT_EQ(c.bad_frames, 3u);
    EXPECT_EQ(c.bad_payloads, 1u);

    // Random packets of every served code, with the right id, in random chunks.
    std::mt19937 random(7);
    const std::uint16_t codes[] = {1001, 1111, 1132, 1163, 1201, 1603, 1604, 1608, 1713, 1714, 1720, 1740, 1810, 1812, 4242};
    Bytes stream;
    // The generator has a fixed seed, so every run sends the same bytes and a failure can be
    // repeated.
    for (int i = 0; i < 3000; ++i) {
        Bytes payload(random() % 200);
        for (auto& b : payload) b = static_cast<std::uint8_t>(random());
        // About a quarter of the payloads get the two bytes that open a sentence, so that some of
        // the noise gets past that check and reaches the decoding behind it.
        if (random() % 4 == 0 && payload.size() > 4) payload[0] = 0x10, payload[1] = 0x02;
        auto p = packet(codes[random() % std::size(codes)], payload, id, 1, 1);
        if (random() % 50 == 0) p[2] = static_cast<std::uint8_t>(random());  // fragment numbering
        stream.insert(stream.end(), p.begin(), p.end());
    }
    for (std::size_t at = 0; at < stream.size();) {
        // Pieces of 1 to 3000 bytes, cut short at the end of the stream. The cuts fall anywhere,
        // even inside a header, so the receiver has to put packets together across reads.
        const std::size_t n = std::min<std::size_t>(1 + random() % 3000, stream.size() - at);
        ASSERT_TRUE(peer.send_raw(Bytes(stream.begin() + at, stream.begin() + at + n)));
        at += n;
    }
    // A marker behind the noise: the same connection still works.
    ASSERT_TRUE(peer.send(1132, {9}));
    std::optional<Received> r;
    // The noise contains 1132 packets too, and their replies may come first. They are skipped
    // until one carries exactly the marker; an empty result means that 5 s went by without a
    // reply.
    while ((r = peer.next(77, 5s)) && r->payload != Bytes{9}) {
    }
    EXPECT_TRUE(r);
    TcpPeer fresh(e.addr);
    ASSERT_TRUE(fresh.identify());
    ASSERT_TRUE(fresh.send(1810, {}));
    EXPECT_TRUE(fresh.next(209, 1s));
    EXPECT_TRUE(e.controller.running());
}

TEST(EmulatorCommand, StartTakesAFreeAddressOfTheRange) {
    // A range of two addresses holds two emulators and refuses a third.
    const std::string first = pelorn_test::loopback(64, 1);
    const std::string second = pelorn_test::loopback(64, 2);
    Controller a, b, c;
    const std::string at_a = a.start_in_range(first, second);
    // The first emulator already holds one of the two addresses, so this one has to move on to the
    // other, and the third finds none left.
    const std::string at_b = b.start_in_range(first, second);
    EXPECT_NE(at_a, at_b);
    EXPECT_THROW(c.start_in_range(first, second), std::runtime_error);
    EXPECT_THROW(c.start_in_range(second, first), std::runtime_error);
    EXPECT_THROW(a.start("127.0.64.300"), std::runtime_error);
}

// Held monitoring: not one record after the handshake, replies still answered; released, the
// records come again.
TEST(EmulatorCommand, HeldMonitoringSendsNoRecordUntilReleased) {
    Emulator e;
    // Set before the peer connects, so that not even the records that normally follow the
    // handshake get out.
    e.controller.set_monitoring_held(true);
    TcpPeer peer(e.addr);
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(peer.identify());
    EXPECT_FALSE(peer.next(0, 300ms));
    ASSERT_TRUE(peer.send(1810, {}));
    EXPECT_TRUE(peer.next(209, 1s));
    // Without the hold, a change of state would be reported promptly, so this checks that the hold
    // covers such reports as well as the periodic ones.
    e.controller.set_robot_state(1);
    EXPECT_FALSE(peer.next(0, 300ms));

    e.controller.set_monitoring_held(false);
    auto state = peer.next(102, 2s);
    ASSERT_TRUE(state);
    // The state set during the hold is what arrives, not the 3 that a newly started controller
    // reports.
    EXPECT_EQ(state->payload, Bytes{1});
    EXPECT_TRUE(peer.next(101, 1s));
}
