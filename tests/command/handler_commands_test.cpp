// The command-channel handler over a real loopback connection to a bare controller end:
// the handshake, the version query and every control command, with the exact bytes on the wire.

#include "controller/ndk_handler.hpp"
#include "controller/handshake_text.hpp"
#include "raw_controller.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <memory>
#include "loopback.hpp"
#include "sentence_checks.hpp"

namespace {

using ArvennLink::CNDKHandler;
using wire::Bytes;
using wire::Eventually;
using wire::Packet;
using wire::RawController;
using wire::Received;
using namespace std::chrono_literals;

// The id the controller end assigns. It differs from 0, which the handshake itself carries, and
// from 0xFF, which the handler reports without a connection.
constexpr std::uint8_t kId = 7;

// Strips the framing from a sentence. A payload that is too short or wrongly framed gives an empty
// result, so the comparison in the test fails instead of reading out of bounds.
Bytes SentenceBody(const Received& r)
{
    // 0x10 0x02, Base64, 0x10 0x03: returns the Base64 text as bytes.
    if (r.payload.size() < 4 || r.payload[0] != 0x10 || r.payload[1] != 0x02 ||
        r.payload[r.payload.size() - 2] != 0x10 || r.payload.back() != 0x03)
        return {};
    // Two bytes go at each end: a 20-byte payload leaves 16 Base64 characters.
    return Bytes(r.payload.begin() + 2, r.payload.end() - 2);
}

// Connects a real CNDKHandler to a RawController that does only what the test tells it. Connect
// performs the handshake but no version query, so a test sees just the packets of the commands it
// calls. Push sends a packet unasked, as the controller does with its reports.
class CommandChannel : public ::testing::Test {
protected:
    // Each test has its own loopback address.
    void Connect(const std::string& address, RawController::Responder extra = nullptr)
    {
        controller = std::make_unique<RawController>(address);
        // The handshake is answered here for every test, and `extra` gets all other packets. It is
        // captured by value because the callback is used long after Connect has returned.
        controller->OnPacket([extra](const Received& r, RawController& c) {
            if (r.code == 1001)
                c.Send(Packet(1, {kId}));
            else if (extra)
                extra(r, c);
        });
        handler = std::make_unique<CNDKHandler>();
        unsigned int port = 12345;
        ASSERT_TRUE(handler->OpenConnection(controller->Address(), port));
        ASSERT_TRUE(handler->SendAuthData());
        ASSERT_EQ(handler->GetConnectionId(), kId);
    }
    void Push(const Bytes& p) { controller->Send(p); }

    void TearDown() override
    {
        // The handler closes its connection before the controller end goes away, so its
        // destruction does not depend on a peer that is already gone.
        handler.reset();
        controller.reset();
    }

