#pragma once

namespace ArvennLink {

// Test seam of both transports: called at the points where a receive thread and a sender can
// meet, so that a test can hold one of them there and force an interleaving. Nothing is set in
// production; every call is a null test then. A probe must outlive the transport it is set on.
class TransportProbe {
public:
    virtual ~TransportProbe() = default;
    // Receive thread: its poll woke (or ran out), no read begun, no lock held.
    virtual void ReadWoken() {}
    // Receive thread: about to make its read, which may wait.
    virtual void Reading() {}
    // Receive thread: the read has returned, whatever it gave.
    virtual void ReadDone() {}
    // Sender: about to find the connection to send these bytes on.
    virtual void Sending(const void*, long) {}
    // Sender: holds the connection's socket and is about to hand it these bytes.
    virtual void Transmitting(const void*, long) {}
    // Sender: a send failed and holds no lock; the close has not begun.
    virtual void SendFailed() {}
    // A close handed the socket to its running receive thread, which releases it.
    virtual void HandedOver() {}
    // Receive thread: its loop is over; it releases a socket handed to it and ends.
    virtual void ReceiveEnded() {}
};

}  // namespace ArvennLink
