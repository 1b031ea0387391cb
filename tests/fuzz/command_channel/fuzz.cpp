// The command channel's receive path under hostile bytes: chunks of any size into the
// handler's receive entry, the dispatch of what was queued (monitoring records, Modbus list,
// tool name, version reply), the flat getters over what was stored, sentences and Base64 built
// from the input, a disconnect and a second stream on the same handler.
//
// Input: a sequence of operations, each a control byte and what it takes.
//   0x00-0xEF  a chunk of (byte + 1) bytes for OnMessage
//   0xF0       a chunk whose length (at most 4096) is in the next two bytes, little-endian
//   0xF1       dispatch what is queued, then read every record through the flat getters
//   0xF2       disconnect, check the reset, connect again
//   0xF3       a sentence: code (2 bytes), length (1 byte), payload
//   0xF4       Base64 of a length (1 byte) and that many bytes
//   0xF5-0xFF  a chunk of (byte - 0xF0) bytes
#include "controller/base64_text.hpp"
#include "controller/crc32.hpp"
#include "controller/flat_io.hpp"
#include "controller/ndk_handler.hpp"
#include "controller/protocol_version.hpp"
#include "controller/sentence.hpp"
#include "fuzz_check.hpp"
#include "fuzz_input.hpp"

#include <Poco/Base64Decoder.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

