// The real-time channel through its flat functions, against a bare UDP peer that sends what the
// test asks for.

#include "controller/flat_realtime.hpp"
#include "controller/ndk_handler_udp.hpp"
#include "controller/process_state.hpp"
#include "tests/realtime/open_channel.hpp"
#include "tests/realtime/raw_rt_peer.hpp"
#include "tests/realtime/wait_until.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include "loopback.hpp"
#include "proc_figures.hpp"

using namespace std::chrono_literals;
using ArvennLink::CNDKHandlerUDP;
using rt_test::Packet;
using rt_test::RawRtPeer;
using rt_test::WaitUntil;
using testing::HasSubstr;

namespace {

using Channel = rt_test::OpenChannel;

// Drives the real-time channel through the flat functions while a bare UDP peer records what
// arrives and sends back chosen bytes. Many tests hold a `Channel`, which connects on construction
// and disconnects and destroys its handle at scope end; those about failed opens, two handles or a
// vanishing peer manage handles themselves. A process has one channel, tracked in
// `OnRTConnection`, so each test must give it back before the next begins. Replies are handled on
// other threads: a test sends, polls with `WaitUntil`, then reads. Records filled with one byte
// value show which packet was stored.
std::vector<std::uint8_t> Sample(std::size_t length, std::uint8_t fill)
{
    return std::vector<std::uint8_t>(length, fill);
}

// Fetches the record anew on each call, so as a polled condition it sees the latest one. The
// offset is not checked and must stay below the record's 1338 bytes.
bool RecordIs(CNDKHandlerUDP* h, std::size_t offset, std::uint8_t value)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(_read_data_rt(h));
    return bytes[offset] == value;
}

} // namespace

TEST(RtChannel, ConnectTakesTheControllersIdAndHeartbeatsOncePerSecond)
{
    // Taken before the channel is built, so the 600 ms allowed for the first beat include the
    // connect exchange.
    const auto opened = std::chrono::steady_clock::now();
    Channel c(pelorn_test::loopback(51, 1));
    ASSERT_TRUE(c.connected);
    // 7 is the id the peer assigns unless told otherwise.
    EXPECT_EQ(c.handle->GetConnectionId(), 7);
    EXPECT_TRUE(_is_rt_connected(c.handle));

    auto request = c.peer.WaitFor(6501);
    ASSERT_TRUE(request);
    // No id has been assigned when the request is sent, so its header carries 0; the heartbeats
    // that follow carry the 7.
    EXPECT_EQ(request->ConnectionId(), 0);
    EXPECT_EQ(request->Payload(), std::vector<std::uint8_t>{1});

    // The first beat goes out right after the open, then one a second, with the assigned id.
    auto first = c.peer.WaitFor(6999, 2s, 1);
    // WaitFor counts from the peer's start, so this is the third beat overall and not the third
    // after `first`.
    auto third = c.peer.WaitFor(6999, 4s, 3);
    ASSERT_TRUE(first && third);
    EXPECT_LT(first->at - opened, 600ms);
    EXPECT_EQ(first->Payload(), std::vector<std::uint8_t>{0});
    EXPECT_EQ(third->ConnectionId(), 7);
    // Two intervals of a second lie between beats one and three, so about 2 s; the bounds leave
    // room for scheduling. A beat every half second would give 1 s and fail.
    const auto span = third->at - first->at;
    EXPECT_GT(span, 1800ms);
    EXPECT_LT(span, 2600ms);

    _disconnect_rt_control(c.handle);
    EXPECT_FALSE(_is_rt_connected(c.handle));
    // After a disconnect the id is 0xFF, distinct from the 0 of a handle that was never given one.
    EXPECT_EQ(c.handle->GetConnectionId(), 0xFF);
    auto disconnect = c.peer.WaitFor(6502);
    ASSERT_TRUE(disconnect);
    EXPECT_EQ(disconnect->Payload(), std::vector<std::uint8_t>{0});
    const auto beats = c.peer.Received(6999).size();
    // Longer than one heartbeat interval, so a beat still running would raise the count.
    std::this_thread::sleep_for(1300ms);
    EXPECT_EQ(c.peer.Received(6999).size(), beats);
}

