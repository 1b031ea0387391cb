/*
 * Finds a short joint motion between two states, counted in whole periods of dt. Each joint gets
 * one polynomial over a common duration, and the search over that duration doubles the period
 * count until the limits hold, then bisects. The count found is turned into samples whose ends are
 * overwritten with the requested states. When a motion with a free end position fails this way, a
 * ramp that takes the acceleration to zero is planned first and a second search continues from its
 * last sample.
 */
#include "profile.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <sstream>

namespace ostrel::detail {

namespace {

// Tests per period in feasible. With dt = 0.004 s the polynomials are tested every 0.001 s.
constexpr std::size_t checks_per_period = 4;

// Position as a polynomial in t of degree 5; velocity and acceleration are its derivatives.
struct Polynomial {
    std::array<double, 6> c {};

    double position(double t) const { return c[0] + t * (c[1] + t * (c[2] + t * (c[3] + t * (c[4] + t * c[5])))); }
    double velocity(double t) const {
        return c[1] + t * (2 * c[2] + t * (3 * c[3] + t * (4 * c[4] + t * 5 * c[5])));
    }
    double acceleration(double t) const { return 2 * c[2] + t * (6 * c[3] + t * (12 * c[4] + t * 20 * c[5])); }
    double jerk(double t) const { return 6 * c[3] + t * (24 * c[4] + t * 60 * c[5]); }
};

// Quintic through both states in time T.
Polynomial quintic(double p0, double v0, double a0, double p1, double v1, double a1, double T) {
    // The start state fixes c[0] to c[2], and the end state gives three linear equations for the
    // rest. T must be above zero, as it is a divisor. Rest to rest with h = 1 and T = 1 gives 10,
    // -15 and 6, which sum to 1.
    const double h = p1 - p0, T2 = T * T, T3 = T2 * T;
    Polynomial p;
    p.c[0] = p0;
    p.c[1] = v0;
    p.c[2] = a0 / 2;
    p.c[3] = (20 * h - (8 * v1 + 12 * v0) * T - (3 * a0 - a1) * T2) / (2 * T3);
    p.c[4] = (-30 * h + (14 * v1 + 16 * v0) * T + (3 * a0 - 2 * a1) * T2) / (2 * T3 * T);
    p.c[5] = (12 * h - 6 * (v1 + v0) * T + (a1 - a0) * T2) / (2 * T3 * T2);
    return p;
}

// Cubic velocity from (v0, a0) to (v1, a1) in time T; the position is its integral from p0.
Polynomial velocity_cubic(double p0, double v0, double a0, double v1, double a1, double T) {
    // d is the velocity change still missing if a0 were held for all of T. From rest to v1 = 1 in
    // T = 1, b2 = 3 and b3 = -2, so the velocity is 3t² - 2t³ and the end position is p0 + 0.5.
    const double d = v1 - v0 - a0 * T, e = a1 - a0;
    const double b3 = (e * T - 2 * d) / (T * T * T);
    const double b2 = (3 * d - e * T) / (T * T);
    Polynomial p;
    p.c[0] = p0;
    p.c[1] = v0;
    p.c[2] = a0 / 2;
    p.c[3] = b2 / 3;
    p.c[4] = b3 / 4;
    return p;
}

// The states and limits are held by reference and must outlive this object. The two limit vectors
// are copies, because make_problem may raise them for single joints.
struct Problem {
    const State& start;
    const State& goal;
    const JointLimits& limits;
    std::vector<double> velocity_limit, acceleration_limit;
    double dt;
    bool free_position;

    // n must be at least 1, since both fits divide by powers of T. All joints share T, so they
    // start and finish together.
    std::vector<Polynomial> polynomials(std::size_t n) const {
        const double T = static_cast<double>(n) * dt;
        std::vector<Polynomial> r(start.position.size());
        for (std::size_t j = 0; j < r.size(); ++j) {
            r[j] = free_position ? velocity_cubic(start.position[j], start.velocity[j], start.acceleration[j],
                                                  goal.velocity[j], goal.acceleration[j], T)
                                 : quintic(start.position[j], start.velocity[j], start.acceleration[j], goal.position[j],
                                           goal.velocity[j], goal.acceleration[j], T);
        }
        return r;
    }

