// The numbers the page and the core agree on: every constant of the C++
// headers has its twin in web/codes.js (kPortFailed there is PORT_FAILED),
// with the same value. Runs in Node, no browser.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import * as codes from '../../web/codes.js';

const root = join(import.meta.dirname ?? new URL('.', import.meta.url).pathname, '..', '..');

function headerConstants(path) {
  const text = readFileSync(join(root, path), 'utf8');
  return Object.fromEntries([...text.matchAll(/inline constexpr int(?:32_t)? k(\w+) = (-?\d+);/g)]
    .map(([, name, value]) => [name.replace(/([a-z])([A-Z])/g, '$1_$2').toUpperCase(), Number(value)]));
}

test('the page\'s codes are the headers\' codes', () => {
  const shared = {
    ...headerConstants('base/web_codes.h'), ...headerConstants('cmd/web/job_codes.h'), ...headerConstants('cmd/web/web_api.h'),
  };
  const exits = headerConstants('cmd/quern/quern_main.h');
  assert.ok(Object.keys(shared).length >= 20 && 'EXIT_USAGE' in exits, 'the headers\' constants were found');
  // Every code of the page is the core's...
  for (const [name, value] of Object.entries(codes)) {
    assert.equal(value, shared[name] ?? exits[name], name);
  }
  // ...and the page has every code of the boundary but the core's own line
  // limit.
  delete shared.LINE_CAP;
  assert.deepEqual(Object.keys(shared).filter((name) => !(name in codes)), []);
});