TEST(RtChannel, ConnectGivesUpWhenTheControllerAssignsNoId)
{
    // Two ways of getting no id: a reply that carries 0, and no reply at all.
    for (auto [address, answer] : {std::pair{pelorn_test::loopback(51, 2), std::optional<std::uint8_t>(0)},
                                   std::pair{pelorn_test::loopback(51, 3), std::optional<std::uint8_t>()}}) {
        RawRtPeer peer(address);
        // Set before the connect, since the peer would otherwise answer with 7.
        peer.AnswerConnectWith(answer);
        auto* h = _create_robot_control_udp();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(_connect_rt_control(h, address.c_str(), 12347)) << address;
        const auto waited = std::chrono::steady_clock::now() - start;
        // The lower bound holds for the reply with 0 as well: it does not end the wait early but
        // counts as no answer yet.
        EXPECT_GE(waited, 900ms);
        EXPECT_LT(waited, 3s);
        EXPECT_EQ(h->GetConnectionId(), 0);
        // The channel is open all the same, and counts as this process's one.
        EXPECT_TRUE(OnRTConnection.load());
        // A failed connect still has to be followed by a disconnect or a destroy, or the process
        // could not open another channel.
        EXPECT_TRUE(_disconnect_rt_control(h));
        EXPECT_FALSE(OnRTConnection.load());
        _destroy_robot_control_udp(h);
    }
}

TEST(RtChannel, OnlyOneChannelPerProcessUntilItIsClosed)
{
    RawRtPeer peer(pelorn_test::loopback(51, 4));
    auto* first = _create_robot_control_udp();
    auto* second = _create_robot_control_udp();
    ASSERT_TRUE(_connect_rt_control(first, pelorn_test::loopback(51, 4).c_str(), 12347));

    testing::internal::CaptureStdout();
    EXPECT_FALSE(_connect_rt_control(second, pelorn_test::loopback(51, 4).c_str(), 12347));
    // The holder itself is refused too: connecting again does not replace the open channel, unlike
    // on the command connection.
    EXPECT_FALSE(_connect_rt_control(first, pelorn_test::loopback(51, 4).c_str(), 12347));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Already connected\nAlready connected\n");

    // Closing someone else's handle does not free the process's channel.
    _disconnect_rt_control(second);
    EXPECT_TRUE(OnRTConnection.load());

    testing::internal::CaptureStdout();
    EXPECT_TRUE(_disconnect_rt_control(first));
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Close UDP Connection\n"));
    EXPECT_FALSE(OnRTConnection.load());
    // The handle refused earlier can be used once the channel is free; the refusal leaves nothing
    // behind in it.
    ASSERT_TRUE(_connect_rt_control(second, pelorn_test::loopback(51, 4).c_str(), 12347));
    EXPECT_TRUE(_is_rt_connected(second));

    // Destroying the holder frees the channel too.
    _destroy_robot_control_udp(second);
    EXPECT_FALSE(OnRTConnection.load());
    ASSERT_TRUE(_connect_rt_control(first, pelorn_test::loopback(51, 4).c_str(), 12347));
    _destroy_robot_control_udp(first);
    EXPECT_FALSE(OnRTConnection.load());
}

// The .invalid domain is reserved and never resolves, so the open fails on the name before any
// datagram is sent. The flag must be clear afterwards, or every later connect in the process would
// be refused.
TEST(RtChannel, FailedOpenLeavesTheProcessFree)
{
    auto* h = _create_robot_control_udp();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(_connect_rt_control(h, "no.such.host.invalid", 12347));
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(OnRTConnection.load());
    EXPECT_FALSE(_is_rt_connected(h));
    _destroy_robot_control_udp(h);
}

TEST(RtChannel, ReconnectingSendsTheConnectRequestWithIdZero)
{
    Channel c(pelorn_test::loopback(51, 5));
    ASSERT_TRUE(c.connected);
    _disconnect_rt_control(c.handle);
    EXPECT_EQ(c.handle->GetConnectionId(), 0xFF);
    // Drops the first connect request, so that the wait for 6501 below can be met only by the
    // second.
    c.peer.Clear();
    // An id other than the first 7 shows that the new reply was taken and not the old id restored.
    c.peer.AnswerConnectWith(9);
    ASSERT_TRUE(_connect_rt_control(c.handle, pelorn_test::loopback(51, 5).c_str(), 12347));
    auto request = c.peer.WaitFor(6501);
    ASSERT_TRUE(request);
    // The handle held 0xFF just before; the request must carry 0 all the same.
    EXPECT_EQ(request->ConnectionId(), 0);
    EXPECT_EQ(c.handle->GetConnectionId(), 9);
    // Heartbeats run again after the reopening.
    EXPECT_TRUE(c.peer.WaitFor(6999));
}

