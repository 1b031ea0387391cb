#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>
#include <ostrel/motion.hpp>

#include "studio_server.hpp"
#include "test_driver.hpp"
#include "loopback.hpp"
#include "proc_figures.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::drivers;
using namespace std::chrono_literals;
using namespace pelorn_test;
using Received = StudioServer::Received;


std::vector<Received> named(const std::vector<Received>& all, const std::string& action) {
    std::vector<Received> result;
    std::copy_if(all.begin(), all.end(), std::back_inserter(result), [&](const Received& r) {
        // Asking a JSON array or number for a key with value() throws, so messages that are not
        // objects are sorted out first. A missing action reads as an empty string and does not
        // match.
        return r.message.is_object() && r.message.value("action", std::string {}) == action;
    });
    return result;
}

// Waits until the server has received at least count actions of the given name.
std::vector<Received> wait_for_named(StudioServer& server, const std::string& action, std::size_t count,
                                     std::chrono::milliseconds timeout = 3s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        auto found = named(server.received(), action);
        if (found.size() >= count) {
            return found;
        }
        std::this_thread::sleep_for(5ms);
    }
    // On timeout this returns whatever has arrived, possibly fewer than count, so callers check
    // the size before they index the result.
    return named(server.received(), action);
}

std::vector<double> positions_of(const nlohmann::json& command) {
    // A command without "data" makes at() throw, which fails the test at once.
    return command.at("data").get<std::vector<double>>();
}

void expect_near(const std::vector<double>& actual, const std::vector<double>& expected) {
    // Stops before the loop, which would otherwise read past the end of the shorter list.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t j = 0; j < actual.size(); ++j) {
        EXPECT_NEAR(actual[j], expected[j], 1e-9) << "joint " << j;
    }
}

class StudioSync : public ::testing::Test {
protected:
    void start(const std::string& address, unsigned short port = 8768) {
        server = std::make_unique<StudioServer>(address, port);
        // The driver finds the server through this variable, so start has to come before
        // studio_reconnect. It overwrites the address left by an earlier test; each test that
        // starts a server uses a loopback address of its own.
        setenv("OSTREL_STUDIO_URL", server->url().c_str(), 1);
    }

    std::unique_ptr<StudioServer> server;
};

// With sync turned off, reconnecting and disconnecting both succeed without doing anything, so
// callers need not check the setting first.
TEST_F(StudioSync, WithoutSyncNothingConnects) {
    TestDriver driver {six_axis_planner(), nullptr, false};
    EXPECT_TRUE(driver.studio_reconnect());
    EXPECT_EQ(driver.get_studio(), nullptr);
    EXPECT_FALSE(driver.studio_sync_thread.joinable());
    EXPECT_TRUE(driver.studio_disconnect());
}

// No server is started at this address. The attempt has to give up near its 0.5 s timeout and must
// not leave a sync thread behind; disconnecting afterwards still answers true.
TEST_F(StudioSync, AnUnreachableStudioAnswersFalseWithoutAThread) {
    setenv("OSTREL_STUDIO_URL", ("ws://" + pelorn_test::loopback(21, 1) + ":8768").c_str(), 1);
    TestDriver driver {six_axis_planner(), nullptr, true};
    driver.connect_timeout = 0.5;
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(driver.studio_reconnect());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
    EXPECT_FALSE(driver.studio_sync_thread.joinable());
    EXPECT_TRUE(driver.studio_disconnect());
}

