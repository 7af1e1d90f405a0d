// One listening port for gRPC and HTTP/1.1, as a real database server offers: each accepted
// connection is read until its first bytes show whether it opens with the HTTP/2 client preface
// ("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"). Those that do are handed, bytes and all, to a grpc-js
// server through its connection injector; every other connection goes to a node:http server.
// With `tls`, the port speaks TLS first (ALPN "h2" and "http/1.1") and the same split is made on
// the decrypted bytes.
//
// `serveOnOnePort({ grpcService, httpServer, tls, host })` resolves to
//   { port, host, grpcServer, connections(), resetConnection(peer), pings(), close() }
// where grpcService is { definition, implementation }, httpServer a node:http Server (never
// listening itself; null answers HTTP/1.1 connections by closing them), tls { key, cert } in PEM.
// connections() gives { total, open, http2, http1 } counts of accepted connections;
// resetConnection("address:port") ends the client connection with that remote address by a TCP
// reset (RST) and reports whether it found one; pings() gives { count, at } for the HTTP/2 PING
// frames (not acknowledgements) received from clients, `at` in milliseconds since the port opened.
// A gRPC C++ client sends keep-alive pings and, while data flows, bandwidth probes (BDP pings) too:
// the keep-alive interval shows in the spacing of the pings of an idle connection.
import net from 'node:net';
import tls from 'node:tls';
import grpc from '@grpc/grpc-js';

const PREFACE = Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n', 'latin1');

// 'http2', 'http1', or null while the bytes so far are a prefix of the preface.
function classify(bytes) {
  const n = Math.min(bytes.length, PREFACE.length);
  if (bytes.compare(PREFACE, 0, n, 0, n) !== 0) return 'http1';
  return n === PREFACE.length ? 'http2' : null;
}

function whenFirstBytesTell(socket, decide) {
  const chunks = [];
  const onReadable = () => {
    let chunk;
    while ((chunk = socket.read()) !== null) chunks.push(chunk);
    const seen = Buffer.concat(chunks);
    const kind = classify(seen);
    if (!kind) return;
    socket.removeListener('readable', onReadable);
    socket.unshift(seen);
    decide(kind);
  };
  socket.on('readable', onReadable);
}

export const GRPC_SERVER_OPTIONS = {
  'grpc.max_send_message_length': -1,
  'grpc.max_receive_message_length': 64 * 1024 * 1024,
};

export async function serveOnOnePort({ grpcService, httpServer = null, tls: tlsOptions = null, host = '127.0.0.1' }) {
  const startedAt = performance.now();
  const grpcServer = new grpc.Server(GRPC_SERVER_OPTIONS);
  grpcServer.addService(grpcService.definition, grpcService.implementation);

  // grpc-js keeps the HTTP/2 server of an injector in a private map; its sessions are where the
  // PING frames of clients can be seen. Without that map pings() reports null.
  const internalServers = () => (grpcServer.http2Servers instanceof Map ? [...grpcServer.http2Servers.keys()] : []);
  const before = new Set(internalServers());
  const injector = grpcServer.createConnectionInjector(grpc.ServerCredentials.createInsecure());
  const h2server = internalServers().find((s) => !before.has(s)) ?? null;
  const pingTimes = [];
  h2server?.on('session', (session) => session.on('ping', () => pingTimes.push(performance.now() - startedAt)));

  const counts = { total: 0, open: 0, http2: 0, http1: 0 };
  const sockets = new Map(); // "address:port" of the client -> TCP socket
  const dispatch = (socket) =>
    whenFirstBytesTell(socket, (kind) => {
      counts[kind]++;
      if (kind === 'http2') injector.injectConnection(socket);
      else if (httpServer) httpServer.emit('connection', socket);
      else socket.destroy();
    });

  const onTcp = (socket) => {
    counts.total++;
    counts.open++;
    socket.setNoDelay(true);
    const key = `${socket.remoteAddress}:${socket.remotePort}`;
    sockets.set(key, socket);
    socket.on('error', () => {});
    socket.once('close', () => {
      counts.open--;
      sockets.delete(key);
    });
  };

  let front;
  if (tlsOptions) {
    front = tls.createServer({ key: tlsOptions.key, cert: tlsOptions.cert, ALPNProtocols: ['h2', 'http/1.1'] }, (tlsSocket) => {
      tlsSocket.on('error', () => {});
      dispatch(tlsSocket);
    });
    front.on('connection', onTcp);
    front.on('tlsClientError', () => {});
  } else {
    front = net.createServer((socket) => {
      onTcp(socket);
      dispatch(socket);
    });
  }

  await new Promise((resolve, reject) => {
    front.once('error', reject);
    front.listen(0, host, resolve);
  });

  return {
    port: front.address().port,
    host,
    grpcServer,
    connections: () => ({ ...counts }),
    pings: () => (h2server ? { count: pingTimes.length, at: [...pingTimes] } : null),
    clearPings: () => {
      pingTimes.length = 0;
    },
    resetConnection(peer) {
      const socket = sockets.get(peer);
      if (!socket) return false;
      socket.resetAndDestroy();
      return true;
    },
    async close() {
      front.close();
      for (const socket of sockets.values()) socket.destroy();
      injector.destroy();
      grpcServer.forceShutdown();
      httpServer?.closeAllConnections?.();
    },
  };
}
