#pragma once
#include <chrono>
#include <cstring>
#include <optional>

#include "controller/realtime_records.hpp"

namespace ostrel::drivers {

// Tells the real-time records that arrived after a streaming thread started real-time control
// from the one the handle still held from before (an emergency stop's, a safe stop's, the last
// stream's). The handle keeps no count of records, so a record counts as new when its bytes
// differ from the one held at the start; a robot standing still repeats those bytes, and then
// the records count as new a while after the controller acknowledged the start, when the first
// record it sent since has long been dispatched.
class FreshRecords {
public:
    static constexpr std::chrono::milliseconds settle_after_acknowledgement {100};

    // At the start of real-time control, with the record the handle holds then.
    void start(const ArvennLink::_RT_OUTPUT_SAMPLE& held) {
        std::memcpy(&before, &held, sizeof before);
        fresh = false;
        acknowledged_at.reset();
    }

    // Whether records from now on arrived after the start; once true, it stays true.
    bool arrived(const ArvennLink::_RT_OUTPUT_SAMPLE& record, bool start_acknowledged,
                 std::chrono::steady_clock::time_point now) {
        if (fresh) {
            return true;
        }
        if (std::memcmp(&before, &record, sizeof before) != 0) {
            fresh = true;
        } else if (start_acknowledged) {
            if (!acknowledged_at) {
                acknowledged_at = now;
            }
            fresh = now - *acknowledged_at >= settle_after_acknowledgement;
        }
        return fresh;
    }

private:
    ArvennLink::_RT_OUTPUT_SAMPLE before {};
    bool fresh {false};
    std::optional<std::chrono::steady_clock::time_point> acknowledged_at;
};

}  // namespace ostrel::drivers
