"""The module itself: import order, attributes, value classes, triggers and actions, and a
driver that is not connected."""
import math
import os
import subprocess
import sys
import unittest

import ostrel
import pelorn_py
from pelorn_py import ArvennDriver, ControllerStatus, Result, Trigger

import support
from support import six_axis_planner


class ImportTest(unittest.TestCase):
    def test_import_without_the_motion_module_fails_at_result(self):
        run = subprocess.run([sys.executable, "-c", "import pelorn_py"], capture_output=True, text=True,
                             env=dict(os.environ), timeout=60)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("ImportError", run.stderr)
        self.assertIn('"Result"', run.stderr)
        self.assertIn("ostrel::utils::ReturnCode", run.stderr)

    def test_attributes(self):
        self.assertEqual(pelorn_py.__version__, "1.1.15")
        self.assertEqual(pelorn_py.__doc__, "Ostrel Driver for Arvenn Robots.")


class ValueClassTest(unittest.TestCase):
    def test_result_constants_are_the_modules_own_objects(self):
        self.assertIs(Result.Success, Result.Success)
        self.assertIsNot(Result.Success, Result.Error)
        self.assertEqual((Result.Success.code, Result.Success.message), (1, "Finished successfully."))
        self.assertEqual(Result.ErrorControllerConnection.code, -210)
        self.assertEqual(ControllerStatus.Error.code, -4)
        self.assertEqual(ControllerStatus.ReadyToMove.message, "Ready to move")
        self.assertIsInstance(Result.Success, ostrel.ReturnCode)

    def test_constant_docstrings_are_their_messages(self):
        prop = Result.__dict__["ErrorControllerSafetyViolation"]
        self.assertEqual(prop.__doc__, "Safety violation occured on the controller.")

    def test_constants_are_read_only(self):
        with self.assertRaises(AttributeError):
            Result.Success = Result.Error
        self.assertEqual(Result.Success.code, 1)

    def test_classes_without_constructors(self):
        for cls in (Result, ControllerStatus, pelorn_py.RobotState, pelorn_py.FutureResult,
                    pelorn_py.FutureBool, Trigger, Trigger.Value, pelorn_py.Driver):
            with self.subTest(cls=cls.__name__):
                with self.assertRaisesRegex(TypeError, ": No constructor defined!$"):
                    cls()


