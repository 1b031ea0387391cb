#pragma once

namespace ArvennLink {

// Test seam of the command-channel handler: called where a disconnect meets the dispatch thread,
// so that a test can hold one of them there and force an interleaving. Nothing is set in
// production; every call is a null test then. A probe must outlive the handler it is set on.
class CommandProbe {
public:
    virtual ~CommandProbe() = default;
    // A disconnect, on whichever thread runs it: the receive path and the queue are stopped,
    // the dispatch thread is not joined yet.
    virtual void Disconnecting() {}
};

}  // namespace ArvennLink
