// Loads a test-only addon from build/test-addons (MORVEXDB_TEST_ADDON_DIR names another folder).
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

export function loadTestAddon(name) {
  const dir = process.env.MORVEXDB_TEST_ADDON_DIR
    ? path.resolve(root, process.env.MORVEXDB_TEST_ADDON_DIR)
    : path.join(root, 'build', 'test-addons');
  return require(path.join(dir, `${name}.node`));
}
