#pragma once
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

namespace ArvennLink {

class CNDKHandler;
class CNDKHandlerUDP;
class LinkProbe;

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

// The driver's pair of handles. Threads that may meet a reconnect take a reference of their own
// (take), so that replacing the pair never frees one that is still in use: the last reference
// frees it. The connecting thread and the streaming thread, which a replacement never overlaps,
// reach the pair through -> without a lock or a reference count.
class CRobotLinkSlot {
public:
    CRobotLinkSlot() = default;
    CRobotLinkSlot(const CRobotLinkSlot&) = delete;
    CRobotLinkSlot& operator=(const CRobotLinkSlot&) = delete;

    // The installed pair, or null.
    std::shared_ptr<CRobotLinkEx> take() const;
    // Installs `link` and hands back the pair it replaces, to be freed after the lock.
    std::shared_ptr<CRobotLinkEx> exchange(std::shared_ptr<CRobotLinkEx> link) {
        std::lock_guard lock(mutex);
        installed.store(link.get(), std::memory_order_release);
        std::swap(owner, link);
        return link;
    }
    void reset() { exchange(nullptr); }

    CRobotLinkEx* operator->() const { return installed.load(std::memory_order_acquire); }
    explicit operator bool() const { return operator->() != nullptr; }
    friend bool operator==(const CRobotLinkSlot& slot, std::nullptr_t) { return !slot; }

private:
    friend struct LinkProbeAccess;  // tests

    mutable std::mutex mutex;
    std::shared_ptr<CRobotLinkEx> owner;  // under mutex
    std::atomic<CRobotLinkEx*> installed {nullptr};
    std::atomic<LinkProbe*> probe {nullptr};
};

}  // namespace ArvennLink
