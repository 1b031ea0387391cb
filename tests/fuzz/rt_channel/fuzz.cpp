// The real-time channel's receive path, datagram by datagram, into a handler whose dispatch runs
// on this thread: framing, joining, the queue, the records, acknowledgements, alarms (3014
// included), disconnects and second sessions. Checks what the handler promises: each datagram is
// framed on its own, a disconnect leaves nothing of its session behind, an ended session's
// packets change nothing, and the heap stays bounded whatever a peer declares.
//
// Input: a sequence of operations, each an opcode byte and its operands (see Run).
#include "controller/ndk_handler_udp.hpp"
#include "fuzz_check.hpp"
#include "fuzz_input.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>
#include <vector>

namespace {

using ArvennLink::CNDKHandlerUDP;
using ArvennLink::CNDKMessage;

// Bytes the program holds on its heap, through operator new.
std::size_t g_live = 0;

// The real-time channel's unfinished messages are capped by the packet assembler (a few MiB);
// everything else a datagram makes is freed before the next one.
constexpr std::size_t kHeapGrowthBound = 16u << 20;

using pelorn_fuzz::check;

using pelorn_fuzz::Input;

// The codes the handler acts on, and others; picked by one byte.
std::uint16_t PickCode(std::uint8_t b, Input& in)
{
    static const std::uint16_t known[] = {201, 6001, 6011, 6205, 6201, 6999};
    if (b < 6)
        return known[b];
    return b < 200 ? static_cast<std::uint16_t>(6000 + b) : in.Word();  // any code, 46702 and above too
}

std::vector<std::uint8_t> Packet(std::uint16_t declared, std::uint8_t count, std::uint8_t index, std::uint16_t code,
                                 const std::vector<std::uint8_t>& payload)
{
    std::vector<std::uint8_t> out(8 + payload.size());
    std::memcpy(out.data(), &declared, 2);
    out[2] = count;
    out[3] = index;
    out[4] = 1;
    std::memcpy(out.data() + 5, &code, 2);
    std::copy(payload.begin(), payload.end(), out.begin() + 8);
    return out;
}

class Session {
public:
    Session() : handler_(new CNDKHandlerUDP(CNDKHandlerUDP::DispatchOn::Caller)) {}
    ~Session() { delete handler_; }

    void Run(Input& in)
    {
        handler_->OnConnected();
        const std::size_t base = g_live;
        while (!in.Empty()) {
            const std::uint8_t op = in.Byte();
            switch (op % 8) {
            case 0:  // raw datagram
                Datagram(in.Bytes(in.Word() % 4097));
                break;
            case 1:
            case 2: {  // one well-formed-looking packet; a record, an alarm or an acknowledgement
                const std::uint16_t code = PickCode(in.Byte(), in);
                const std::uint8_t count = op & 0x80 ? in.Byte() : 1;
                const std::uint8_t index = op & 0x40 ? in.Byte() : 1;
                std::vector<std::uint8_t> payload = Payload(code, in);
                const bool lie = op & 0x20;
                const std::uint16_t declared = lie ? in.Word() : static_cast<std::uint16_t>(8 + payload.size());
                const bool connected = handler_->IsRTConnected();
                Datagram(Packet(declared, count, index, code, payload));
                if (code == 6011 && count == 1 && index == 1 && !lie && connected) {
                    // A whole record, dispatched in a session: the reader sees it as it came.
                    check(std::memcmp(handler_->SendReadDataRTCommand(), payload.data(), payload.size()) == 0,
                          "the record read is not the one received");
                }
                break;
            }
            case 3: {  // several packets glued into one datagram, the last one possibly cut
                std::vector<std::uint8_t> glued;
                for (int n = 1 + in.Byte() % 4; n > 0; --n) {
                    const std::uint16_t code = PickCode(in.Byte(), in);
                    auto p = Packet(0, 1, 1, code, Payload(code, in));
                    const std::uint16_t length = static_cast<std::uint16_t>(p.size());
                    std::memcpy(p.data(), &length, 2);
                    glued.insert(glued.end(), p.begin(), p.end());
                }
                glued.resize(glued.size() - std::min<std::size_t>(glued.size(), in.Byte() % 16));
                Datagram(glued);
                break;
            }
            case 4:  // the fragments of one message
                Fragments(in);
                break;
            case 5:
                Disconnect();
                break;
            case 6:
                handler_->OnConnected();
                check(handler_->IsRTConnected(), "a second session did not open");
                check(handler_->DispatchQueued() == 0, "a message of an ended session reached the next one");
                break;
            default:
                check(g_live - base <= kHeapGrowthBound, "the heap grew past its bound");
                break;
            }
            check(g_live < base || g_live - base <= kHeapGrowthBound, "the heap grew past its bound");
        }
        Disconnect();
    }

private:
    std::vector<std::uint8_t> Payload(std::uint16_t code, Input& in)
    {
        std::vector<std::uint8_t> payload;
        switch (code) {
        case 201: {
            const std::uint16_t acked = in.Byte() & 1 ? 6601 : 6602;
            payload = {std::uint8_t(acked & 0xFF), std::uint8_t(acked >> 8)};
            break;
        }
        case 6001:
            payload = {in.Byte()};
            break;
        case 6205: {
            payload.assign(774, 0);
            const std::uint32_t index = in.Byte() & 1 ? 3014 : in.Word();
            std::memcpy(payload.data() + 2, &index, 4);
            break;
        }
        case 6011:
            payload.assign(1338, in.Byte());
            break;
        default:
            payload = in.Bytes(in.Byte());
            break;
        }
        return payload;
    }