namespace {

using ArvennLink::CNDKHandler;
using ArvennLink::CPacketAssembler;

// The condition's own text names a broken invariant.
#define CHECK(condition) pelorn_fuzz::check((condition), #condition)

using pelorn_fuzz::Input;

std::string DecodeBase64(const char* text, std::size_t length)
{
    std::istringstream in(std::string(text, length));
    Poco::Base64Decoder decoder(in);
    std::string out;
    char c;
    while (decoder.get(c))
        out.push_back(c);
    return out;
}

void CheckReceiveBounds(const CNDKHandler& handler)
{
    CHECK(handler.GetReceiveFill() >= 0);
    CHECK(handler.GetReceiveFill() <= CPacketAssembler::kReceiveBufferSize);
    CHECK(handler.GetUnfinishedBytes() <= CPacketAssembler::kMaxUnfinishedBytes);
    CHECK(handler.GetQueuedMessages() >= 0);
    CHECK(handler.GetQueuedMessages() <= CNDKHandler::kQueueCapacity);
}

template <class Record>
bool AllZero(const Record& record)
{
    unsigned char bytes[Record::kSize];
    record.CopyTo(bytes);
    for (unsigned char b : bytes)
        if (b != 0)
            return false;
    return true;
}

void CheckReset(const CNDKHandler& handler)
{
    CHECK(!handler.IsConnected());
    CHECK(handler.GetConnectionId() == 0xFF);
    CHECK(handler.GetReceiveFill() == 0);
    CHECK(handler.GetUnfinishedBytes() == 0);
    CHECK(handler.GetQueuedMessages() == 0);
    CHECK(handler.GetRobotState() == 15);
    CHECK(handler.GetSafetyMode() == 1);
    CHECK(handler.GetSafetyModeEvent() == 3);
    CHECK(handler.GetRobotSystem() == 0);
    CHECK(handler.GetReply107State() == 19);
    CHECK(handler.GetSafeOffWaitCount() == 0);
    CHECK(handler.GetModbusResult() == 0);
    CHECK(!handler.GetSafetyStop());
    CHECK(handler.GetProtocolVersion() == 0);
    CHECK(handler.GetCurrentToolName().empty());
    CHECK(AllZero(handler.GetMonitoringData()));
    CHECK(AllZero(handler.GetMonitoringDataEx()));
    CHECK(AllZero(handler.GetMonitoringCtrlIO()));
    CHECK(AllZero(handler.GetMonitoringCtrlIOEx()));
    CHECK(AllZero(handler.GetMonitoringModbus()));
    unsigned char reply[CNDKHandler::kReplyBufferSize];
    handler.CopyReplyBuffer(reply);
    CHECK(std::memcmp(reply + 32, "GFXXXXXX\0", 9) == 0);
}

void Feed(CNDKHandler& handler, const std::uint8_t* bytes, std::size_t n)
{
    ArvennLink::CNDKMessage message(const_cast<std::uint8_t*>(bytes), static_cast<long>(n));
    handler.OnMessage(message);
    CheckReceiveBounds(handler);
    CHECK(handler.GetRobotState() >= 0 && handler.GetRobotState() <= 255);
}

void DispatchAndRead(CNDKHandler& handler, Input& in)
{
    handler.DispatchQueued();
    CHECK(handler.GetQueuedMessages() == 0);
    CHECK(handler.GetCurrentToolName().size() <= 255);

    volatile float sink = 0;
    const float* posj = _get_current_posj(&handler);
    const float* velj = _get_current_velj(&handler);
    for (int i = 0; i < 6; ++i)
        sink = sink + posj[i] + velj[i];
    // Indices the driver never passes as well as those it does.
    const int indices[] = {-1, 0, 5, 6, 15, 16, 13, 14, 1000};
    for (int i : indices) {
        sink = sink + _get_tool_digital_input(&handler, i) + _get_tool_digital_output(&handler, i) +
               _get_analog_input(&handler, i) + _get_tool_analog_input(&handler, i);
        // These two print a line for an index out of range; the refusal reads nothing.
        sink = sink + _get_digital_input(&handler, static_cast<unsigned>(i) & 15u) +
               _get_digital_output(&handler, static_cast<unsigned>(i) & 15u);
    }
    // A register name from the input, at most 40 characters.
    char name[41] = {};
    std::size_t taken = 0;
    const std::uint8_t* text = in.Take(in.Byte() % 41, taken);
    std::memcpy(name, text, taken);
    sink = sink + _get_modbus_input(&handler, name);

    unsigned char reply[CNDKHandler::kReplyBufferSize];
    handler.CopyReplyBuffer(reply);
    CHECK(ArvennLink::ProtocolVersionFromReply(reply) >= 0);
    (void)sink;
}

void Sentence(CNDKHandler& handler, Input& in)
{
    const auto code = static_cast<unsigned short>(in.Word());
    std::size_t len = 0;
    const std::uint8_t* payload = in.Take(in.Byte(), len);
    unsigned char copy[256] = {};
    std::memcpy(copy, payload, len);
    char out[ArvennLink::kSentenceBufferSize];
    CHECK(handler.MakeSentence(code, copy, static_cast<int>(len), out));
    const std::size_t textLength = ArvennLink::SentenceLength(len);
    CHECK(std::strlen(out) == textLength);
    CHECK(out[0] == 0x10 && out[1] == 0x02 && out[textLength - 2] == 0x10 && out[textLength - 1] == 0x03);
    const std::string body = DecodeBase64(out + 2, textLength - 4);
    CHECK(body.size() == len + 8);
    const auto* b = reinterpret_cast<const unsigned char*>(body.data());
    CHECK(b[0] == 0 && b[1] == 0 && (b[2] | (b[3] << 8)) == code);
    CHECK(std::memcmp(b + 4, copy, len) == 0);
    const auto crc = static_cast<std::uint32_t>(Crc32(b, len + 4));
    std::uint32_t sent;
    std::memcpy(&sent, b + len + 4, 4);
    CHECK(sent == crc);
}

void Base64(Input& in)
{
    std::size_t len = 0;
    const std::uint8_t* data = in.Take(in.Byte(), len);
    char out[ArvennLink::Base64Length(255) + 1];
    const long n = ArvennLink::EncodeBase64(data, len, out, sizeof out);
    CHECK(n == static_cast<long>(ArvennLink::Base64Length(len)));
    for (long i = 0; i < n; ++i)
        CHECK(std::strchr("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=", out[i]) != nullptr);
    CHECK(DecodeBase64(out, static_cast<std::size_t>(n)) == std::string(reinterpret_cast<const char*>(data), len));
    // A buffer one byte short is refused.
    CHECK(ArvennLink::EncodeBase64(data, len, out, static_cast<std::size_t>(n)) == -1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // One handler for every input: each ends with a disconnect, whose reset is checked, so the
    // next starts from the same state (a fresh handler costs more than the run of an input).
    static CNDKHandler* const handler = new CNDKHandler();
    handler->ConnectWithoutDispatchThread();
    Input in(data, size);
    while (!in.Empty()) {
        const std::uint8_t op = in.Byte();
        std::size_t length = 0;
        if (op <= 0xEF) {
            length = op + 1u;
        } else if (op == 0xF0) {
            length = in.Word();
            if (length > 4096)
                length = 4096;  // the transport's largest chunk
        } else if (op == 0xF1) {
            DispatchAndRead(*handler, in);
            continue;
        } else if (op == 0xF2) {
            handler->OnDisconnect(ArvennLink::NDKReceiveFailure);
            CheckReset(*handler);
            handler->ConnectWithoutDispatchThread();
            CHECK(handler->IsConnected());
            continue;
        } else if (op == 0xF3) {
            Sentence(*handler, in);
            continue;
        } else if (op == 0xF4) {
            Base64(in);
            continue;
        } else {
            length = op - 0xF0u;
        }
        std::size_t taken = 0;
        const std::uint8_t* chunk = in.Take(length, taken);
        if (taken > 0)
            Feed(*handler, chunk, taken);
    }
    DispatchAndRead(*handler, in);
    handler->OnDisconnect(ArvennLink::NDKNormalDisconnection);
    CheckReset(*handler);
    return 0;
}