    // Checked between the samples as well, so that no played motion is faster than the samples show.
    bool feasible(std::size_t n) const {
        const auto polys = polynomials(n);
        // The ends are left out, as their velocity and acceleration come from the boundary states
        // whatever n is. For n = 1 the tests fall at dt/4, dt/2 and 3dt/4.
        for (std::size_t i = 1; i < n * checks_per_period; ++i) {
            const double t = static_cast<double>(i) * dt / checks_per_period;
            for (std::size_t j = 0; j < polys.size(); ++j) {
                if (std::abs(polys[j].velocity(t)) > velocity_limit[j]) return false;
                if (std::abs(polys[j].acceleration(t)) > acceleration_limit[j]) return false;
                if (std::abs(polys[j].jerk(t)) > limits.max_jerk[j]) return false;
                // With a free end position the motion is judged by velocity, acceleration and jerk
                // alone.
                if (!free_position) {
                    const double p = polys[j].position(t);
                    if (p < limits.min_position[j] || p > limits.max_position[j]) return false;
                }
            }
        }
        return true;
    }
};

Problem make_problem(const State& start, const State& goal, const JointLimits& limits, double dt, bool free_position,
                     bool relax_for_goal = true) {
    Problem problem {start, goal, limits, limits.max_velocity, limits.max_acceleration, dt, free_position};
    for (std::size_t j = 0; j < start.position.size(); ++j) {
        // A boundary state beyond a limit (a measured state, or one that a caller rescaled) cannot
        // be refused without leaving the robot where it is; such a joint gets some room around it.
        const double v = std::max(std::abs(start.velocity[j]), relax_for_goal ? std::abs(goal.velocity[j]) : 0.0);
        // With a limit of 1.0, a boundary velocity of 1.2 raises this joint's limit to 1.8; one of
        // exactly 1.0 leaves it alone. The jerk limit is not raised.
        if (v > problem.velocity_limit[j]) problem.velocity_limit[j] = 1.5 * v;
        const double a =
            std::max(std::abs(start.acceleration[j]), relax_for_goal ? std::abs(goal.acceleration[j]) : 0.0);
        if (a > problem.acceleration_limit[j]) problem.acceleration_limit[j] = 1.5 * a;
    }
    return problem;
}

Trajectory sample(const Problem& problem, std::size_t n);

std::variant<Trajectory, std::string> single_profile(const State& start, const State& goal, const JointLimits& limits,
                                                   double dt, double minimum_duration, bool free_position) {
    const Problem problem = make_problem(start, goal, limits, dt, free_position);
    // lo is a count known to fail, with 0 standing for no motion at all; hi is the next candidate.
    std::size_t lo = 0;
    // The small subtraction keeps rounding in the division from adding a period: 3.0000000000001
    // gives 3, not 4.
    std::size_t hi = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(minimum_duration / dt - 1e-9)));
    if (hi > max_samples) hi = max_samples + 1;
    while (hi <= max_samples && !problem.feasible(hi)) {
        lo = hi;
        hi *= 2;
    }
    // Doubling can jump over the cap: from 1 it reaches 131072 and then 262144, so the cap itself
    // is tried before giving up.
    if (hi > max_samples) {
        if (lo < max_samples && problem.feasible(max_samples)) {
            hi = max_samples;
        } else {
            std::ostringstream s;
            s << "No trajectory within the joint limits lasts at most " << static_cast<double>(max_samples) * dt << " s.";
            return s.str();
        }
    }
    // Keeps the bisection from going below the minimum duration. If a minimum of 10 periods passes
    // at once, lo becomes 9 and the loop below does not run.
    const std::size_t floor = std::max<std::size_t>(
        lo, std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(minimum_duration / dt - 1e-9))) - 1);
    lo = floor;
    // hi stays a count that passed and lo one that failed or is too short. From lo = 4 and hi = 8,
    // a pass at 6 and a failure at 5 give 6.
    while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (problem.feasible(mid))
            hi = mid;
        else
            lo = mid;
    }

    return sample(problem, hi);
}

