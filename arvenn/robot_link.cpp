#include "arvenn/robot_link.hpp"

#include "arvenn/link_probe.hpp"
#include "controller/flat_interface.hpp"

namespace ArvennLink {

CRobotLink::~CRobotLink() { _DestroyRobotControl(tcp); }

CRobotLinkEx::~CRobotLinkEx() { _destroy_robot_control_udp(rt); }

std::unique_ptr<CRobotLinkEx> CRobotLinkEx::create() {
    CNDKHandler* tcp = _CreateRobotControl();
    CNDKHandlerUDP* rt = nullptr;
    try {
        rt = _create_robot_control_udp();
        return std::make_unique<CRobotLinkEx>(tcp, rt);
    } catch (...) {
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
    if (auto* hook = probe.load(std::memory_order_acquire)) {
        hook->Taken();
    }
    return link;
}

std::shared_ptr<CRobotLinkEx> CRobotLinkSlot::exchange(std::shared_ptr<CRobotLinkEx> link) {
    std::lock_guard lock(mutex);
    installed.store(link.get(), std::memory_order_release);
    std::swap(owner, link);
    return link;
}

}  // namespace ArvennLink
