#!/usr/bin/env python3
"""orvik-line as a screen reader finds it: through the AT-SPI bus of at-spi2-core.

Starts its own session bus, the accessibility bus (at-spi-bus-launcher), an X server (Xvfb) and
orvik-line on the xcb platform, watching for simulated radios in a runtime folder of its own;
presses Start and Stop through AT-SPI actions, as assistive technology does, while simulators
appear and vanish: a radio verified, one whose byte read back differs, one unplugged during the
write, one that is no radio (it never answers), and one stopped during the write. Each radio's
row is read by its name (the port) and its description (phase, progress, outcome), as each change
of the description reaches the bus; the tally, the status and where the records go are read the
same way, and the records are checked. Stops everything it started.

Usage: test_atspi_line.py ORVIK_LINE ORVIK_RADIO_SIM
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402

FAILURES = []


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL: " + what, flush=True)


def start(args, env, **kwargs):
    return subprocess.Popen(args, env=env, start_new_session=True, **kwargs)


def stop(process):
    if process and process.poll() is None:
        os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()


def wait_for(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        context = GLib.MainContext.default()
        while context.pending():
            context.iteration(False)
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise TimeoutError(what)


def walk(node, depth=0):
    yield node
    if depth > 30:
        return
    for k in range(node.get_child_count()):
        child = node.get_child_at_index(k)
        if child is not None:
            yield from walk(child, depth + 1)


def find(root, role=None, name=None):
    for node in walk(root):
        if (role is None or node.get_role() == role) and (name is None or node.get_name() == name):
            return node
    return None


def the_window():
    desktop = Atspi.get_desktop(0)
    for k in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(k)
        if app is not None and app.get_name() == "orvik-line":
            frame = find(app, Atspi.Role.FRAME)
            if frame is not None and find(frame, Atspi.Role.PUSH_BUTTON, "Start") is not None:
                return frame
    return None


def press(button):
    action = button.get_action_iface()
    names = [action.get_action_name(k) for k in range(action.get_n_actions())]
    check("Press" in names, "%s can be pressed: %s" % (button.get_name(), names))
    action.do_action(names.index("Press"))


class Radios:
    """The simulators, each registered in the line's runtime folder as it starts."""

    def __init__(self, simulator, env, started):
        self.simulator, self.env, self.started = simulator, env, started

    def plug(self, *options):
        sim = start([self.simulator] + list(options), self.env, stdout=subprocess.PIPE, text=True)
        self.started.append(sim)
        sim.stdout.readline()  # its port: it is listed from now on
        return "simulated-radio-%d" % sim.pid, sim


