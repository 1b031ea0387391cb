"""Shared pieces of the Python tests: a controller emulator process and a planner."""
import os
import subprocess
import time
import socket

import ostrel


def loopback(file, host):
    """127.<run>.<file>.<host>: <file> and <host> are the test's own, <run> is this run's (from
    PELORN_TEST_NET, which scripts/test sets, else drawn from the process id), so that two suites
    on one machine never share an address."""
    text = os.environ.get("PELORN_TEST_NET")
    run = int(text) if text else 1 + os.getpid() % 254
    if not 1 <= run <= 254:
        raise ValueError("PELORN_TEST_NET must be a number from 1 to 254")
    return "127.%d.%d.%d" % (run, file, host)


class Emulator:
    """The controller emulator program on a loopback address of its own."""

    def __init__(self, address):
        self.address = address
        self.process = subprocess.Popen(
            [os.environ["PELORN_EMULATOR"], "--address", address],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10.0
        while True:
            try:
                with socket.create_connection((address, 12345), timeout=0.2):
                    break
            except OSError:
                if time.monotonic() > deadline or self.process.poll() is not None:
                    self.stop()
                    raise RuntimeError("the emulator did not start on " + address)
                time.sleep(0.05)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5.0)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def six_axis_planner():
    robot = ostrel.RobotArm.generic_six_axis("arm")
    environment = ostrel.Environment()
    environment.add_robot(robot)
    return ostrel.Planner(environment, 0.004), robot