TEST_F(StudioSync, RegistersThenMirrorsTheDesiredPositionEvery33Milliseconds) {
    start(pelorn_test::loopback(21, 2));
    TestDriver driver {six_axis_planner("arm"), nullptr, true};
    driver.place_robot(home);
    ASSERT_TRUE(driver.studio_reconnect());
    ASSERT_NE(driver.get_studio(), nullptr);
    EXPECT_TRUE(driver.studio_sync_thread.joinable());

    auto registered = wait_for_named(*server, "register-robot", 1);
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].message.at("commands").size(), 1u);
    // A driver for a single robot names it in the registration data and leaves out the "robot"
    // key, which is used to tell the members of a composite apart.
    EXPECT_EQ(registered[0].message["commands"][0].at("data"), (nlohmann::json {{"name", "arm"}}));
    EXPECT_FALSE(registered[0].message["commands"][0].contains("robot"));

    // Nothing is mirrored before the first control period.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(named(server->received(), "set-joint-position").empty());

    // One desired state, handed in directly, is enough: the thread repeats the latest one, which
    // gives the 16 messages and their 15 gaps.
    driver.on_desired_state(away, std::vector<double>(6, 0.0));
    auto mirrored = wait_for_named(*server, "set-joint-position", 16, 5s);
    ASSERT_GE(mirrored.size(), 16u);
    for (const auto& r : mirrored) {
        ASSERT_EQ(r.message.at("commands").size(), 1u);
        EXPECT_EQ(positions_of(r.message["commands"][0]), away);
        EXPECT_FALSE(r.message["commands"][0].contains("robot"));
    }
    std::vector<double> gaps;
    for (std::size_t i = 1; i < mirrored.size(); ++i) {
        gaps.push_back(std::chrono::duration<double, std::milli>(mirrored[i].at - mirrored[i - 1].at).count());
    }
    std::sort(gaps.begin(), gaps.end());
    // The middle one of the 15 gaps is used because a few late wake-ups would shift an average but
    // not the median.
    const double median = gaps[gaps.size() / 2];
    EXPECT_GE(median, 30.0);
    EXPECT_LT(median, 60.0);

    EXPECT_TRUE(driver.studio_disconnect());
    // No longer joinable means that disconnect has already joined the thread, so nothing is sent
    // through the removed client.
    EXPECT_FALSE(driver.studio_sync_thread.joinable());
    EXPECT_EQ(driver.get_studio(), nullptr);
    auto unregistered = wait_for_named(*server, "unregister-robot", 1);
    ASSERT_EQ(unregistered.size(), 1u);
    EXPECT_EQ(unregistered[0].message["commands"][0].at("data"), (nlohmann::json {{"name", "arm"}}));
}

// The cell has seven joints, six of the arm and one of the axis. A mirrored message carries one
// command per member, each with its own share of the joint list and the member's name.
TEST_F(StudioSync, MirrorsAPlayedMotionAndSplitsItByMemberRobot) {
    start(pelorn_test::loopback(21, 3));
    auto arm = RobotArm::generic_six_axis("arm");
    auto axis = std::make_shared<LinearAxis>("axis", 2.0);
    auto cell = std::make_shared<CompositeRobot>("cell", std::vector<std::shared_ptr<Robot>> {arm, axis});
    auto environment = std::make_shared<Environment>();
    environment->add_robot(cell);
    TestDriver driver {std::make_shared<Planner>(environment, 0.004), cell, true};
    std::vector<double> start_position(home);
    // The seventh value belongs to the axis, since joints follow the order in which the members
    // were given to the composite.
    start_position.push_back(0.5);
    driver.place_robot(start_position);
    ASSERT_TRUE(driver.studio_reconnect());
    driver.start_streaming();
    auto goal = away;
    goal.push_back(1.0);
    EXPECT_EQ(driver.run(straight_line(start_position, goal, 0.3)).code, Result::Success.code);

    // The motion is over at this point. Three messages beyond those counted make sure that the
    // last one was sent after the end and holds the goal, not a position on the way.
    const auto count = named(server->received(), "set-joint-position").size();
    auto mirrored = wait_for_named(*server, "set-joint-position", count + 3);
    ASSERT_GE(mirrored.size(), count + 3);
    const auto& last = mirrored.back().message.at("commands");
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[0].at("robot"), "arm");
    EXPECT_EQ(last[1].at("robot"), "axis");
    expect_near(positions_of(last[0]), away);
    expect_near(positions_of(last[1]), {1.0});
    auto registered = wait_for_named(*server, "register-robot", 1);
    EXPECT_EQ(registered[0].message["commands"][0].at("data"), (nlohmann::json {{"name", "cell"}}));
}