TEST(RtChannel, OutputRecordTakesFixedSizeWhateverTheLength)
{
    Channel c(pelorn_test::loopback(51, 6));
    ASSERT_TRUE(c.connected);
    auto* h = c.handle;
    // Before any packet has come the record reads as zeros over its whole length.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(_read_data_rt(h));
    for (int i = 0; i < 1338; ++i)
        ASSERT_EQ(bytes[i], 0) << i;

    // Longer than the record: the first 1338 bytes.
    c.peer.Send(Packet(6011, Sample(1400, 0xAB)));
    // Waits on the last byte of the record, 1337, and then checks the first, so the copy is known
    // to reach both ends.
    ASSERT_TRUE(WaitUntil([&] { return RecordIs(h, 1337, 0xAB); }));
    bytes = reinterpret_cast<const std::uint8_t*>(_read_data_rt(h));
    EXPECT_EQ(bytes[0], 0xAB);

    // Shorter: zeros after it.
    c.peer.Send(Packet(6011, Sample(100, 0x11)));
    ASSERT_TRUE(WaitUntil([&] { return RecordIs(h, 99, 0x11); }));
    bytes = reinterpret_cast<const std::uint8_t*>(_read_data_rt(h));
    EXPECT_EQ(bytes[100], 0);
    EXPECT_EQ(bytes[1337], 0);

    // Two packets in one datagram: both handled, in order.
    auto glued = Packet(6011, Sample(1338, 0x21));
    auto second = Packet(6011, Sample(1338, 0x22));
    // Each packet states its own length in its header, 8 + 1338 = 1346, and that is where the
    // receiver finds the second one. Only the later fill, 0x22, may remain; handling just the
    // first packet would leave 0x21.
    glued.insert(glued.end(), second.begin(), second.end());
    c.peer.Send(glued);
    ASSERT_TRUE(WaitUntil([&] { return RecordIs(h, 500, 0x22); }));
}

// Pins byte offsets to field names: positions at 8, velocities at 56, target positions at 344, the
// robot state at 1079 and the control mode at 1080. Moving a field or changing its size in the
// record type breaks this.
TEST(RtChannel, RecordFieldsSitWhereTheDriverReadsThem)
{
    Channel c(pelorn_test::loopback(51, 7));
    ASSERT_TRUE(c.connected);
    std::vector<std::uint8_t> record(1338, 0);
    const float position[6] = {1, 2, 3, 4, 5, 6};
    const float velocity[6] = {-1, -2, -3, -4, -5, -6};
    const float target[6] = {10, 20, 30, 40, 50, 60};
    std::memcpy(record.data() + 8, position, 24);
    std::memcpy(record.data() + 56, velocity, 24);
    std::memcpy(record.data() + 344, target, 24);
    record[1079] = 6;
    // The control mode is stored low byte first, so 0x34 followed by 0x12 reads as 0x1234.
    record[1080] = 0x34;
    record[1081] = 0x12;
    c.peer.Send(Packet(6011, record));
    ASSERT_TRUE(WaitUntil([&] { return +_read_data_rt(c.handle)->robot_state == 6; }));
    const auto* s = _read_data_rt(c.handle);
    // The unary plus makes a copy of the field. EXPECT_EQ takes its arguments by reference, and a
    // field of a byte-exact record may sit unaligned.
    EXPECT_EQ(+s->control_mode, 0x1234);
    for (int j = 0; j < 6; ++j) {
        EXPECT_EQ(+s->actual_joint_position[j], position[j]);
        EXPECT_EQ(+s->actual_joint_velocity[j], velocity[j]);
        EXPECT_EQ(+s->target_joint_position[j], target[j]);
    }
}