def main():
    line, simulator = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="orvik-atspi-line-")
    env = dict(os.environ)
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "AT_SPI_BUS_ADDRESS"):
        env.pop(name, None)
    env["XDG_RUNTIME_DIR"] = work
    env["XDG_STATE_HOME"] = os.path.join(work, "state")
    os.chmod(work, 0o700)
    started = []
    try:
        bus = start(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                     "--address=unix:path=%s/bus" % work], env, stdout=subprocess.PIPE, text=True)
        started.append(bus)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()

        read_end, write_end = os.pipe()
        xvfb = start(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten",
                      "tcp"], env, pass_fds=(write_end,), stderr=subprocess.DEVNULL)
        started.append(xvfb)
        os.close(write_end)
        with os.fdopen(read_end) as displayfd:
            env["DISPLAY"] = ":" + displayfd.readline().strip()
        started.append(start(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], env))

        image = os.path.join(work, "firmware.bin")
        with open(image, "wb") as f:
            f.write(os.urandom(6000))
        record = os.path.join(work, "line.jsonl")

        # This process is the screen reader: it talks to the same buses.
        os.environ.update({k: env[k] for k in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "XDG_RUNTIME_DIR")})
        app_env = dict(env, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                       QT_LOGGING_RULES=os.environ.get("ORVIK_ATSPI_LOG", "qt.qpa.*=false"))
        Atspi.init()
        wait_for(lambda: Atspi.get_desktop(0).get_name() is not None, 10, "the accessibility bus")
        # Published on the root window, as a desktop's launcher does (see test_atspi.py).
        session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        address = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                                    GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, -1, None).unpack()[0]
        subprocess.run(["xprop", "-root", "-f", "AT_SPI_BUS", "8s", "-set", "AT_SPI_BUS", address], env=env,
                       check=True)

        started.append(start([line, "--match", "*/simulated-radio-*", "--record", record, image], app_env,
                             stdout=subprocess.DEVNULL))
        window = wait_for(the_window, 20, "the window on the accessibility bus")

        heard = {}  # each object's descriptions, in the order they came, by its name

        def listen(event):
            if event.source is None:
                return
            said = heard.setdefault(event.source.get_name(), [])
            description = event.source.get_description()
            if not said or said[-1] != description:
                said.append(description)

        listener = Atspi.EventListener.new(listen)
        listener.register("object:property-change:accessible-description")

        def said(name, prefix):
            """The first description of `name` that starts so; an outcome may come after "Unplugged. ",
            when the port's going is seen before the update's end."""
            return next((d for d in heard.get(name, []) if d and (d.startswith(prefix) or
                         d.startswith("Unplugged. " + prefix))), None)

        # The title area names the image as orvik-flash does; the window says where records go.
        firmware = find(window, Atspi.Role.LABEL, "Firmware")
        check(firmware is not None and firmware.get_description().startswith("Firmware file: " + image),
              "the image named: %s" % (firmware and firmware.get_description()))
        records = find(window, Atspi.Role.LABEL, "Records")
        check(records is not None and record in records.get_description(),
              "where the records go: %s" % (records and records.get_description()))
        for role in (Atspi.Role.PUSH_BUTTON, Atspi.Role.CHECK_BOX):
            for node in walk(window):
                if node.get_role() == role:
                    check(node.get_name() != "", "a %s without a name" % node.get_role_name())

        press(find(window, Atspi.Role.PUSH_BUTTON, "Start"))
        wait_for(lambda: said("Line status", "Waiting for radios"), 10, "the line waiting for radios")

        radios = Radios(simulator, env, started)
        endings = {
            # Paced, so that its phases and passes last long enough to be heard as they come.
            "verified": (radios.plug("--bootloader", "--baud-pace", "38400"), "Verified.",
                         "The radio holds the new image, verified"),
            "mismatch": (radios.plug("--bootloader", "--corrupt", "300"), "Failed while verifying",
                         "Error. The image read back differs from the file at byte 300"),
            "unplugged": (radios.plug("--bootloader", "--baud-pace", "38400", "--unplug-after", "8"),
                          "Failed while writing", "Error. The radio's port failed"),
            "no radio": (radios.plug("--silent"), "No radio answered",
                         "Error. No Orvik Quorvel Telemetry radio detected."),
        }
        for what, ((name, _), outcome, why) in endings.items():
            try:
                description = wait_for(lambda: said(name, outcome), 60, "the %s radio's outcome" % what)
            except TimeoutError:
                print("heard of %s: %s" % (name, heard.get(name)), flush=True)
                raise
            check(why in description, "the %s radio says why: %s" % (what, description))
            rows = [node for node in walk(window) if node.get_name() == name and node.get_role() not in
                    (Atspi.Role.LABEL, Atspi.Role.PROGRESS_BAR)]
            check(len(rows) == 1 and rows[0].get_description() == heard[name][-1],
                  "the %s radio's row, named by its port: %s" % (what, [r.get_role_name() for r in rows]))
        # The rows said what they were doing on the way, as the updates went.
        check(any(d.startswith("Writing ") for d in heard.get(endings["verified"][0][0], [])),
              "the write's progress heard: %s" % heard.get(endings["verified"][0][0]))
        wait_for(lambda: said(endings["unplugged"][0][0], "Unplugged."), 20, "the unplugged radio's row greyed")

        # A stop during the write ends at the next stop point, and says so.
        stopped, _ = radios.plug("--bootloader", "--baud-pace", "19200")
        wait_for(lambda: said(stopped, "Writing "), 30, "the last radio writing")
        press(find(window, Atspi.Role.PUSH_BUTTON, "Stop"))
        description = wait_for(lambda: said(stopped, "Stopped."), 30, "the stopped radio's outcome")
        check("Error. The update was stopped on request during the write" in description,
              "the stop named as a stop: %s" % description)
        wait_for(lambda: said("Tally", "Verified: 1   Failed: 3   Running: 0   Stopped: 1"), 10,
                 "the tally: %s" % heard.get("Tally"))
        wait_for(lambda: said("Line status", "Stopped: no new radio is taken"), 10, "the line stopped")
        listener.deregister("object:property-change:accessible-description")

        # The records, as the station writes them: one a radio.
        with open(record) as f:
            kinds = sorted(json.loads(line_)["kind"] for line_ in f if line_.strip())
        check(kinds == ["device-error", "mismatch", "no-radio", "stopped", "verified"], "the records: %s" % kinds)
    finally:
        for process in reversed(started):
            stop(process)
    if FAILURES:
        return 1
    print("PASS: orvik-line read through AT-SPI")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except TimeoutError as e:
        print("FAIL: timed out waiting for " + str(e), flush=True)
        sys.exit(1)
