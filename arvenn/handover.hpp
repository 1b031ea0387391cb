#pragma once
#include <cstdint>

#include <ostrel/state.hpp>
#include <ostrel/trajectory.hpp>

namespace ostrel::drivers {

// Where a new trajectory takes over from the one being played.
//
// The caller's thread reserves a playback time on the played trajectory's own time axis, a lead
// ahead of where playback stands (the lead in wall-clock time, times the effective speed), takes
// the played trajectory's state there (at full speed, as the trajectory holds it) and plans from
// it. The streaming thread switches at the first cycle whose playback time has reached the
// reserved one. That time lies past the reservation by part of a period, and the new trajectory,
// whose first sample is the old one's state at the reserved time, is played from as far in: every
// step around the switch is the motion's own, without a jump or a short step. A reservation that
// playback has passed by the time the plan is ready (planning took longer than the lead, the
// speed rose, the motion ended or another one started) is never handed over: the caller plans
// again from a new reservation with twice the lead, and in the end from the played trajectory's
// end, which playback cannot pass.
struct HandOver {
    // Off when nothing is played: the new trajectory starts from the measured state at once.
    bool from_playback {false};
    // The playback time on the played trajectory at which the new one takes over.
    double at {0.0};
    // Playback stood still (paused) when reserved: the state there is at rest.
    bool held {false};
    // The streaming thread's count of started and ended playbacks when reserved.
    std::uint64_t epoch {0};
};

// The lead of a reservation, in wall-clock seconds: a few control periods, and twice what the
// last plan took for a command that is planned, doubled at every attempt that came too late.
double handover_lead(double delta_time, double planning_seconds, bool planned, int attempt);

// Playback times closer than this count as one: a paused playback drifts back by far less.
inline constexpr double handover_tolerance = 1e-9;

// The state that playback gives at `time` on the trajectory, as TimeScaler::next interpolates
// it, unscaled: the samples linearly interpolated in time, the last sample from the duration on.
// The trajectory has samples.
State playback_state_at(const Trajectory& trajectory, double time);

}  // namespace ostrel::drivers