// No desired state is set and no period is played, so the sync thread has nothing to mirror, and
// any set-joint-position seen here is an answer to a request.
TEST_F(StudioSync, AnswersJointPositionRequestsForItsRobot) {
    start(pelorn_test::loopback(21, 4));
    TestDriver driver {six_axis_planner("arm"), nullptr, true};
    driver.place_robot(away);
    ASSERT_TRUE(driver.studio_reconnect());
    ASSERT_TRUE(server->wait_for_client(2s));
    wait_for_named(*server, "register-robot", 1);

    // A foreign robot, an unknown key, a key that is no string, an array and a missing key must
    // all be passed over in silence, without harming the handler, which still has to serve the
    // valid request below.
    server->send(R"({"key": "get-joint-position", "robot": "other"})");
    server->send(R"({"key": "something-else"})");
    server->send(R"({"key": 7})");
    server->send(R"([1, 2, 3])");
    server->send(R"({"robot": "arm"})");
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(named(server->received(), "set-joint-position").empty());

    server->send(R"({"key": "get-joint-position", "robot": "arm"})");
    auto answers = wait_for_named(*server, "set-joint-position", 1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(positions_of(answers[0].message["commands"][0]), away);

    driver.place_robot(home);
    // A request without a robot name is meant for this one as well. The robot was moved in
    // between, so the second answer shows that the position is read anew for each request.
    server->send(R"({"key": "get-joint-position"})");
    answers = wait_for_named(*server, "set-joint-position", 2);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(positions_of(answers[1].message["commands"][0]), home);
    EXPECT_TRUE(driver.studio_disconnect());
}

TEST_F(StudioSync, TheSyncThreadOutlivesALostOrRemovedClient) {
    start(pelorn_test::loopback(21, 5));
    TestDriver driver {six_axis_planner(), nullptr, true};
    ASSERT_TRUE(driver.studio_reconnect());
    driver.on_desired_state(home, std::vector<double>(6, 0.0));
    ASSERT_GE(wait_for_named(*server, "set-joint-position", 3).size(), 3u);
    // joinable() stays true after the thread function returns: the kernel's thread is what counts.
    const auto sync_thread = proc::ThreadIdsNamed("pelorn-studio");
    ASSERT_EQ(sync_thread.size(), 1u);

    // The application goes away: sends fail from now on, and the thread keeps looping.
    server->drop_client();
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(driver.studio_sync_thread.joinable());
    EXPECT_EQ(proc::ThreadIdsNamed("pelorn-studio"), sync_thread);
    driver.set_studio(nullptr);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(proc::ThreadIdsNamed("pelorn-studio"), sync_thread);

    // A new connection picks up again, on a thread of its own.
    ASSERT_TRUE(driver.studio_reconnect());
    ASSERT_TRUE(proc::ThreadsNamedCome("pelorn-studio", 1, 5s));  // the old one joined and released
    const auto new_thread = proc::ThreadIdsNamed("pelorn-studio");
    ASSERT_EQ(new_thread.size(), 1u);
    EXPECT_NE(new_thread, sync_thread);
    const auto before = named(server->received(), "set-joint-position").size();
    EXPECT_GE(wait_for_named(*server, "set-joint-position", before + 3).size(), before + 3);
    EXPECT_EQ(wait_for_named(*server, "register-robot", 2).size(), 2u);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(driver.studio_disconnect());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
}

TEST_F(StudioSync, AHandlerOutlivingItsDriverIsHarmless) {
    start(pelorn_test::loopback(21, 6));
    std::shared_ptr<ostrel::Studio> client;
    {
        TestDriver driver {six_axis_planner(), nullptr, true};
        ASSERT_TRUE(driver.studio_reconnect());
        // Holding a reference keeps the client, and the handler the driver installed on it, alive
        // past the driver's destruction at the end of this block.
        client = driver.get_studio();
        wait_for_named(*server, "register-robot", 1);
    }
    server->send(R"({"key": "get-joint-position"})");
    std::this_thread::sleep_for(200ms);
    // The request reaches a handler whose driver is gone. It must neither touch the destroyed
    // driver nor send an answer.
    EXPECT_TRUE(named(server->received(), "set-joint-position").empty());
}

}  // namespace