Trajectory sample(const Problem& problem, std::size_t n) {
    const State& start = problem.start;
    const State& goal = problem.goal;
    const std::size_t dof = start.position.size();
    const double dt = problem.dt;
    const bool free_position = problem.free_position;
    const auto polys = problem.polynomials(n);
    Trajectory trajectory(dof);
    trajectory.times.reserve(n + 1);
    trajectory.positions.reserve(n + 1);
    trajectory.velocities.reserve(n + 1);
    trajectory.accelerations.reserve(n + 1);
    for (std::size_t i = 0; i <= n; ++i) {
        // Computed from the index rather than summed up, so rounding does not build up over long
        // trajectories.
        const double t = static_cast<double>(i) * dt;
        std::vector<double> p(dof), v(dof), a(dof);
        for (std::size_t j = 0; j < dof; ++j) {
            p[j] = polys[j].position(t);
            v[j] = polys[j].velocity(t);
            a[j] = polys[j].acceleration(t);
        }
        trajectory.times.push_back(t);
        trajectory.positions.push_back(std::move(p));
        trajectory.velocities.push_back(std::move(v));
        trajectory.accelerations.push_back(std::move(a));
    }
    // The ends are the requested states exactly, not their polynomial rounding.
    trajectory.positions.front() = start.position;
    trajectory.velocities.front() = start.velocity;
    trajectory.accelerations.front() = start.acceleration;
    // A free end position has no requested value, so the polynomial's own result stays.
    if (!free_position) trajectory.positions.back() = goal.position;
    trajectory.velocities.back() = goal.velocity;
    trajectory.accelerations.back() = goal.acceleration;
    trajectory.duration = trajectory.times.back();
    return trajectory;
}

}  // namespace

std::variant<Trajectory, std::string> plan_profile(const State& start, const State& goal, const JointLimits& limits,
                                                   double dt, double minimum_duration, bool free_position) {
    auto single = single_profile(start, goal, limits, dt, minimum_duration, free_position);
    if (!free_position || std::holds_alternative<Trajectory>(single)) return single;

    // One cubic velocity cannot both keep the jerk small and not overshoot in velocity when the
    // start accelerates hard. Ramp the acceleration linearly to zero within the jerk limit first,
    // then reach the goal from there.
    const std::size_t dof = start.position.size();
    // A linear ramp from a to zero has a jerk of |a| / ramp, so the joint that needs longest sets
    // the time for all. An acceleration of 2 with a jerk limit of 20 needs 0.1 s, which is 25
    // periods of 0.004 s.
    double ramp = dt;
    for (std::size_t j = 0; j < dof; ++j) ramp = std::max(ramp, std::abs(start.acceleration[j]) / limits.max_jerk[j]);
    const auto n1 = static_cast<std::size_t>(std::ceil(ramp / dt - 1e-9));
    const double t1 = static_cast<double>(n1) * dt;
    State level {0, start.position, start.velocity, std::vector<double>(dof, 0.0)};
    // The area under the linear ramp is the velocity gained. With exactly this value the cubic
    // term of velocity_cubic cancels, which is what makes the acceleration linear.
    for (std::size_t j = 0; j < dof; ++j) level.velocity[j] += start.acceleration[j] * t1 / 2;
    // The end velocity is computed here, not requested, so it must not loosen the limits. A start
    // at 0.9 that would ramp up to 1.1 against a limit of 1.0 is refused, and the first search's
    // explanation is returned.
    const Problem first = make_problem(start, level, limits, dt, true, false);
    if (!first.feasible(n1)) return single;
    Trajectory trajectory = sample(first, n1);
    // The time spent on the ramp counts towards the minimum: 0.5 s with a ramp of 0.1 s leaves 0.4
    // s.
    auto rest = single_profile(trajectory.back(), goal, limits, dt, std::max(0.0, minimum_duration - t1), true);
    if (auto* e = std::get_if<std::string>(&rest)) return *e;
    // The second part starts with the ramp's last state, and append merges the two into one
    // sample.
    trajectory.append(std::get<Trajectory>(rest));
    return trajectory;
}

}  // namespace ostrel::detail