    std::unique_ptr<RawController> controller;
    std::unique_ptr<CNDKHandler> handler;
};

TEST_F(CommandChannel, HandshakeCarriesThePortEncryptedUnderTheLocalAddress)
{
    Connect(pelorn_test::loopback(41, 1));
    auto hello = controller->PacketsOf(1001);
    ASSERT_EQ(hello.size(), 1u);
    const Bytes& p = hello[0].payload;
    ASSERT_EQ(p.size(), 161u);
    EXPECT_EQ(hello[0].id, 0);  // sent while the handshake waits
    EXPECT_EQ(p[0], 4);
    for (int i = 1; i <= 32; ++i)
        ASSERT_EQ(p[i], 0) << i;
    for (int i = 57; i < 161; ++i)
        ASSERT_EQ(p[i], 0) << i;

    // The text for the connection as the controller sees it; HandshakeText itself is pinned below.
    const auto client = controller->PeerAddress();
    char text[ArvennLink::kHandshakeTextLength + 1];
    ASSERT_TRUE(ArvennLink::HandshakeText(client.host().toString(), client.port(), text));
    EXPECT_EQ(std::string(p.begin() + 33, p.begin() + 57), std::string(text));
    EXPECT_EQ(std::string(p.begin() + 55, p.begin() + 57), "==");

    // Later packets carry the assigned id.
    ArvennLink::_SERVO_OFF off{0};
    ASSERT_TRUE(handler->SendServoOffCommand(&off));
    ASSERT_TRUE(controller->WaitForPackets(1163, 1));
    EXPECT_EQ(controller->PacketsOf(1163)[0].id, kId);
}

// Expected texts computed once outside this code base, e.g. for 127.0.0.1 and 41638:
//   printf '41638\0\0\0\0\0\0\0\0\0\0\0' | openssl enc -seed-ecb -provider legacy
//     -provider default -K 3132372e302e302e3100000000000000 -nopad | base64
// (the key is the address text zero-filled to 16 bytes, in hex).
TEST(HandshakeText, IsThePortEncryptedUnderTheAddress)
{
    const struct {
        const char* address;
        unsigned int port;
        const char* text;
    } cases[] = {
        {"127.0.0.1", 41638, "G86h74D/tahwseutkh2Z7Q=="},
        {"127.0.0.1", 80, "IEk9t5g0FwQcq5SckYgDTQ=="},
        {"1111:2222:3333::", 65535, "HyyRpeBSzwJZFevx8WhKcQ=="},  // the key filled to its end
    };
    for (const auto& c : cases) {
        char text[ArvennLink::kHandshakeTextLength + 1] = {};
        EXPECT_TRUE(ArvennLink::HandshakeText(c.address, c.port, text)) << c.address;
        EXPECT_STREQ(text, c.text) << c.address << " " << c.port;
    }
    char text[ArvennLink::kHandshakeTextLength + 1] = "untouched";
    EXPECT_FALSE(ArvennLink::HandshakeText("", 41638, text));
    EXPECT_FALSE(ArvennLink::HandshakeText("1111:2222:3333::1", 41638, text));
    EXPECT_STREQ(text, "untouched");
}

TEST_F(CommandChannel, HandshakeEndsFalseWhenTheControllerClosesOrNeverAnswers)
{
    // Both controllers use this address, so each lives in its own block and has released it before
    // the next one starts.
    const std::string address = pelorn_test::loopback(41, 2);
    {
        RawController closing(address);
        closing.OnPacket([](const Received& r, RawController& c) {
            if (r.code == 1001)
                c.Close();
        });
        CNDKHandler h;
        unsigned int port = 12345;
        ASSERT_TRUE(h.OpenConnection(closing.Address(), port));
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(h.SendAuthData());
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
    }
    {
        // A controller that keeps talking but never answers: the handshake's own bound.
        RawController silent(address);
        // The steady state reports keep the connection alive, so what ends the call is the missing
        // handshake answer.
        silent.Chatter(Packet(102, {3}), 100ms);
        CNDKHandler h;
        unsigned int port = 12345;
        ASSERT_TRUE(h.OpenConnection(silent.Address(), port));
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(h.SendAuthData());
        const auto waited = std::chrono::steady_clock::now() - t0;
        // 100 ms of slack below the bound and three seconds above it, for a slow machine.
        EXPECT_GE(waited, std::chrono::milliseconds(CNDKHandler::kHandshakeTimeoutMs - 100));
        EXPECT_LT(waited, std::chrono::milliseconds(CNDKHandler::kHandshakeTimeoutMs + 3000));
    }
}

TEST_F(CommandChannel, VersionQueryIsOneEmptyPacketAndReadsTheReply)
{
    Connect(pelorn_test::loopback(41, 3), [](const Received& r, RawController& c) {
        if (r.code == 1810) {
            // The reply is nine texts of 32 bytes, 288 in all: text 1 starts at 32 and text 8 at
            // 256.
            Bytes reply(288, 0);
            std::memcpy(reply.data() + 32, "DF20012", 7);
            std::memcpy(reply.data() + 256, "FB1234", 6);
            c.Send(Packet(209, reply));
        }
    });
    ArvennLink::_SYSTEM_VERSION version{};
    ASSERT_TRUE(handler->GetSystemVersion(&version));
    auto q = controller->PacketsOf(1810);
    ASSERT_EQ(q.size(), 1u);
    // An empty packet is 8 bytes long, and that length comes first. The code follows the id with
    // its low byte first: 0x12 0x07 is 0x0712, or 1810.
    EXPECT_EQ(q[0].raw, (Bytes{0x08, 0x00, 0x01, 0x01, kId, 0x12, 0x07, 0x00}));
    EXPECT_STREQ(version.text[1], "DF20012");
    EXPECT_STREQ(version.text[8], "FB1234");
    // This reply gives 20401, while the emulator's DF20005 and FB0201 give 20301.
    EXPECT_EQ(handler->GetProtocolVersion(), 20401);
}

TEST_F(CommandChannel, SafetyModeSentenceAndWhenNothingIsSent)
{
    Connect(pelorn_test::loopback(41, 4), [](const Received& r, RawController& c) {
        // An empty packet with the same code is the answer the command waits for.
        if (r.code == 1714)
            c.Send(Packet(1714, {}));
    });
    ASSERT_TRUE(handler->SendSafetyMode(1, 1));
    auto sent = controller->PacketsOf(1714);
    ASSERT_EQ(sent.size(), 1u);
    // 16 Base64 characters and the four framing bytes.
    EXPECT_EQ(sent[0].payload.size(), 20u);
    const Bytes body = SentenceBody(sent[0]);
    EXPECT_EQ(std::string(body.begin(), body.end()), "AACyBgEB11oobA==");
    EXPECT_EQ(handler->GetSafetyMode(), 1);
    EXPECT_EQ(handler->GetSafetyModeEvent(), 1);
    // An accepted safety mode becomes the robot mode too, without a call to SetRobotMode.
    EXPECT_EQ(handler->GetRobotMode(), 1);

    // Same mode with event 0: true, nothing sent; with event 1 it goes out again.
    EXPECT_TRUE(handler->SendSafetyMode(1, 0));
    // Time for a packet sent by mistake to arrive before the count is checked.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(controller->PacketsOf(1714).size(), 1u);
    EXPECT_TRUE(handler->SendSafetyMode(1, 1));
    // The count includes the first sentence, so 2 means exactly one more has gone out.
    EXPECT_TRUE(controller->WaitForPackets(1714, 2));
}

TEST_F(CommandChannel, RobotModeSendsTheSafetyModeSequence)
{
    Connect(pelorn_test::loopback(41, 5), [](const Received& r, RawController& c) {
        if (r.code == 1714)
            c.Send(Packet(1714, {}));
    });
    // Gives the Base64 text of every safety-mode sentence so far, in order of arrival. The list
    // grows over the test, so later checks look at its tail.
    auto modes = [&] {
        std::vector<std::string> out;
        for (const auto& r : controller->PacketsOf(1714)) {
            const Bytes b = SentenceBody(r);
            out.emplace_back(b.begin(), b.end());
        }
        return out;
    };
    // Stored mode 6, event 3: (1, 0), then (1, 1).
    ASSERT_TRUE(handler->SetRobotMode(1));
    EXPECT_EQ(modes(), (std::vector<std::string>{"AACyBgEAQWovGw==", "AACyBgEB11oobA=="}));
    // Now the stored event is 1: first (1, 2); (1, 0) is skipped as the mode is already 1.
    ASSERT_TRUE(handler->SetRobotMode(1));
    auto all = modes();
    // Four are the two from the first call and two new ones. The check is fatal because the
    // elements after it are read by index.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[2], "AACyBgECbQsh9Q==");
    EXPECT_EQ(all[3], "AACyBgEB11oobA==");
    // An unknown mode: false, and still stored as robot and safety mode (after the (1, 2)).
    EXPECT_FALSE(handler->SetRobotMode(3));
    // Only the (1, 2) was added to the earlier four; nothing goes out for mode 3 itself.
    EXPECT_EQ(modes().size(), 5u);
    EXPECT_EQ(handler->GetRobotMode(), 3);
    EXPECT_EQ(handler->GetSafetyMode(), 3);
}

TEST_F(CommandChannel, SafetyStopDuringASentenceCommandGivesFalseAtOnce)
{
    Connect(pelorn_test::loopback(41, 6), [](const Received& r, RawController& c) {
        if (r.code == 1714)
            c.Send(Packet(245, {1}));
    });
    ASSERT_EQ(handler->GetSafetyMode(), 6);
    wire::ExpectSafetyStopEndsTheSentence(*handler);
}

TEST_F(CommandChannel, SafeOffResetTurnsRobotStateThreeIntoOne)
{
    Connect(pelorn_test::loopback(41, 7), [](const Received& r, RawController& c) {
        // The empty 1713 answers the command, and the state report follows as a packet of its own.
        // The command may therefore return before the state has changed, which is why the state is
        // polled at the end.
        if (r.code == 1713) {
            c.Send(Packet(1713, {}));
            c.Send(Packet(102, {1}));
        }
    });
    Push(Packet(102, {3}));
    ASSERT_TRUE(Eventually([&] { return handler->GetRobotState() == 3; }));
    ASSERT_TRUE(handler->SendResetSafeOffCommand());
    auto sent = controller->PacketsOf(1713);
    ASSERT_EQ(sent.size(), 1u);
    // 12 Base64 characters and the four framing bytes.
    EXPECT_EQ(sent[0].payload.size(), 16u);
    const Bytes body = SentenceBody(sent[0]);
    EXPECT_EQ(std::string(body.begin(), body.end()), "AACxBgEq9OMj");
    EXPECT_TRUE(Eventually([&] { return handler->GetRobotState() == 1; }));
}

// A stop and a safe-stop reset wait for the robot state report that the controller sends a
// while after them; the stop is refused without sending in the stop-like states.
TEST_F(CommandChannel, StopAndSafeStopResetWaitForTheStateReport)
{
    const struct {
        const char* name;
        std::uint16_t code;
        unsigned char from;                // the robot state before the command
        std::chrono::milliseconds delay;   // how long the controller holds its report back
        bool (*call)(CNDKHandler&);
        Bytes payload;
    } cases[] = {
        {"move stop", 1201, 1, 200ms, [](CNDKHandler& h) { return h.SendMoveStopCommand(2); }, {2}},
        {"safe-stop reset", 1111, 5, 100ms, [](CNDKHandler& h) { return h.SendResetSafeStopCommand(0); }, {0}},
    };
    std::vector<std::pair<std::uint16_t, std::chrono::milliseconds>> delays;
    for (const auto& k : cases)
        delays.emplace_back(k.code, k.delay);
    Connect(pelorn_test::loopback(41, 8), [delays](const Received& r, RawController& c) {
        for (const auto& [code, delay] : delays)
            if (r.code == code) {
                std::this_thread::sleep_for(delay);
                c.Send(Packet(102, {1}));
            }
    });
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Push(Packet(102, {k.from}));
        ASSERT_TRUE(Eventually([&] { return handler->GetRobotState() == k.from; }));
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(k.call(*handler));
        EXPECT_GE(std::chrono::steady_clock::now() - t0, k.delay - 10ms);
        EXPECT_EQ(handler->GetRobotState(), 1);
        auto sent = controller->PacketsOf(k.code);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].payload, k.payload);
    }

    // Refused without sending in the stop-like states.
    for (unsigned char s : {3, 5, 6, 9, 10}) {
        Push(Packet(102, {s}));
        ASSERT_TRUE(Eventually([&] { return handler->GetRobotState() == s; }));
        EXPECT_FALSE(handler->SendMoveStopCommand(1));
    }
    // A command sent after them arrives after anything they sent.
    ArvennLink::_SERVO_OFF off{0};
    ASSERT_TRUE(handler->SendServoOffCommand(&off));
    ASSERT_TRUE(controller->WaitForPackets(1163, 1));
    EXPECT_EQ(controller->PacketsOf(1201).size(), 1u);
}

