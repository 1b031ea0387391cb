/*
 * Runs the Studio client against a WebSocket server inside the test process and checks the JSON it
 * sends, the messages it hands to its handlers, and how it copes with lost or silent peers.
 * FakeStudio listens on a free port, publishes its address in an environment variable and queues
 * incoming frames for next. A Studio reads that variable when it is constructed, so the server or
 * the variable must be set up first. Server threads and the test thread share the queue and the
 * current connection under one mutex, and handlers run on the client's receive thread, so their
 * data needs a lock or an atomic.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <thread>

#include <Poco/Buffer.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/WebSocket.h>

#include <ostrel/error.hpp>
#include <ostrel/studio.hpp>
#include "loopback.hpp"

using namespace ostrel;
using namespace std::chrono_literals;
using Poco::Net::WebSocket;

namespace {

// A studio application on loopback: records the text frames it receives and sends what the
// test asks it to.
class FakeStudio {
public:
    // Port 0 lets the system choose a free port, which is then read back from the bound socket to
    // build the address. The server takes ownership of the factory and the parameters.
    explicit FakeStudio(const std::string& ip)
        : socket(Poco::Net::SocketAddress(ip, 0)), server(new Factory(*this), socket, new Poco::Net::HTTPServerParams) {
        server.start();
        url = "ws://" + ip + ":" + std::to_string(socket.address().port()) + "/";
        setenv("OSTREL_STUDIO_URL", url.c_str(), 1);
    }
    // The flag is raised before the server stops, so handler loops see it after at most one
    // receive time-out of 50 ms.
    ~FakeStudio() {
        stopping = true;
        server.stopAll(true);
    }

    // The next text frame the client sent, or "" after the time-out.
    std::string next(std::chrono::milliseconds timeout = 2000ms) {
        std::unique_lock lock(mutex);
        // The predicate returns at once for a frame that is already queued and ignores spurious
        // wake-ups. Each successful call removes one frame, so tests read them in the order sent.
        if (!changed.wait_for(lock, timeout, [&] { return !received.empty(); })) return "";
        std::string s = received.front();
        received.pop_front();
        return s;
    }

    bool wait_connected() {
        // The client can finish connecting before the server thread has registered the socket, so
        // a test must wait here before it calls send.
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 2s, [&] { return client != nullptr; });
    }

    void send(const std::string& text, int flags = WebSocket::FRAME_TEXT) {
        // Holding the mutex during the send keeps the socket alive: its handler needs the same
        // mutex to clear client before the socket is destroyed.
        std::lock_guard lock(mutex);
        ASSERT_NE(client, nullptr);
        client->sendFrame(text.data(), static_cast<int>(text.size()), flags);
    }

    void close_client() {
        std::lock_guard lock(mutex);
        if (client) client->shutdown();
    }

    std::string url;

private:
    struct Handler : Poco::Net::HTTPRequestHandler {
        explicit Handler(FakeStudio& s) : studio(s) {}
        void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
            // Constructing the WebSocket answers the upgrade request. It lives on this handler's
            // stack, so the pointer stored in client is valid only until the handler returns.
            WebSocket ws(request, response);
            // The time-out of 50000 microseconds brings the loop back regularly to look at
            // stopping. It surfaces as a TimeoutException, which is swallowed below.
            ws.setReceiveTimeout(Poco::Timespan(0, 50000));
            {
                std::lock_guard lock(studio.mutex);
                studio.client = &ws;
            }
            studio.changed.notify_all();
            Poco::Buffer<char> buffer(0);
            while (!studio.stopping) {
                int flags = 0;
                try {
                    // receiveFrame appends to the buffer, so the previous frame must be dropped
                    // first.
                    buffer.resize(0);
                    const int n = ws.receiveFrame(buffer, flags);
                    // A closed connection gives no bytes and no text opcode, which ends the loop.
                    // An empty text frame also has no bytes but is a real message and is kept. A
                    // close frame can carry a payload, hence the separate test after this one.
                    if (n <= 0 && (flags & WebSocket::FRAME_OP_BITMASK) != WebSocket::FRAME_OP_TEXT) break;
                    if ((flags & WebSocket::FRAME_OP_BITMASK) == WebSocket::FRAME_OP_CLOSE) break;
                    std::lock_guard lock(studio.mutex);
                    studio.received.emplace_back(buffer.begin(), buffer.size());
                    studio.changed.notify_all();
                } catch (const Poco::TimeoutException&) {
                } catch (...) {
                    break;
                }
            }
            // The lock is released before ws is destroyed, so no other thread can pick up a
            // pointer to a dead socket.
            std::lock_guard lock(studio.mutex);
            // A newer connection may already have taken its place.
            if (studio.client == &ws) studio.client = nullptr;
        }
        FakeStudio& studio;
    };
    struct Factory : Poco::Net::HTTPRequestHandlerFactory {
        explicit Factory(FakeStudio& s) : studio(s) {}
        Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
            return new Handler(studio);
        }
        FakeStudio& studio;
    };

    // Guards received and client; changed is notified when a frame is queued or a client is
    // registered.
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> received;
    WebSocket* client = nullptr;
    std::atomic<bool> stopping {false};
    Poco::Net::ServerSocket socket;
    // Declared last so that it is destroyed first, while the mutex and queue that its handler
    // threads use still exist.
    Poco::Net::HTTPServer server;
};

}  // namespace

TEST(Studio, ActionsArriveAsEncoded) {
    FakeStudio app(pelorn_test::loopback(11, 1));
    Studio studio(false, false, 5.0);
    ASSERT_TRUE(studio.reconnect(2.0));
    EXPECT_TRUE(studio.is_connected());

    EXPECT_TRUE(studio.run_action(Studio::Action("register-robot", {{"name", "arm"}})));
    // Keys come out in alphabetical order because the JSON object sorts them, which makes
    // comparing whole strings reliable. A command without a robot has no such key.
    EXPECT_EQ(app.next(), R"({"action":"register-robot","commands":[{"data":{"name":"arm"}}]})");

    EXPECT_TRUE(studio.run_action(Studio::Events::set_joint_position({0.5, -1.25, 2})));
    // Joint positions are sent as floating-point numbers, so 2 appears as 2.0.
    EXPECT_EQ(app.next(), R"({"action":"set-joint-position","commands":[{"data":[0.5,-1.25,2.0]}]})");

    auto arm = std::make_shared<Robot>("arm", 2);
    auto axis = std::make_shared<Robot>("axis", 1);
    auto cell = std::make_shared<CompositeRobot>("cell", std::vector<std::shared_ptr<Robot>> {arm, axis});
    // Given a composite, the positions are divided by member: the first two go to arm and the
    // third to axis.
    EXPECT_TRUE(studio.run_action(Studio::Events::set_joint_position({1, 2, 3}, cell)));
    EXPECT_EQ(app.next(),
              R"({"action":"set-joint-position","commands":[{"data":[1.0,2.0],"robot":"arm"},{"data":[3.0],"robot":"axis"}]})");

    // Fewer positions than joints: the last member gets what is left.
    EXPECT_TRUE(studio.run_action(Studio::Events::set_joint_position({1, 2}, cell)));
    EXPECT_EQ(app.next(),
              R"({"action":"set-joint-position","commands":[{"data":[1.0,2.0],"robot":"arm"},{"data":[],"robot":"axis"}]})");

    // Unset parts of a command are left out, not sent as null. The second command has neither data
    // nor robot and becomes an empty object.
    Studio::Action bare("ping");
    bare.commands.push_back(Studio::Command {std::nullopt, "arm"});
    bare.commands.push_back(Studio::Command {});
    EXPECT_TRUE(studio.run_action(bare));
    EXPECT_EQ(app.next(), R"({"action":"ping","commands":[{"robot":"arm"},{}]})");

    // An enumeration that yields nothing gives no commands.
    auto nobody = std::make_shared<CompositeRobot>("nobody", std::vector<std::shared_ptr<Robot>> {});
    EXPECT_TRUE(studio.run_action(Studio::Events::set_joint_position({1}, nobody)));
    EXPECT_EQ(app.next(), R"({"action":"set-joint-position","commands":[]})");
}

TEST(Studio, MessagesReachEveryHandler) {
    FakeStudio app(pelorn_test::loopback(11, 2));
    Studio studio(false, false, 5.0);
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> first, second;
    studio.on_message.push_back([&](const nlohmann::json& j) {
        std::lock_guard lock(mutex);
        first.push_back(j.dump());
        cv.notify_all();
    });
    // It stands between the two recording handlers on purpose: the last one can receive messages
    // only if an exception in this one is contained.
    studio.on_message.push_back([](const nlohmann::json& j) { (void)j.at("missing").get<std::string>(); });  // throws
    studio.on_message.emplace_back([&](const nlohmann::json& j) {
        std::lock_guard lock(mutex);
        second.push_back(j.dump());
        cv.notify_all();
    });
    // The handlers are added before connecting, so the receive thread finds the full list from the
    // first message on.
    studio.reconnect(2.0);
    ASSERT_TRUE(app.wait_connected());

    // Five frames make three messages: the invalid text is dropped and the two fragments are
    // joined.
    app.send(R"({"key":"get-joint-position"})");
    app.send("not json");
    // The text opcode without the final flag marks an unfinished message; the continuation frame
    // below carries that flag.
    app.send(R"({"key":)", WebSocket::FRAME_OP_TEXT);  // a message in two fragments
    app.send(R"("x","robot":"arm"})", static_cast<int>(WebSocket::FRAME_FLAG_FIN) | static_cast<int>(WebSocket::FRAME_OP_CONT));
    app.send(R"([1,2])");

    std::unique_lock lock(mutex);
    // second is filled by the last handler, so once it holds three entries the first handler has
    // already seen the same messages.
    ASSERT_TRUE(cv.wait_for(lock, 3s, [&] { return second.size() == 3; }));
    const std::vector<std::string> expected {R"({"key":"get-joint-position"})", R"({"key":"x","robot":"arm"})", "[1,2]"};
    EXPECT_EQ(first, expected);
    EXPECT_EQ(second, expected);
}

TEST(Studio, UnreachableApplicationRaisesWithinTheTimeout) {
    // Nobody listens: refused at once.
    const std::string refused = "ws://" + pelorn_test::loopback(11, 3) + ":9/";
    setenv("OSTREL_STUDIO_URL", refused.c_str(), 1);
    Studio studio(false, false, 5.0);
    // The exception is caught by hand because its tag and message are examined, and the message
    // must name the address that failed.
    try {
        studio.reconnect(1.0);
        FAIL() << "no error";
    } catch (const OstrelError& e) {
        EXPECT_EQ(e.tag, "studio");
        EXPECT_THAT(e.message, testing::HasSubstr(refused));
    }
    EXPECT_FALSE(studio.is_connected());
    // Sending without a connection reports false, unlike reconnect, which throws.
    EXPECT_FALSE(studio.run_action(Studio::Action("register-robot", {{"name", "arm"}})));
    // The second argument makes the constructor connect at once, so the failure appears there.
    EXPECT_THROW(Studio(false, true, 1.0), OstrelError);

    // Something listens but never answers the handshake: the time-out bounds the wait.
    Poco::Net::ServerSocket silent(Poco::Net::SocketAddress(pelorn_test::loopback(11, 3), 0));
    const std::string url = "ws://" + pelorn_test::loopback(11, 3) + ":" + std::to_string(silent.address().port());
    setenv("OSTREL_STUDIO_URL", url.c_str(), 1);
    Studio mute(false, false, 5.0);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_THROW(mute.reconnect(0.5), OstrelError);
    const auto waited = std::chrono::steady_clock::now() - begin;
    // The lower bound shows that the client really waited instead of failing at once, and the
    // upper one that the 0.5 s given to reconnect ended the wait.
    EXPECT_GE(waited, 400ms);
    EXPECT_LT(waited, 2s);

    setenv("OSTREL_STUDIO_URL", ("http://" + pelorn_test::loopback(11, 3) + ":9/").c_str(), 1);
    EXPECT_THROW(Studio(false, false, 1.0).reconnect(1.0), OstrelError);
    EXPECT_THROW(Studio(false, false, 1.0).reconnect(-1), OstrelError);
}

TEST(Studio, AddressDefaultsToTheLocalApplication) {
    // Earlier tests in the same process may have left the variable set, so it is removed before
    // the default is read. No connection is made in this test.
    unsetenv("OSTREL_STUDIO_URL");
    EXPECT_EQ(Studio(false, false, 1.0).url, "ws://127.0.0.1:8768");
    setenv("OSTREL_STUDIO_URL", "ws://127.10.1.4:1234/studio", 1);
    EXPECT_EQ(Studio(false, false, 1.0).url, "ws://127.10.1.4:1234/studio");
}

TEST(Studio, LostOrHostileApplicationNeverBreaksTheClient) {
    FakeStudio app(pelorn_test::loopback(11, 5));
    auto studio = std::make_shared<Studio>(false, false, 5.0);
    std::atomic<int> calls {0};
    studio->on_message.push_back([&](const nlohmann::json&) { ++calls; });
    studio->reconnect(2.0);
    ASSERT_TRUE(app.wait_connected());

    // A message beyond the client's size limit closes the connection; no handler sees it.
    app.send(std::string(2 << 20, ' '));
    // The client notices the oversized message, 2 << 20 or 2097152 characters, on its own thread,
    // so the state is polled for up to 3 s.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (studio->is_connected() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(studio->is_connected());
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(studio->run_action(Studio::Action("x", 1)));

    // A handler may release the client that calls it.
    studio->reconnect(2.0);
    ASSERT_TRUE(app.wait_connected());
    std::atomic<bool> released {false};
    // Dropping the test's only reference inside a callback may end the client's life on its own
    // receive thread. A destructor that waited for that thread would then wait for itself.
    studio->on_message.push_back([&studio, &released](const nlohmann::json&) {
        studio.reset();
        released = true;
    });
    // wait_connected only tells that some connection is registered, so the pause gives the new one
    // time to replace the lost one.
    std::this_thread::sleep_for(100ms);
    app.send("{}");
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (!released && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(released);
    // The handlers refer to local variables of this test, which must not go out of scope while
    // that thread is still running.
    std::this_thread::sleep_for(300ms);  // the detached receive thread winds down
}
