/*
 * Makes and frees the pair of handles, and hands readers counted references to it.
 */
#include "arvenn/robot_link.hpp"

#include "arvenn/link_probe.hpp"

#include "controller/flat_interface.hpp"

namespace ArvennLink {

CRobotLink::~CRobotLink() { _DestroyRobotControl(tcp); }

// The base destructor runs after this body and so frees the command handle last.
CRobotLinkEx::~CRobotLinkEx() { _destroy_robot_control_udp(rt); }

std::unique_ptr<CRobotLinkEx> CRobotLinkEx::create() {
    CNDKHandler* tcp = _CreateRobotControl();
    CNDKHandlerUDP* rt = nullptr;
    try {
        rt = _create_robot_control_udp();
        return std::make_unique<CRobotLinkEx>(tcp, rt);
    } catch (...) {
        // Still null if making the real-time handle is what threw.
        _destroy_robot_control_udp(rt);
        _DestroyRobotControl(tcp);
        throw;
    }
}

std::shared_ptr<CRobotLinkEx> CRobotLinkSlot::take() const {
    std::shared_ptr<CRobotLinkEx> link;
    {
        std::lock_guard lock(mutex);
        link = owner;
    }
    // Called after unlocking, so a reader held here does not block exchange().
    if (auto* hook = probe.load(std::memory_order_acquire)) {
        hook->Taken();
    }
    return link;
}

}  // namespace ArvennLink
