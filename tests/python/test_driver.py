"""A driver against the controller emulator: futures, awaiting, events with Python actions,
pause and resume, and the interpreter lock released while motions run."""
import asyncio
import contextlib
import faulthandler
import threading
import time
import unittest

import ostrel
import pelorn_py
from pelorn_py import ArvennDriver, Result, Trigger

import support
from support import Emulator, six_axis_planner


class DriverTest(unittest.TestCase):
    address = None  # each test class has an address of its own

    @classmethod
    def setUpClass(cls):
        cls.emulator = Emulator(cls.address)

    @classmethod
    def tearDownClass(cls):
        cls.emulator.stop()

    def setUp(self):
        self.planner, self.robot = six_axis_planner()
        self.driver = ArvennDriver(self.planner, self.address)
        self.assertTrue(self.driver.is_connected)
        result = self.driver.enable()
        self.assertEqual(result.code, Result.Success.code, result.message)

    def tearDown(self):
        if self.driver is not None:
            self.driver.disable()
            self.driver.disconnect()
        self.driver = None

    def plan(self, goal, start=None):
        start = ostrel.Waypoint(start if start is not None else self.driver.current_joint_position)
        motion = ostrel.LowLevelMotion()
        motion.robot = self.robot
        motion.start = start
        motion.goal = ostrel.Waypoint(goal)
        return self.planner.plan(motion)

    def result_within(self, future, seconds=30.0):
        """The future's result; the test fails instead of waiting for ever."""
        deadline = time.monotonic() + seconds
        while True:
            try:
                future.__next__()
            except StopIteration as done:
                return done.value
            if time.monotonic() > deadline:
                self.fail("the motion had no result after %g s" % seconds)
            time.sleep(0.005)


class FutureTest(DriverTest):
    address = support.loopback(81, 1)

    def test_get_twice_next_and_await(self):
        trajectory = self.plan([0.2, 0.0, 0.0, 0.0, 0.0, 0.0])
        future = self.driver.run_async(trajectory)
        self.assertIsInstance(future, pelorn_py.FutureResult)
        self.assertIsNone(future.__next__())
        first, second = future.get(), future.get()
        self.assertEqual(first.code, Result.Success.code, first.message)
        self.assertIsNot(first, second)
        self.assertIsNot(first, Result.Success)
        with self.assertRaises(StopIteration) as stop:
            future.__next__()
        self.assertEqual(stop.exception.value.code, 1)
        awaited = future.__await__()
        self.assertIsNot(awaited, future)
        self.assertEqual(awaited.get().code, 1)

    def test_await_inside_asyncio_while_another_task_runs(self):
        trajectory = self.plan([0.0, 0.3, 0.0, 0.0, 0.0, 0.0])
        ticks = []

        async def counter():
            while True:
                ticks.append(time.monotonic())
                await asyncio.sleep(0.01)

        async def main():
            task = asyncio.create_task(counter())
            result = await self.driver.run_async(trajectory)
            task.cancel()
            return result

        started = time.monotonic()
        result = asyncio.run(main())
        self.assertEqual(result.code, 1, result.message)
        self.assertGreater(time.monotonic() - started, 0.2)
        self.assertGreater(len(ticks), 10)


class EventTest(DriverTest):
    address = support.loopback(81, 2)

    def test_python_action_fires_on_the_streaming_thread(self):
        trajectory = self.plan([0.3, 0.0, 0.0, 0.0, 0.0, 0.0])
        fired = []
        self.driver.add_event(Trigger.Time() > 0.1, lambda t: fired.append((t, threading.get_ident())))
        self.driver.add_event(Trigger.TimeToGoal() < -1.0, lambda t: fired.append("never"))
        result = self.driver.run(trajectory)
        self.assertEqual(result.code, 1, result.message)
        self.assertEqual(len(fired), 1)
        fired_time, thread = fired[0]
        self.assertGreater(fired_time, 0.1)
        self.assertLess(fired_time, 0.2)
        self.assertNotEqual(thread, threading.get_ident())

    def test_a_raising_action_does_not_end_the_motion(self):
        trajectory = self.plan([0.0, 0.0, 0.3, 0.0, 0.0, 0.0])

        def fail(_):
            raise ValueError("from a test")

        self.driver.add_event(Trigger.Time() > 0.05, fail)
        result = self.driver.run(trajectory)
        self.assertEqual(result.code, 1, result.message)


class PauseTest(DriverTest):
    address = support.loopback(81, 3)

    def test_pause_and_resume(self):
        trajectory = self.plan([0.8, 0.0, 0.0, 0.0, 0.0, 0.0])
        future = self.driver.run_async(trajectory)
        time.sleep(0.2)
        self.assertTrue(self.driver.pause())
        self.assertEqual(future.get().code, 1)
        result = self.driver.resume()
        self.assertEqual(result.code, 1, result.message)
        self.assertAlmostEqual(self.driver.current_joint_position[0], 0.8, delta=0.002)

    def test_stop_defaults_to_fast(self):
        # Asked during a motion: a fast stop ends it at the next cycle, where a planned one would
        # brake for some 0.4 s and 0.3 rad from this speed first.
        here = self.driver.current_joint_position
        goal = list(here)
        goal[1] += 0.8
        future = self.driver.run_async(self.plan(goal))
        deadline = time.monotonic() + 10.0
        while self.driver.current_joint_position[1] - here[1] < 0.15:
            self.assertLess(time.monotonic(), deadline, "the motion never got under way")
            time.sleep(0.002)
        before = self.driver.current_joint_position[1]
        asked = time.monotonic()
        result = self.driver.stop()
        took = time.monotonic() - asked
        self.assertEqual(result.code, Result.Success.code, result.message)
        self.assertLess(took, 0.25)
        aborted = self.result_within(future, 5.0)
        self.assertEqual(aborted.code, Result.ErrorTrajectoryAborted.code, aborted.message)
        time.sleep(0.1)  # the measured position's lag behind the last set-point
        self.assertLess(self.driver.current_joint_position[1] - before, 0.15)


