#pragma once

#include <Poco/Mutex.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace ArvennLink {

// One monitoring record as the controller pushes it, with the mutex that guards it. The
// dispatch thread is the only writer; readers take the same mutex for each read, so a read
// never sees a record half old and half new. Reads outside the record give zeros.
template <std::size_t Size>
class CMonitoringRecord {
public:
    static constexpr std::size_t kSize = Size;

    CMonitoringRecord() { std::memset(m_bytes, 0, Size); }
    CMonitoringRecord(const CMonitoringRecord&) = delete;
    CMonitoringRecord& operator=(const CMonitoringRecord&) = delete;

    // Stores Size bytes from data, whose first length bytes are valid: bytes beyond length
    // read as 0. fix(bytes) runs on the stored bytes before the mutex is released.
    template <class Fix>
    void Store(const unsigned char* data, std::size_t length, Fix&& fix)
    {
        Poco::Mutex::ScopedLock lock(m_mutex);
        const std::size_t n = length < Size ? length : Size;
        if (n > 0)
            std::memcpy(m_bytes, data, n);
        std::memset(m_bytes + n, 0, Size - n);
        fix(m_bytes);
    }
    void Store(const unsigned char* data, std::size_t length)
    {
        Store(data, length, [](unsigned char*) {});
    }

    void Clear()
    {
        Poco::Mutex::ScopedLock lock(m_mutex);
        std::memset(m_bytes, 0, Size);
    }

    // Copies n bytes from offset; false (and zeros) when they are not all inside the record.
    bool Read(std::size_t offset, void* out, std::size_t n) const
    {
        if (offset > Size || n > Size - offset) {
            std::memset(out, 0, n);
            return false;
        }
        Poco::Mutex::ScopedLock lock(m_mutex);
        std::memcpy(out, m_bytes + offset, n);
        return true;
    }

    // A value stored at offset (unaligned, little-endian as on the wire); 0 outside the record.
    template <class T>
    T ReadAt(std::size_t offset) const
    {
        static_assert(std::is_trivially_copyable_v<T>);
        T value{};
        Read(offset, &value, sizeof value);
        return value;
    }

    void CopyTo(unsigned char (&out)[Size]) const { Read(0, out, Size); }

    Poco::Mutex& Mutex() const { return m_mutex; }
    // The bytes themselves; hold Mutex() while reading them.
    const unsigned char* Bytes() const { return m_bytes; }

private:
    mutable Poco::Mutex m_mutex;
    unsigned char m_bytes[Size];
};

// The records of the command channel, by the code that carries them.
inline constexpr std::size_t kMonitoringDataSize = 517;       // code 101
inline constexpr std::size_t kMonitoringCtrlIOSize = 63;      // code 103
inline constexpr std::size_t kMonitoringModbusSize = 3402;    // code 104
inline constexpr std::size_t kMonitoringDataExSize = 1143;    // code 112
inline constexpr std::size_t kMonitoringCtrlIOExSize = 93;    // code 113

using CMonitoringData = CMonitoringRecord<kMonitoringDataSize>;
using CMonitoringCtrlIO = CMonitoringRecord<kMonitoringCtrlIOSize>;
using CMonitoringModbus = CMonitoringRecord<kMonitoringModbusSize>;
using CMonitoringDataEx = CMonitoringRecord<kMonitoringDataExSize>;
using CMonitoringCtrlIOEx = CMonitoringRecord<kMonitoringCtrlIOExSize>;

// Offsets of the fields that the flat getters read.
namespace monitoring {
inline constexpr std::size_t kJointPositions = 2;        // 6 x float32, degrees (code 101)
inline constexpr std::size_t kJointVelocities = 50;      // 6 x float32, degrees/s (code 101)
inline constexpr std::size_t kToolDigitalInputs = 431;   // 1 byte each (code 101)
inline constexpr std::size_t kToolDigitalOutputs = 437;  // 1 byte each (code 101)
inline constexpr std::size_t kCtrlDigitalInputs = 0;     // 16 x 1 byte (code 103)
inline constexpr std::size_t kCtrlAnalogInputs = 16;     // float32 each (code 103)
inline constexpr std::size_t kCtrlDigitalOutputs = 39;   // 16 x 1 byte (code 103)
inline constexpr std::size_t kToolAnalogInputs = 1087;   // float32 each (code 112)
inline constexpr std::size_t kModbusCount = 0;           // uint16 (code 104)
inline constexpr std::size_t kModbusEntries = 2;         // 100 x {char[32] name, uint16 value}
inline constexpr std::size_t kModbusEntrySize = 34;
inline constexpr std::size_t kModbusEntryCount = 100;
} // namespace monitoring

} // namespace ArvennLink
