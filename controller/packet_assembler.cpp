/*
 * Moves received bytes through three stages: the receive buffer, the current packet and, for
 * messages of several fragments, a heap buffer per command code. A message of one fragment is not
 * copied again: its entry points into the current packet, so that data lasts only until the next
 * packet is cut. The count and next fields of an entry decide whether a fragment starts, continues
 * or breaks a message. A message that breaks is abandoned, which empties its entry, and
 * m_unfinished follows the capacity of the heap buffers.
 */
#include "controller/packet_assembler.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

namespace ArvennLink {

namespace {

// The highest code is itself a valid index, hence 46703 entries.
constexpr unsigned kEntryCount = kMaxCommandCode + 1;

// What a message in progress shows before any of its bytes arrived; never written.
char g_nothingJoined[1];

}  // namespace

CPacketAssembler::CPacketAssembler() : m_entries(new Entry[kEntryCount]) {
    std::memset(m_receive, 0, sizeof m_receive);
    std::memset(m_packet, 0, sizeof m_packet);
}

CPacketAssembler::~CPacketAssembler() { Reset(); }

bool CPacketAssembler::Append(const void* data, long length) {
    if (length <= 0 || data == nullptr) return true;
    bool kept = true;
    // With 5000 bytes buffered, 3192 are free: a 4000-byte chunk discards the 5000 and is stored
    // from offset 0.
    if (length > kReceiveBufferSize - m_fill) {
        ++m_counters.overflow;
        m_fill = 0;
        kept = false;
        if (length > kReceiveBufferSize) return false;
    }
    std::memcpy(m_receive + m_fill, data, static_cast<std::size_t>(length));
    m_fill += static_cast<int>(length);
    return kept;
}

bool CPacketAssembler::GetPacket() {
    if (m_fill < kPacketHeaderSize) return false;
    std::uint16_t length;
    std::memcpy(&length, m_receive, sizeof length);
    // Must precede the copy and the cut: a length of 0 would consume nothing and still return
    // true, so a caller's loop would never end.
    if (length < kPacketHeaderSize || length > kMaxPacketSize) {
        ++m_counters.bad_length;
        m_fill = 0;
        return false;
    }
    if (m_fill < length) return false;
    std::memcpy(m_packet, m_receive, length);
    m_packetLength = length;
    m_fill -= length;
    // The remainder overlaps its destination, which memcpy does not allow.
    std::memmove(m_receive, m_receive + length, static_cast<std::size_t>(m_fill));
    return true;
}

void CPacketAssembler::Release(Entry& entry) {
    // Without capacity, data points into m_packet or at g_nothingJoined, neither of which may be
    // freed.
    if (entry.count > 1 && entry.capacity > 0) {
        std::free(entry.data);
        m_unfinished -= entry.capacity;
    }
    entry = Entry{};
}

void CPacketAssembler::Abandon(Entry& entry) {
    // Counted on top of the specific reason, so a broken join can raise two counters.
    if (entry.count > 1) ++m_counters.abandoned;
    Release(entry);
}

bool CPacketAssembler::Reserve(Entry& entry, std::int64_t needed) {
    if (needed <= entry.capacity) return true;
    // Doubling keeps the copies of a long message linear; the message's own bound caps it.
    const std::int64_t bound = static_cast<std::int64_t>(entry.count) * kMaxPacketSize;
    // With a count of 3 the bound is 12288: a capacity of 8176 that needs 12264 grows to 12288,
    // not 16352.
    std::int64_t grown = std::max<std::int64_t>(needed, std::min<std::int64_t>(2 * std::int64_t{entry.capacity}, bound));
    const std::size_t others = m_unfinished - entry.capacity;
    // Near the cap, only the exact need is tried before the message is given up.
    if (others + static_cast<std::size_t>(grown) > kMaxUnfinishedBytes) grown = needed;
    if (others + static_cast<std::size_t>(grown) > kMaxUnfinishedBytes) {
        ++m_counters.over_cap;
        Abandon(entry);
        return false;
    }
    char* data = static_cast<char*>(std::realloc(entry.capacity > 0 ? entry.data : nullptr, static_cast<std::size_t>(grown)));
    // A failed realloc leaves the old block allocated and entry.data unchanged, so Abandon can
    // still free it.
    if (data == nullptr) {
        ++m_counters.allocation_failed;
        Abandon(entry);
        return false;
    }
    m_unfinished = others + static_cast<std::size_t>(grown);
    entry.data = data;
    entry.capacity = static_cast<std::uint32_t>(grown);
    return true;
}

bool CPacketAssembler::MergePacket(const _PACKET_HEADER* header) {
    const unsigned code = header->command;
    if (code > kMaxCommandCode) {
        ++m_counters.code_out_of_range;
        return false;
    }
    Entry& entry = m_entries[code];
    const unsigned count = header->count;
    const unsigned index = header->index;
    // Payload size from the header, but never more than the current packet holds.
    const long declared = static_cast<long>(header->length) - kPacketHeaderSize;
    const long payload = declared < 0 ? 0 : (declared > CurrentPayloadLength() ? CurrentPayloadLength() : declared);

    if (count == 0 || index == 0 || index > count) {
        ++m_counters.bad_fragment;
        Abandon(entry);
        return false;
    }

    if (index == 1) {
        Abandon(entry);  // a message that never completed, or a single one whose pointer is stale
        // Reset visits touched codes only; an unmarked entry would keep its buffer or a stale
        // pointer.
        Touch(code);
        if (count == 1) {
            entry.data = m_packet + kPacketHeaderSize;
            entry.length = payload;
            entry.count = 1;
            entry.next = 2;
            return true;
        }
        // Nothing is allocated for what the count only declares.
        entry.data = g_nothingJoined;
        entry.count = static_cast<std::uint8_t>(count);
        entry.next = 1;
    } else if (entry.count <= 1 || entry.next > entry.count) {
        // If fragment 2 of 5 is lost, fragment 3 counts as bad and abandons the message, then 4
        // and 5 are counted here.
        ++m_counters.orphan_fragment;
        if (entry.count > 1) Abandon(entry);  // complete but not cleaned: give it up too
        return false;
    } else if (count != entry.count || index != entry.next) {
        ++m_counters.bad_fragment;
        Abandon(entry);
        return false;
    }

    const std::int64_t capacity = static_cast<std::int64_t>(entry.count) * kMaxPacketSize;
    if (entry.length + payload > capacity) {
        ++m_counters.oversized_join;
        Abandon(entry);
        return false;
    }
    if (payload > 0) {
        // Reserve has already counted the failure and abandoned the entry.
        if (!Reserve(entry, entry.length + payload)) return false;
        std::memcpy(entry.data + entry.length, m_packet + kPacketHeaderSize, static_cast<std::size_t>(payload));
    }
    entry.length += payload;
    entry.next = static_cast<std::uint8_t>(entry.next + 1);
    return true;
}

// Read the joined data before this call: once released, Data gives null and DataLength 0.
void CPacketAssembler::CleanPacket(const _PACKET_HEADER* header) {
    const unsigned code = header->command;
    if (code > kMaxCommandCode) return;
    Entry& entry = m_entries[code];
    // Only the last fragment of a message that was joined to its end releases the buffer.
    if (header->count > 1 && header->index == header->count && entry.count == header->count &&
        entry.next == entry.count + 1)
        Release(entry);
}

void CPacketAssembler::Reset() {
    for (unsigned w = 0; w < kTouchedWords; ++w) {
        // Clears the lowest set bit each round: in word 1, bits 2 and 4 release codes 66 and 68.
        // The counters survive a reset.
        for (std::uint64_t bits = m_touched[w]; bits != 0; bits &= bits - 1)
            Release(m_entries[w * 64 + static_cast<unsigned>(std::countr_zero(bits))]);
        m_touched[w] = 0;
    }
    std::memset(m_receive, 0, sizeof m_receive);
    m_fill = 0;
    std::memset(m_packet, 0, sizeof m_packet);
    m_packetLength = 0;
}

bool CPacketAssembler::DropPartialPacket() {
    if (m_fill == 0) return false;
    // Joins in progress are unaffected, since their merged fragments have already left the receive
    // buffer.
    m_fill = 0;
    return true;
}

// Merging another fragment of the code may move the buffer, so fetch the pointer again after each
// merge.
const char* CPacketAssembler::Data(unsigned code) const {
    return code > kMaxCommandCode ? nullptr : m_entries[code].data;
}

std::int64_t CPacketAssembler::DataLength(unsigned code) const {
    return code > kMaxCommandCode ? 0 : m_entries[code].length;
}

}  // namespace ArvennLink