class LockTest(DriverTest):
    address = support.loopback(81, 4)

    def test_other_threads_run_during_a_blocking_motion(self):
        trajectory = self.plan([0.0, 0.0, 0.0, 0.4, 0.0, 0.0])
        counted = []
        done = threading.Event()

        def count():
            while not done.is_set():
                counted.append(1)
                time.sleep(0.005)

        thread = threading.Thread(target=count)
        thread.start()
        result = self.driver.run(trajectory)
        done.set()
        thread.join()
        self.assertEqual(result.code, 1, result.message)
        self.assertGreater(len(counted), 10)

    def test_goal_conversions(self):
        self.assertEqual(self.driver.move_to([0, 0, 0, 0, 0, 0]).code, 1)
        self.assertEqual(self.driver.move_to(ostrel.Waypoint([0.1, 0.0, 0.0, 0.0, 0.0, 0.0])).code, 1)
        self.assertAlmostEqual(self.driver.current_joint_position[0], 0.1, delta=0.002)
        goals = ostrel.RobotMap()
        goals["arm"] = [0.0, 0.1, 0.0, 0.0, 0.0, 0.0]
        self.assertEqual(self.driver.move_to(goals).code, 1)
        self.assertAlmostEqual(self.driver.current_joint_position[1], 0.1, delta=0.002)

    def start_with_a_slow_action(self, goal):
        """Starts a motion whose first cycle runs a Python action on the streaming thread, and
        returns the motion's future once the action has begun."""
        entered = threading.Event()

        def slow(_):
            entered.set()
            time.sleep(0.05)

        self.driver.add_event(Trigger.Time() > 0.0, slow)
        future = self.driver.run_async(self.plan(goal))
        self.assertTrue(entered.wait(30.0), "the action never began")
        return future

    def test_disconnect_while_an_action_is_about_to_run(self):
        future = self.start_with_a_slow_action([0.0, 0.0, 0.0, 0.0, 0.5, 0.0])
        self.assertTrue(self.driver.disconnect())
        result = self.result_within(future)
        self.assertEqual(result.code, Result.ErrorTrajectoryAborted.code, result.message)

    @contextlib.contextmanager
    def ends_within(self, seconds):
        """A call that would hang holding the interpreter lock ends the test process instead,
        with every thread's stack: no Python watchdog could run then."""
        faulthandler.dump_traceback_later(seconds, exit=True)
        try:
            yield
        finally:
            faulthandler.cancel_dump_traceback_later()

    def test_enable_while_an_action_is_about_to_run(self):
        future = self.start_with_a_slow_action([0.0, 0.0, 0.0, 0.5, 0.0, 0.0])
        with self.ends_within(60):
            result = self.driver.enable()
        self.assertEqual(result.code, Result.Success.code, result.message)
        aborted = self.result_within(future)
        self.assertEqual(aborted.code, Result.ErrorTrajectoryAborted.code, aborted.message)
        moved = self.driver.move_to([0.0, 0.0, 0.0, 0.0, 0.0, 0.1])
        self.assertEqual(moved.code, Result.Success.code, moved.message)

    def test_reconnect_while_an_action_is_about_to_run(self):
        future = self.start_with_a_slow_action([0.5, 0.0, 0.0, 0.0, 0.0, 0.0])
        with self.ends_within(60):
            self.assertTrue(self.driver.reconnect())
        result = self.result_within(future)
        self.assertEqual(result.code, Result.ErrorTrajectoryAborted.code, result.message)
        self.assertTrue(self.driver.is_connected)

    def test_enable_holds_the_lock_while_it_waits_for_the_controller(self):
        ticks = []
        done = threading.Event()

        def tick():
            while not done.is_set():
                ticks.append(time.monotonic())
                time.sleep(0.002)

        thread = threading.Thread(target=tick)
        thread.start()
        time.sleep(0.05)
        result = self.driver.enable()  # on an enabled driver: the mode commands and 500 ms of waiting
        done.set()
        thread.join()
        self.assertEqual(result.code, Result.Success.code, result.message)
        longest = max(b - a for a, b in zip(ticks, ticks[1:]))
        self.assertGreater(longest, 0.4)

    def test_dropping_the_last_reference_while_an_action_runs(self):
        future = self.start_with_a_slow_action([0.0, 0.0, 0.0, 0.0, 0.0, 0.5])
        self.driver = None  # the destructor stops the streaming thread that runs the action
        result = self.result_within(future)
        self.assertEqual(result.code, Result.ErrorTrajectoryAborted.code, result.message)


if __name__ == "__main__":
    unittest.main()