// A stop before any start and a second start in a row are refused with a line of text and send
// nothing. The peer must therefore see three commands, 6601, 6602, 6601, although five calls were
// made.
TEST(RtChannel, StartAndStopAreRefusedTwice)
{
    Channel c(pelorn_test::loopback(51, 8));
    ASSERT_TRUE(c.connected);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(_stop_rt_control(c.handle));
    EXPECT_TRUE(_start_rt_control(c.handle));
    EXPECT_FALSE(_start_rt_control(c.handle));
    EXPECT_TRUE(_stop_rt_control(c.handle));
    EXPECT_TRUE(_start_rt_control(c.handle));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "RTControl is already stopped\nRTControl is already started\n");
    // The second 6601 is the last packet sent, so the whole sequence is awaited through it.
    ASSERT_TRUE(c.peer.WaitFor(6601, 2s, 2));
    std::vector<std::uint16_t> codes;
    for (auto& d : c.peer.Received())
        if (d.Code() == 6601 || d.Code() == 6602) {
            codes.push_back(d.Code());
            // The payload is one byte, 1 for a start and 0 for a stop.
            EXPECT_EQ(d.Payload(), std::vector<std::uint8_t>{std::uint8_t(d.Code() == 6601 ? 1 : 0)});
        }
    EXPECT_EQ(codes, (std::vector<std::uint16_t>{6601, 6602, 6601}));
}

// The peer's 201 names the acknowledged command in two bytes. No start is sent in this test, so it
// is the acknowledgement alone that arms the watchdog.
TEST(RtChannel, AcknowledgedStartArmsTheSilenceWatchdog)
{
    Channel c(pelorn_test::loopback(51, 9));
    ASSERT_TRUE(c.connected);
    const std::uint16_t start = 6601, stop = 6602, other = 6701;

    // Any other acknowledged code, or a stop, leaves silence harmless.
    c.peer.Send(Packet(201, &other, 2));
    // Half a second more than the silence the watchdog allows, so an armed one would have closed
    // the channel by now.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(_is_rt_connected(c.handle));
    c.peer.Send(Packet(201, &start, 2));
    // The acknowledged stop takes back what the start just before it armed.
    c.peer.Send(Packet(201, &stop, 2));
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(_is_rt_connected(c.handle));

    // An acknowledged start and then a silent second close the channel.
    testing::internal::CaptureStdout();
    c.peer.Send(Packet(201, &start, 2));
    EXPECT_TRUE(WaitUntil([&] { return !_is_rt_connected(c.handle); }, 3s));
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Close UDP Connection\n"));
    EXPECT_EQ(c.handle->GetConnectionId(), 0xFF);

    // Afterwards commands report success without reaching the peer.
    c.peer.Clear();
    const float zero[6] = {};
    EXPECT_TRUE(_speedj_rt(c.handle, zero, zero, 0.06f));
    // Gives a datagram time to arrive before its absence is asserted.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(c.peer.Received(6703).empty());
}

// An alarm record has 774 bytes with the index at byte 2. Index 3014 ends the connection from
// within the handling of the packet itself, and the state it leaves differs from that of an
// ordinary disconnect.
TEST(RtChannel, Alarm3014DisconnectsFromTheDispatchThread)
{
    Channel c(pelorn_test::loopback(51, 10));
    ASSERT_TRUE(c.connected);
    auto* h = c.handle;
    c.peer.Send(Packet(6011, Sample(1338, 0x31)));
    // Leaves a known fill in the output record, against which the freeze is checked further down.
    ASSERT_TRUE(WaitUntil([&] { return RecordIs(h, 0, 0x31); }));

    // Another alarm only replaces the alarm record.
    std::vector<std::uint8_t> alarm(774, 0);
    const std::uint32_t minor = 6205, fatal = 3014;
    std::memcpy(alarm.data() + 2, &minor, 4);
    alarm[773] = 0x5A;
    c.peer.Send(Packet(6205, alarm));
    ASSERT_TRUE(WaitUntil([&] { return +h->GetAlarmRecord().index == minor; }));
    // The reserved bytes start after the index, at byte 6, so byte 773 of the packet is
    // reserved1[767], the last one.
    EXPECT_EQ(h->GetAlarmRecord().reserved1[767], 0x5A);
    EXPECT_TRUE(_is_rt_connected(h));

    std::memcpy(alarm.data() + 2, &fatal, 4);
    c.peer.Send(Packet(6205, alarm));
    ASSERT_TRUE(WaitUntil([&] { return !_is_rt_connected(h); }));
    EXPECT_EQ(+h->GetAlarmRecord().index, fatal);
    EXPECT_EQ(h->GetConnectionId(), 0xFF);

    // The record freezes, heartbeats stop, and sends go out with id 0xFF, reported as sent.
    c.peer.Send(Packet(6011, Sample(1338, 0x32)));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(RecordIs(h, 0, 0x31));
    c.peer.Clear();
    const float q[6] = {1, 2, 3, 4, 5, 6}, zero[6] = {};
    // Unlike after the watchdog's close, where commands no longer reach the peer, this one
    // arrives, marked with the id 0xFF.
    EXPECT_TRUE(_servoj_rt(h, q, zero, zero, 0.06f));
    auto sent = c.peer.WaitFor(6701);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->ConnectionId(), 0xFF);
    // More than one heartbeat interval, so a beat still running would be caught.
    std::this_thread::sleep_for(1200ms);
    EXPECT_TRUE(c.peer.Received(6999).empty());
    // The process's channel stays taken after the alarm; it becomes free when `c` disconnects at
    // the end of the scope.
    EXPECT_TRUE(OnRTConnection.load());
}