TEST_F(CommandChannel, MoveStopWithoutAReportEndsAtItsBound)
{
    Connect(pelorn_test::loopback(41, 9));
    // Monitoring records keep the connection alive without being state reports, so the command has
    // to run into its own bound.
    controller->Chatter(Packet(101, Bytes(517, 0)), 100ms);
    Push(Packet(102, {1}));
    ASSERT_TRUE(Eventually([&] { return handler->GetRobotState() == 1; }));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(handler->SendMoveStopCommand(1));
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(CNDKHandler::kMoveStopTimeoutMs - 100));
    EXPECT_LT(waited, std::chrono::milliseconds(CNDKHandler::kMoveStopTimeoutMs + 3000));
}

TEST_F(CommandChannel, ModbusWriteGivesTheControllerAnswer)
{
    Connect(pelorn_test::loopback(41, 10), [](const Received& r, RawController& c) {
        // Names that begin with 'o' are answered with 1 and others with 0, so "ok" succeeds and
        // "no" fails.
        if (r.code == 1608)
            c.Send(Packet(244, {static_cast<unsigned char>(r.payload[0] == 'o' ? 1 : 0)}));
    });
    ArvennLink::_MODBUS_REGISTER reg{};
    std::memcpy(reg.name, "ok", 2);
    reg.value = 0x1234;
    EXPECT_TRUE(handler->SendModbusOutputCommad(&reg));
    std::memcpy(reg.name, "no", 2);
    EXPECT_FALSE(handler->SendModbusOutputCommad(&reg));
    auto sent = controller->PacketsOf(1608);
    ASSERT_EQ(sent.size(), 2u);
    // A 32-byte name and a 16-bit value, with the low byte first: 0x1234 goes out as 0x34, 0x12.
    ASSERT_EQ(sent[0].payload.size(), 34u);
    EXPECT_EQ(sent[0].payload[0], 'o');
    EXPECT_EQ(sent[0].payload[2], 0);
    EXPECT_EQ(sent[0].payload[32], 0x34);
    EXPECT_EQ(sent[0].payload[33], 0x12);
}

