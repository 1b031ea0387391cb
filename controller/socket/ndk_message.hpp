#pragma once

#include <cstdint>

namespace ArvennLink {

// An owned byte buffer with its length: the unit in which both transports hand data to their
// channel handlers. Copies are deep; an empty message has no buffer.
class CNDKMessage {
public:
    CNDKMessage() = default;
    CNDKMessage(const void* data, long length);
    CNDKMessage(const CNDKMessage& other);
    CNDKMessage& operator=(const CNDKMessage& other);
    virtual ~CNDKMessage();

    // Replaces the bytes with a copy of `length` bytes at `data`; 0 (or less) leaves no buffer.
    void SetBuffer(const void* data, long length);

    unsigned char* GetBuffer() const { return m_buffer; }
    int GetLength() const { return static_cast<int>(m_length); }

private:
    unsigned char* m_buffer = nullptr;
    std::int64_t m_length = 0;
};

}  // namespace ArvennLink