// Sends all commands first and then examines each payload as the peer received it, so a change in
// field order, padding or size shows up as a wrong byte or length.
TEST(RtChannel, CommandPayloadsAreLaidOutByteForByte)
{
    Channel c(pelorn_test::loopback(51, 11));
    ASSERT_TRUE(c.connected);
    auto* h = c.handle;
    // 2147483647 is 0x7fffffff, which must appear low byte first as ff ff ff 7f at byte 36. Its
    // four bytes differ enough to reveal a wrong byte order.
    EXPECT_TRUE(_set_rt_control_input(h, "v1.0", 0.004f, 2147483647));
    EXPECT_TRUE(_set_rt_control_output(h, "v1.0", 0.004f, 1));
    const float q[6] = {1, 2, 3, 4, 5, 6}, v[6] = {7, 8, 9, 10, 11, 12}, a[6] = {-1, -2, -3, -4, -5, -6};
    EXPECT_TRUE(_servoj_rt(h, q, v, a, 0.06f));
    EXPECT_TRUE(_speedj_rt(h, v, a, 0.5f));
    // A version of 32 characters fills its field with no terminating zero.
    const char* longVersion = "0123456789abcdef0123456789abcdefXYZ";
    EXPECT_TRUE(_set_rt_control_input(h, longVersion, 1.0f, -1));

    // The period is compared by its bytes, which demands the same bit pattern and needs no aligned
    // read from the payload.
    float period = 0.004f;
    std::uint8_t periodBytes[4];
    std::memcpy(periodBytes, &period, 4);

    auto input = c.peer.WaitFor(6901);
    ASSERT_TRUE(input);
    auto in = input->Payload();
    // 32 bytes of version, 4 of period, 4 of the integer and 40 zeros make 80.
    ASSERT_EQ(in.size(), 80u);
    EXPECT_EQ(std::string(in.begin(), in.begin() + 4), "v1.0");
    for (int i = 4; i < 32; ++i)
        EXPECT_EQ(in[i], 0);
    EXPECT_TRUE(std::equal(periodBytes, periodBytes + 4, in.begin() + 32));
    EXPECT_EQ(std::vector<std::uint8_t>(in.begin() + 36, in.begin() + 40),
              (std::vector<std::uint8_t>{0xff, 0xff, 0xff, 0x7f}));
    for (int i = 40; i < 80; ++i)
        EXPECT_EQ(in[i], 0);

    auto output = c.peer.WaitFor(6902);
    ASSERT_TRUE(output);
    auto out = output->Payload();
    // Four bytes fewer than the input command: after the period come only zeros, and the last
    // argument, 1, does not appear in the payload.
    ASSERT_EQ(out.size(), 76u);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 4), "v1.0");
    EXPECT_TRUE(std::equal(periodBytes, periodBytes + 4, out.begin() + 32));
    for (int i = 36; i < 76; ++i)
        EXPECT_EQ(out[i], 0) << i;

    auto servo = c.peer.WaitFor(6701);
    ASSERT_TRUE(servo);
    auto sj = servo->Payload();
    // Three groups of six floats and the time make 19 floats, 76 bytes; the time is therefore
    // got[18].
    ASSERT_EQ(sj.size(), 76u);
    float got[19];
    std::memcpy(got, sj.data(), 76);
    for (int j = 0; j < 6; ++j) {
        EXPECT_EQ(got[j], q[j]);
        EXPECT_EQ(got[6 + j], v[j]);
        EXPECT_EQ(got[12 + j], a[j]);
    }
    EXPECT_EQ(got[18], 0.06f);

    auto speed = c.peer.WaitFor(6703);
    ASSERT_TRUE(speed);
    auto pj = speed->Payload();
    // Two groups of six and the time, 13 floats or 52 bytes, so here the time is got[12]. The rest
    // of `got` still holds the previous command's values and is not read.
    ASSERT_EQ(pj.size(), 52u);
    std::memcpy(got, pj.data(), 52);
    for (int j = 0; j < 6; ++j) {
        EXPECT_EQ(got[j], v[j]);
        EXPECT_EQ(got[6 + j], a[j]);
    }
    EXPECT_EQ(got[12], 0.5f);

    // Asks for the second 6901, the one with the long version. Of its 35 characters the first 32
    // are sent, and the period still starts at byte 32, so XYZ must not spill over. The -1 reads
    // ff four times.
    auto second = c.peer.WaitFor(6901, 2s, 2);
    ASSERT_TRUE(second);
    auto lv = second->Payload();
    EXPECT_EQ(std::string(lv.begin(), lv.begin() + 32), std::string(longVersion, 32));
    EXPECT_EQ(std::vector<std::uint8_t>(lv.begin() + 36, lv.begin() + 40),
              (std::vector<std::uint8_t>{0xff, 0xff, 0xff, 0xff}));
}

