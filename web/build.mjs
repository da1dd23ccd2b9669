// Builds the page into BUILD/site/ (index.html, app.js, app.css,
// sim_worker.js, core_worker.js, quern.wasm and sim.wasm from the C++ build's
// BUILD/modules/, the web app manifest, its icons and the service worker
// sw.js). Every file but index.html, sw.js and the manifest is named for a
// hash of its content (app-HASH.js, quern-HASH.wasm).
//
// The site's version is quern's (CMakeLists.txt) and a hash of every file of
// the site: index.html shows it, and sw.js keeps the site under a cache of
// that name, so that a changed site replaces the stored one.
//
//   node web/build.mjs BUILD_DIR
//
// It also builds BUILD/site-test/, the same site with the hooks the page's
// tests and benchmark read (window.quern: the state, the simulated
// receiver's memory, the terminal's rows): the site users get has none.
//
// The npm packages (esbuild, @xterm/xterm, puppeteer-core for the tests) are
// installed with `npm ci` from web/package-lock.json into BUILD_DIR/npm/,
// again only when the lock file changed. Everything the page loads is bundled:
// nothing is fetched from elsewhere at run time.
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { basename, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const web = dirname(fileURLToPath(import.meta.url));
const build = resolve(process.argv[2] ?? 'build-web');
const npmDir = join(build, 'npm');
const site = join(build, 'site');
// Where the C++ build leaves quern.wasm and sim.wasm (cmd/web/CMakeLists.txt).
const modules = join(build, 'modules');
const testSite = join(build, 'site-test');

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
  for (const m of MODULES) {
    if (!existsSync(join(modules, `${m}.wasm`))) {
      console.error(`web: ${join(modules, `${m}.wasm`)} is missing (the C++ build puts it there)`);
      process.exit(1);
    }
  }
  await buildSite(esbuild, site, false);
  await buildSite(esbuild, testSite, true);
}

const MODULES = ['quern', 'sim'];
const hashOf = (bytes) => createHash('sha256').update(bytes).digest('hex').slice(0, 10);
// NAME.EXT as NAME-HASH.EXT, the hash of its bytes.
const hashedName = (name, bytes) => name.replace(/(\.[^./]+)$/, `-${hashOf(bytes)}$1`);

// Builds the site into dir. Every file but index.html, sw.js and the
// manifest is named for a hash of its content, so that a host can let
// browsers keep them for good (a new content is a new name); the page learns
// the names from QUERN_ASSETS. testHooks: the page's tests' hooks are in.
async function buildSite(esbuild, dir, testHooks) {
  mkdirSync(dir, { recursive: true });
  // Files of an earlier build have other names: start from none.
  for (const name of readdirSync(dir)) {
    if (/\.(js|css|html|webmanifest|wasm)$/.test(name) || name === 'icons') rmSync(join(dir, name), { recursive: true });
  }
  const common = {
    bundle: true,
    minify: true,
    format: 'esm',
    target: 'chrome120',
    nodePaths: [join(npmDir, 'node_modules')],
    legalComments: 'none',
    logLevel: 'warning',
    metafile: true,
    entryNames: '[name]-[hash]',
    chunkNames: '[name]-[hash]',
  };
  const assets = {};
  for (const m of MODULES) {
    const bytes = readFileSync(join(modules, `${m}.wasm`));
    assets[`${m}_wasm`] = hashedName(`${m}.wasm`, bytes);
    writeFileSync(join(dir, assets[`${m}_wasm`]), bytes);
    // The tests load the modules by their own names too (not part of the site).
    if (testHooks) writeFileSync(join(dir, `${m}.wasm`), bytes);
  }
  const outputOf = (result, entry) => Object.entries(result.metafile.outputs).find(([, o]) => o.entryPoint?.endsWith(entry));
  const workers = await esbuild.build({
    ...common, entryPoints: { sim_worker: join(web, 'sim_worker.js'), core_worker: join(web, 'core_worker.js') }, outdir: dir,
  });
  for (const w of ['sim_worker', 'core_worker']) assets[w] = basename(outputOf(workers, `${w}.js`)[0]);
  // The console's terminal (xterm.js) is a chunk of its own, loaded when
  // Console is first pressed.
  const app = await esbuild.build({
    ...common, splitting: true, entryPoints: { app: join(web, 'main.js') }, outdir: dir,
    define: { QUERN_TEST_HOOKS: String(testHooks), QUERN_ASSETS: JSON.stringify(assets) },
  });
  const [appJs, appOut] = outputOf(app, 'main.js');
  // What the page loads at its start: the entry and what it imports
  // statically; the rest (the terminal) only when it is needed.
  const eager = new Set();
  const reach = (path) => {
    if (eager.has(path)) return;
    eager.add(path);
    for (const i of app.metafile.outputs[path].imports) if (i.kind === 'import-statement') reach(i.path);
  };
  reach(appJs);
  const lazy = Object.keys(app.metafile.outputs).filter((p) => p.endsWith('.js') && !eager.has(p)).map((p) => basename(p));
  // The icons, named for their content; the manifest and the page name them so.
  mkdirSync(join(dir, 'icons'));
  const icons = {};
  for (const icon of readdirSync(join(web, 'icons'))) {
    const bytes = readFileSync(join(web, 'icons', icon));
    icons[`icons/${icon}`] = `icons/${hashedName(icon, bytes)}`;
    writeFileSync(join(dir, icons[`icons/${icon}`]), bytes);
  }
  const renamed = (text) => Object.entries(icons).reduce((t, [from, to]) => t.replaceAll(`"${from}"`, `"${to}"`), text);
  writeFileSync(join(dir, 'manifest.webmanifest'), renamed(readFileSync(join(web, 'manifest.webmanifest'), 'utf8')));
  const page = renamed(readFileSync(join(web, 'index.html'), 'utf8'))
    .replace('href="app.css"', `href="${basename(appOut.cssBundle)}"`)
    .replace('src="app.js"', `src="${basename(appJs)}"`);
  // The version: a hash of the built files and of the page (before its
  // version is written into it).
  const stored = siteFiles(dir).filter((f) => f !== 'index.html' && !(testHooks && MODULES.some((m) => f === `${m}.wasm`)));
  const files = [...stored, 'index.html'];
  const hash = createHash('sha256');
  for (const f of files) {
    hash.update(`${f}\0`);
    hash.update(f === 'index.html' ? page : readFileSync(join(dir, f)));
  }
  const version = `${projectVersion()}+${hash.digest('hex').slice(0, 12)}`;
  writeFileSync(join(dir, 'index.html'), page.replace('content="QUERN_VERSION"', `content="${version}"`));
  await esbuild.build({
    ...common, entryPoints: { sw: join(web, 'sw.js') }, outdir: dir, format: 'iife', entryNames: '[name]', metafile: false,
    define: {
      QUERN_VERSION: JSON.stringify(version),
      QUERN_FILES: JSON.stringify(files.filter((f) => !lazy.includes(f))),
      QUERN_LAZY_FILES: JSON.stringify(lazy),
    },
  });
  console.log(`web: page ${version} built in ${dir}`);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) await main();
