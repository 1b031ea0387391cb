#pragma once

namespace ostrel::drivers {

// Test seam of the streaming thread: called at the steps that run outside a cycle's own error
// handling, so that a test can throw there to stand for a failing allocation or lock. Nothing is
// set in production. A probe must outlive the streaming threads that see it.
enum class StreamStep : int {
    StartUp,    // before the stream is configured
    ServosOff,  // every cycle before the servos report on
    TakeOver,   // with the command lock held, before a running command's cycle
    ShutDown,   // before the pending command is settled at the end
};

class StreamProbe {
public:
    virtual ~StreamProbe() = default;
    virtual void at(StreamStep step) = 0;
};

}  // namespace ostrel::drivers
