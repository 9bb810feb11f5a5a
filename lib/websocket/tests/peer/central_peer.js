#!/usr/bin/env node
// A central server for the tests of the program's central-server connection: a socket.io 2.5.1
// server on 127.0.0.1 that appends, one JSON object a line, every HTTP request, WebSocket upgrade
// request, Engine.IO upgrade, received packet, event (name and arguments) and disconnection to
// LOGFILE (appended, so that a restarted server adds to the same log).
// Usage: central_peer.js PORTFILE LOGFILE [PORT [REQUESTS [TRIGGER]]]
// PORT 0 (the default) takes a free port; the port is written to PORTFILE. REQUESTS names a JSON
// file with an array of request objects; after each TRIGGER event ("register" by default) the
// server sends them as "http-request" events, one at a time, the next once the "http-response" of
// the previous has come. REQUESTS may instead hold {"flood": N, "request": {...}}: then after the
// trigger the server sends N copies of the request (ids 1 to N) as fast as it can, without
// waiting for answers, and logs the answers only as one {kind: 'answers', count} line per 1000.
// A TRIGGER of the form "file:PATH" sends the requests instead whenever the file PATH appears
// (looked for every 20 ms, and removed), so that a test chooses the moment. Each "http-response"
// is logged with the milliseconds since its request was sent ("ms").
// It ends on a signal, or after 300 s.
'use strict';
const fs = require('fs');
const http = require('http');

const [portFile, logFile, portArg, requestsFile, trigger] = process.argv.slice(2);
const log = (o) => fs.appendFileSync(logFile, JSON.stringify(o) + '\n');
const requests = requestsFile ? JSON.parse(fs.readFileSync(requestsFile, 'utf8')) : [];

const server = http.createServer();
const io = require('socket.io')(server, {pingInterval: 60000, pingTimeout: 60000});
server.prependListener('request', (req) => log({kind: 'http', method: req.method, url: req.url}));
server.prependListener('upgrade', (req) => log({kind: 'ws-request', url: req.url}));

io.engine.on('connection', (conn) => {
  log({kind: 'engine-open', sid: conn.id});
  conn.on('upgrade', (transport) => log({kind: 'upgrade', transport: transport.name}));
  conn.on('packet', (packet) =>
    log({kind: 'packet', type: packet.type, data: packet.data === undefined ? null : String(packet.data)}));
});

const flood = requests.flood ? requests : null;

io.on('connection', (socket) => {
  if (flood) {
    let answers = 0;
    socket.on(trigger || 'register', () => {
      let id = 0;
      // In slices, so that the server's own loop (and its log) keeps running.
      const slice = () => {
        for (let i = 0; i < 1000 && id < flood.flood; ++i)
          socket.emit('http-request', JSON.stringify(Object.assign({}, flood.request, {id: ++id})));
        if (id < flood.flood) setImmediate(slice);
      };
      slice();
    });
    socket.on('http-response', () => {
      if (++answers % 1000 === 0) log({kind: 'answers', count: answers});
    });
    return;
  }
  let next = 0;
  let sentAt = 0;
  const sendNext = () => {
    if (next >= requests.length) return;
    sentAt = Date.now();
    socket.emit('http-request', JSON.stringify(requests[next++]));
  };
  socket.use((packet, go) => {
    const entry = {kind: 'event', name: packet[0], args: packet.slice(1)};
    if (packet[0] === 'http-response') entry.ms = Date.now() - sentAt;
    log(entry);
    go();
  });
  const start = () => {
    next = 0;
    sendNext();
  };
  if (trigger && trigger.startsWith('file:')) {
    const path = trigger.slice(5);
    const look = setInterval(() => {
      if (!fs.existsSync(path)) return;
      fs.unlinkSync(path);
      start();
    }, 20);
    socket.on('disconnect', () => clearInterval(look));
  } else {
    socket.on(trigger || 'register', start);
  }
  socket.on('http-response', () => sendNext());
  socket.on('disconnect', (reason) => log({kind: 'disconnect', reason: reason}));
});

server.listen(Number(portArg || 0), '127.0.0.1', () => {
  fs.writeFileSync(portFile + '.tmp', String(server.address().port));
  fs.renameSync(portFile + '.tmp', portFile);
});
setTimeout(() => process.exit(2), 300000);
