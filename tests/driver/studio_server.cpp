/*
 * Runs a small WebSocket server for the tests. Poco hands each connection to a Handler on a pool
 * thread, and the handler stays inside StudioServer::serve for as long as the connection lasts.
 * The serve loop appends what it receives to a list, and the test thread waits on that list or
 * sends text through the current client. One mutex guards the client pointer, the list and the
 * stopping flag, and the condition variable reports new clients and messages.
 */
#include "studio_server.hpp"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

namespace pelorn_test {

namespace {

class Handler : public Poco::Net::HTTPRequestHandler {
public:
    explicit Handler(StudioServer& server) : server {server} {}

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
        try {
            // The constructor performs the WebSocket handshake and throws if the request is not an
            // upgrade. The catch below then ends this request alone and leaves the server running.
            Poco::Net::WebSocket socket {request, response};
            server.serve(socket);
        } catch (const Poco::Exception&) {
        }
    }

private:
    StudioServer& server;
};

class Factory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit Factory(StudioServer& server) : server {server} {}

    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        // Poco takes ownership of the handler and deletes it after the request, and likewise owns
        // the factory passed to the server.
        return new Handler {server};
    }

private:
    StudioServer& server;
};

}  // namespace

StudioServer::StudioServer(const std::string& address_, unsigned short port_) : address {address_}, port {port_} {
    Poco::Net::ServerSocket socket;
    // The last argument allows address reuse, so a new server can bind the same port soon after an
    // earlier one has closed.
    socket.bind(Poco::Net::SocketAddress {address, port}, true);
    socket.listen();
    auto params = new Poco::Net::HTTPServerParams;
    // A connection occupies its thread until serve returns, so a reconnecting client needs a
    // second thread while the old loop is still winding down.
    params->setMaxThreads(4);
    server = std::make_unique<Poco::Net::HTTPServer>(new Factory {*this}, socket, params);
    server->start();
}

StudioServer::~StudioServer() {
    {
        // The lock is released before stopAll, because the serve loop needs the same mutex to
        // notice the flag and to leave.
        std::lock_guard lock {mutex};
        stopping = true;
        if (client != nullptr) {
            client->shutdown();
        }
    }
    server->stopAll(true);
}

std::string StudioServer::url() const { return "ws://" + address + ":" + std::to_string(port); }

void StudioServer::serve(Poco::Net::WebSocket& socket) {
    {
        std::lock_guard lock {mutex};
        if (stopping) {
            return;
        }
        // The newest connection becomes the client. An older loop sees that the pointer is no
        // longer its own and ends.
        client = &socket;
    }
    changed.notify_all();
    // A receive gives up after 100000 microseconds, so the loop looks at stopping and client about
    // ten times a second even when nothing arrives.
    socket.setReceiveTimeout(Poco::Timespan {0, 100000});
    char buffer[65536];
    while (true) {
        {
            std::lock_guard lock {mutex};
            if (stopping || client != &socket) {
                break;
            }
        }
        int flags = 0;
        int length = 0;
        try {
            length = socket.receiveFrame(buffer, sizeof buffer, flags);
        } catch (const Poco::TimeoutException&) {
            continue;
        } catch (const Poco::Exception&) {
            break;
        }
        if (length <= 0 || (flags & Poco::Net::WebSocket::FRAME_OP_BITMASK) == Poco::Net::WebSocket::FRAME_OP_CLOSE) {
            break;
        }
        // With exceptions turned off, malformed text yields a discarded JSON value, which is
        // recorded like any other message.
        auto message = nlohmann::json::parse(std::string {buffer, static_cast<std::size_t>(length)}, nullptr, false);
        {
            std::lock_guard lock {mutex};
            messages.push_back(Received {std::chrono::steady_clock::now(), std::move(message)});
        }
        changed.notify_all();
    }
    std::lock_guard lock {mutex};
    // A newer connection may have taken the place already, and its pointer must survive the end of
    // this one.
    if (client == &socket) {
        client = nullptr;
    }
}

bool StudioServer::wait_for_client(std::chrono::milliseconds timeout) {
    std::unique_lock lock {mutex};
    // Returns at once if a client is already connected, and false if none appears in time.
    return changed.wait_for(lock, timeout, [this] { return client != nullptr; });
}

std::vector<StudioServer::Received> StudioServer::wait_for(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock {mutex};
    // The result of the wait is ignored: after a timeout the list may be shorter than count, so
    // callers have to check its size.
    changed.wait_for(lock, timeout, [&] { return messages.size() >= count; });
    return messages;
}

std::vector<StudioServer::Received> StudioServer::received() {
    std::lock_guard lock {mutex};
    return messages;
}

void StudioServer::send(const std::string& text) {
    // Holding the mutex while sending keeps serve from clearing the pointer and letting its socket
    // go in the meantime. Without a client the text is dropped.
    std::lock_guard lock {mutex};
    if (client != nullptr) {
        client->sendFrame(text.data(), static_cast<int>(text.size()), Poco::Net::WebSocket::FRAME_TEXT);
    }
}

void StudioServer::drop_client() {
    std::lock_guard lock {mutex};
    if (client != nullptr) {
        client->shutdown();
        // Clearing the pointer makes the serve loop leave at its next check, even if the peer does
        // not answer the close frame.
        client = nullptr;
    }
}

}  // namespace pelorn_test