class TriggerTest(unittest.TestCase):
    def test_builders_and_operators(self):
        self.assertIsInstance(Trigger.Time() > 2.5, Trigger)
        self.assertIsInstance(2.5 < Trigger.Time(), Trigger)
        self.assertIsInstance(Trigger.TimeToGoal() <= 1, Trigger)
        self.assertIsInstance(Trigger.JointPosition(6) >= 0.2, Trigger)
        self.assertIsInstance(Trigger.TCPPosition(7) < math.nan, Trigger)
        both = (Trigger.JointPosition(0) > 0.2) & (Trigger.Time() > 1.0)
        either = (Trigger.JointPosition(0) > 0.2) | (Trigger.Time() > 1.0)
        self.assertIsInstance(both, Trigger)
        self.assertIsInstance(either, Trigger)

    def test_each_trigger_fires_at_the_first_cycle_its_condition_holds(self):
        # Played by a driver, each trigger is evaluated every 4 ms cycle with the playback time and
        # the desired position: its action runs at the first cycle where its condition holds.
        address = support.loopback(130, 1)
        emulator = support.Emulator(address)
        self.addCleanup(emulator.stop)
        planner, robot = six_axis_planner()
        driver = ArvennDriver(planner, address)
        self.addCleanup(driver.disconnect)
        enabled = driver.enable()
        self.assertEqual(enabled.code, Result.Success.code, enabled.message)
        self.addCleanup(driver.disable)
        start = driver.current_joint_position
        motion = ostrel.LowLevelMotion()
        motion.robot = robot
        motion.start = ostrel.Waypoint(start)
        goal = list(start)
        goal[0] += 0.4
        motion.goal = ostrel.Waypoint(goal)
        trajectory = planner.plan(motion)
        duration = trajectory.duration

        def joint(q, dof):
            return q[dof] - start[dof]  # moved from the start

        def tcp(q, axis):
            return robot.calculate_tcp(q).to_euler()[axis]

        # The TCP's y changes with the first joint: the crossing of its value half-way.
        half_way = tcp(trajectory.state_at(duration / 2).position, 1)
        rising = half_way > tcp(start, 1)
        j0 = start[0]
        # (name, trigger, condition on (time, position) or None for never)
        cases = [
            ("time >", Trigger.Time() > 0.2, lambda t, q: t > 0.2),
            ("reversed <", 0.2 < Trigger.Time(), lambda t, q: t > 0.2),
            ("time >=", Trigger.Time() >= 0.3, lambda t, q: t >= 0.3),
            ("time <=", Trigger.Time() <= 0.1, lambda t, q: t <= 0.1),
            ("to goal <", Trigger.TimeToGoal() < 0.1, lambda t, q: duration - t < 0.1),
            ("joint >=", Trigger.JointPosition(0) >= j0 + 0.2, lambda t, q: joint(q, 0) >= 0.2),
            ("another joint", Trigger.JointPosition(1) > start[1] + 0.1, None),
            ("tcp", (Trigger.TCPPosition(1) >= half_way) if rising else (Trigger.TCPPosition(1) <= half_way),
             lambda t, q: (tcp(q, 1) >= half_way) if rising else (tcp(q, 1) <= half_way)),
            ("and", (Trigger.JointPosition(0) > j0 + 0.1) & (Trigger.Time() > duration / 2),
             lambda t, q: joint(q, 0) > 0.1 and t > duration / 2),
            ("or", (Trigger.JointPosition(0) > j0 + 0.3) | (Trigger.Time() > 0.1),
             lambda t, q: joint(q, 0) > 0.3 or t > 0.1),
            ("and never", (Trigger.Time() > 0.1) & (Trigger.Time() < 0.0), None),
            ("tcp index too large", Trigger.TCPPosition(7) < math.nan, None),
        ]
        fired = {}
        for name, trigger, _ in cases:
            driver.add_event(trigger, lambda t, name=name: fired.setdefault(name, []).append(t))
        result = driver.run(trajectory)
        self.assertEqual(result.code, Result.Success.code, result.message)

        period = 0.004
        for name, _, condition in cases:
            with self.subTest(name):
                if condition is None:
                    self.assertNotIn(name, fired)
                    continue
                # The first cycle is played at one period.
                expected = next(k * period for k in range(1, int(duration / period) + 2)
                                if condition(k * period, trajectory.state_at(k * period).position))
                self.assertEqual(len(fired.get(name, [])), 1, fired.get(name))
                # Within a cycle and a half: the playback's clock sums its periods, and the position
                # a cycle is given may be its period's start.
                self.assertAlmostEqual(fired[name][0], expected, delta=1.5 * period)

    def test_refusals(self):
        for bad in (lambda: Trigger.JointPosition(-1), lambda: Trigger.JointPosition(1.0),
                    lambda: Trigger.Time() > "a", lambda: (Trigger.Time() > 1) & 1,
                    lambda: pelorn_py.Action(3)):
            with self.subTest():
                with self.assertRaises(TypeError):
                    bad()

    def test_action_from_callable_and_none(self):
        self.assertIsInstance(pelorn_py.Action(lambda t: None), pelorn_py.Action)
        self.assertIsInstance(pelorn_py.Action(None), pelorn_py.Action)


class AnalogModeTest(unittest.TestCase):
    def test_strict_enum_exported_into_the_class(self):
        self.assertIs(ArvennDriver.Current, ArvennDriver.AnalogMode.Current)
        self.assertEqual(int(ArvennDriver.Voltage), 1)
        self.assertEqual(ArvennDriver.AnalogMode(1), ArvennDriver.Voltage)
        self.assertFalse(ArvennDriver.Current == 0)


class SignatureTest(unittest.TestCase):
    def test_goals_name_the_motion_modules_classes(self):
        # The list's spelling (list or List) is the binding layer's own.
        goal = r"Union\[[Ll]ist\[float\], ostrel\.Waypoint, ostrel\.CartesianWaypoint, ostrel\.RobotMap\]"
        cases = [(pelorn_py.Driver.move_to, r"\(self: pelorn_py\.Driver, goal: " + goal + ","),
                 (pelorn_py.Driver.move_to_async, r"\(self: pelorn_py\.Driver, point: " + goal + ","),
                 (pelorn_py.Driver.move_along, r", goal: Optional\[" + goal + r"\] = None,"),
                 (pelorn_py.Driver.move_along_async, r", goal: Optional\[" + goal + r"\] = None,")]
        for member, annotation in cases:
            with self.subTest(member.__name__):
                self.assertRegex(member.__doc__, annotation)
                self.assertNotIn("std::", member.__doc__)

    def test_the_motion_module_names_its_own_map(self):
        for member in (ostrel.Motion.__init__, ostrel.Planner.plan):
            with self.subTest(member.__qualname__):
                self.assertIn("ostrel.RobotMap", member.__doc__)
                self.assertNotIn("std::", member.__doc__)


