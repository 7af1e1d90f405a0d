// The HTTP/1.1 write recorder: a node:http server that records every request and answers it by a
// plan. `startServer('write', options)` (servers.mjs) serves it on one port together with the
// Flight test service of flight-server.mjs ('write' and 'flight' start the same server), so a
// client that must connect its Flight channel first can reach it. Options of the 'write' kind: the
// 'flight' ones (flight-server.mjs), with `plan` the initial plan.
//
// Plan (every member optional; `setPlan` replaces the whole plan):
//   status        204      the answer's status when nothing below decides otherwise
//   sequence      []       answers of the first requests in order: a status number or an object
//                          { status, delayMs, close, hang, redirect, body } that overrides the plan's
//                          members for that request; requests after the list follow the plan
//   delayMs       0        wait this long after the request's body has arrived before answering
//   close         false    destroy the connection instead of answering (after the body has arrived)
//   hang          false    never answer (the connection stays open until the client gives up)
//   redirect      null     "loop": answer `redirectStatus` with Location = the request's own URL (so a
//                          client following redirects loops); any other text: Location = that text
//   redirectStatus 307
//   failEvery     0        n > 0: requests number n, 2n, 3n, ... (counted from 1) answer failStatus
//   failStatus    500
//   body          ""       the response body
//   recordBody    true     false keeps only the body's length (for benchmarks)
//
// Request records (what `requests` gives): { id (from 1), connection (id of the TCP connection, from
// 1: equal ids mean a reused connection), method, url (as sent, path and query), httpVersion,
// rawHeaders ([name, value, ...] in the order and letter case received), headers ({ lower-case
// name: value }, repeated names joined with ", "), body (Uint8Array, empty when not recorded),
// bodyText, bodyLength, answer ({ status } | { closed: true } | { hang: true }), receivedAt (ms) }.
//
// IPC commands:
//   requests                                   -> every request record, oldest first
//   waitForRequests { count=1, timeoutMs=10000 } -> the records once `count` requests have arrived
//   setPlan plan                               replace the plan (the request counter goes on)
//   resetRequests                              forget the records and restart the count at 1
//   (connections counts are given by the front: see servers.mjs)
import http from 'node:http';

const DEFAULT_PLAN = {
  status: 204,
  sequence: [],
  delayMs: 0,
  close: false,
  hang: false,
  redirect: null,
  redirectStatus: 307,
  failEvery: 0,
  failStatus: 500,
  body: '',
  recordBody: true,
};

export function createWriteServer({ plan = {}, startedAt = performance.now() } = {}) {
  let current = { ...DEFAULT_PLAN, ...plan };
  let count = 0;
  let requests = [];
  let connectionIds = 0;
  const connectionOf = new WeakMap();
  const hanging = new Set();

  const server = http.createServer({ keepAliveTimeout: 0, maxHeaderSize: 1024 * 1024, requestTimeout: 0 }, (req, res) => {
    const number = ++count;
    const entry = current.sequence[number - 1];
    const step = { ...current, ...(typeof entry === 'number' ? { status: entry } : entry) };
    const chunks = [];
    let bodyLength = 0;
    req.on('data', (chunk) => {
      bodyLength += chunk.length;
      if (step.recordBody) chunks.push(chunk);
    });
    req.on('end', async () => {
      const body = Buffer.concat(chunks);
      const record = {
        id: number,
        connection: connectionOf.get(req.socket),
        method: req.method,
        url: req.url,
        httpVersion: req.httpVersion,
        rawHeaders: [...req.rawHeaders],
        headers: Object.fromEntries(Object.entries(req.headers).map(([k, v]) => [k, Array.isArray(v) ? v.join(', ') : v])),
        body: new Uint8Array(body),
        bodyText: body.toString('utf8'),
        bodyLength,
        answer: null,
        receivedAt: Math.round(performance.now() - startedAt),
      };
      requests.push(record);
      if (step.delayMs > 0) await new Promise((r) => setTimeout(r, step.delayMs));
      if (step.hang) {
        record.answer = { hang: true };
        hanging.add(res);
        res.on('close', () => hanging.delete(res));
        return;
      }
      if (step.close) {
        record.answer = { closed: true };
        req.socket.destroy();
        return;
      }
      let status = step.status;
      const headers = {};
      if (step.redirect) {
        status = step.redirectStatus;
        headers.location = step.redirect === 'loop' ? req.url : step.redirect;
      }
      if (step.failEvery > 0 && number % step.failEvery === 0) status = step.failStatus;
      record.answer = { status };
      res.writeHead(status, headers);
      res.end(step.body);
    });
  });
  server.on('connection', (socket) => connectionOf.set(socket, ++connectionIds));
  server.on('clientError', (error, socket) => {
    if (socket.writable) socket.end('HTTP/1.1 400 Bad Request\r\nconnection: close\r\n\r\n');
  });

  const waitUntil = async (what, test, timeoutMs = 10000) => {
    const deadline = performance.now() + timeoutMs;
    while (!test()) {
      if (performance.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
      await new Promise((r) => setTimeout(r, 5));
    }
  };

  const commands = {
    requests: () => requests,
    waitForRequests: async ({ count: n = 1, timeoutMs } = {}) => {
      await waitUntil(`${n} request(s)`, () => requests.length >= n, timeoutMs);
      return requests;
    },
    setPlan: (plan = {}) => {
      current = { ...DEFAULT_PLAN, ...plan };
    },
    resetRequests: () => {
      requests = [];
      count = 0;
    },
  };

  return { server, commands, close: () => hanging.forEach((res) => res.destroy()) };
}
