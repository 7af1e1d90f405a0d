// A Flight client in pure JavaScript (@grpc/grpc-js with default settings, @grpc/proto-loader over
// flight.proto, apache-arrow), for checking test servers and as the peer of benchmarks.
//
// connectFlight(address, { token, rootCerts, channelOptions }) -> {
//   doGet(query) -> grpc ClientReadableStream of { data_header, data_body, app_metadata, ... }
//   collect(query) -> Promise<{ messages: [{ type, header, body }], error: null | { code, name,
//                     details }, table: apache-arrow Table | null, decodeError: null | text }>
//                     (reads the whole answer; never rejects for a gRPC error)
//   close() }
// `query` is a payload { database, query, type?, params? } (sent as the module's JSON ticket), or
// the ticket itself as a string or bytes. `token` sends "authorization: Bearer <token>".
// flightDataToIpc(data) frames one FlightData as an IPC stream message (continuation marker,
// padded header length, header, padding, body).
import grpc from '@grpc/grpc-js';
import protoLoader from '@grpc/proto-loader';
import { tableFromIPC } from 'apache-arrow';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { joinIpcMessages } from './arrow-ipc.mjs';
import { buildTicket } from './flight-wire.mjs';

const PROTO = path.join(path.dirname(fileURLToPath(import.meta.url)), 'flight.proto');
let FlightService = null;

function serviceClient() {
  if (!FlightService) {
    const definition = protoLoader.loadSync(PROTO, { keepCase: true, longs: String, enums: String, defaults: true });
    FlightService = grpc.loadPackageDefinition(definition).arrow.flight.protocol.FlightService;
  }
  return FlightService;
}

export const ticketOf = (query) => (typeof query === 'string' || query instanceof Uint8Array ? Buffer.from(query) : Buffer.from(buildTicket(query)));

const END_OF_STREAM = new Uint8Array([0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0]);
export function flightDataToIpc({ data_header: header, data_body: body }) {
  return joinIpcMessages([{ header, body }]).subarray(0, -END_OF_STREAM.length);
}

export function connectFlight(address, { token, rootCerts = null, channelOptions = {} } = {}) {
  const url = new URL(address);
  const credentials = url.protocol === 'https:' ? grpc.credentials.createSsl(rootCerts) : grpc.credentials.createInsecure();
  const Client = serviceClient();
  // grpc-js would otherwise follow http_proxy / grpc_proxy from the environment, which proxy tests set.
  const client = new Client(url.host, credentials, { 'grpc.enable_http_proxy': 0, ...channelOptions });
  const metadata = () => {
    const m = new grpc.Metadata();
    if (token !== undefined) m.set('authorization', `Bearer ${token}`);
    return m;
  };

  const doGet = (query) => client.DoGet({ ticket: ticketOf(query) }, metadata());

  const collect = (query) =>
    new Promise((resolve) => {
      const messages = [];
      const call = doGet(query);
      let finished = false;
      const finish = (error) => {
        if (finished) return;
        finished = true;
        let table = null;
        let decodeError = null;
        try {
          if (messages.length) table = tableFromIPC(joinIpcMessages(messages));
        } catch (e) {
          decodeError = String(e?.message ?? e);
        }
        resolve({ messages, error, table, decodeError });
      };
      call.on('data', (d) => messages.push({ header: d.data_header, body: d.data_body, appMetadata: d.app_metadata }));
      call.on('error', (e) => finish({ code: e.code, name: grpc.status[e.code], details: e.details }));
      call.on('end', () => finish(null));
    });

  return { client, doGet, collect, close: () => client.close() };
}
