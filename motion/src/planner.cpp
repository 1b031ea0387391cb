/*
 * Turns motions into sampled trajectories. A named or given Motion is first resolved, which makes
 * joint values of its start, waypoints and goal; the low-level overload then checks them against
 * the robot's limits and joins one profile per segment. Planning problems come back as
 * PlanningError values that each step hands up unchanged, while the Planner constructor throws on
 * bad arguments. Stored motions are guarded by a mutex that is held for the lookup, not for the
 * planning.
 */
#include "ostrel/planner.hpp"

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "profile.hpp"

namespace ostrel {

namespace {

using Joints = std::vector<double>;

// Default stream formatting keeps messages short: 0.5 prints as 0.5, where std::to_string would
// give 0.500000.
std::string number(double v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

// The limits of a robot, padded so that every joint has all four; an error when a joint has no
// usable velocity or acceleration limit.
std::variant<detail::JointLimits, PlanningError> limits_of(const Robot& robot) {
    const std::size_t n = robot.get_degrees_of_freedom();
    // Copies at most n entries and fills the rest: {2} with n = 3 and fill 0 becomes {2, 0, 0}.
    auto pick = [n](const std::vector<double>& from, double fill) {
        std::vector<double> r(n, fill);
        for (std::size_t i = 0; i < n && i < from.size(); ++i) r[i] = from[i];
        return r;
    };
    constexpr double inf = std::numeric_limits<double>::infinity();
    // The fill values decide what a missing limit means. A missing position or jerk limit becomes
    // infinite and is accepted as unbounded; a missing velocity or acceleration limit becomes 0
    // and is rejected below.
    detail::JointLimits l {pick(robot.min_position, -inf), pick(robot.max_position, inf), pick(robot.max_velocity, 0),
                           pick(robot.max_acceleration, 0), pick(robot.max_jerk, inf)};
    for (std::size_t i = 0; i < n; ++i) {
        // Writing !(x > 0) instead of x <= 0 also rejects NaN, for which both comparisons are
        // false. Position limits need the explicit isnan for the same reason.
        if (!(l.max_velocity[i] > 0) || !(l.max_acceleration[i] > 0) || std::isnan(l.min_position[i]) ||
            !(l.max_jerk[i] > 0) || std::isnan(l.max_position[i]) || l.min_position[i] > l.max_position[i])
            return PlanningError {"Robot '" + robot.name + "' has no usable limits for joint " + std::to_string(i) + "."};
    }
    return l;
}

// The length is compared first, so the loop and later code that indexes by joint stay in range. An
// empty optional means the values are fine.
std::optional<PlanningError> check_values(const Joints& v, std::size_t n, const std::string& what) {
    if (v.size() != n)
        return PlanningError {"The " + what + " has " + std::to_string(v.size()) + " joint values, but the robot has " +
                              std::to_string(n) + " degrees of freedom."};
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(v[i]))
            return PlanningError {"The " + what + " of joint " + std::to_string(i) + " is not a finite number."};
    return std::nullopt;
}

// Call this after check_values: a NaN would pass both comparisons, and a vector longer than the
// limits would be read past their end. A value exactly on a limit is accepted.
std::optional<PlanningError> check_within(const Joints& p, const detail::JointLimits& l, const std::string& what) {
    for (std::size_t i = 0; i < p.size(); ++i)
        if (p[i] < l.min_position[i] || p[i] > l.max_position[i])
            return PlanningError {"The " + what + " of joint " + std::to_string(i) + " (" + number(p[i]) +
                                  ") is outside its limits [" + number(l.min_position[i]) + ", " +
                                  number(l.max_position[i]) + "]."};
    return std::nullopt;
}

// A waypoint as a full state; empty velocity or acceleration means zero.
std::variant<State, PlanningError> state_of(const Waypoint& w, std::size_t n, const std::string& what,
                                            bool need_position = true) {
    State s;
    // An empty position is replaced by zeros only when the caller does not need one. Otherwise it
    // stays empty and fails the length check below for a robot with joints.
    s.position = need_position || !w.position.empty() ? w.position : Joints(n, 0.0);
    s.velocity = w.velocity.empty() ? Joints(n, 0.0) : w.velocity;
    s.acceleration = w.acceleration.empty() ? Joints(n, 0.0) : w.acceleration;
    if (auto e = check_values(s.position, n, what + " position")) return *e;
    if (auto e = check_values(s.velocity, n, what + " velocity")) return *e;
    if (auto e = check_values(s.acceleration, n, what + " acceleration")) return *e;
    return s;
}

// Lists the members by starting from null and asking for the successor of each one until null
// comes back. resolve_map counts joint offsets in this order.
std::vector<std::shared_ptr<Robot>> members_of(const std::shared_ptr<Robot>& robot) {
    std::vector<std::shared_ptr<Robot>> r;
    // Bounded, in case a robot's enumeration never ends.
    for (auto m = robot->get_next_robot(nullptr); m && r.size() < 1000; m = robot->get_next_robot(m)) r.push_back(m);
    return r;
}

// Turns a point of a motion into joint values of the robot. seed: the joint values that inverse
// kinematics starts from when the point gives none, and the values of robots a map leaves out.
std::variant<Waypoint, PlanningError> resolve(const TargetPoint& point, const std::shared_ptr<Robot>& robot,
                                              const std::optional<Joints>& seed, const std::string& what);

std::variant<Waypoint, PlanningError> resolve_cartesian(const CartesianWaypoint& c, const std::shared_ptr<Robot>& robot,
                                                        const std::optional<Joints>& seed, const std::string& what) {
    // The cast gives null for a robot that is not an arm, such as a composite one. There, a
    // Cartesian point has to be given per member through a map.
    const auto arm = std::dynamic_pointer_cast<RobotArm>(robot);
    if (!arm)
        return PlanningError {"The " + what + " is a Cartesian waypoint, but robot '" + robot->name +
                              "' is not a robot arm; give it joint values or a point per member robot."};
    // The waypoint's own reference configuration wins over the seed. Inverse kinematics needs some
    // joint values to start from, so having neither is an error.
    Joints start;
    if (c.reference_config)
        start = *c.reference_config;
    else if (seed)
        start = *seed;
    else
        return PlanningError {"The " + what + " is a Cartesian waypoint without a reference configuration, and no start "
                              "is known to seed the inverse kinematics."};
    // Covers the seed as well as the reference configuration, before either reaches the solver.
    if (start.size() != arm->get_degrees_of_freedom())
        return PlanningError {"The reference configuration of the " + what + " has " + std::to_string(start.size()) +
                              " joint values, but robot '" + arm->name + "' has " +
                              std::to_string(arm->get_degrees_of_freedom()) + "."};
    // The frame is relative to the waypoint's origin: with unrotated frames, an origin at x = 1
    // and a frame at x = 0.2 put the target at x = 1.2.
    const Frame target = c.origin * c.frame;
    auto q = arm->inverse_kinematics(target, start);
    if (!q) {
        const auto e = target.to_euler();
        std::ostringstream s;
        s << "Inverse kinematics failed for the " << what << ": robot '" << arm->name
          << "' cannot reach the TCP pose at x=" << e[0] << ", y=" << e[1] << ", z=" << e[2] << " m within its joint limits.";
        return PlanningError {s.str()};
    }
    return Waypoint(*q);
}

std::variant<Waypoint, PlanningError> resolve_map(const points::RobotMap<Joints, Waypoint, CartesianWaypoint>& map,
                                                  const std::shared_ptr<Robot>& robot, const std::optional<Joints>& seed,
                                                  const std::string& what) {
    const auto members = members_of(robot);
    // Unknown names are rejected up front. The main loop goes by member and looks each one up in
    // the map, so it would pass over a misspelled name without noticing.
    for (const auto& [name, _] : map) {
        bool known = false;
        for (const auto& m : members) known = known || m->name == name;
        if (!known)
            return PlanningError {"The " + what + " names robot '" + name + "', which is not a member of robot '" +
                                  robot->name + "'."};
    }
    Waypoint result;
    std::size_t offset = 0;
    for (const auto& m : members) {
        const std::size_t n = m->get_degrees_of_freedom();
        // Cuts this member's part out of the seed. For members with 6 and 2 joints and a seed of 8
        // values, the first gets entries 0 to 5 and the second 6 and 7. If the seed is too short,
        // the member gets none.
        std::optional<Joints> member_seed;
        if (seed && offset + n <= seed->size())
            member_seed = Joints(seed->begin() + static_cast<std::ptrdiff_t>(offset),
                                 seed->begin() + static_cast<std::ptrdiff_t>(offset + n));
        Waypoint part;
        const auto it = map.find(m->name);
        if (it != map.end()) {
            TargetPoint member_point;
            // A map entry has its own variant type, so the held value is moved over into a
            // TargetPoint, and resolve can treat it like a point of a single robot.
            std::visit([&](const auto& p) { member_point = p; }, it->second);
            auto r = resolve(member_point, m, member_seed, what + " of robot '" + m->name + "'");
            if (auto* e = std::get_if<PlanningError>(&r)) return *e;
            part = std::get<Waypoint>(std::move(r));
        } else if (member_seed) {
            part = Waypoint(*member_seed);  // a robot the map leaves out stays where it starts
        } else {
            return PlanningError {"The " + what + " gives no point for robot '" + m->name + "'."};
        }
        // Empty velocities and accelerations become zeros before joining. Otherwise a member that
        // leaves them out would add nothing, and the values of the members after it would slide
        // onto the wrong joints.
        auto s = state_of(part, n, what + " of robot '" + m->name + "'");
        if (auto* e = std::get_if<PlanningError>(&s)) return *e;
        const State& st = std::get<State>(s);
        result.position.insert(result.position.end(), st.position.begin(), st.position.end());
        result.velocity.insert(result.velocity.end(), st.velocity.begin(), st.velocity.end());
        result.acceleration.insert(result.acceleration.end(), st.acceleration.begin(), st.acceleration.end());
        offset += n;
    }
    // Members with 6 and 1 joints under a robot that reports 8 end here, since the joined vectors
    // would not match its joints. It also stops a robot that lists no members but has joints.
    if (offset != robot->get_degrees_of_freedom())
        return PlanningError {"The member robots of robot '" + robot->name + "' have " + std::to_string(offset) +
                              " joints together, but it has " + std::to_string(robot->get_degrees_of_freedom()) + "."};
    return result;
}

std::variant<Waypoint, PlanningError> resolve(const TargetPoint& point, const std::shared_ptr<Robot>& robot,
                                              const std::optional<Joints>& seed, const std::string& what) {
    // The case numbers follow the order of the alternatives in TargetPoint, so reordering that
    // variant means changing them here. Joint values and waypoints pass through unchecked; their
    // length and values are checked when the low-level motion is planned.
    switch (point.index()) {
        case 0: return Waypoint(std::get<0>(point));
        case 1: return std::get<1>(point);
        case 2: return resolve_cartesian(std::get<2>(point), robot, seed, what);
        case 3: return resolve_map(std::get<3>(point), robot, seed, what);
        default: return PlanningError {"The " + what + " holds no point."};
    }
}

std::variant<std::shared_ptr<Robot>, PlanningError> robot_for(const std::shared_ptr<Robot>& given,
                                                              const std::shared_ptr<Environment>& environment) {
    // A robot given by the motion wins and is not looked up in the environment. Without one, the
    // choice is clear only if the environment holds exactly one robot; none or several is an
    // error.
    if (given) return given;
    const auto robots = environment ? environment->get_robots() : std::vector<std::shared_ptr<Robot>> {};
    if (robots.size() == 1) return robots.front();
    return PlanningError {"The motion names no robot, and the environment holds " + std::to_string(robots.size()) +
                          " robots."};
}

}  // namespace

Motion::Motion(std::string name_, std::shared_ptr<Robot> robot_, std::optional<TargetPoint> start_,
               std::optional<TargetPoint> goal_)
    : name(std::move(name_)), robot(std::move(robot_)), start(std::move(start_)), goal(std::move(goal_)) {}

LowLevelMotion::LowLevelMotion(std::shared_ptr<Robot> robot_) : robot(std::move(robot_)) {}

Planner::Planner(std::shared_ptr<Environment> environment_, double delta_time_)
    : environment(std::move(environment_)), delta_time(delta_time_) {
    if (!environment) throw std::invalid_argument("A planner needs an environment.");
    // The first test catches zero, negative numbers and NaN, the second infinity.
    if (!(delta_time > 0) || !std::isfinite(delta_time))
        throw std::invalid_argument("The planner's delta_time must be a positive number of seconds.");
}

// A null robot is passed on as a null environment, so the other constructor throws. Building an
// environment from it would give an empty one, because add_robot skips null, and the mistake would
// show up only when planning.
Planner::Planner(std::shared_ptr<Robot> robot, double delta_time_)
    : Planner(robot ? std::make_shared<Environment>(robot) : nullptr, delta_time_) {}

void Planner::add_motion(const Motion& motion) {
    std::lock_guard lock(motions_mutex);
    // A motion with a name already in use replaces the earlier one.
    motions.insert_or_assign(motion.name, motion);
}

std::optional<Motion> Planner::get_motion(const std::string& name) const {
    std::lock_guard lock(motions_mutex);
    const auto it = motions.find(name);
    if (it == motions.end()) return std::nullopt;
    // The copy is made while the lock is still held, so a later add_motion cannot change the
    // motion the caller works with.
    return it->second;
}

PlanningResult Planner::plan(const LowLevelMotion& motion) const {
    // delta_time is a public member and may have been changed since construction.
    if (!(delta_time > 0) || !std::isfinite(delta_time))
        return PlanningError {"The planner's delta_time (" + number(delta_time) + " s) is not a positive number."};
    auto r = robot_for(motion.robot, environment);
    if (auto* e = std::get_if<PlanningError>(&r)) return *e;
    const auto robot = std::get<std::shared_ptr<Robot>>(r);
    const std::size_t n = robot->get_degrees_of_freedom();
    auto l = limits_of(*robot);
    if (auto* e = std::get_if<PlanningError>(&l)) return *e;
    const auto& limits = std::get<detail::JointLimits>(l);

    // With the velocity interface the goal position plays no part, so it may be left empty. The
    // start position is still required.
    const bool free_position = motion.control_interface == LowLevelMotion::Velocity;
    if (motion.control_interface != LowLevelMotion::Position && !free_position)
        return PlanningError {"Unknown control interface " + std::to_string(static_cast<int>(motion.control_interface)) +
                              "."};
    // Zero stands for no minimum, so an unset duration needs no special case later.
    double minimum = 0;
    if (motion.minimum_duration) {
        if (!std::isfinite(*motion.minimum_duration) || *motion.minimum_duration < 0)
            return PlanningError {"The minimum duration (" + number(*motion.minimum_duration) +
                                  " s) is not a non-negative number."};
        minimum = *motion.minimum_duration;
    }

    // These checks settle length and finiteness for start and goal, which the limit checks further
    // down rely on.
    auto s = state_of(motion.start, n, "start");
    if (auto* e = std::get_if<PlanningError>(&s)) return *e;
    auto g = state_of(motion.goal, n, "goal", !free_position);
    if (auto* e = std::get_if<PlanningError>(&g)) return *e;
    const State start = std::get<State>(std::move(s));
    const State goal = std::get<State>(std::move(g));

    if (free_position) {
        // Position limits are not enforced here: reaching a velocity (above all, coming to rest)
        // must not be refused, and the shortest profile within the velocity and acceleration
        // limits is already the one that travels least.
        if (!motion.intermediate_positions.empty())
            return PlanningError {"A motion of the velocity interface cannot pass through intermediate positions."};
        // The last argument is true only in this branch. plan_profile reports failure as a string,
        // which is wrapped into a PlanningError here.
        auto t = detail::plan_profile(start, goal, limits, delta_time, minimum, true);
        if (auto* e = std::get_if<std::string>(&t)) return PlanningError {*e};
        return std::get<Trajectory>(std::move(t));
    }

    if (auto e = check_within(start.position, limits, "start position")) return *e;
    // Start, intermediate positions and goal in travel order; two intermediate positions make four
    // stops and three segments.
    std::vector<State> stops {start};
    for (std::size_t i = 0; i < motion.intermediate_positions.size(); ++i) {
        const std::string what = "intermediate position " + std::to_string(i);
        if (auto e = check_values(motion.intermediate_positions[i].position, n, what)) return *e;
        if (auto e = check_within(motion.intermediate_positions[i].position, limits, what)) return *e;
        // Only the position of an intermediate waypoint is used. Each one becomes a stop with zero
        // velocity and acceleration, so neighbouring segments meet in the same state and can be
        // planned one at a time.
        stops.push_back(State {0, motion.intermediate_positions[i].position, Joints(n, 0.0), Joints(n, 0.0)});
    }
    if (auto e = check_within(goal.position, limits, "goal position")) return *e;
    stops.push_back(goal);

    Trajectory result(n);
    // With a minimum of 5 s and 3 s used by the earlier segments, the last one must take at least
    // 2 s. If they already took longer than 5 s, the remainder is clamped to 0.
    for (std::size_t i = 0; i + 1 < stops.size(); ++i) {
        // The minimum duration applies to the whole motion; it is given to the last segment.
        const double segment_minimum = i + 2 == stops.size() ? std::max(0.0, minimum - result.duration) : 0.0;
        auto t = detail::plan_profile(stops[i], stops[i + 1], limits, delta_time, segment_minimum, false);
        if (auto* e = std::get_if<std::string>(&t)) return PlanningError {*e};
        result.append(std::get<Trajectory>(t));
        // Checked after each segment, so a motion with many segments stops as soon as it grows too
        // long instead of being planned to the end first.
        if (result.size() > detail::max_samples)
            return PlanningError {"The motion would last longer than " +
                                  number(static_cast<double>(detail::max_samples) * delta_time) + " s."};
    }
    return result;
}

PlanningResult Planner::plan(const Motion& motion, const std::optional<TargetPoint>& start_,
                             const std::optional<TargetPoint>& goal_) const {
    auto r = robot_for(motion.robot, environment);
    if (auto* e = std::get_if<PlanningError>(&r)) return *e;
    const auto robot = std::get<std::shared_ptr<Robot>>(r);

    // An argument replaces the motion's own point for this call only; the stored motion is not
    // changed.
    const auto& start_point = start_ ? start_ : motion.start;
    const auto& goal_point = goal_ ? goal_ : motion.goal;
    if (!start_point) return PlanningError {"The motion '" + motion.name + "' has no start."};
    if (!goal_point) return PlanningError {"The motion '" + motion.name + "' has no goal."};

    LowLevelMotion low(robot);
    // Nothing comes before the start, so it gets no seed. A Cartesian start must bring its own
    // reference configuration, and a map used as start must give a point for every member robot.
    auto s = resolve(*start_point, robot, std::nullopt, "start");
    if (auto* e = std::get_if<PlanningError>(&s)) return *e;
    low.start = std::get<Waypoint>(std::move(s));
    // Each resolved point seeds the next, so inverse kinematics starts from the preceding
    // configuration. If waypoint 0 puts a member at 0.5 and the map of waypoint 1 leaves that
    // member out, it stays at 0.5 and does not return to its start.
    std::optional<Joints> seed = low.start.position;
    for (std::size_t i = 0; i < motion.waypoints.size(); ++i) {
        auto w = resolve(motion.waypoints[i], robot, seed, "waypoint " + std::to_string(i));
        if (auto* e = std::get_if<PlanningError>(&w)) return *e;
        low.intermediate_positions.push_back(std::get<Waypoint>(std::move(w)));
        seed = low.intermediate_positions.back().position;
    }
    auto g = resolve(*goal_point, robot, seed, "goal");
    if (auto* e = std::get_if<PlanningError>(&g)) return *e;
    low.goal = std::get<Waypoint>(std::move(g));

    // Only robot, start, intermediate positions and goal were filled in, so the other settings of
    // the low-level motion keep their defaults. The motion's name is written to the result only
    // when planning succeeded.
    auto result = plan(low);
    if (auto* t = std::get_if<Trajectory>(&result)) t->motion = motion.name;
    return result;
}

PlanningResult Planner::plan(const std::string& name, const std::optional<TargetPoint>& start_,
                             const std::optional<TargetPoint>& goal_) const {
    // Works on a copy, so other threads can add or replace motions while this one is being
    // planned.
    const auto motion = get_motion(name);
    if (!motion) return PlanningError {"No motion named '" + name + "' is known to the planner."};
    return plan(*motion, start_, goal_);
}

}  // namespace ostrel