class UnconnectedDriverTest(unittest.TestCase):
    # Nothing listens on this address: auto_connect is off, or the connection fails.
    host = support.loopback(80, 1)

    def setUp(self):
        self.planner, self.robot = six_axis_planner()
        self.driver = ArvennDriver(self.planner, self.host, auto_connect=False)

    def test_defaults_and_read_only_attributes(self):
        d = self.driver
        self.assertEqual(d.port, -1)
        self.assertAlmostEqual(d.delta_time, 0.004)
        self.assertEqual(d.connect_timeout, 2.0)
        self.assertEqual(d.pausing_duration, 0.7)
        self.assertTrue(d.monitor_path_deviation)
        self.assertAlmostEqual(d.path_deviation_error_threshold, 0.1)
        self.assertEqual(d.host, self.host)
        self.assertEqual(d.degrees_of_freedom, 6)
        self.assertFalse(d.is_connected)
        self.assertIsNone(d.studio)
        for name in ("host", "port", "degrees_of_freedom", "delta_time", "log_motions", "is_running"):
            with self.subTest(name=name):
                with self.assertRaises(AttributeError):
                    setattr(d, name, 1)

    def test_settings_are_stored_unchanged(self):
        d = self.driver
        d.pausing_duration = -1.0
        self.assertEqual(d.pausing_duration, -1.0)
        d.speed = 0.5
        self.assertEqual(d.speed, 0.5)
        d.set_speed(0.0)
        self.assertTrue(d.is_paused)
        d.set_tcp_velocity_constraint(None)
        with self.assertRaises(TypeError):
            d.set_tcp_velocity_constraint()

    def test_io_aliases_and_setters_on_an_unconnected_driver(self):
        d = self.driver
        d.create_io_alias("gripper", 3)
        d.create_io_alias("gripper", 4, 5)
        for bad in ((-1,), (1.0,)):
            with self.assertRaises(TypeError):
                d.create_io_alias("gripper", *bad)
        self.assertFalse(d.set_payload(2, (0, 0, 0.05)))
        self.assertFalse(d.set_tool("tool"))
        self.assertFalse(d.set_analog_mode("CAI1", ArvennDriver.Voltage))
        with self.assertRaises(TypeError):
            d.set_payload(2, [0, 0])
        with self.assertRaises(TypeError):
            d.set_payload(2, "abc")
        with self.assertRaises(TypeError):
            d.set_analog_mode("CAI1", 0)

    def test_constructor_overloads(self):
        by_keyword = ArvennDriver(self.planner, robot=None, host=self.host, auto_connect=False)
        self.assertEqual(by_keyword.degrees_of_freedom, 6)
        with_robot = ArvennDriver(self.planner, self.robot, self.host, auto_connect=False)
        self.assertEqual(with_robot.degrees_of_freedom, 6)
        with self.assertRaisesRegex(RuntimeError, "A planner and environment are required"):
            ArvennDriver(None, self.host, auto_connect=False)
        self.assertIn("Create a ArvennDriver with planning capabilities", ArvennDriver.__init__.__doc__)

    def test_failed_connection_raises(self):
        with self.assertRaises(RuntimeError) as caught:
            ArvennDriver(self.planner, self.host)
        self.assertEqual(str(caught.exception),
                         "\n[ostrel.exception.driver]\n\tCould not connect to the robot.\n")

    def test_motion_argument_refusals(self):
        d = self.driver
        for call in (lambda: d.run(None), lambda: d.move_to(None), lambda: d.move_to_async(goal=[0.0] * 6),
                     lambda: d.move_to(point=[0.0] * 6), lambda: d.add_event(Trigger.Time() > 1, None)):
            with self.assertRaises(TypeError):
                call()


if __name__ == "__main__":
    unittest.main()
