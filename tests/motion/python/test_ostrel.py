import os
import time
import unittest

import ostrel


class PlanningTest(unittest.TestCase):
    def setUp(self):
        self.arm = ostrel.RobotArm.generic_six_axis("arm")
        self.planner = ostrel.Planner(self.arm, 0.004)

    def assert_within_limits(self, trajectory, robot):
        self.assertEqual(trajectory.times[0], 0.0)
        for i, t in enumerate(trajectory.times):
            if i:
                self.assertAlmostEqual(t - trajectory.times[i - 1], 0.004, places=9)
            for j in range(robot.degrees_of_freedom):
                self.assertLessEqual(robot.min_position[j], trajectory.positions[i][j])
                self.assertLessEqual(trajectory.positions[i][j], robot.max_position[j])
                self.assertLessEqual(abs(trajectory.velocities[i][j]), robot.max_velocity[j])
                self.assertLessEqual(abs(trajectory.accelerations[i][j]), robot.max_acceleration[j])

    def test_plan_and_sample(self):
        start, goal = [0.0] * 6, [0.5, -0.2, 0.3, 1.0, -0.5, 0.2]
        trajectory = self.planner.plan(ostrel.Motion("m", self.arm, start, goal))
        self.assertIsInstance(trajectory, ostrel.Trajectory)
        self.assertGreater(len(trajectory), 2)
        self.assertEqual(trajectory.front().position, start)
        self.assertEqual(trajectory.back().position, goal)
        self.assertEqual(trajectory.back().velocity, [0.0] * 6)
        self.assertAlmostEqual(trajectory.duration, trajectory.times[-1])
        self.assert_within_limits(trajectory, self.arm)
        middle = trajectory.state_at(trajectory.duration / 2)
        self.assertEqual(len(middle.position), 6)
        for j in range(6):
            self.assertTrue(min(start[j], goal[j]) <= middle.position[j] <= max(start[j], goal[j]))

        # Samples come out as lists; changing them changes nothing inside.
        positions = trajectory.positions
        positions[0][0] = 42.0
        self.assertEqual(trajectory.positions[0][0], 0.0)

        # Slicing and appending, as a blend does.
        tail = trajectory.slice(10, 1000000000)
        self.assertEqual(len(tail), len(trajectory) - 10)
        self.assertEqual(tail.times[0], 0.0)
        head = trajectory.slice(0, 11)
        head.append(tail)
        self.assertEqual(len(head), len(trajectory))
        self.assertAlmostEqual(head.duration, trajectory.duration)

    def test_goal_kinds(self):
        start = [0.0, 0.2, 0.3, 0.0, 0.8, 0.0]
        target = self.arm.calculate_tcp([0.4, 0.1, 0.4, 0.2, 0.9, -0.1])
        trajectory = self.planner.plan(ostrel.Motion("m", self.arm, start, ostrel.CartesianWaypoint(target)))
        self.assertLess(self.arm.calculate_tcp(trajectory.back().position).translational_distance(target), 1e-6)

        for goal in ({"arm": [0.2] * 6}, ostrel.RobotMap({"arm": ostrel.Waypoint([0.2] * 6)})):
            trajectory = self.planner.plan(ostrel.Motion("m", self.arm, start, goal))
            self.assertEqual(trajectory.back().position, [0.2] * 6)

        # Ints are joint values too.
        trajectory = self.planner.plan(ostrel.Motion("m", self.arm, [0, 0, 0, 0, 0, 0], [1, 0, 0, 0, 0, 0]))
        self.assertEqual(trajectory.back().position, [1.0, 0, 0, 0, 0, 0])

    def test_named_and_low_level_motions(self):
        self.planner.add_motion(ostrel.Motion("home", self.arm, [0.0] * 6, [0.3] * 6))
        self.assertEqual(self.planner.plan("home").back().position, [0.3] * 6)
        self.assertEqual(self.planner.plan("home", None, [0.1] * 6).back().position, [0.1] * 6)

        stop = ostrel.LowLevelMotion(self.arm)
        stop.start = ostrel.Waypoint([0.0] * 6, [1.0, -1.0, 0.5, 0, 0, 0], [2.0, 0, 0, 0, 0, 0])
        stop.goal = ostrel.Waypoint(6)
        stop.control_interface = ostrel.LowLevelMotion.ControlInterface.Velocity
        trajectory = self.planner.plan(stop)
        self.assertEqual(trajectory.front().velocity, [1.0, -1.0, 0.5, 0, 0, 0])
        self.assertEqual(trajectory.back().velocity, [0.0] * 6)
        self.assertEqual(trajectory.back().acceleration, [0.0] * 6)

    def test_failed_plans_raise_with_the_reason(self):
        cases = [
            (ostrel.Motion("m", self.arm, [0.0] * 6, [0.0] * 5), "has 5 joint values"),
            (ostrel.Motion("m", self.arm, [0.0] * 6, [0, 0, 0, 9.0, 0, 0]), "joint 3 (9) is outside its limits"),
            (ostrel.Motion("m", self.arm, [0.0] * 6,
                           ostrel.CartesianWaypoint(ostrel.Frame.from_translation(4, 0, 0))), "Inverse kinematics failed"),
        ]
        for motion, message in cases:
            with self.assertRaises(RuntimeError) as raised:
                self.planner.plan(motion)
            self.assertIn(message, str(raised.exception))
        with self.assertRaises(RuntimeError):
            self.planner.plan("unknown")


