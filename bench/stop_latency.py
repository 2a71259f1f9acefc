#!/usr/bin/python3
"""How long board-sim takes, in wall time, from a stop signal to its end and
from a debugger's interrupt to the stop reply, in the situations where the
wait is longest: fast-forward on and off, a scenario, the debugger waiting for
a client, halted, during a long continue, and the core idling on console input.

    bench/stop_latency.py [BOARD_SIM] [IMAGE] [DEBUG_IMAGE]

Defaults: the host build's board-sim and the target and target-debug images.
Prints one line per case (milliseconds) and exits 1 if any case is over 200 ms.
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BOARD_SIM = sys.argv[1] if len(sys.argv) > 1 else f"{ROOT}/build/host/sim/board-sim"
IMAGE = sys.argv[2] if len(sys.argv) > 2 else f"{ROOT}/build/target/firmware/STM32F10x/firmware.elf"
DEBUG_IMAGE = sys.argv[3] if len(sys.argv) > 3 else f"{ROOT}/build/target-debug/firmware/STM32F10x/firmware.elf"
LIMIT_MS = 200
LONG = ["--module", "silent", "--until", "1e6", "--max-time", "1e6"]


def start(args, stdin=subprocess.DEVNULL):
    return subprocess.Popen([BOARD_SIM, "--no-progress", *args], stdin=stdin, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)


def signal_to_end(proc, after_s=1.0):
    time.sleep(after_s)
    sent = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return None
    return (time.monotonic() - sent) * 1000


def gdb_port(proc):
    line = proc.stderr.readline()
    return int(line.rsplit(":", 1)[1])


def packet(payload):
    return f"${payload}#{sum(payload.encode()) % 256:02x}".encode()


def receive_reply(sock, start):
    data = b""
    while True:
        at = data.find(b"$" + start)
        if at >= 0 and data.find(b"#", at) >= 0 and len(data) >= data.find(b"#", at) + 3:
            return data
        chunk = sock.recv(4096)
        if not chunk:
            return data
        data += chunk


def connect(port):
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall(b"+" + packet("QStartNoAckMode"))
    receive_reply(sock, b"OK")
    return sock


def case_signal(args):
    return signal_to_end(start(args))


def case_gdb_waiting():
    proc = start(["--console-input", "1", *LONG, "--gdb", "0", DEBUG_IMAGE])
    gdb_port(proc)
    return signal_to_end(proc, 0.3)


def case_gdb_halted():
    proc = start(["--console-input", "1", *LONG, "--gdb", "0", DEBUG_IMAGE])
    sock = connect(gdb_port(proc))
    result = signal_to_end(proc, 0.3)
    sock.close()
    return result


def case_gdb_continue():
    proc = start(["--console-input", "1", *LONG, "--gdb", "0", DEBUG_IMAGE])
    sock = connect(gdb_port(proc))
    sock.sendall(packet("vCont;c"))
    result = signal_to_end(proc)
    sock.close()
    return result


def interrupt_to_stop(args, stdin=subprocess.DEVNULL):
    proc = start([*args, "--gdb", "0", DEBUG_IMAGE], stdin=stdin)
    sock = connect(gdb_port(proc))
    sock.sendall(packet("vCont;c"))
    time.sleep(1.5)
    sent = time.monotonic()
    sock.sendall(b"\x03")
    reply = receive_reply(sock, b"T")
    elapsed = (time.monotonic() - sent) * 1000 if b"$T02" in reply else None
    sock.sendall(packet("k"))
    sock.close()
    proc.wait(timeout=30)
    return elapsed


def case_interrupt_continue():
    return interrupt_to_stop(["--console-input", "1", *LONG])


def case_interrupt_console_wait():
    # stdin is the console and stays open: after the dialogue the core idles on it.
    read_end, write_end = os.pipe()
    os.write(write_end, b"1")
    try:
        return interrupt_to_stop(["--serve", "--server", "127.0.0.1:0"], stdin=read_end)
    finally:
        os.close(read_end)
        os.close(write_end)


def main():
    with tempfile.TemporaryDirectory() as scratch:
        scenario = os.path.join(scratch, "s.yaml")
        with open(scenario, "w") as f:
            f.write('- type: "1\\r"\n- delay: 1e6\n')
        cases = [
            ("SIGTERM, fast-forward on", lambda: case_signal(["--console-input", "1", *LONG, IMAGE])),
            ("SIGTERM, fast-forward off",
             lambda: case_signal(["--console-input", "1", "--no-fast-forward", *LONG, IMAGE])),
            ("SIGTERM, during a scenario", lambda: case_signal(["--scenario", scenario, *LONG, IMAGE])),
            ("SIGTERM, --gdb waiting for a client", case_gdb_waiting),
            ("SIGTERM, --gdb halted with a client", case_gdb_halted),
            ("SIGTERM, --gdb during continue", case_gdb_continue),
            ("gdb interrupt, during continue", case_interrupt_continue),
            ("gdb interrupt, core idle on console input", case_interrupt_console_wait),
        ]
        worst = 0.0
        for name, case in cases:
            ms = case()
            shown = "no end within 30 s" if ms is None else f"{ms:7.1f} ms"
            print(f"{name:45s} {shown}", flush=True)
            worst = max(worst, float("inf") if ms is None else ms)
    return 0 if worst < LIMIT_MS else 1


if __name__ == "__main__":
    sys.exit(main())
