// The pure-JavaScript peer of the query benchmark: the same DoGet as the module, made with
// @grpc/grpc-js (default channel settings) and @grpc/proto-loader, decoded with apache-arrow.
//
//   const peer = openPeer(address, { token });
//   const { rows, batches } = await peerQueryRows(peer, payload);   // (a) plain row objects
//   const { bytes, messages } = await peerQueryIpc(peer, payload);  // (b) IPC bytes only
//   peer.close();
//
// openPeer(address, { token }) -> { close() }: one grpc-js channel, like one MorvexDbClient.
// peerQueryRows(peer, payload, { onRow, keep = false }) -> Promise<{ rows, batches, kept }>: decodes
//   the answer the idiomatic way, `batch.get(i).toJSON()` for every row of every record batch read
//   by apache-arrow's RecordBatchReader from the FlightData stream; `onRow(row)` sees each row,
//   `keep` collects them in `kept`.
// peerQueryIpc(peer, payload) -> Promise<{ bytes, messages }>: receives the answer and only counts
//   the IPC bytes of its messages (data_header + data_body), as the module's Raw serializer delivers
//   them without decoding values.
// Both reject with the gRPC error when the call fails. `payload` is the module's query payload
// { database, query, type?, params? }, sent as the same JSON ticket.
//
// The floor of the API shape (what a ReadableStream of rows costs with no query behind it):
// rowStreamFloor(rows) -> ReadableStream that enqueues one prepared row object per pull, closing
//   after the last; rowStreamFloorMacrotask(rows) -> the same with a macrotask hop (setImmediate)
//   before each enqueue, as a pull settled from another thread needs; readAll(stream, onRow) ->
//   Promise<number of chunks read>.
import { RecordBatchReader } from 'apache-arrow';
import { connectFlight, flightDataToIpc } from '../../test/support/flight-client.mjs';

export function openPeer(address, { token } = {}) {
  const flight = connectFlight(address, { token });
  return { flight, close: () => flight.close() };
}

async function* ipcBytes(call) {
  for await (const data of call) yield flightDataToIpc(data);
}

export async function peerQueryRows(peer, payload, { onRow, keep = false } = {}) {
  const call = peer.flight.doGet(payload);
  const reader = await RecordBatchReader.from(ipcBytes(call));
  let rows = 0;
  let batches = 0;
  const kept = keep ? [] : null;
  for await (const batch of reader) {
    batches++;
    for (let i = 0; i < batch.numRows; i++) {
      const row = batch.get(i).toJSON();
      rows++;
      onRow?.(row);
      kept?.push(row);
    }
  }
  return { rows, batches, kept };
}

export async function peerQueryIpc(peer, payload) {
  const call = peer.flight.doGet(payload);
  let bytes = 0;
  let messages = 0;
  for await (const data of call) {
    messages++;
    bytes += data.data_header.length + data.data_body.length;
  }
  return { bytes, messages };
}

export function rowStreamFloor(rows) {
  let i = 0;
  return new ReadableStream({
    pull(controller) {
      if (i < rows.length) controller.enqueue(rows[i++]);
      else controller.close();
    },
  });
}

export function rowStreamFloorMacrotask(rows) {
  let i = 0;
  return new ReadableStream({
    pull(controller) {
      return new Promise((resolve) =>
        setImmediate(() => {
          if (i < rows.length) controller.enqueue(rows[i++]);
          else controller.close();
          resolve();
        }),
      );
    },
  });
}

export async function readAll(stream, onRow) {
  let n = 0;
  for await (const chunk of stream) {
    n++;
    onRow?.(chunk);
  }
  return n;
}
