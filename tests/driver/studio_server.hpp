#pragma once
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/WebSocket.h>
#include <nlohmann/json.hpp>

namespace pelorn_test {

// A stand-in for the studio application: a WebSocket server on a loopback address that records every
// message it receives, with its arrival time, and can send text to the connected client.
class StudioServer {
public:
    struct Received {
        std::chrono::steady_clock::time_point at;
        nlohmann::json message;
    };

    StudioServer(const std::string& address, unsigned short port);
    ~StudioServer();

    std::string url() const;
    bool wait_for_client(std::chrono::milliseconds timeout);
    // Waits until at least count messages have arrived; returns all received so far.
    std::vector<Received> wait_for(std::size_t count, std::chrono::milliseconds timeout);
    std::vector<Received> received();
    void send(const std::string& text);
    // Closes the client's connection from the server's side.
    void drop_client();

    // Used by the connection handler.
    void serve(Poco::Net::WebSocket& socket);

private:
    std::string address;
    unsigned short port;
    std::unique_ptr<Poco::Net::HTTPServer> server;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Received> messages;
    Poco::Net::WebSocket* client {nullptr};
    bool stopping {false};
};

}  // namespace pelorn_test
