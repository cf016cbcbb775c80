#!/usr/bin/python3
"""A hostile proxy for the tests: proves that nothing goes through a proxy.

  /usr/bin/python3 tests/socks_trap.py --record FILE

It binds 127.0.0.1 on a free port, prints "PORT <n>" (flushed), and accepts
every connection as a SOCKS or HTTP proxy would, but never relays: it writes
one line per connection to FILE ("connection from HOST:PORT: <the first bytes,
hex>") and closes it. It ends at SIGTERM/SIGINT or at the end of its standard
input.
"""
import argparse
import asyncio

from peer_lifetime import run_asyncio_server


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--record", required=True)
    opts = p.parse_args()
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    async def trap(reader, writer):
        peer = writer.get_extra_info("peername")
        try:
            first = await asyncio.wait_for(reader.read(512), 2)
        except (asyncio.TimeoutError, ConnectionError, OSError):
            first = b""
        with open(opts.record, "a") as f:
            f.write("connection from %s:%s: %s\n" % (peer[0], peer[1], first.hex()))
        writer.close()

    srv = loop.run_until_complete(asyncio.start_server(trap, "127.0.0.1", 0))
    run_asyncio_server(loop, srv)

if __name__ == "__main__":
    main()
