#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ostrel/robot.hpp"

namespace ostrel {

// A client of the Ostrel Studio application: actions go out as JSON text frames over a
// WebSocket, and messages that come in are handed to every handler on the client's receive thread.
class Studio {
public:
    using MessageHandler = std::function<void(const nlohmann::json&)>;

    // The handler list, shaped like a vector but safe to extend while the receive thread reads it.
    class MessageHandlers {
    public:
        MessageHandlers();
        void push_back(MessageHandler handler);
        void emplace_back(MessageHandler handler) { push_back(std::move(handler)); }
        void clear();
        std::size_t size() const;
        bool empty() const { return size() == 0; }
        std::vector<MessageHandler> snapshot() const;

        struct Shared {
            mutable std::mutex mutex;
            std::vector<MessageHandler> handlers;
        };

    private:
        friend class Studio;
        std::shared_ptr<Shared> shared;
    };

    struct Command {
        std::optional<nlohmann::json> data;
        std::optional<std::string> robot;
    };

    struct Action {
        std::string name;
        std::vector<Command> commands;

        Action() = default;
        explicit Action(std::string name);
        // One command holding data, for no robot in particular.
        Action(std::string name, nlohmann::json data);

        // {"action": name, "commands": [{"data": ..., "robot": ...}, ...]}, absent fields left out.
        nlohmann::json to_json() const;
    };

    struct Events {
        // One command with all positions, or, with a robot, one command per member robot holding
        // that member's share of the positions.
        static Action set_joint_position(const std::vector<double>& positions,
                                         const std::shared_ptr<Robot>& robot = nullptr);
    };

    // The application's address: OSTREL_STUDIO_URL, else ws://127.0.0.1:8768. With auto_connect
    // the constructor connects and raises OstrelError when that fails. auto_sync is kept for the
    // application's use; the client itself does nothing with it.
    explicit Studio(bool auto_sync = false, bool auto_connect = true, double timeout = 5.0);
    ~Studio();
    Studio(const Studio&) = delete;
    Studio& operator=(const Studio&) = delete;

    // (Re)connects; raises OstrelError with the tag "studio" when the application cannot be
    // reached within timeout seconds.
    bool reconnect(double timeout);
    void disconnect();
    bool is_connected() const;

    // Sends the action as one text frame; false when not connected or when the send fails.
    // Never throws.
    bool run_action(const Action& action) noexcept;

    static std::string default_url();

    bool auto_sync;
    std::string url;
    MessageHandlers on_message;

private:
    struct Connection;
    mutable std::mutex connection_mutex;
    std::shared_ptr<Connection> connection;
};

}  // namespace ostrel
