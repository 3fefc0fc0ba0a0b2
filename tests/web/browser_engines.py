"""The browsers the page's tests drive through WebDriver:

  chromium  Debian's headless Chromium under chromedriver
  webkit    WebKitGTK's MiniBrowser (the engine of iPhone Safari) under
            WebKitWebDriver, in a window on an X display (this process
            starts an Xvfb of its own when DISPLAY is not set)

What WebKitGTK does differently, and how the tests live with it:
  - an AudioContext starts only inside a user gesture, as on an iPhone; a
    click through WebDriver counts as one, and the tests click Listen
  - its console does not reach WebDriver (nor stdout, in automation mode):
    a collector in the page keeps uncaught errors, rejections and
    console.error/warn from the moment the page has loaded
  - audio goes through GStreamer's autoaudiosink; every real sink is ranked
    out of its choice (no sound on a developer's speakers, no JACK server
    left by another test), so it falls back to a fake sink that keeps the
    clock: the context's time runs in real time without a sound card

A browser opened with lan=True resolves LAN_NAME to 127.0.0.1, so that a page
can be opened from an origin that is not potentially trustworthy, as a phone
opens the relay's LAN address: Chromium by its host resolver rules, WebKit by
a mount namespace of its own where a copy of /etc/hosts names it (its network
is the machine's, so its 127.0.0.1 is the relay's).
"""
import atexit
import os
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

ENGINES = ("chromium", "webkit")
LAN_NAME = "reruduz-lan.test"
CHROMIUM_ARGS = ["--headless=new", "--no-sandbox", "--autoplay-policy=no-user-gesture-required",
                 "--window-size=390,844"]
WEBKIT_DRIVER = "/usr/bin/WebKitWebDriver"
# The MiniBrowser of the WebKitGTK API that Debian's WebKitWebDriver is built
# against (webkit2gtk-driver depends on libwebkit2gtk-4.1-0).
MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
START_SECONDS = 20
# autoaudiosink takes only sinks ranked marginal or above.
NO_AUDIO_DEVICES = ",".join(f"{sink}:NONE" for sink in (
    "pulsesink", "pipewiresink", "jackaudiosink", "alsasink", "oss4sink", "osssink", "openalsink"))

# Kept in the page as window.reruduzConsole, read by console().
CONSOLE_COLLECTOR = """
if (!window.reruduzConsole) {
  const kept = window.reruduzConsole = [];
  const keep = (text) => { if (kept.length < 200) kept.push(text); };
  addEventListener('error', (e) => keep(`uncaught ${e.message} at ${e.filename}:${e.lineno}:${e.colno}`));
  addEventListener('unhandledrejection', (e) => keep(`unhandled rejection: ${e.reason}`));
  for (const level of ['error', 'warn']) {
    const original = console[level].bind(console);
    console[level] = (...args) => { keep(`${level}: ${args.map(String).join(' ')}`); original(...args); };
  }
}
"""


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class ChromiumBrowser:
    def __init__(self, lan):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        options = webdriver.ChromeOptions()
        for argument in CHROMIUM_ARGS:
            options.add_argument(argument)
        if lan:
            options.add_argument(f"--host-resolver-rules=MAP {LAN_NAME} 127.0.0.1")
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)

    def loaded(self):
        pass

    def console(self):
        return [entry["message"] for entry in self.driver.get_log("browser")]

    def close(self):
        self.driver.quit()


class WebKitBrowser:
    def __init__(self, lan):
        from selenium import webdriver

        self.work = Path(tempfile.mkdtemp(prefix="webkit-"))
        self.log = open(self.work / "driver.log", "w+")
        self.driver = None
        port = free_port()
        command = [WEBKIT_DRIVER, f"--port={port}"]
        if lan:
            command = with_lan_name(self.work, command)
        env = dict(os.environ, DISPLAY=x_display(), GST_PLUGIN_FEATURE_RANK=NO_AUDIO_DEVICES)
        self.process = subprocess.Popen(command, env=env, stdout=self.log, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL, start_new_session=True)
        try:
            wait_for_port(port, self.process, self.log)
            options = webdriver.WebKitGTKOptions()
            options.binary_location = MINIBROWSER
            options.add_argument("--automation")
            self.driver = webdriver.Remote(command_executor=f"http://127.0.0.1:{port}", options=options)
            self.driver.set_window_size(390, 844)
        except BaseException:
            self.close()
            raise

    def loaded(self):
        """Call after each page load: from here on its errors are kept."""
        self.driver.execute_script(CONSOLE_COLLECTOR)

    def console(self):
        messages = self.driver.execute_script("return window.reruduzConsole || []")
        self.log.seek(0)
        # The driver's own complaints, less GLib's note that there is no session bus.
        driver = [line.strip() for line in self.log if line.strip() and "D-Bus" not in line]
        return messages + [f"WebKitWebDriver: {line}" for line in driver[-5:]]

    def close(self):
        try:
            if self.driver:
                self.driver.quit()
        finally:
            stop_group(self.process)
            self.log.close()
            for path in sorted(self.work.rglob("*"), reverse=True):
                path.unlink()
            self.work.rmdir()


def with_lan_name(work, command):
    """The command in a mount namespace of its own, where /etc/hosts also maps
    LAN_NAME to 127.0.0.1; the machine's /etc/hosts is left as it is."""
    hosts = work / "hosts"
    hosts.write_text(Path("/etc/hosts").read_text() + f"\n127.0.0.1 {LAN_NAME}\n")
    return ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
            'mount --bind "$0" /etc/hosts && exec "$@"', str(hosts)] + command


def wait_for_port(port, process, log):
    deadline = time.monotonic() + START_SECONDS
    while time.monotonic() < deadline:
        if process.poll() is not None:
            log.seek(0)
            raise RuntimeError(f"WebKitWebDriver exited ({process.returncode}): {log.read()[-2000:]}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError(f"WebKitWebDriver does not answer on port {port}")


def stop_group(process):
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()


_xvfb = []


def x_display():
    """DISPLAY, or the display of an Xvfb started for this process (stopped at its exit)."""
    if os.environ.get("DISPLAY"):
        return os.environ["DISPLAY"]
    if not _xvfb:
        read, write = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                                pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        os.close(write)
        with os.fdopen(read) as numbers:
            number = numbers.readline().strip()
        if not number:
            stop_group(xvfb)
            raise RuntimeError("Xvfb did not start")
        atexit.register(stop_group, xvfb)
        _xvfb.append(f":{number}")
    return _xvfb[0]


def open_browser(engine, lan=False):
    """A browser of `engine` with .driver, .loaded(), .console() and .close()."""
    return {"chromium": ChromiumBrowser, "webkit": WebKitBrowser}[engine](lan)
