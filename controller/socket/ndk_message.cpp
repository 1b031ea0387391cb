/*
 * Copying and assigning both go through SetBuffer, which allocates the bytes and keeps pointer and
 * length in step.
 */
#include "controller/socket/ndk_message.hpp"

#include <cstring>

namespace ArvennLink {

CNDKMessage::CNDKMessage(const void* data, long length) { SetBuffer(data, length); }

CNDKMessage::CNDKMessage(const CNDKMessage& other) { SetBuffer(other.m_buffer, static_cast<long>(other.m_length)); }

CNDKMessage& CNDKMessage::operator=(const CNDKMessage& other) {
    if (this != &other) SetBuffer(other.m_buffer, static_cast<long>(other.m_length));
    return *this;
}

CNDKMessage::~CNDKMessage() { delete[] m_buffer; }

void CNDKMessage::SetBuffer(const void* data, long length) {
    unsigned char* fresh = nullptr;
    if (length > 0 && data != nullptr) {
        fresh = new unsigned char[static_cast<std::size_t>(length)];
        std::memcpy(fresh, data, static_cast<std::size_t>(length));
    } else {
        // A null `data` with a positive length also ends as an empty message.
        length = 0;
    }
    // Freed only after the copy, so `data` may point into the old buffer.
    delete[] m_buffer;
    m_buffer = fresh;
    m_length = length;
}

}  // namespace ArvennLink
