#!/usr/bin/python3
"""An echo peer on Python's websockets library (Debian's python3-websockets).

Usage: ws_echo_peer.py PORTFILE deflate|plain [CERTFILE KEYFILE]
With a certificate and key it serves TLS (wss).
Serves one connection on 127.0.0.1 (ephemeral port written to PORTFILE) and echoes every message.
Special texts: "close:N" closes with code N; "pingme" pings us and, once our pong came back,
answers "ponged". At the end it prints "closed code=N" (the code of the close that ended it).
"""
import asyncio, os, ssl, sys

import websockets


async def main():
    portfile, mode = sys.argv[1], sys.argv[2]
    tls = None
    if len(sys.argv) > 4:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(sys.argv[3], sys.argv[4])
    done = asyncio.get_running_loop().create_future()

    async def handler(ws, path=None):
        print("extensions=%s" % ",".join(e.name for e in ws.extensions), flush=True)
        try:
            async for message in ws:
                if isinstance(message, str) and message.startswith("close:"):
                    await ws.close(int(message[6:]), "bye")
                    break
                if message == "pingme":
                    waiter = await ws.ping(b"srv")
                    await asyncio.wait_for(waiter, 10)
                    await ws.send("ponged")
                    continue
                await ws.send(message)
        except websockets.ConnectionClosed:
            pass
        await ws.wait_closed()
        print("closed code=%s" % ws.close_code, flush=True)
        if not done.done():
            done.set_result(None)

    async with websockets.serve(handler, "127.0.0.1", 0, max_size=None,
                                compression="deflate" if mode == "deflate" else None, ssl=tls) as server:
        port = server.sockets[0].getsockname()[1]
        with open(portfile + ".tmp", "w") as f:
            f.write(str(port))
        os.rename(portfile + ".tmp", portfile)
        await asyncio.wait_for(done, 60)


asyncio.run(main())