    void Fragments(Input& in)
    {
        const std::uint16_t code = PickCode(in.Byte(), in);
        const std::uint8_t count = in.Byte();
        const std::uint8_t sent = in.Byte();
        for (unsigned i = 1; i <= sent && !in.Empty(); ++i) {
            const std::uint8_t index = in.Byte() & 1 ? static_cast<std::uint8_t>(i) : in.Byte();
            const std::vector<std::uint8_t> payload(in.Word() % 4089, static_cast<std::uint8_t>(i));
            Datagram(Packet(static_cast<std::uint16_t>(8 + payload.size()), count, index, code, payload));
        }
    }

    void Datagram(const std::vector<std::uint8_t>& bytes)
    {
        const bool connected = handler_->IsRTConnected();
        const std::uint8_t id = handler_->GetConnectionId();
        ArvennLink::_RT_OUTPUT_SAMPLE before;
        std::memcpy(&before, handler_->SendReadDataRTCommand(), sizeof before);

        CNDKMessage message(bytes.data(), static_cast<long>(bytes.size()));
        handler_->OnMessage(message);
        check(handler_->GetReceiveState().fill == 0, "bytes of a datagram were left for the next one");
        handler_->DispatchQueued();

        if (!connected) {
            // An ended session's packets are framed (their events set) and change nothing else.
            check(handler_->GetConnectionId() == id, "the connection id changed while not connected");
            check(!handler_->GetStart(), "the watchdog was armed while not connected");
            check(std::memcmp(&before, handler_->SendReadDataRTCommand(), sizeof before) == 0,
                  "the record changed while not connected");
        } else if (!handler_->IsRTConnected()) {
            Ended();  // alarm 3014
        }
    }

    void Disconnect()
    {
        handler_->OnDisconnect(ArvennLink::NDKUDPNormalDisconnection);
        Ended();
    }

    void Ended()
    {
        check(!handler_->IsRTConnected(), "connected after a disconnect");
        check(handler_->GetConnectionId() == 0xFF, "the connection id is not 0xFF after a disconnect");
        check(!handler_->GetStart(), "the watchdog is armed after a disconnect");
        check(handler_->GetReceiveState().fill == 0, "the receive buffer kept bytes after a disconnect");
    }

    CNDKHandlerUDP* handler_;
};

} // namespace

// Every allocation through operator new is counted in g_live. Out of line, so that the compiler
// never pairs a new expression with the free() below.
namespace {

[[gnu::noinline]] void* Acquire(std::size_t n) noexcept
{
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p != nullptr)
        g_live += malloc_usable_size(p);
    return p;
}

[[gnu::noinline]] void Release(void* p) noexcept
{
    if (p == nullptr)
        return;
    g_live -= malloc_usable_size(p);
    std::free(p);
}

} // namespace

void* operator new(std::size_t n)
{
    if (void* p = Acquire(n))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Acquire(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Acquire(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Input in(data, size);
    Session session;
    session.Run(in);
    return 0;
}
