// The child process of every test server (started by servers.mjs, never on its own): argv[2] is
// the kind. It waits for { type: 'start', options } over IPC, starts the server, answers
// { type: 'ready', ...info }, then serves commands { id, cmd, args } with { id, ok, value | error }.
// It exits when told to stop, on SIGTERM, and when the IPC channel closes (the parent has gone).
// Each kind loads only the modules it needs, which keeps a proxy's start short.

const kind = process.argv[2];
const cleanups = [];
let stopping = false;

async function stop(code = 0) {
  if (stopping) return;
  stopping = true;
  for (const f of cleanups.reverse()) {
    try {
      await f();
    } catch {
      // The process ends anyway.
    }
  }
  process.exit(code);
}

const send = (message) => {
  if (process.connected) process.send(message, (error) => error && stop(0));
};

process.on('disconnect', () => stop(0));
process.on('SIGTERM', () => stop(0));
process.on('SIGINT', () => stop(0));

async function startFlightAndWrite(options) {
  const startedAt = performance.now();
  const [{ createFlightTestService }, { serveOnOnePort }, { makeSelfSignedCertificate }, { createWriteServer }] = await Promise.all([
    import('./flight-server.mjs'),
    import('./front.mjs'),
    import('./tls.mjs'),
    import('./write-server.mjs'),
  ]);
  let certificate = null;
  if (options.tls) {
    certificate = makeSelfSignedCertificate();
    cleanups.push(() => certificate.remove());
  }
  let front;
  const flight = createFlightTestService({ resetConnection: (peer) => front.resetConnection(peer), startedAt });
  if (options.scenario) flight.commands.setScenario(options.scenario);
  const write = createWriteServer({ plan: options.plan, startedAt });
  front = await serveOnOnePort({
    grpcService: flight,
    httpServer: write.server,
    tls: certificate && { key: certificate.key, cert: certificate.cert },
  });
  cleanups.push(() => front.close(), () => write.close());
  const scheme = certificate ? 'https' : 'http';
  return {
    info: {
      address: `${scheme}://127.0.0.1:${front.port}`,
      port: front.port,
      host: '127.0.0.1',
      ...(certificate && { certPath: certificate.certPath, keyPath: certificate.keyPath, cert: certificate.cert.toString() }),
    },
    commands: { ...flight.commands, ...write.commands, ...frontCommands(front) },
  };
}

function frontCommands(front) {
  return {
    connections: () => front.connections(),
    pings: ({ reset } = {}) => {
      const value = front.pings();
      if (reset) front.clearPings();
      return value;
    },
  };
}

async function startLocal(options) {
  const { startLocalServer } = await import('./local-server.mjs');
  const server = await startLocalServer(options);
  cleanups.push(() => server.close());
  return {
    info: { address: server.address, port: server.port, host: '127.0.0.1' },
    commands: { ...server.commands, ...frontCommands(server.front) },
  };
}

async function startProxy() {
  const { createProxy } = await import('./proxy.mjs');
  const proxy = createProxy();
  await new Promise((resolve) => proxy.server.listen(0, '127.0.0.1', resolve));
  cleanups.push(() => proxy.close());
  const port = proxy.server.address().port;
  return { info: { address: `http://127.0.0.1:${port}`, port, host: '127.0.0.1' }, commands: proxy.commands };
}

const KINDS = { flight: startFlightAndWrite, write: startFlightAndWrite, local: startLocal, proxy: startProxy };

process.once('message', async (message) => {
  if (message?.type !== 'start') return stop(1);
  let started;
  try {
    if (!KINDS[kind]) throw new Error(`unknown server kind "${kind}" (${Object.keys(KINDS).join(', ')})`);
    started = await KINDS[kind](message.options ?? {});
  } catch (error) {
    send({ type: 'failed', error: String(error?.stack ?? error) });
    return stop(1);
  }
  const commands = { ...started.commands, ping: () => 'pong' };
  process.on('message', async ({ id, cmd, args }) => {
    if (cmd === 'stop') {
      send({ id, ok: true, value: undefined });
      return stop(0);
    }
    try {
      if (!Object.hasOwn(commands, cmd)) throw new Error(`unknown command "${cmd}" for a ${kind} server`);
      const value = await commands[cmd](args);
      send({ id, ok: true, value });
    } catch (error) {
      send({ id, ok: false, error: { message: String(error?.message ?? error), stack: String(error?.stack ?? '') } });
    }
  });
  send({ type: 'ready', ...started.info });
});
