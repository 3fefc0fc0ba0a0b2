#!/usr/bin/python3
"""One session of reruduz-listen --play on an emulated Wi-Fi link, with figures.

In a network namespace of its own (tests/support/wifi_link.py): the demo host
plays through the built plug-in in real time, and reruduz-listen registers
through a UDP proxy that holds the plug-in's datagrams during the profile's
spikes and stalls and releases them in a burst, with the profile's loss on
the proxy's datagrams to the listener (real UDP loss: audio, "PING" and
"META" alike). The listener plays with auto latency through a JACK server
with the dummy driver, which runs its callbacks at the device's pace with no
sound card.

It writes one JSON file: the listener's summary (packets, lost, underruns and
when each was noticed, each target and when, runs, the silence stored for
lost packets), the hold windows the link applied, the datagrams the loss
rule dropped, this machine's stalls and the host's xruns.

usage: listen_wifi.py --listen-bin PATH --host-bin PATH --plugin PATH
           --steps "bad Wi-Fi" --seconds N [--seed N] --work DIR --out FILE.json
"""
import argparse
import itertools
import json
import os
import subprocess
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "support"))
sys.path.insert(0, str(HERE.parent / "web"))
from browser_engines import free_port, x_display  # noqa: E402
from browser_listener_test import Process, StallWatch  # noqa: E402
from wifi_page import parse_steps  # noqa: E402
import wifi_link  # noqa: E402

# One fixed server name: JACK's shared registry holds only a few servers, and
# every distinct name that a killed server leaves behind takes a slot.
JACK_SERVER = "reruduz-wifi"
JACK_PERIOD = 256  # frames: 5.3 ms at 48 kHz, a phone's or a desktop's callback


def start_jack():
    env = dict(os.environ, JACK_DEFAULT_SERVER=JACK_SERVER, JACK_NO_AUDIO_RESERVATION="1",
               JACK_NO_START_SERVER="1")
    # With no JACK server running, whatever is in JACK's shared memory is left
    # over from killed servers: cleared, so that a new server can register.
    if subprocess.run(["pgrep", "-x", "jackd"], capture_output=True).returncode != 0:
        shm = Path("/dev/shm")
        for pattern in ("jack-shm-registry", "jack_sem.*", "jack_db-*", "jack-[0-9]*"):
            for leftover in shm.glob(pattern):
                subprocess.run(["rm", "-rf", str(leftover)])
    jack = Process("jackd", ["jackd", "--no-realtime", "-n", JACK_SERVER, "-d", "dummy",
                             "-r", "48000", "-p", str(JACK_PERIOD)], env=env)
    ready = subprocess.run(["jack_wait", "-w", "-t", "10"], env=env, capture_output=True, text=True)
    if ready.returncode != 0:
        jack.stop()
        raise RuntimeError(f"the JACK server did not start:\n{jack.output()}")
    return jack, env


def inside(args):
    """Runs in the namespace: everything of one session, then the figures."""
    work = Path(args.work)
    (work / "home").mkdir(parents=True, exist_ok=True)
    proxy_port = free_port()
    steps = parse_steps(args.steps)
    link = wifi_link.Link(steps, args.seed, udp=[(proxy_port, "127.0.0.1", 17394)],
                          loss_udp_sport=proxy_port)
    processes, listener = [], None
    watch = StallWatch()
    result = {"steps": args.steps, "seed": args.seed, "seconds": args.seconds}
    try:
        jack, jack_env = start_jack()
        processes.append(jack)
        host = Process("host", [args.host_bin, "--plugin", args.plugin, "--seconds", str(args.seconds + 10),
                                "--played", str(work / "played.wav"), "--catch-up"],
                       # JUCE's message loop opens a display, :0 when none is named.
                       env=dict(os.environ, HOME=str(work / "home"), DISPLAY=x_display()))
        processes.append(host)
        host.wait_for(r"^host: loaded", 60)
        link.start()
        listener = subprocess.Popen([args.listen_bin, "--host", "127.0.0.1", "--port", str(proxy_port),
                                     "--name", "wifi", "--play", "--device-type", "JACK", "--latency", "auto",
                                     "--seconds", str(args.seconds), "--json"],
                                    env=jack_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    stdin=subprocess.DEVNULL, text=True, start_new_session=True)
        out, err = listener.communicate(timeout=args.seconds + 60)
        if listener.returncode != 0 or not out.strip():
            raise RuntimeError(f"reruduz-listen exited {listener.returncode}:\n{err}")
        result["listener"] = json.loads(out)
        result["listenerMessages"] = err.splitlines()[-10:]
        windows = wifi_link.link_windows(steps, args.seed)
        result["holds"] = [[round(start, 3), round(hold, 3)]
                           for start, hold in itertools.takewhile(lambda w: w[0] < args.seconds, windows)]
        result["link"] = link.stats()
        _, match = host.wait_for(r"played (\d+) blocks \((\d+) xruns\)", 60)
        result["hostXruns"] = int(match.group(2))
        result["stalls"] = [round(ms) for _, ms in watch.stalls]
    finally:
        watch.running = False
        if listener and listener.poll() is None:
            listener.kill()
        link.stop()
        for process in reversed(processes):
            process.stop()
    Path(args.out).write_text(json.dumps(result, indent=1))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("--listen-bin", "--host-bin", "--plugin", "--work", "--out"):
        ap.add_argument(name, required=True)
    ap.add_argument("--steps", default="bad Wi-Fi")
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.inside:
        return inside(args)
    return wifi_link.run_in_own_namespace(Path(__file__).resolve(), sys.argv[1:])


if __name__ == "__main__":
    sys.exit(main())
