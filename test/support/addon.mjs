// The module under test. MORVEXDB_TEST_ADDON names another build of it (the sanitizer build).
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

const addon = process.env.MORVEXDB_TEST_ADDON
  ? require(path.resolve(root, process.env.MORVEXDB_TEST_ADDON))
  : require(path.join(root, 'index.js'));

export default addon;
export const { MorvexDbClient, Point, PointValues, Value, PointFieldType, QueryType, TimeUnitV2, TimeUnitV3, Serializer } =
  addon;
