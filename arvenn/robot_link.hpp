#pragma once
#include <memory>

namespace ArvennLink {

class CNDKHandler;
class CNDKHandlerUDP;

// Owns the handle of the command and monitoring channel.
class CRobotLink {
public:
    explicit CRobotLink(CNDKHandler* tcp) : tcp(tcp) {}
    virtual ~CRobotLink();

    CRobotLink(const CRobotLink&) = delete;
    CRobotLink& operator=(const CRobotLink&) = delete;

    CNDKHandler* tcp;
};

// Adds the handle of the real-time channel, which always goes before the command channel.
class CRobotLinkEx : public CRobotLink {
public:
    CRobotLinkEx(CNDKHandler* tcp, CNDKHandlerUDP* rt) : CRobotLink(tcp), rt(rt) {}
    ~CRobotLinkEx() override;

    // Makes the command channel's handle first, then the real-time one; neither leaks when the
    // second cannot be made.
    static std::unique_ptr<CRobotLinkEx> create();

    CNDKHandlerUDP* rt;
};

}  // namespace ArvennLink
