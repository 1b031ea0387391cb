"""Drives an emulated Arvenn arm from Python: connect, enable, move, play at half speed with a
pause and a resume, blend into another motion, fast stop.

Usage: python3.12 examples/python_demo.py EMULATOR_PROGRAM [ADDRESS]
with build/python on PYTHONPATH (scripts/demo sets both)."""
import socket
import subprocess
import sys
import time

import ostrel  # registers the motion library's types; must come first
from pelorn_py import ArvennDriver, Result, Trigger


def report(step, result, started):
    code, message = (result.code, result.message) if isinstance(result, Result) else (result, "")
    print(f"{step:<34} {str(code):<5} {message:<44} {time.monotonic() - started:7.3f} s", flush=True)


def wait_for_controller(address, process):
    deadline = time.monotonic() + 10.0
    while time.monotonic() < deadline and process.poll() is None:
        try:
            with socket.create_connection((address, 12345), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("the controller emulator did not start on " + address)


def plan(planner, arm, start, goal):
    motion = ostrel.LowLevelMotion(arm)
    motion.start = ostrel.Waypoint(start)
    motion.goal = ostrel.Waypoint(goal)
    return planner.plan(motion)


def main():
    emulator = sys.argv[1]
    address = sys.argv[2] if len(sys.argv) > 2 else "127.0.0.2"
    controller = subprocess.Popen([emulator, "--address", address], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL)
    try:
        wait_for_controller(address, controller)
        print(f"controller emulator listening on {address} (TCP 12345, UDP 12347)\n")

        arm = ostrel.RobotArm.generic_six_axis("arm")
        environment = ostrel.Environment(arm)
        planner = ostrel.Planner(environment, 0.004)

        started = time.monotonic()
        driver = ArvennDriver(planner, address)
        print(f"{'step':<34} {'code':<5} {'result':<44} {'duration':>9}")
        report("connect", Result.Success if driver.is_connected else Result.ErrorControllerConnection, started)

        started = time.monotonic()
        report("enable", driver.enable(), started)

        started = time.monotonic()
        report("move to a joint goal", driver.move_to([0.0, -0.3, 0.6, 0.0, 0.5, 0.0]), started)

        across = [1.2, 0.2, 0.9, -0.6, 1.0, 1.5]
        trajectory = plan(planner, arm, driver.current_joint_position, across)
        halfway = []
        driver.add_event(Trigger.Time() > trajectory.duration / 2, lambda t: halfway.append(t))
        driver.speed = 0.5
        started = time.monotonic()
        motion = driver.run_async(trajectory)
        time.sleep(trajectory.duration)  # half way at half speed
        pause_started = time.monotonic()
        report("pause", driver.pause(), pause_started)
        report("trajectory at half speed, paused", motion.get(), started)
        print(f"{'(event at half the trajectory)':<34} {'fired' if halfway else 'not yet'}")

        time.sleep(0.3)
        started = time.monotonic()
        resumed = driver.resume_async()
        time.sleep(0.6)
        back = [-0.4, -0.1, 0.7, 0.3, 0.4, -0.5]
        following = plan(planner, arm, across, back)
        blend_started = time.monotonic()
        blended = driver.blend_into_async(following, following.duration * 0.3)
        report("resumed trajectory (blended away)", resumed.get(), started)

        time.sleep(following.duration * 0.5)
        started = time.monotonic()
        stopped = driver.stop_async(True)
        report("blended trajectory (stopped)", blended.get(), blend_started)
        report("fast stop", stopped.get(), started)

        started = time.monotonic()
        report("disconnect", Result.Success if driver.disconnect() else Result.Error, started)
    finally:
        controller.terminate()
        controller.wait(timeout=5.0)


if __name__ == "__main__":
    main()
