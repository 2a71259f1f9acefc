#!/usr/bin/python3
"""Wall-clock pacing of module-sim on a pty line over the firmware's dialogue.

For each command (written at once, as a burst), the time from the write to the
reply's last byte, minus the time the line's frames take: the command's bytes
reach the model a frame apart, the echo of its CR and the reply's bytes follow
a frame each.

    bench/module_sim_pacing.py [BAUD] [MODULE_SIM]   (defaults: 9600, build/host/module/module-sim)
"""
import os
import re
import select
import subprocess
import sys
import time
import tty

COMMANDS = ['AT', 'ATE0', 'AT+CGMI', 'AT+CGMM', 'AT+CGSN', 'AT+CIMI', 'AT%IOMODE=1,1,1',
            'AT+CGDCONT=1,"IP","CMNET"', 'AT%ETCPIP="USER","KWTZ"', 'AT%ETCPIP?',
            'AT%IPOPEN="TCP","127.0.0.1",52130', 'AT%IPSEND="313233"']


def main():
    baud = int(sys.argv[1]) if len(sys.argv) > 1 else 9600
    program = sys.argv[2] if len(sys.argv) > 2 else 'build/host/module/module-sim'
    module_sim = subprocess.Popen([program, '--line', 'pty', '--baud', str(baud), '--server', '127.0.0.1:0', '--serve'],
                                  stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
    path = None
    while path is None:
        line = module_sim.stderr.readline()
        if not line:
            sys.exit('module-sim ended before it said where its line is')
        found = re.search(r'module line on (\S+)', line)
        path = found.group(1) if found else None
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    frame = 10.0 / baud
    errors = []
    for command in COMMANDS:
        os.write(fd, (command + '\r').encode())
        start = time.monotonic()
        got, last = b'', start
        while not re.search(rb'(OK|CONNECT|ERROR)\r\n$', got):
            if not select.select([fd], [], [], 5)[0]:
                sys.exit(f'no reply to {command}')
            got += os.read(fd, 256)
            last = time.monotonic()
        echo = len(command) + 1 if got.startswith(command.encode()) else 0
        expected = (len(command) + (1 if echo else 0) + len(got) - echo) * frame
        errors.append(last - start - expected)
    module_sim.terminate()
    module_sim.wait()
    print(f'{baud} baud, {len(COMMANDS)} replies: last byte later than the line rate by mean '
          f'{1e3 * sum(errors) / len(errors):.3f} ms, min {1e3 * min(errors):.3f} ms, max {1e3 * max(errors):.3f} ms '
          f'(a frame is {1e3 * frame:.3f} ms)')


if __name__ == '__main__':
    main()
