/*
 * Keeps a WebSocket connection that sends actions as JSON text and hands incoming JSON messages to
 * registered handlers. reconnect performs the handshake, starts a receive thread and then
 * publishes the connection; disconnect takes it back and ends the thread. The client, the thread
 * and a send in progress share ownership of the connection, so each can finish without the others.
 * connection_mutex guards the pointer to the connection, while a mutex inside the connection puts
 * outgoing frames in order. Handlers run on the receive thread.
 */
#include "ostrel/studio.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <utility>

#include <Poco/Buffer.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/URI.h>

#include "ostrel/error.hpp"

namespace ostrel {

namespace {

constexpr int max_message_size = 1 << 20;  // bytes; larger messages close the connection
constexpr auto poll_interval = std::chrono::milliseconds(100);
constexpr auto send_timeout = std::chrono::seconds(1);
// A frame that has begun must be complete within this time, else the connection is dropped.
constexpr auto frame_timeout = std::chrono::seconds(5);

// Poco counts in microseconds; the coarser constants above convert to them without loss, so 100 ms
// becomes 100000.
Poco::Timespan span(std::chrono::microseconds us) { return Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(us.count())); }

}  // namespace

// socket must be set before the thread starts. The thread must be joined or detached before this
// object goes, as destroying a joinable std::thread terminates the program.
struct Studio::Connection {
    std::unique_ptr<Poco::Net::WebSocket> socket;
    // Held while a text, a pong or the loop's final close is written, so that frames from
    // different threads do not mix.
    std::mutex send_mutex;
    // Says whether sending may still be tried; running says whether the receive loop goes on. A
    // failed send clears this one alone.
    std::atomic<bool> open {true};
    std::atomic<bool> running {true};
    std::thread thread;

    // Closes from any thread; the receive thread notices within one poll interval.
    void stop() {
        running = false;
        open = false;
    }

    bool send_text(const std::string& text) {
        // Tested before the lock is taken, so a text already waiting for its turn may still go out
        // after stop.
        if (!open) return false;
        std::lock_guard lock(send_mutex);
        try {
            // FRAME_TEXT includes the final-frame flag, so the whole text travels as one frame. A
            // failure here makes later sends return at once.
            const int sent = socket->sendFrame(text.data(), static_cast<int>(text.size()), Poco::Net::WebSocket::FRAME_TEXT);
            if (sent >= 0) return true;
        } catch (...) {
        }
        open = false;
        return false;
    }

    void receive_loop(std::shared_ptr<MessageHandlers::Shared> handlers) {
        Poco::Buffer<char> frame(0);
        std::string message;
        bool assembling = false;
        try {
            while (running) {
                // The wait is bounded so that an idle connection still looks at running about
                // every 100 ms.
                if (!socket->poll(span(poll_interval), Poco::Net::Socket::SELECT_READ)) continue;
                int flags = 0;
                // receiveFrame appends to the buffer, so the previous payload must be dropped
                // first.
                frame.resize(0);
                const int n = socket->receiveFrame(frame, flags);
                const int opcode = flags & Poco::Net::WebSocket::FRAME_OP_BITMASK;
                if (n == 0 && flags == 0) break;  // the peer closed the socket
                if (opcode == Poco::Net::WebSocket::FRAME_OP_CLOSE) break;
                if (opcode == Poco::Net::WebSocket::FRAME_OP_PING) {
                    // A pong repeats the payload of its ping. A ping may arrive between the
                    // fragments of a message, so the part collected so far is left as it is.
                    std::lock_guard lock(send_mutex);
                    socket->sendFrame(frame.begin(), static_cast<int>(frame.size()),
                                      static_cast<int>(Poco::Net::WebSocket::FRAME_FLAG_FIN) |
                                          static_cast<int>(Poco::Net::WebSocket::FRAME_OP_PONG));
                    continue;
                }
                if (opcode == Poco::Net::WebSocket::FRAME_OP_TEXT) {
                    // A new text frame replaces whatever was left of an unfinished message.
                    message.assign(frame.begin(), frame.size());
                    assembling = true;
                } else if (opcode == Poco::Net::WebSocket::FRAME_OP_CONT && assembling) {
                    // The payload limit on the socket covers single frames; this one covers their
                    // sum. 700 KiB followed by 400 KiB passes 1024 KiB and ends the connection.
                    if (message.size() + frame.size() > static_cast<std::size_t>(max_message_size)) break;
                    message.append(frame.begin(), frame.size());
                } else {
                    assembling = false;  // binary and pong frames carry nothing for us
                    continue;
                }
                if (!(flags & Poco::Net::WebSocket::FRAME_FLAG_FIN)) continue;
                assembling = false;
                // Parsing without exceptions marks invalid text as discarded, so a bad message is
                // skipped and the connection stays up.
                const nlohmann::json json = nlohmann::json::parse(message, nullptr, false);
                if (json.is_discarded()) continue;
                std::vector<MessageHandler> current;
                {
                    // The list is copied and the lock released before any handler runs, so a
                    // handler may add or clear handlers without a deadlock. Such a change takes
                    // effect with the next message.
                    std::lock_guard lock(handlers->mutex);
                    current = handlers->handlers;
                }
                for (const auto& handler : current) {
                    // A failing handler must not keep the message from the others, nor end the thread.
                    try {
                        if (handler) handler(json);
                    } catch (...) {
                    }
                }
            }
        } catch (...) {
            // A broken or hostile connection ends the receive thread.
        }
        // Reached however the loop ended, so is_connected turns false even when the peer left. The
        // close frame may fail on a broken connection, which no longer matters.
        open = false;
        try {
            std::lock_guard lock(send_mutex);
            socket->shutdown();
        } catch (...) {
        }
    }
};