class ValuesTest(unittest.TestCase):
    def test_return_code(self):
        ok = ostrel.ReturnCode(1, "Success")
        self.assertEqual(ok.code, 1)
        self.assertEqual(ok.message, "Success")
        self.assertEqual(ok, ostrel.ReturnCode(1, "Success"))
        self.assertNotEqual(ok, ostrel.ReturnCode(-1, "Error"))
        self.assertEqual(repr(ok), "ReturnCode(1, 'Success')")
        self.assertFalse(ok == None)  # noqa: E711 - other types compare unequal instead of raising
        self.assertTrue(ok != 1)
        with self.assertRaises(AttributeError):
            ok.code = 2

    def test_version_number_is_the_library_global(self):
        self.assertEqual(ostrel.version_number.to_string(), "1.4.0")
        ostrel.version_number.minor = 0
        try:
            self.assertEqual(str(ostrel.version_number), "1.0.0")
        finally:
            ostrel.version_number.minor = 4

    def test_frames(self):
        frame = ostrel.Frame.from_euler(0.1, 0.2, 0.3, 0.4, -0.5, 0.6)
        for got, want in zip(frame.to_euler(), [0.1, 0.2, 0.3, 0.4, -0.5, 0.6]):
            self.assertAlmostEqual(got, want)
        self.assertAlmostEqual((frame * frame.inverse()).translational_distance(ostrel.Frame.Identity()), 0.0)
        self.assertAlmostEqual(ostrel.Frame.from_translation(3, 4, 0).translational_distance(ostrel.Frame()), 5.0)

    def test_robots_are_shared(self):
        arm = ostrel.RobotArm.generic_six_axis("arm")
        axis = ostrel.LinearAxis("axis", 2.0)
        cell = ostrel.CompositeRobot("cell", [axis, arm])
        self.assertEqual(cell.degrees_of_freedom, 7)
        self.assertIs(cell.get_next_robot(None), axis)
        self.assertIs(cell.get_next_robot(axis), arm)
        self.assertIsNone(cell.get_next_robot(arm))
        self.assertIs(arm.get_next_robot(None), arm)
        environment = ostrel.Environment()
        environment.add_robot(cell)
        environment.add_robot(arm)
        self.assertEqual([r.name for r in environment.get_robots()], ["cell", "arm"])
        self.assertIs(environment.get_robot("arm"), arm)
        planner = ostrel.Planner(environment, 0.004)
        self.assertIs(planner.environment, environment)
        self.assertEqual(planner.delta_time, 0.004)


class StudioTest(unittest.TestCase):
    def test_actions_and_unreachable_application(self):
        action = ostrel.Studio.Action("register-robot", {"name": "arm"})
        self.assertEqual(action.to_json(), '{"action":"register-robot","commands":[{"data":{"name":"arm"}}]}')
        self.assertEqual(action.commands[0].data, {"name": "arm"})
        self.assertIsNone(action.commands[0].robot)
        joints = ostrel.Studio.Events.set_joint_position([1.0, 2.0])
        self.assertEqual(joints.to_json(), '{"action":"set-joint-position","commands":[{"data":[1.0,2.0]}]}')

        # Nothing listens there; the run's own address keeps two suites apart.
        url = "ws://127.%s.12.1:9/" % os.environ.get("PELORN_TEST_NET", 1 + os.getpid() % 254)
        os.environ["OSTREL_STUDIO_URL"] = url
        studio = ostrel.Studio(False, False, 1.0)
        self.assertEqual(studio.url, url)
        begin = time.monotonic()
        with self.assertRaises(RuntimeError) as raised:
            studio.reconnect(1.0)
        self.assertLess(time.monotonic() - begin, 3.0)
        self.assertIn("[ostrel.exception.studio]", str(raised.exception))
        self.assertFalse(studio.run_action(action))


if __name__ == "__main__":
    unittest.main()
