// Builds nothing: runs the page tests against the existing dist/ (or VOSTREL_PAGE_URL). With
// arguments, only those test files (names without the ".test.mjs"); without, all of them.
import { spawnSync } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const all = ['pages', 'calls', 'screen', 'screens'];
const picked = process.argv.length > 2 ? process.argv.slice(2) : all;
for (const name of picked) {
  if (!all.includes(name)) {
    console.error(`run.mjs: no page test file "${name}" (known: ${all.join(', ')})`);
    process.exit(2);
  }
}
const files = picked.map((name) => join(here, `${name}.test.mjs`));
const result = spawnSync(process.execPath, ['--test', '--test-concurrency=1', ...files], {
  stdio: 'inherit',
});
process.exit(result.status ?? 1);