// The list lives in a shared object because the receive thread may still use it after the client
// is gone.
Studio::MessageHandlers::MessageHandlers() : shared(std::make_shared<Shared>()) {}

void Studio::MessageHandlers::push_back(MessageHandler handler) {
    std::lock_guard lock(shared->mutex);
    shared->handlers.push_back(std::move(handler));
}

void Studio::MessageHandlers::clear() {
    std::lock_guard lock(shared->mutex);
    shared->handlers.clear();
}

std::size_t Studio::MessageHandlers::size() const {
    std::lock_guard lock(shared->mutex);
    return shared->handlers.size();
}

std::vector<Studio::MessageHandler> Studio::MessageHandlers::snapshot() const {
    // Returns a copy, so the caller can walk it without the lock; later changes do not show in it.
    std::lock_guard lock(shared->mutex);
    return shared->handlers;
}

Studio::Action::Action(std::string name_) : name(std::move(name_)) {}

Studio::Action::Action(std::string name_, nlohmann::json data) : name(std::move(name_)) {
    commands.push_back(Command {std::move(data), std::nullopt});
}

nlohmann::json Studio::Action::to_json() const {
    // Starting from an explicit array makes an action without commands give an empty list instead
    // of null. A field that is not set is left out of its command.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& c : commands) {
        nlohmann::json command = nlohmann::json::object();
        if (c.data) command["data"] = *c.data;
        if (c.robot) command["robot"] = *c.robot;
        list.push_back(std::move(command));
    }
    return nlohmann::json {{"action", name}, {"commands", std::move(list)}};
}

Studio::Action Studio::Events::set_joint_position(const std::vector<double>& positions,
                                                  const std::shared_ptr<Robot>& robot) {
    Action action("set-joint-position");
    if (!robot) {
        action.commands.push_back(Command {nlohmann::json(positions), std::nullopt});
        return action;
    }
    // The walk starts with null and passes each member back to get the next. A plain robot returns
    // itself once, which gives a single command.
    std::size_t offset = 0;
    std::size_t members = 0;
    // Bounded, in case a robot's enumeration never ends.
    for (auto m = robot->get_next_robot(nullptr); m && members < 1000; m = robot->get_next_robot(m), ++members) {
        // Positions that run short give the later members fewer (or no) values, never a read past the end.
        const std::size_t n = m->get_degrees_of_freedom();
        // Five positions for members of six and two joints give the first five values and the
        // second an empty list. Eight positions for members of six and one leave the eighth
        // unused.
        const std::size_t first = std::min(offset, positions.size());
        const std::size_t last = std::min(offset + n, positions.size());
        action.commands.push_back(
            Command {nlohmann::json(std::vector<double>(positions.begin() + static_cast<std::ptrdiff_t>(first),
                                                        positions.begin() + static_cast<std::ptrdiff_t>(last))),
                     m->name});
        // Advances by the full joint count even when values ran short, so later members do not
        // receive values meant for earlier ones.
        offset += n;
    }
    return action;
}

std::string Studio::default_url() {
    const char* env = std::getenv("OSTREL_STUDIO_URL");
    // An empty variable counts as unset.
    return env && *env ? std::string(env) : std::string("ws://127.0.0.1:8768");
}

Studio::Studio(bool auto_sync_, bool auto_connect, double timeout) : auto_sync(auto_sync_), url(default_url()) {
    // A failed connection throws out of the constructor, so no client object exists then.
    if (auto_connect) reconnect(timeout);
}

