"""How the test peers live and end, shared by the peers under tests/.

A peer announces its port on one first line "PORT <n>" (flushed) and ends at
SIGTERM, SIGINT or the end of its standard input, so that a test that dies
never leaves one behind (tests/support/peer_process_t.h is the other side).
"""
import signal
import sys
import threading


def announce_port(port):
    print("PORT %d" % port, flush=True)


def stop_at_end_of_input(stop):
    """Calls stop(), from a thread of its own, once standard input ends."""
    def watch():
        while sys.stdin.buffer.read1(4096):
            pass
        stop()
    threading.Thread(target=watch, daemon=True).start()


def run_asyncio_server(loop, srv, watch_input=True):
    """Announces srv's port and runs loop until a signal or (with
    watch_input) the end of standard input; closes srv."""
    announce_port(srv.sockets[0].getsockname()[1])
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, loop.stop)
    if watch_input:
        stop_at_end_of_input(lambda: loop.call_soon_threadsafe(loop.stop))
    try:
        loop.run_forever()
    finally:
        srv.close()
