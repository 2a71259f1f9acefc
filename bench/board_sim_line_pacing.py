#!/usr/bin/python3
"""Wall-clock pacing of board-sim's module line on a pty over the firmware's dialogue.

Runs the firmware image with `--module-line pty` and plays the module on the
pty (each command answered at once). Each byte the firmware sends is
timestamped as it arrives; the transcript gives the virtual time at which its
frame ended. A byte's offset is its wall-clock arrival minus that virtual
time; the pacing error is how far each offset strays from their mean (the
mean itself is when the run started against when the pty was first read).

    bench/board_sim_line_pacing.py [BOARD_SIM] [FIRMWARE]
    (defaults: build/host/sim/board-sim, build/target/firmware/STM32F10x/firmware.elf)
"""
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import time
import tty

REPLIES = {b'AT%IPOPEN': b'\r\nCONNECT\r\n', b'AT%IPSEND': b'\r\n%IPSEND: 3\r\n\r\nOK\r\n'}
FRAME = 10.0 / 9600


def main():
    program = sys.argv[1] if len(sys.argv) > 1 else 'build/host/sim/board-sim'
    firmware = sys.argv[2] if len(sys.argv) > 2 else 'build/target/firmware/STM32F10x/firmware.elf'
    transcript = tempfile.NamedTemporaryFile(suffix='.txt', delete=False).name
    board = subprocess.Popen([program, '--no-progress', '--module-line', 'pty', '--console-input', '1',
                              '--transcript', transcript, firmware],
                             stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
    path = None
    while path is None:
        line = board.stderr.readline()
        if not line:
            sys.exit('board-sim ended before it said where its module line is')
        found = re.search(r'module line on (\S+)', line)
        path = found.group(1) if found else None
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    arrivals, pending = [], b''
    while True:
        if not select.select([fd], [], [], 5)[0]:
            sys.exit('the firmware went quiet before AT%IPSEND')
        chunk = os.read(fd, 256)
        now = time.monotonic()
        arrivals += [now] * len(chunk)
        pending += chunk
        while b'\r\n' in pending:
            command, pending = pending.split(b'\r\n', 1)
            reply = next((r for prefix, r in REPLIES.items() if command.startswith(prefix)), b'\r\nOK\r\n')
            os.write(fd, reply)
            if command.startswith(b'AT%IPSEND'):
                break
        else:
            continue
        break
    board.send_signal(signal.SIGTERM)
    board.communicate()
    virtual = []
    with open(transcript) as f:
        for row in f:
            fields = row.split()
            if len(fields) >= 3 and fields[1] == 'modem' and fields[2] == 'firmware->peer':
                virtual.append(float(fields[0]) + FRAME)  # the byte leaves at its frame's end
    os.unlink(transcript)
    n = min(len(arrivals), len(virtual))
    offsets = [arrivals[i] - virtual[i] for i in range(n)]
    mean = sum(offsets) / n
    errors = sorted(abs(o - mean) for o in offsets)
    span = virtual[n - 1] - virtual[0]
    print(f'{n} bytes over {span:.3f} s of virtual time: pacing error (|offset - mean offset|) median '
          f'{1e3 * errors[n // 2]:.3f} ms, 95th percentile {1e3 * errors[int(n * 0.95)]:.3f} ms, max '
          f'{1e3 * errors[-1]:.3f} ms; drift over the run {1e3 * (offsets[-1] - offsets[0]):.3f} ms '
          f'(a frame is {1e3 * FRAME:.3f} ms)')


if __name__ == '__main__':
    main()
