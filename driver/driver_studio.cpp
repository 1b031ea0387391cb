/*
 * Keeps Studio informed of the robot's joint position in two ways: a sync thread sends the desired
 * position periodically, and a message handler answers requests with the current one. Connecting
 * stops the old thread, installs the handler, registers the robot and only then starts a new
 * thread. Both paths load the client from the same atomic pointer and send through
 * send_studio_action.
 */
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <exception>

#include <pthread.h>

#include <ostrel/error.hpp>

#include "driver/driver.hpp"
#include "driver/log.hpp"

namespace ostrel::drivers {

namespace {

// nanosleep writes the unslept time back into `remaining`, so a signal does not shorten the wait.
// 1500 ms becomes 1 s and 500000000 ns.
void sleep_milliseconds(std::size_t milliseconds) {
    timespec remaining {static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
    }
}

}  // namespace

std::shared_ptr<Studio> Driver::get_studio() const { return studio.load(); }

void Driver::set_studio(std::shared_ptr<Studio> client) { studio.store(std::move(client)); }

void Driver::stop_studio_sync_thread() {
    if (studio_sync_thread.joinable()) {
        studio_sync_active = false;
        studio_sync_thread.join();
    }
}

bool Driver::studio_reconnect() {
    if (!sync_with_studio) {
        return true;
    }
    // Assigning to a std::thread that is still joinable would terminate the program.
    stop_studio_sync_thread();
    try {
        auto client = std::make_shared<Studio>(false, false, 5.0);
        studio.store(client);
        // Installed before the client connects, so that its receive thread never sees the list change.
        client->on_message.push_back([link = studio_link](const nlohmann::json& message) {
            // The handler shares ownership of the link, so this mutex exists even after the driver
            // is gone. It stays locked during the call, which is what makes detach_studio wait.
            std::lock_guard lock {link->mutex};
            if (link->driver != nullptr) {
                link->driver->on_studio_message(message);
            }
        });
        client->reconnect(connect_timeout);
        client->run_action(Studio::Action("register-robot", nlohmann::json {{"name", robot->name}}));
    } catch (const OstrelError&) {
        return false;
    }
    // Set before the thread starts, because its loop tests the flag at once and an earlier stop
    // has cleared it.
    studio_sync_active = true;
    studio_sync_thread = std::thread {&Driver::studio_sync_task, this};
    // Linux limits a thread name to 15 characters; this one has 13.
    pthread_setname_np(studio_sync_thread.native_handle(), "pelorn-studio");
    return true;
}

void Driver::detach_studio() {
    // Waits for a handler running on the client's thread; none reaches this driver afterwards.
    std::lock_guard lock {studio_link->mutex};
    studio_link->driver = nullptr;
}

bool Driver::studio_disconnect() {
    // Stopped first, so that the sync thread sends no position after the robot is unregistered.
    stop_studio_sync_thread();
    if (auto client = studio.load()) {
        client->run_action(Studio::Action("unregister-robot", nlohmann::json {{"name", robot->name}}));
        studio.store(nullptr);
    }
    return true;
}

void Driver::studio_sync_task() {
    // A rate of 30 gives 33 ms, and a rate of 0 counts as 1, which avoids a division by zero. The
    // time spent sending adds to the period.
    const std::size_t period = 1000 / std::max<std::size_t>(studio_sync_rate, 1);
    std::vector<double> position;
    while (studio_sync_active) {
        bool have_position = false;
        {
            // Only the copy is made under the lock, so a slow send cannot hold up
            // on_desired_state.
            std::lock_guard lock {desired_state_mutex};
            if (desired_state) {
                position = desired_state->position;
                have_position = true;
            }
        }
        if (auto client = studio.load(); client && have_position) {
            send_studio_action(client, Studio::Events::set_joint_position(position, requested_robot));
        }
        sleep_milliseconds(period);
    }
}

void Driver::on_studio_message(const nlohmann::json& message) {
    if (message.value("key", std::string {}) != "get-joint-position") {
        return;
    }
    // A request that names no robot is answered too; only one naming another robot is ignored.
    if (message.contains("robot") && message["robot"].get<std::string>() != robot->name) {
        return;
    }
    const auto position = get_current_joint_position();
    if (auto client = studio.load()) {
        send_studio_action(client, Studio::Events::set_joint_position(position, requested_robot));
    }
}

void Driver::send_studio_action(const std::shared_ptr<Studio>& client, const Studio::Action& action) {
    // A failed send must neither stop the later ones nor end the thread; it is reported once.
    try {
        client->run_action(action);
        studio_send_failed = false;
    } catch (const std::exception& error) {
        // The exchange lets only the first of several failures in a row be logged; a successful
        // send arms the report again.
        if (!studio_send_failed.exchange(true)) {
            log::log_<log::Level::Error>("driver", std::string {"Could not send to Studio: "} + error.what());
        }
    } catch (...) {
        if (!studio_send_failed.exchange(true)) {
            log::log_<log::Level::Error>("driver", "Could not send to Studio.");
        }
    }
}

}  // namespace ostrel::drivers
