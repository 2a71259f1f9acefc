# Figures for the README: reverse-continue across the whole default dialogue, and
# a continue with the debugger attached. Run against board-sim --gdb on the debug image:
#   gdb-multiarch -batch -ex "target remote :PORT" -x tests/gdb/figures.gdb IMAGE
set pagination off
set confirm off
python import time
break main
continue
break TCPIP_send
continue
finish
delete 2
monitor time
python t = time.time()
reverse-continue
python print("reverse-continue from the end of the dialogue to main: %.3f s" % (time.time() - t))
monitor time
delete
python t = time.time()
continue
python print("continue from main to the end with the debugger attached: %.3f s" % (time.time() - t))
