// Loads the module and prints what it exports.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const morvex = require('../index.js');

for (const [name, value] of Object.entries(morvex)) {
  const shape = typeof value === 'function' ? 'class' : JSON.stringify(value);
  console.log(`${name}: ${shape}`);
}