TEST_F(CommandChannel, ConfigurationCommandsAreRefusedOutsideManualMode)
{
    Connect(pelorn_test::loopback(41, 11), [](const Received& r, RawController& c) {
        // Each configuration sentence is answered by an empty packet with its own code.
        if (r.code == 1714 || r.code == 1720 || r.code == 1740)
            c.Send(Packet(r.code, {}));
    });
    // Puts the handler into automatic mode, where the tool selection must be refused before
    // anything is sent.
    ASSERT_TRUE(handler->SetRobotMode(1));
    ArvennLink::_SYMBOL_PARAM tool{};
    std::memcpy(tool.name, "tool1", 5);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(handler->SendToolSelectCommad(&tool));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "this command can only be manual mode. please change to manual mode as robot mode\n");
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(controller->PacketsOf(1720).empty());

    // In manual mode the tool goes out as a 60-byte sentence and the payload as a 96-byte one.
    ASSERT_TRUE(handler->SetRobotMode(0));
    ASSERT_TRUE(handler->SendToolSelectCommad(&tool));
    // The handler now reports the name of the tool that the controller accepted.
    EXPECT_EQ(handler->GetCurrentToolName(), "tool1");
    ArvennLink::_CONFIG_PAYLOAD_EX payload{};
    ASSERT_TRUE(handler->SendConfigPayloadCommand(&payload));
    auto toolSent = controller->PacketsOf(1720);
    auto payloadSent = controller->PacketsOf(1740);
    ASSERT_EQ(toolSent.size(), 1u);
    ASSERT_EQ(payloadSent.size(), 1u);
    // 56 Base64 characters and four framing bytes for the tool, 92 and four for the payload.
    EXPECT_EQ(toolSent[0].payload.size(), 60u);
    EXPECT_EQ(payloadSent[0].payload.size(), 96u);
    const Bytes body = SentenceBody(toolSent[0]);
    EXPECT_EQ(std::string(body.begin(), body.end()),
              "AAC4BnRvb2wxAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA7WcCzg==");
}

