// A small HTTP forward proxy for the HTTP_PROXY / NO_PROXY tests: `startServer('proxy')`
// (servers.mjs); its address (http://127.0.0.1:<port>) is what HTTP_PROXY names.
//
// It forwards requests in absolute form ("POST http://127.0.0.1:8080/api/v3/write_lp?db=x") and
// tunnels CONNECT requests, to loopback targets only (127.0.0.1, localhost, ::1): any other target
// is answered 502 and not contacted. Every request is recorded before it is forwarded:
//   { id, method, url (the request target as received: absolute URL, or host:port for CONNECT),
//     target ({ host, port }), rawHeaders, headers, forwarded (false when refused), status (the
//     upstream status, null for CONNECT or failure), error (text, when forwarding failed) }
//
// IPC commands:
//   requests                                   -> every record, oldest first
//   waitForRequests { count=1, timeoutMs=10000 } -> the records once `count` have arrived
//   resetRequests                              forget the records
import http from 'node:http';
import net from 'node:net';

const LOOPBACK = new Set(['127.0.0.1', 'localhost', '::1', '[::1]']);

export function createProxy() {
  let requests = [];
  const sockets = new Set();

  const record = (req, target) => {
    const entry = {
      id: requests.length + 1,
      method: req.method,
      url: req.url,
      target,
      rawHeaders: [...req.rawHeaders],
      headers: { ...req.headers },
      forwarded: LOOPBACK.has(target.host),
      status: null,
      error: null,
    };
    requests.push(entry);
    return entry;
  };

  const server = http.createServer({ keepAliveTimeout: 0, requestTimeout: 0 }, (req, res) => {
    let url;
    try {
      url = new URL(req.url);
    } catch {
      const entry = record(req, { host: '', port: 0 });
      entry.forwarded = false;
      res.writeHead(400).end('proxy: absolute-form request target expected');
      return;
    }
    const target = { host: url.hostname, port: Number(url.port || 80) };
    const entry = record(req, target);
    if (!entry.forwarded) {
      res.writeHead(502).end(`proxy: ${target.host} is not a loopback host`);
      req.resume();
      return;
    }
    const headers = { ...req.headers };
    delete headers['proxy-connection'];
    delete headers['proxy-authorization'];
    const upstream = http.request(
      { host: target.host.replace(/^\[|\]$/g, ''), port: target.port, method: req.method, path: url.pathname + url.search, headers },
      (answer) => {
        entry.status = answer.statusCode;
        res.writeHead(answer.statusCode, answer.headers);
        answer.pipe(res);
      },
    );
    upstream.on('error', (error) => {
      entry.error = error.message;
      if (!res.headersSent) res.writeHead(502);
      res.end();
    });
    req.pipe(upstream);
  });

  server.on('connect', (req, client, head) => {
    const [host, port] = req.url.startsWith('[') ? [req.url.slice(1, req.url.indexOf(']')), req.url.split(']:')[1]] : req.url.split(':');
    const entry = record(req, { host, port: Number(port) });
    client.on('error', () => {});
    if (!entry.forwarded) {
      client.end('HTTP/1.1 502 Bad Gateway\r\n\r\n');
      return;
    }
    const upstream = net.connect(Number(port), host, () => {
      client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      if (head.length) upstream.write(head);
      upstream.pipe(client);
      client.pipe(upstream);
    });
    sockets.add(upstream);
    upstream.on('close', () => sockets.delete(upstream));
    upstream.on('error', (error) => {
      entry.error = error.message;
      client.destroy();
    });
  });

  const commands = {
    requests: () => requests,
    waitForRequests: async ({ count = 1, timeoutMs = 10000 } = {}) => {
      const deadline = performance.now() + timeoutMs;
      while (requests.length < count) {
        if (performance.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${count} request(s)`);
        await new Promise((r) => setTimeout(r, 5));
      }
      return requests;
    },
    resetRequests: () => {
      requests = [];
    },
  };

  return {
    server,
    commands,
    close: () => {
      for (const s of sockets) s.destroy();
      server.closeAllConnections();
      server.close();
    },
  };
}