TEST(RtChannel, APeerThatIsNotThereEndsTheChannelWithoutHanging)
{
    // Nothing listens here: the kernel refuses the datagrams, the next send or read fails and
    // the channel closes itself, possibly inside the heartbeat's own callback.
    auto* h = _create_robot_control_udp();
    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(_connect_rt_control(h, pelorn_test::loopback(51, 12).c_str(), 12347));
    EXPECT_TRUE(WaitUntil([&] { return !_is_rt_connected(h); }, 4s));
    const float zero[6] = {};
    // The results are ignored on purpose: calling on a channel that has closed itself only has to
    // return.
    for (int i = 0; i < 5; ++i)
        _speedj_rt(h, zero, zero, 0.06f);
    // Disconnecting and destroying must also work after the channel has closed on its own.
    _disconnect_rt_control(h);
    _destroy_robot_control_udp(h);
    testing::internal::GetCapturedStdout();
    // The bound covers the whole life of the handle, the wait of up to 4 s included, so a thread
    // waiting for itself or for a lost reply would exceed it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
}

TEST(RtChannel, APeerThatGoesAwayIsNoticedByAHeartbeat)
{
    // The refused heartbeat makes a send or the read fail; the channel closes on whichever thread
    // finds it, the heartbeat's own callback included, and nothing waits for itself.
    auto peer = std::make_unique<RawRtPeer>(pelorn_test::loopback(51, 14));
    auto* h = _create_robot_control_udp();
    ASSERT_TRUE(_connect_rt_control(h, pelorn_test::loopback(51, 14).c_str(), 12347));
    // Destroying the peer closes its socket, so from here on the port refuses what the heartbeat
    // sends.
    peer.reset();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(WaitUntil([&] { return !_is_rt_connected(h); }, 4s));
    EXPECT_EQ(h->GetConnectionId(), 0xFF);
    _disconnect_rt_control(h);
    // The text appears whether it was printed when the channel closed itself or by the explicit
    // disconnect, so the test does not depend on which of the two wrote it.
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Close UDP Connection\n"));
    _destroy_robot_control_udp(h);
}

TEST(RtChannel, DestroyingAnOpenHandleStopsItsThreads)
{
    // The kernel keeps 15 characters of "pelorn-heartbeat".
    const char* const names[] = {"pelorn-rt-recv", "pelorn-rt-disp", "pelorn-heartbea"};
    RawRtPeer peer(pelorn_test::loopback(51, 13));
    // Repeating the cycle shows that nothing is left over: a thread surviving from one round would
    // make the count two in the next.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto* h = _create_robot_control_udp();
        ASSERT_TRUE(_connect_rt_control(h, pelorn_test::loopback(51, 13).c_str(), 12347));
        // Started and with a record on its way, so the destroy meets a channel in use and not an
        // idle one.
        _start_rt_control(h);
        peer.Send(Packet(6011, Sample(1338, std::uint8_t(round))));
        for (const char* name : names)
            ASSERT_TRUE(proc::ThreadsNamedCome(name, 1, 5s)) << name;
        // Destroyed without a disconnect first: the destroy itself has to end the three threads
        // and free the process's channel.
        _destroy_robot_control_udp(h);
        EXPECT_FALSE(OnRTConnection.load());
        for (const char* name : names)
            EXPECT_TRUE(proc::ThreadsNamedCome(name, 0, 5s)) << name;
    }
}

