// Lighthouse's four scores of the page (performance, accessibility, best
// practices, SEO), mobile and desktop, in Debian's Chromium headless.
//
//   node bench/lighthouse.mjs [WEB_BUILD]     (make lighthouse)
//
// The site users get (WEB_BUILD/site/, default build-web) is served by
// scripts/web_serve.py, with the headers it sends a host's way, on a free
// port of localhost. Lighthouse is the version pinned in
// bench/lighthouse/package-lock.json, installed with `npm ci` into
// WEB_BUILD/lighthouse/ when that lock file changed (not by the page's own
// npm ci). The reports are left there as lighthouse-FORM.html.
//
// Environment: CHROMIUM (default /usr/bin/chromium).
import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '..');
const webBuild = resolve(root, process.argv[2] ?? 'build-web');
const site = join(webBuild, 'site');
const dir = join(webBuild, 'lighthouse');
const CATEGORIES = ['performance', 'accessibility', 'best-practices', 'seo'];

function install() {
  const lock = readFileSync(join(here, 'lighthouse', 'package-lock.json'), 'utf8');
  const copy = join(dir, 'package-lock.json');
  if (existsSync(join(dir, 'node_modules', '.package-lock.json')) && existsSync(copy) &&
      readFileSync(copy, 'utf8') === lock) return;
  mkdirSync(dir, { recursive: true });
  copyFileSync(join(here, 'lighthouse', 'package.json'), join(dir, 'package.json'));
  copyFileSync(join(here, 'lighthouse', 'package-lock.json'), copy);
  console.log(`lighthouse: npm ci in ${dir}`);
  const npm = spawnSync('npm', ['ci', '--no-audit', '--no-fund', '--ignore-scripts'], { cwd: dir, stdio: 'inherit' });
  if (npm.status !== 0) throw new Error('npm ci of bench/lighthouse/package-lock.json failed (the npm registry must be reachable)');
}

// scripts/web_serve.py on a port the system picks; resolves to {url, stop}.
function serve() {
  const child = spawn('python3', [join(root, 'scripts', 'web_serve.py'), site, '0'], { stdio: ['ignore', 'pipe', 'pipe'] });
  // Its log of requests is shown only if it stops.
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  return new Promise((ok, fail) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/http:\/\/localhost:(\d+)\//);
      if (m) ok({ url: m[0], stop: () => child.kill('SIGTERM') });
    });
    child.on('exit', (code) => fail(new Error(`web_serve.py exited (${code}) before serving:\n${log}`)));
  });
}

async function main() {
  if (!existsSync(join(site, 'index.html'))) throw new Error(`no site in ${site}: make web first`);
  install();
  const modules = join(dir, 'node_modules');
  const { default: lighthouse } = await import(pathToFileURL(join(modules, 'lighthouse', 'core', 'index.js')));
  const { default: desktop } = await import(pathToFileURL(join(modules, 'lighthouse', 'core', 'config', 'desktop-config.js')));
  const chromeLauncher = await import(pathToFileURL(join(modules, 'chrome-launcher', 'dist', 'index.js')));
  const version = JSON.parse(readFileSync(join(modules, 'lighthouse', 'package.json'), 'utf8')).version;
  const server = await serve();
  try {
    console.log(`Lighthouse ${version}, ${server.url} (${site})`);
    for (const [form, config] of [['mobile', undefined], ['desktop', desktop]]) {
      const chrome = await chromeLauncher.launch({
        chromePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
        chromeFlags: ['--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run'],
      });
      try {
        const result = await lighthouse(server.url, {
          port: chrome.port, output: 'html', logLevel: 'error', onlyCategories: CATEGORIES,
        }, config);
        writeFileSync(join(dir, `lighthouse-${form}.html`), result.report);
        const { categories, runtimeError } = result.lhr;
        if (runtimeError) throw new Error(`Lighthouse (${form}): ${runtimeError.message}`);
        const scores = CATEGORIES.map((c) => `${categories[c].title} ${Math.round(categories[c].score * 100)}`);
        console.log(`  ${form.padEnd(7)}: ${scores.join(', ')}`);
        // What costs points: the audits that count towards a score and were
        // not passed in full.
        for (const c of CATEGORIES) {
          for (const ref of categories[c].auditRefs.filter((r) => r.weight > 0)) {
            const a = result.lhr.audits[ref.id];
            if (a.score !== null && a.score < 1) console.log(`    ${categories[c].title}: ${a.title} (${a.displayValue ?? `score ${a.score}`})`);
          }
        }
      } finally {
        await chrome.kill();
      }
    }
    console.log(`  the reports: ${join(dir, 'lighthouse-mobile.html')}, ${join(dir, 'lighthouse-desktop.html')}`);
  } finally {
    server.stop();
  }
}

await main();
