// What a call throws, in tests.
import assert from 'node:assert/strict';

// The value `fn` throws; fails when it returns.
export function thrown(fn) {
  try {
    fn();
  } catch (e) {
    return e;
  }
  assert.fail('did not throw');
}

// [code, message] of the Error that `fn` throws.
export function failure(fn) {
  const e = thrown(fn);
  assert.ok(e instanceof Error, `not an Error: ${e}`);
  return [e.code, e.message];
}
