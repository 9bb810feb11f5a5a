#!/usr/bin/env node
// The central server's stand-in for the Socket.IO client tests: a socket.io 2.5.1 server on
// 127.0.0.1 (an ephemeral port, written to PORTFILE) that logs, one JSON object a line on its
// standard output, every HTTP request, every WebSocket upgrade request, the Engine.IO upgrade,
// every packet it receives and every event with its arguments.
// Usage: sio_peer.js PORTFILE
// On connection it emits "welcome" {"n":1}. An "echo" event is answered by a raw "40" and then by
// "echo" with the same arguments. It ends when its client disconnects, or after 60 s.
'use strict';
const fs = require('fs');
const http = require('http');

const log = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const portFile = process.argv[2];

const server = http.createServer();
const io = require('socket.io')(server, {pingInterval: 60000, pingTimeout: 60000});
// After socket.io has put its own listeners in place, so that these run first.
server.prependListener('request', (req) => log({kind: 'http', method: req.method, url: req.url}));
server.prependListener('upgrade', (req) => log({kind: 'ws-request', url: req.url}));

io.engine.on('connection', (conn) => {
  log({kind: 'engine-open', sid: conn.id});
  conn.on('upgrade', (transport) => log({kind: 'upgrade', transport: transport.name}));
  conn.on('packet', (packet) => log({kind: 'packet', type: packet.type, data: packet.data === undefined ? null : String(packet.data)}));
});

io.on('connection', (socket) => {
  socket.use((packet, next) => {
    log({kind: 'event', name: packet[0], args: packet.slice(1)});
    next();
  });
  socket.on('echo', (...args) => {
    socket.conn.send('0');
    socket.emit('echo', ...args);
  });
  socket.on('disconnect', (reason) => {
    log({kind: 'disconnect', reason: reason});
    setTimeout(() => process.exit(0), 50);
  });
  socket.emit('welcome', {n: 1});
});

server.listen(0, '127.0.0.1', () => {
  fs.writeFileSync(portFile + '.tmp', String(server.address().port));
  fs.renameSync(portFile + '.tmp', portFile);
});
setTimeout(() => process.exit(2), 300000);
