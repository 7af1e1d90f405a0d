// Test servers in child processes, for suites that drive the native module (whose constructor and
// `query` block the JavaScript thread, so a server in the test's own process could never answer).
//
//   const server = await startServer(kind, options);
//   t.after(() => server.stop());
//   new MorvexDbClient(server.address, ...);
//   const calls = await server.call('calls');
//
// startServer(kind, options = {}, { timeoutMs = 20000 }) -> Promise<{
//   kind, address, port, host, pid,
//   certPath, keyPath, cert      (TLS servers only: the self-signed certificate, see tls.mjs)
//   call(cmd, args) -> Promise   run an IPC command in the server (rejects with the server's error)
//   stop() -> Promise            stop the child and wait for it to exit (idempotent) }>
// The child listens on 127.0.0.1 port 0 and reports `address` as "http://127.0.0.1:<port>"
// ("https://..." for TLS). It stops when stop() is called, and also when the test process exits or
// dies (it watches its IPC channel). A server left running never keeps the test process alive.
// The child gets neither the parent's node flags (execArgv) nor LD_PRELOAD (a sanitizer runtime
// preloaded for the module under test has no business in a server written in JavaScript).
//
// Kinds, with their options and IPC commands (each file documents its own in detail):
//   'flight', 'write'  one server for both on one port: the Flight test service (flight-server.mjs:
//                      scenarios, call records) and the HTTP/1.1 write recorder (write-server.mjs:
//                      plans, request records). Options: scenario { name, ...options }, plan {...},
//                      tls true (self-signed certificate; the address is https://127.0.0.1:<port>,
//                      ALPN h2 for gRPC, http/1.1 for writes). Commands: calls, lastCall,
//                      waitForCalls, waitForCall, setScenario, clearScenario, release, resetCalls,
//                      requests, waitForRequests, setPlan, resetRequests.
//   'local'            the bundled local server (local-server.mjs). Options: token, batchSize,
//                      generate (rows of the generated "cpu" table in database "bench").
//                      Commands: points, databases, clear, generate, requests, calls.
//   'proxy'            the HTTP forward proxy (proxy.mjs). Commands: requests, waitForRequests,
//                      resetRequests.
// Commands of every kind that listens for gRPC ('flight', 'write', 'local'):
//   connections        -> { total, open, http2, http1 } accepted TCP connections
//   pings { reset }    -> { count, at: [ms since start] } HTTP/2 PING frames received from clients
//                         (keep-alive pings, and the bandwidth probes a gRPC C++ client sends while
//                         data flows: look at the spacing while idle), or null if grpc-js hides its
//                         sessions; reset clears them after reading
// and of every kind: ping -> "pong".
//
// unusedAddress() -> Promise<"http://127.0.0.1:<port>"> where nothing listens (a port the system has
// just handed out and taken back), for tests of refused connections.
import { fork } from 'node:child_process';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export { scenarioQuery, scenarioTable, SCENARIOS } from './flight-server.mjs';

const CHILD = path.join(path.dirname(fileURLToPath(import.meta.url)), 'server-child.mjs');
const live = new Set();

process.on('exit', () => {
  for (const child of live) child.kill('SIGTERM');
});

export async function startServer(kind, options = {}, { timeoutMs = 20000 } = {}) {
  const env = { ...process.env };
  delete env.LD_PRELOAD;
  const child = fork(CHILD, [kind], {
    stdio: ['ignore', 'ignore', 'inherit', 'ipc'],
    serialization: 'advanced',
    execArgv: [],
    env,
  });
  live.add(child);

  let nextId = 1;
  const pending = new Map();
  let exited = null;
  // The channel keeps the parent's event loop alive only while an answer is awaited.
  let holds = 0;
  const hold = () => {
    if (holds++ === 0) {
      child.ref();
      child.channel?.ref();
    }
  };
  const release = () => {
    if (--holds === 0) {
      child.unref();
      child.channel?.unref();
    }
  };
  hold();

  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      reject(new Error(`${kind} server did not start within ${timeoutMs} ms`));
      child.kill('SIGKILL');
    }, timeoutMs);
    child.on('message', (message) => {
      if (message?.type === 'ready') {
        clearTimeout(timer);
        resolve(message);
      } else if (message?.type === 'failed') {
        clearTimeout(timer);
        reject(new Error(`${kind} server failed to start: ${message.error}`));
      } else if (message && pending.has(message.id)) {
        const { resolve: ok, reject: fail, cmd } = pending.get(message.id);
        pending.delete(message.id);
        release();
        if (message.ok) ok(message.value);
        else fail(Object.assign(new Error(`${kind} server, ${cmd}: ${message.error.message}`), { serverStack: message.error.stack }));
      }
    });
    child.on('exit', (code, signal) => {
      live.delete(child);
      exited = { code, signal };
      clearTimeout(timer);
      reject(new Error(`${kind} server exited before it was ready (code ${code}, signal ${signal})`));
      for (const { reject: fail, cmd } of pending.values()) fail(new Error(`${kind} server exited during ${cmd}`));
      pending.clear();
    });
  });
  child.send({ type: 'start', options });
  let info;
  try {
    info = await ready;
  } finally {
    release();
  }
  const { type, ...details } = info;

  const call = (cmd, args) => {
    if (exited) return Promise.reject(new Error(`${kind} server has exited`));
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject, cmd });
      hold();
      child.send({ id, cmd, args });
    });
  };

  let stopped = null;
  const stop = () => {
    stopped ??= new Promise((resolve) => {
      if (exited) return resolve();
      hold();
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      child.once('exit', () => {
        clearTimeout(timer);
        release();
        resolve();
      });
      child.send({ id: 0, cmd: 'stop' }, () => {});
    });
    return stopped;
  };

  return { kind, pid: child.pid, ...details, call, stop };
}

export async function unusedAddress() {
  const probe = net.createServer();
  await new Promise((resolve) => probe.listen(0, '127.0.0.1', resolve));
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return `http://127.0.0.1:${port}`;
}
