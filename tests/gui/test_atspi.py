#!/usr/bin/env python3
"""The window as a screen reader finds it: through the AT-SPI bus of at-spi2-core.

Starts its own session bus, the accessibility bus (at-spi-bus-launcher), an X server (Xvfb),
a simulated radio and orvik-programmer on the xcb platform; reads the window's tree, fills the
port and file fields and presses Connect and Update through AT-SPI actions, as assistive
technology does, and checks the names, the labels' relations, the progress bar's pass and the
outcome event. Stops everything it started.

Usage: test_atspi.py ORVIK_PROGRAMMER ORVIK_RADIO_SIM
"""
import os
import shutil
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


def find(root, role, name=None):
    for node in walk(root):
        if node.get_role() == role and (name is None or node.get_name() == name):
            return node
    return None


def the_window():
    desktop = Atspi.get_desktop(0)
    for k in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(k)
        if app is not None and app.get_name() == "orvik-programmer":
            frame = find(app, Atspi.Role.FRAME, "Orvik Programmer Utility")
            if frame is not None and find(frame, Atspi.Role.PUSH_BUTTON, "Update") is not None:
                return frame
    return None


def labelled_by(node):
    names = []
    for relation in node.get_relation_set():
        if relation.get_relation_type() == Atspi.RelationType.LABELLED_BY:
            for k in range(relation.get_n_targets()):
                names.append(relation.get_target(k).get_name())
    return names


def set_text(node, text):
    editable = node.get_editable_text_iface()
    check(editable is not None, "%s takes text" % node.get_name())
    if editable is not None:
        editable.set_text_contents(text)


def press(button):
    action = button.get_action_iface()
    names = [action.get_action_name(k) for k in range(action.get_n_actions())]
    check("Press" in names, "%s can be pressed: %s" % (button.get_name(), names))
    action.do_action(names.index("Press"))


def main():
    programmer, simulator = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="orvik-atspi-")
    env = dict(os.environ)
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "AT_SPI_BUS_ADDRESS"):
        env.pop(name, None)
    env["XDG_RUNTIME_DIR"] = work
    os.chmod(work, 0o700)
    started = []
    try:
        bus = start(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                     "--address=unix:path=%s/bus" % work], env, stdout=subprocess.PIPE, text=True)
        started.append(bus)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()

        read_end, write_end = os.pipe()
        xvfb = start(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten",
                      "tcp"], env, pass_fds=(write_end,), stderr=subprocess.DEVNULL)
        started.append(xvfb)
        os.close(write_end)
        with os.fdopen(read_end) as displayfd:
            env["DISPLAY"] = ":" + displayfd.readline().strip()
        started.append(start(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], env))

        # Paced, so that each phase and pass lasts long enough to be read as it is announced.
        sim = start([simulator, "--bootloader", "--baud-pace", "4800", "--erase-delay", "1"], env,
                    stdout=subprocess.PIPE, text=True)
        started.append(sim)
        port = sim.stdout.readline().strip()
        image = os.path.join(work, "firmware.bin")
        with open(image, "wb") as f:
            f.write(os.urandom(600))

        # This process is the screen reader: it talks to the same buses.
        os.environ.update({k: env[k] for k in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "XDG_RUNTIME_DIR")})
        app_env = dict(env, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        # The program looks for the accessibility bus once, as it starts: the bus comes first.
        Atspi.init()
        wait_for(lambda: Atspi.get_desktop(0).get_name() is not None, 10, "the accessibility bus")
        # An X11 desktop's launcher publishes the bus's address on the root window, where Qt finds
        # it as the program starts and joins the bus at once; Debian's launcher does not, and Qt
        # would then join late and, under load, not at all. Published here, as a desktop does.
        session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        address = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                                    GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, -1, None).unpack()[0]
        subprocess.run(["xprop", "-root", "-f", "AT_SPI_BUS", "8s", "-set", "AT_SPI_BUS", address], env=env,
                       check=True)

        started.append(start([programmer], app_env, stdout=subprocess.DEVNULL))
        window = wait_for(the_window, 20, "the window on the accessibility bus")

        events = []

        def heard(event):
            # Read as the event comes, as a screen reader reads it.
            if event.source is not None and event.source.get_role() == Atspi.Role.PROGRESS_BAR:
                description = event.source.get_description()
                if not events or events[-1] != description:
                    events.append(description)

        listener = Atspi.EventListener.new(heard)
        listener.register("object:property-change:accessible-description")


        # Every control has a name; the fields are tied to their captions.
        for role in (Atspi.Role.PUSH_BUTTON, Atspi.Role.PROGRESS_BAR, Atspi.Role.COMBO_BOX):
            for node in walk(window):
                if node.get_role() == role:
                    check(node.get_name() != "", "a %s without a name" % node.get_role_name())
        field = find(window, Atspi.Role.TEXT, "Firmware file")
        check(field is not None, "the file field is named")
        ports = find(window, Atspi.Role.COMBO_BOX, "COM Port")
        check(ports is not None, "the port list is named")
        console = find(window, Atspi.Role.TEXT, "Console")
        check(console is not None, "the console is named")
        bar = find(window, Atspi.Role.PROGRESS_BAR, "Update progress")
        check(bar is not None, "the progress bar is named")
        if field is not None:
            check("Firmware file" in labelled_by(field), "the file field is labelled by its caption")
        if ports is not None:
            check("COM Port" in labelled_by(ports), "the port list is labelled by its caption")
        if None in (field, ports, bar):
            return 1

        # Filled and pressed as assistive technology does it.
        set_text(find(ports, Atspi.Role.TEXT) or ports, port)
        set_text(field, image)
        press(find(window, Atspi.Role.PUSH_BUTTON, "Connect"))
        wait_for(lambda: "Connected" in console.get_text_iface().get_text(0, -1), 10, "Connected")
        press(find(window, Atspi.Role.PUSH_BUTTON, "Update"))
        wait_for(lambda: any(e and e.startswith("Update ended") for e in events), 30, "the outcome event")

        # The bar says which pass it counts, and the outcome reaches the bus as an event.
        check("Erasing\u2026" in events, "the erase on the bar: %s" % events)
        check(any(e.startswith("Writing ") for e in events), "the write pass on the bar: %s" % events)
        check(any(e.startswith("Verifying ") for e in events), "the verify pass on the bar: %s" % events)
        check("Update ended: Verified" in events, "the outcome event: %s" % events)
        check(bar.get_description() == "Update ended: Verified", "the bar's description after the end")

        # The About dialog, without buttons, says how it closes.
        press(find(window, Atspi.Role.PUSH_BUTTON, "About"))

        def about():
            app = window.get_application()
            for k in range(app.get_child_count()):
                child = app.get_child_at_index(k)
                if child is not None and child.get_name() == "About":
                    return child
            return None

        dialog = wait_for(about, 10, "the About dialog")
        check("Escape" in dialog.get_description(), "the About dialog says Escape closes it")
        listener.deregister("object:property-change:accessible-description")
    finally:
        for process in reversed(started):
            stop(process)
        shutil.rmtree(work, ignore_errors=True)
    if FAILURES:
        return 1
    print("PASS: the window read through AT-SPI")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except TimeoutError as e:
        print("FAIL: timed out waiting for " + str(e), flush=True)
        sys.exit(1)
