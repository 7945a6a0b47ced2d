// Builds nothing: runs the page tests against the existing dist/ (or VOSTREL_PAGE_URL).
import { spawnSync } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const result = spawnSync(process.execPath, ['--test', '--test-concurrency=1', join(here, 'pages.test.mjs'), join(here, 'calls.test.mjs'), join(here, 'screen.test.mjs'), join(here, 'screens.test.mjs')], {
  stdio: 'inherit',
});
process.exit(result.status ?? 1);