// Looks for exactly one thread of each name and polls for it, since a thread may not have named
// itself yet when the connect returns.
TEST(RtChannel, ItsThreadsCarryTheirNames)
{
    Channel c(pelorn_test::loopback(51, 15));
    ASSERT_TRUE(c.connected);
    // Each thread names itself as it begins; the kernel keeps 15 characters of "pelorn-heartbeat".
    for (const char* name : {"pelorn-rt-recv", "pelorn-rt-disp", "pelorn-heartbea"})
        EXPECT_TRUE(WaitUntil([&] { return proc::ThreadsNamed(name) == 1; })) << name;
}

// The start arms the silence watchdog as it is sent: a start that no answer follows (lost on
// the way, or its acknowledgement lost with every record) closes the channel after a second,
// and not at once.
TEST(RtChannel, AStartThatIsNeverAnsweredClosesTheChannelAfterASecond)
{
    {
        // The inner block destroys `c` before `d` is built; with both alive the second connect
        // would be refused.
        Channel c(pelorn_test::loopback(51, 40));
        ASSERT_TRUE(c.connected);
        std::this_thread::sleep_for(1200ms);  // the receive loop heard nothing for a whole wait
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(_start_rt_control(c.handle));
        EXPECT_TRUE(WaitUntil([&] { return !_is_rt_connected(c.handle); }, 4s));
        // The silence before the start must not count. Measured from the last datagram received,
        // 1200 ms would already be over the limit and the channel would close at once; measured
        // from the start it takes about a second.
        EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
    }

    // A stop disarms it as it is sent, whatever becomes of its acknowledgement.
    Channel d(pelorn_test::loopback(51, 41));
    ASSERT_TRUE(d.connected);
    ASSERT_TRUE(_start_rt_control(d.handle));
    ASSERT_TRUE(_stop_rt_control(d.handle));
    // Longer than the watchdog's second, with no reply from the peer to either command.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(_is_rt_connected(d.handle));
}

// Acknowledged means: the controller's 201 for the start, or a record since the start; a
// start not yet acknowledged can be sent again, silently, and only then.
TEST(RtChannel, AStartIsAcknowledgedByItsReplyOrByARecordAndResentOnlyUntilThen)
{
    Channel c(pelorn_test::loopback(51, 42));
    ASSERT_TRUE(c.connected);
    CNDKHandlerUDP* h = c.handle;
    const std::uint16_t start = 6601;
    // With no start sent there is nothing to acknowledge and nothing to resend, so both answer
    // false.
    EXPECT_FALSE(h->IsRTStartAcknowledged());
    EXPECT_FALSE(h->ResendStartRTControlCommand());

    testing::internal::CaptureStdout();
    ASSERT_TRUE(_start_rt_control(h));
    EXPECT_FALSE(h->IsRTStartAcknowledged());
    // The resend is a second 6601 on the wire but, unlike a repeated `_start_rt_control`, it is
    // not refused and prints nothing.
    EXPECT_TRUE(h->ResendStartRTControlCommand());
    ASSERT_TRUE(c.peer.WaitFor(6601, 2s, 2));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // Acknowledged by a record alone.
    c.peer.Send(Packet(6011, Sample(1338, 0x21)));
    EXPECT_TRUE(WaitUntil([&] { return h->IsRTStartAcknowledged(); }, 2s));
    EXPECT_FALSE(h->ResendStartRTControlCommand());
    EXPECT_TRUE(_stop_rt_control(h));
    // A stop clears the acknowledgement, so the next start has to earn its own.
    EXPECT_FALSE(h->IsRTStartAcknowledged());

    // Acknowledged by the 201.
    ASSERT_TRUE(_start_rt_control(h));
    c.peer.Send(Packet(201, &start, 2));
    EXPECT_TRUE(WaitUntil([&] { return h->IsRTStartAcknowledged(); }, 2s));
    EXPECT_FALSE(h->ResendStartRTControlCommand());
    // Leaves time for a wrongly resent packet to arrive before counting. Three are expected: the
    // first start, its resend and the second start; the refused resends add none.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(c.peer.Received(6601).size(), 3u);
}
