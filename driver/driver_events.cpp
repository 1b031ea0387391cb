/*
 * Does the per-cycle work of a running motion and the cleanup at its end. Each cycle stores the
 * desired state, polls the pause and then, while events are pending, tests their triggers against
 * the time and position. An event whose trigger holds leaves the list before its action runs, so
 * it fires once. The list is guarded by events_mutex, and events_pending lets a cycle without
 * events skip that lock.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "driver/driver.hpp"
#include "driver/log.hpp"

namespace ostrel::drivers {

namespace {

long long microseconds_since_epoch() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::microseconds>(now).count();
}

// Moves `count` values starting at `first` to the front and drops the others: {10, 20, 30, 40}
// with first 1 and count 2 becomes {20, 30}. A list too short for that range, such as an empty
// acceleration, stays as it is.
void keep_joints(std::vector<double>& values, std::size_t first, std::size_t count) {
    if (values.size() < first + count) {
        return;
    }
    std::copy(values.begin() + static_cast<std::ptrdiff_t>(first),
              values.begin() + static_cast<std::ptrdiff_t>(first + count), values.begin());
    values.resize(count);
}

}  // namespace

// The first call creates the state with time 0.0 and no acceleration; later calls replace only
// position and velocity. The mutex is released before logging and events, so the studio sync
// thread waits for the copy alone.
void Driver::on_desired_state(const std::vector<double>& position, const std::vector<double>& velocity) {
    {
        std::lock_guard lock {desired_state_mutex};
        if (!desired_state) {
            desired_state = State {0.0, position, velocity, {}};
        } else {
            desired_state->position = position;
            desired_state->velocity = velocity;
        }
    }
    if (log_motions) {
        // One timestamp serves both log lines, so a position can be matched with its velocity.
        const auto step = microseconds_since_epoch();
        std::cout << "[ostrel.driver.log_motion] step=" << step << " | desired_position=[" << join(position, 6)
                  << "]\n"
                  << "[ostrel.driver.log_motion] step=" << step << " | desired_velocity=[" << join(velocity, 6)
                  << "]\n"
                  << std::flush;
    }
    poll_pause();
    if (events_pending.load()) {
        check_for_events(time_scaler.get_time(), position);
    }
}

void Driver::check_for_events(double time, const std::vector<double>& position) {
    std::lock_guard lock {events_mutex};
    // By index: an action may append events through add_event on this thread.
    for (std::size_t i = 0; i < events.size();) {
        bool holds = false;
        try {
            holds = events[i].first.function(robot, time, position, trajectory);
        } catch (...) {
            report_failed_event(std::current_exception());
            events.erase(events.begin() + static_cast<std::ptrdiff_t>(i));
            // The index stays, since the erase moved the next event into this place.
            continue;
        }
        if (!holds) {
            ++i;
            continue;
        }
        // Out of the list before it runs, so that an append cannot move the running action.
        const auto fired = std::move(events[i]);
        events.erase(events.begin() + static_cast<std::ptrdiff_t>(i));
        try {
            // Runs with events_mutex still held. The mutex is recursive, so an action can call
            // add_event on this thread, while other threads wait until the check is over.
            fired.second.function(time);
        } catch (...) {
            report_failed_event(std::current_exception());
        }
    }
    // Stored under the lock, so that a `true` set by add_event on another thread cannot be
    // overwritten by an outdated `false`.
    events_pending.store(!events.empty());
}

void Driver::report_failed_event(std::exception_ptr failure) {
    // A failing event must not end the streaming thread: it is dropped and the motion goes on.
    std::string what = "unknown error";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        what = error.what();
    } catch (...) {
    }
    log::log_<log::Level::Error>("driver", "An event failed and was dropped: " + what);
}

void Driver::add_event(const Trigger& trigger, const Action& action) {
    // Copied, and room made, before the lock, which the streaming thread takes every period while
    // events are pending: a copy may allocate, and copying a Python callable takes the interpreter
    // lock. Under the lock the event and the list's entries only move.
    std::pair<Trigger, Action> event {trigger, action};
    std::vector<std::pair<Trigger, Action>> room;
    for (;;) {
        std::size_t wanted;
        {
            std::lock_guard lock {events_mutex};
            // With spare capacity push_back does not reallocate, so nothing is allocated under the
            // lock.
            if (events.size() < events.capacity()) {
                events.push_back(std::move(event));
                events_pending.store(true);
                return;
            }
            // The list may have grown while the lock was free, so the room is measured again and
            // must hold one entry more than the list. If it does not, the loop reserves a larger
            // one.
            if (room.capacity() > events.size()) {
                for (auto& pending : events) {
                    room.push_back(std::move(pending));
                }
                room.push_back(std::move(event));
                // The emptied old list is freed with `room`, after the lock.
                events.swap(room);
                events_pending.store(true);
                return;
            }
            // Doubling leaves slack for events added before the next attempt: an empty list asks
            // for 4 places, one with 4 events for 12.
            wanted = 2 * events.size() + 4;
        }
        room.clear();
        room.reserve(wanted);
    }
}

void Driver::on_motion_did_finish() {
    running.exchange(false);
    std::optional<PendingPause> pause;
    {
        std::lock_guard lock {pause_mutex};
        pausing.exchange(false);
        // A pause does not change last_speed, so a motion that ends while paused leaves the
        // requested speed for the next one, not zero.
        apply_speed(last_speed);
        pause = take_pause();
    }
    settle(pause, false);
    total_motion_time.fetch_add(time_scaler.get_time());
    if (events_pending.load()) {
        // Events that have not fired by now are discarded with the motion. They are swapped into
        // this outer list so that their destructors run after events_mutex is released.
        std::vector<std::pair<Trigger, Action>> dropped;
        {
            std::lock_guard lock {events_mutex};
            dropped.swap(events);
            events_pending.store(false);
        }
    }
}

// Lists of different lengths do not match; a difference equal to the tolerance still does.
bool Driver::are_positions_within(const std::vector<double>& a, const std::vector<double>& b, double tolerance) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (std::abs(a[k] - b[k]) > tolerance) {
            return false;
        }
    }
    return true;
}

// Cuts a state of a larger robot down to this driver's joints. With offset 6 and 6 degrees of
// freedom, 12 values keep those at indices 6 to 11, while 8 values are too few and stay uncut.
void Driver::slice_state_offset(State& state) const {
    const auto n = state.position.size();
    if (n == degrees_of_freedom || n < offset + degrees_of_freedom) {
        return;
    }
    keep_joints(state.position, offset, degrees_of_freedom);
    keep_joints(state.velocity, offset, degrees_of_freedom);
    keep_joints(state.acceleration, offset, degrees_of_freedom);
}

}  // namespace ostrel::drivers
