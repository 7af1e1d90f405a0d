// Reading streams in tests.

// Every item of a stream, in order.
export async function readAll(stream) {
  const out = [];
  for await (const item of stream) out.push(item);
  return out;
}

// Up to `n` items from a reader (fewer when the stream ends first); the reader stays locked.
export async function readSome(reader, n) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const { done, value } = await reader.read();
    if (done) break;
    out.push(value);
  }
  return out;
}