TEST_F(CommandChannel, PlainCommandsGoOutAsTheyStand)
{
    Connect(pelorn_test::loopback(41, 12), [](const Received& r, RawController& c) {
        // The controller reports back the system it was asked for. The handler needs that report
        // to know that the second request below changes nothing.
        if (r.code == 1132)
            c.Send(Packet(77, {r.payload[0]}));
    });
    ArvennLink::_GPIO_SETOUTPUT out{0, 1, 0, 15, 1.0f};
    ArvennLink::_GPIO_SETANALOGTYPE type{1, 1, 0};
    ArvennLink::_SERVO_OFF off{0};
    ASSERT_TRUE(handler->SendGpioOutputCommand(&out));
    ASSERT_TRUE(handler->SendGpioAnalogTypeCommand(&type));
    ASSERT_TRUE(handler->SendServoOffCommand(&off));
    ASSERT_TRUE(handler->SendTransferControlCommand(2));
    ASSERT_TRUE(handler->SendReleaseProtectiveStopCommand(3));
    ASSERT_TRUE(handler->SetRobotSystem(1));
    ASSERT_TRUE(Eventually([&] { return handler->GetRobotSystem() == 1; }));
    EXPECT_TRUE(handler->SetRobotSystem(1));  // already: nothing sent

    // The system request was sent last, so once it has arrived the packets before it are in as
    // well.
    ASSERT_TRUE(controller->WaitForPackets(1132, 1));
    // In the order of the calls above. The last four bytes of the first payload are 1.0f,
    // 0x3F800000, with the low byte first.
    const struct {
        std::uint16_t code;
        Bytes payload;
    } expected[] = {
        {1603, {0, 1, 0, 15, 0x00, 0x00, 0x80, 0x3F}},
        {1604, {1, 1, 0}},
        {1163, {0}},
        {1812, {2}},
        {1111, {3}},
        {1132, {1}},
    };
    std::vector<Received> got;
    // The handshake is left out, as it comes from Connect and not from the commands under test.
    for (const auto& r : controller->Packets())
        if (r.code != 1001)
            got.push_back(r);
    // Also shows that the repeated system request sent nothing; being fatal, it keeps the loop
    // below within the table.
    ASSERT_EQ(got.size(), std::size(expected));
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].code, expected[i].code);
        EXPECT_EQ(got[i].payload, expected[i].payload) << expected[i].code;
        // The first byte is the packet's length with its 8-byte header, so the 8-byte output
        // record gives 16.
        EXPECT_EQ(got[i].raw[0], expected[i].payload.size() + 8);
    }
}

