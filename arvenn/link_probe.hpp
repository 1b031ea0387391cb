#pragma once
#include <atomic>

#include "arvenn/robot_link.hpp"

namespace ArvennLink {

// Test seam of the driver's handles: called where a reader and a reconnect can meet, so that a
// test can hold a reader there while another thread replaces the handles. Nothing is set in
// production; every call is a null test then. A probe must outlive the driver it is set on.
class LinkProbe {
public:
    virtual ~LinkProbe() = default;
    // A reader has taken its reference to the handles and not yet used them.
    virtual void Taken() {}
};

// Sets a probe on the driver's handles; null, the default, turns it off.
struct LinkProbeAccess {
    static void set(CRobotLinkSlot& slot, LinkProbe* probe) { slot.probe.store(probe, std::memory_order_release); }
};

}  // namespace ArvennLink
