#pragma once

#include <cstdint>

namespace ArvennLink {

// Test seam of the real-time handler: called where its caller, dispatch, heartbeat and receive
// threads meet, so that a test can hold one of them there and force an interleaving, or throw
// to stand for a failing primitive. Nothing is set in production; every call is a null test then.
// A probe must outlive the handler it is set on.
class RealtimeProbe {
public:
    virtual ~RealtimeProbe() = default;
    // OnConnected, with the handler's lifecycle held, before anything is started.
    virtual void Connecting() {}
    // OnConnected, once the dispatch thread runs and before the heartbeat starts. May throw.
    virtual void ThreadsStarting() {}
    // A disconnect, on entry, on whichever thread runs it.
    virtual void Disconnecting() {}
    // The same disconnect, its lifecycle step done (the session ended if it was the one meant),
    // before it waits for that session's threads.
    virtual void Ended() {}
    // The same disconnect, about to return, whatever it found to end.
    virtual void Disconnected() {}
    // The dispatch thread, with a message taken and not yet acted on. May throw.
    virtual void Dispatching(std::uint16_t) {}
    // The dispatch thread, in the middle of storing an output record.
    virtual void StoringRecord() {}
};

}  // namespace ArvennLink