TEST_F(CommandChannel, MonitoringRecordsArriveThroughTheConnection)
{
    Connect(pelorn_test::loopback(41, 14));
    Bytes record(517, 0);
    const float joints[6] = {1.5f, -2.0f, 3.25f, 0.0f, 90.0f, -180.0f};
    std::memcpy(record.data() + 2, joints, sizeof joints);
    // The byte at 433, where the emulator places tool digital input 2.
    record[431 + 2] = 1;
    Push(Packet(101, record));
    // Once the first joint has arrived the whole record is there, and the rest can be read without
    // polling.
    ASSERT_TRUE(Eventually([&] { return handler->GetMonitoringData().ReadAt<float>(2) == 1.5f; }));
    float got[6];
    handler->GetMonitoringData().Read(2, got, sizeof got);
    // The values are copied and never recomputed, so the bytes must match exactly, without a
    // tolerance.
    EXPECT_EQ(std::memcmp(got, joints, sizeof got), 0);
    EXPECT_EQ(handler->GetMonitoringData().ReadAt<std::uint8_t>(433), 1);

    // The connection drops: every record reads zero again, the state is reset.
    controller->Close();
    ASSERT_TRUE(Eventually([&] { return !handler->IsConnected(); }, 4000ms));
    EXPECT_EQ(handler->GetMonitoringData().ReadAt<float>(2), 0.0f);
    EXPECT_EQ(handler->GetRobotState(), 15);
    EXPECT_EQ(handler->GetConnectionId(), 0xFF);
}

} // namespace
