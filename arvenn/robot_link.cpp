/*
 * Ties the lifetimes of both controller handles to one object.
 */
#include "arvenn/robot_link.hpp"

#include "controller/flat_interface.hpp"

namespace ArvennLink {

CRobotLink::~CRobotLink() { _DestroyRobotControl(tcp); }

// The base destructor runs after this body, so tcp is released last.
CRobotLinkEx::~CRobotLinkEx() { _destroy_robot_control_udp(rt); }

std::unique_ptr<CRobotLinkEx> CRobotLinkEx::create() {
    CNDKHandler* tcp = _CreateRobotControl();
    CNDKHandlerUDP* rt = nullptr;
    try {
        rt = _create_robot_control_udp();
        return std::make_unique<CRobotLinkEx>(tcp, rt);
    } catch (...) {
        // Also reached when make_unique throws, while no object owns the handles yet.
        _destroy_robot_control_udp(rt);
        _DestroyRobotControl(tcp);
        throw;
    }
}

}  // namespace ArvennLink
