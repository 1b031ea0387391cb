#pragma once

#include <atomic>

namespace ArvennLink {

// The latest of a stream of records, handed from one writer thread to one reader thread without
// either ever waiting: three slots, one the writer's, one the reader's and one between them,
// exchanged by one atomic operation. A record is copied once on each side, and the reader's slot
// is its own until its next read, so no record it holds is ever torn.
template <class Record>
class CLatestRecord {
public:
    // Writer: fills its slot (fill(Record&)) and makes it the latest.
    template <class Fill>
    void Publish(Fill&& fill)
    {
        fill(m_slots[m_writer]);
        m_writer = m_middle.exchange(m_writer | kFresh, std::memory_order_acq_rel) & kIndex;
    }

    // Reader: the latest record published (all zero before the first); it stays as it is until
    // the reader's next call.
    Record& Latest()
    {
        if (m_middle.load(std::memory_order_relaxed) & kFresh)
            m_reader = m_middle.exchange(m_reader, std::memory_order_acq_rel) & kIndex;
        return m_slots[m_reader];
    }

private:
    static constexpr unsigned kIndex = 3;
    static constexpr unsigned kFresh = 4;

    Record m_slots[3]{};
    std::atomic<unsigned> m_middle{1};
    unsigned m_writer = 2;
    unsigned m_reader = 0;
};

} // namespace ArvennLink