Studio::~Studio() { disconnect(); }

bool Studio::reconnect(double timeout) {
    // The old connection goes first, so a failed attempt leaves the client disconnected. The
    // result is true or an exception; the bool of fail serves only to let it stand in a return
    // statement.
    disconnect();
    const auto fail = [this](const std::string& why) -> bool {
        throw OstrelError("studio", "Could not connect to Ostrel Studio at '" + url + "': " + why);
    };
    if (!std::isfinite(timeout) || timeout <= 0) return fail("the time-out must be a positive number of seconds.");
    const auto total = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::duration<double>(timeout));
    // Connecting and the handshake draw on one budget: if connecting takes 2 s of 5 s, the
    // handshake's time-outs are set to 3 s.
    const auto deadline = std::chrono::steady_clock::now() + total;

    auto connection = std::make_shared<Connection>();
    try {
        const Poco::URI uri(url);
        if (uri.getScheme() != "ws") return fail("only ws:// addresses are supported.");
        const std::string path = uri.getPathAndQuery().empty() ? "/" : uri.getPathAndQuery();
        Poco::Net::StreamSocket stream;
        stream.connect(Poco::Net::SocketAddress(uri.getHost(), uri.getPort()), span(total));
        // The handshake gets what is left of the time-out.
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        // Kept at 1 ms or more, because a socket time-out of zero commonly means no limit.
        const auto handshake = std::max(left, std::chrono::microseconds(1000));
        stream.setSendTimeout(span(handshake));
        stream.setReceiveTimeout(span(handshake));
        Poco::Net::HTTPClientSession session(stream);
        session.setTimeout(span(handshake), span(handshake), span(handshake));
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path, Poco::Net::HTTPMessage::HTTP_1_1);
        request.setHost(uri.getHost(), uri.getPort());
        Poco::Net::HTTPResponse response;
        // The constructor carries out the HTTP upgrade and throws if the server refuses it.
        connection->socket = std::make_unique<Poco::Net::WebSocket>(session, request, response);
        connection->socket->setMaxPayloadSize(max_message_size);
        // Replaces the handshake's time-outs, which may be as short as 1 ms by now, with those for
        // normal traffic.
        connection->socket->setSendTimeout(span(send_timeout));
        connection->socket->setReceiveTimeout(span(frame_timeout));
    } catch (const OstrelError&) {
        // Errors raised by fail inside the block pass unchanged, so their message is not wrapped a
        // second time.
        throw;
    } catch (const Poco::Exception& e) {
        return fail(e.displayText());
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    // The thread holds its connection, so that it may outlive a client released by a handler.
    connection->thread = std::thread([c = connection, handlers = on_message.shared] { c->receive_loop(handlers); });
    // Published last, so other threads do not see a connection that is still being set up.
    std::lock_guard lock(connection_mutex);
    this->connection = std::move(connection);
    return true;
}

void Studio::disconnect() {
    std::shared_ptr<Connection> old;
    {
        // Only the pointer is taken under the lock. Joining while holding it could deadlock, since
        // the thread may be inside a handler that calls run_action or is_connected. A second
        // caller finds null and returns.
        std::lock_guard lock(connection_mutex);
        old = std::move(connection);
    }
    if (!old) return;
    old->stop();
    // A thread that joins itself would wait for its own end, so this case must be told apart.
    if (old->thread.get_id() == std::this_thread::get_id()) {
        // Called from a message handler: the receive thread ends by itself once the handler
        // returns, and keeps its connection alive until then.
        old->thread.detach();
        return;
    }
    if (old->thread.joinable()) old->thread.join();
    try {
        old->socket->shutdown();
    } catch (...) {
    }
}

bool Studio::is_connected() const {
    // The pointer stays set after the peer closes, until disconnect takes it, so the flag has to
    // be read too.
    std::lock_guard lock(connection_mutex);
    return connection && connection->open;
}

bool Studio::run_action(const Action& action) noexcept {
    try {
        std::shared_ptr<Connection> current;
        {
            std::lock_guard lock(connection_mutex);
            // The copy keeps the connection alive during the send, and a slow send does not hold
            // up callers that need connection_mutex.
            current = connection;
        }
        if (!current) return false;
        // Building or dumping the JSON can throw, for example on text that is not valid UTF-8. The
        // handler below turns that into false, as an exception leaving a noexcept function ends
        // the program.
        return current->send_text(action.to_json().dump());
    } catch (...) {
        return false;
    }
}

}  // namespace ostrel
