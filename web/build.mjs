// Builds the page into BUILD/site/ (index.html, app.js, app.css,
// sim_worker.js, core_worker.js, the web app manifest, its icons and the
// service worker sw.js), next to the .wasm modules the C++ build puts there.
//
// The site's version is quern's (CMakeLists.txt) and a hash of every file of
// the site: index.html shows it, and sw.js keeps the site under a cache of
// that name, so that a changed site replaces the stored one.
//
//   node web/build.mjs BUILD_DIR
//
// The npm packages (esbuild, @xterm/xterm, puppeteer-core for the tests) are
// installed with `npm ci` from web/package-lock.json into BUILD_DIR/npm/,
// again only when the lock file changed. Everything the page loads is bundled:
// nothing is fetched from elsewhere at run time.
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { copyFileSync, cpSync, existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const web = dirname(fileURLToPath(import.meta.url));
const build = resolve(process.argv[2] ?? 'build-web');
const npmDir = join(build, 'npm');
const site = join(build, 'site');

export function installPackages(dir = npmDir) {
  mkdirSync(dir, { recursive: true });
  const lock = readFileSync(join(web, 'package-lock.json'), 'utf8');
  const installed = join(dir, 'node_modules', '.package-lock.json');
  const copy = join(dir, 'package-lock.json');
  if (existsSync(installed) && existsSync(copy) && readFileSync(copy, 'utf8') === lock) return;
  copyFileSync(join(web, 'package.json'), join(dir, 'package.json'));
  copyFileSync(join(web, 'package-lock.json'), copy);
  console.log(`web: npm ci in ${dir}`);
  const npm = spawnSync('npm', ['ci', '--no-audit', '--no-fund', '--ignore-scripts'], { cwd: dir, stdio: 'inherit' });
  if (npm.error) {
    console.error(`web: cannot run npm (${npm.error.message}): install Node.js with npm`);
    process.exit(1);
  }
  if (npm.status !== 0) {
    console.error('web: npm ci failed (the npm registry must be reachable for the first build)');
    process.exit(1);
  }
}

// The site's files, as paths relative to dir, sorted.
function siteFiles(dir, prefix = '') {
  return readdirSync(join(dir, prefix), { withFileTypes: true }).flatMap((e) => {
    const path = prefix ? `${prefix}/${e.name}` : e.name;
    return e.isDirectory() ? siteFiles(dir, path) : [path];
  }).sort();
}

function projectVersion() {
  const cmake = readFileSync(join(web, '..', 'CMakeLists.txt'), 'utf8');
  return /project\(quern VERSION ([\d.]+)/.exec(cmake)?.[1] ?? '0';
}

async function main() {
  installPackages();
  const esbuild = createRequire(join(npmDir, 'package.json'))('esbuild');
  mkdirSync(site, { recursive: true });
  // Chunks of an earlier build have other names: start from none.
  for (const name of readdirSync(site)) {
    if (/\.(js|css|html|webmanifest)$/.test(name) || name === 'icons') rmSync(join(site, name), { recursive: true });
  }
  const common = {
    bundle: true,
    minify: true,
    format: 'esm',
    target: 'chrome120',
    nodePaths: [join(npmDir, 'node_modules')],
    legalComments: 'none',
    logLevel: 'warning',
  };
  // The console's terminal (xterm.js) is a chunk of its own, loaded when
  // Console is first pressed.
  await esbuild.build({
    ...common, splitting: true, entryPoints: { app: join(web, 'main.js') }, outdir: site,
    chunkNames: '[name]-[hash]',
  });
  await esbuild.build({
    ...common, entryPoints: { sim_worker: join(web, 'sim_worker.js'), core_worker: join(web, 'core_worker.js') }, outdir: site,
  });
  copyFileSync(join(web, 'manifest.webmanifest'), join(site, 'manifest.webmanifest'));
  cpSync(join(web, 'icons'), join(site, 'icons'), { recursive: true });
  // The version: a hash of the built files and of the page (before its
  // version is written into it).
  const page = readFileSync(join(web, 'index.html'), 'utf8');
  const files = [...siteFiles(site).filter((f) => f !== 'index.html'), 'index.html'];
  const hash = createHash('sha256');
  for (const f of files) {
    hash.update(`${f}\0`);
    hash.update(f === 'index.html' ? page : readFileSync(join(site, f)));
  }
  const version = `${projectVersion()}+${hash.digest('hex').slice(0, 12)}`;
  writeFileSync(join(site, 'index.html'), page.replace('content="QUERN_VERSION"', `content="${version}"`));
  await esbuild.build({
    ...common, entryPoints: { sw: join(web, 'sw.js') }, outdir: site, format: 'iife',
    define: { QUERN_VERSION: JSON.stringify(version), QUERN_FILES: JSON.stringify(files) },
  });
  for (const wasm of ['quern.wasm', 'sim.wasm']) {
    if (!existsSync(join(site, wasm))) console.warn(`web: ${join(site, wasm)} is missing (the C++ build puts it there)`);
  }
  console.log(`web: page ${version} built in ${site}`);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) await main();
