#pragma once

#include "controller/packet_header.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ArvennLink {

// The receive side of the packet framing, shared by both channel handlers: the 8192-byte receive
// buffer, the current packet and, per command code 0 to 46702, the data joined so far.
//
// Per received chunk: Append(chunk); then while GetPacket(): MergePacket(CurrentHeader()) and,
// when it returned true, use Data/DataLength of the code; then CleanPacket(CurrentHeader()).
//
// The peer is not trusted. What is done with bytes that break the framing:
// - a declared length of 0, of 1 to 7 or above 4096: every buffered byte is dropped (there is no
//   way to find the next packet border in what is buffered);
// - a chunk that does not fit the receive buffer: the buffered bytes are dropped and the chunk is
//   kept (it begins a datagram's packet); a chunk longer than the whole buffer is dropped too;
// - a command code above 46702: the packet is cut, MergePacket returns false and no table entry is
//   touched; the handler may still read the packet through CurrentHeader/CurrentPayload;
// - a fragment index of 0 or above its count, a count of 0, a fragment other than the first with
//   no message in progress for its code, or one that is not the next of the message in progress:
//   the packet is dropped (MergePacket false) and a message in progress for that code is abandoned,
//   since it can no longer complete intact;
// - joined data that would pass count x 4096 bytes: the message is abandoned;
// - a joining buffer that cannot be allocated: MergePacket false; the rest of that message then
//   counts as fragments without a message in progress.
// Each such event is counted once in Counters.
//
// Memory: a message's joining buffer grows as its fragments arrive, never to more than its
// count x 4096 bytes, whatever the first fragment declares. All joining buffers of unfinished
// messages together hold at most kMaxUnfinishedBytes; a fragment that would take them past it is
// dropped with its message (counted in over_cap), and the connection goes on.
//
// Not thread-safe: the receive thread uses it; the handler excludes its disconnect reset.
class CPacketAssembler {
public:
    static constexpr int kReceiveBufferSize = 8192;
    static constexpr int kCurrentPacketSize = 8192;
    // No message of this system needs more than one joined message of at most 255 x 4088 bytes
    // (about 1 MiB) at a time; a few of those fit.
    static constexpr std::size_t kMaxUnfinishedBytes = 4 * 1024 * 1024;

    struct Counters {
        std::uint64_t bad_length = 0;         // declared length 0, 1..7 or above 4096
        std::uint64_t overflow = 0;           // a chunk that did not fit the receive buffer
        std::uint64_t code_out_of_range = 0;  // command code above 46702
        std::uint64_t bad_fragment = 0;       // index 0, index above count, count 0, out of order
        std::uint64_t orphan_fragment = 0;    // index above 1 with no message in progress
        std::uint64_t abandoned = 0;          // a message in progress given up
        std::uint64_t oversized_join = 0;     // joined data would pass the joining buffer
        std::uint64_t allocation_failed = 0;  // no joining buffer could be allocated
        std::uint64_t over_cap = 0;           // unfinished messages would exceed their memory cap
    };

    CPacketAssembler();
    ~CPacketAssembler();
    CPacketAssembler(const CPacketAssembler&) = delete;
    CPacketAssembler& operator=(const CPacketAssembler&) = delete;

    // Appends received bytes at the fill count. False when bytes had to be dropped.
    bool Append(const void* data, long length);

    // Cuts the next complete packet out of the receive buffer into the current packet.
    bool GetPacket();

    // Adds the current packet's payload to its code's data. False: the packet was dropped.
    bool MergePacket(const _PACKET_HEADER* header);

    // Releases the code's joining buffer once the last fragment of its message has been merged.
    void CleanPacket(const _PACKET_HEADER* header);

    // Zeroes the receive buffer, the current packet and every code's entry, releasing joining
    // buffers. For the handler's disconnect.
    void Reset();

    // Drops buffered bytes that do not make a whole packet; true when there were any. For a
    // channel whose chunks are datagrams, each framed on its own: call after cutting the packets
    // of each one.
    bool DropPartialPacket();

    const _PACKET_HEADER* CurrentHeader() const { return reinterpret_cast<const _PACKET_HEADER*>(m_packet); }
    const char* CurrentPayload() const { return m_packet + kPacketHeaderSize; }
    long CurrentPayloadLength() const { return m_packetLength > 0 ? m_packetLength - kPacketHeaderSize : 0; }

    // The code's data joined so far (or the current packet's payload for a message of one
    // fragment); null and 0 for codes without an entry.
    const char* Data(unsigned code) const;
    std::int64_t DataLength(unsigned code) const;

    int Fill() const { return m_fill; }
    const Counters& GetCounters() const { return m_counters; }
    // Bytes held by the joining buffers of messages not yet complete (or complete but not yet
    // cleaned); at most kMaxUnfinishedBytes.
    std::size_t UnfinishedBytes() const { return m_unfinished; }

private:
    struct Entry {
        // A joining buffer while count > 1 (an empty one not owned until something is joined),
        // else the current payload.
        char* data = nullptr;
        std::int64_t length = 0;
        std::uint32_t capacity = 0; // bytes of the joining buffer
        std::uint8_t count = 0;     // fragment count of the message in progress; 0 when none
        std::uint8_t next = 0;      // index expected next; count + 1 once complete
    };

    void Abandon(Entry& entry);
    void Release(Entry& entry);
    // Makes room for `needed` joined bytes; false (the message abandoned) when the memory cap or
    // the allocator refuses.
    bool Reserve(Entry& entry, std::int64_t needed);

    char m_receive[kReceiveBufferSize];
    int m_fill = 0;
    char m_packet[kCurrentPacketSize];
    long m_packetLength = 0;
    std::unique_ptr<Entry[]> m_entries;
    // Codes whose entry may hold something: a reset walks these instead of every code.
    void Touch(unsigned code) { m_touched[code / 64] |= std::uint64_t{1} << (code % 64); }
    static constexpr unsigned kTouchedWords = (kMaxCommandCode + 1 + 63) / 64;
    std::uint64_t m_touched[kTouchedWords] = {};
    std::size_t m_unfinished = 0;
    Counters m_counters;
};

}  // namespace ArvennLink
