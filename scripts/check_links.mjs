#!/usr/bin/env node
// Checks that every relative link in README.md and docs/*.md leads somewhere:
// the file exists and, for a link with #anchor into a Markdown file, that
// file has a heading with that anchor (as the forges make them: lower case,
// punctuation dropped, spaces to hyphens, -1, -2 for repeats).
//
// usage: scripts/check_links.mjs [SOURCE_DIR]
// Prints one line per broken link (file:line: target: why); exit status 1
// when there is one, 0 otherwise.
import { existsSync, readFileSync, readdirSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";

const root = resolve(process.argv[2] ?? join(dirname(new URL(import.meta.url).pathname), ".."));

// The Markdown files whose links are checked.
function markdownFiles() {
  const files = [join(root, "README.md")];
  const docs = join(root, "docs");
  for (const name of readdirSync(docs).sort()) {
    if (name.endsWith(".md")) files.push(join(docs, name));
  }
  return files;
}

// The text with fenced code blocks and inline code blanked out, line count kept.
function withoutCode(text) {
  let fenced = false;
  return text.split("\n").map((line) => {
    if (/^\s*(```|~~~)/.test(line)) {
      fenced = !fenced;
      return "";
    }
    return fenced ? "" : line.replace(/`[^`]*`/g, (code) => " ".repeat(code.length));
  });
}

export function slug(heading) {
  return heading
    .trim()
    .toLowerCase()
    .replace(/[^\p{L}\p{N}\s_-]/gu, "")
    .replace(/\s/g, "-");
}

const anchorCache = new Map();
function anchorsOf(file) {
  if (!anchorCache.has(file)) {
    const anchors = new Set();
    const seen = new Map();
    let fenced = false;
    for (const line of readFileSync(file, "utf8").split("\n")) {
      if (/^\s*(```|~~~)/.test(line)) fenced = !fenced;
      const m = !fenced && /^#{1,6}\s+(.*?)\s*#*\s*$/.exec(line);
      if (!m) continue;
      const base = slug(m[1].replace(/`/g, ""));
      const n = seen.get(base) ?? 0;
      seen.set(base, n + 1);
      anchors.add(n === 0 ? base : `${base}-${n}`);
    }
    for (const m of readFileSync(file, "utf8").matchAll(/<a\s+(?:name|id)="([^"]+)"/g)) anchors.add(m[1]);
    anchorCache.set(file, anchors);
  }
  return anchorCache.get(file);
}

function check(file) {
  const problems = [];
  withoutCode(readFileSync(file, "utf8")).forEach((line, i) => {
    // [text](target) and ![alt](target); the text may hold brackets of its own.
    for (const m of line.matchAll(/\]\(\s*<?([^)\s>]+)>?(?:\s+"[^"]*")?\s*\)/g)) {
      const target = m[1];
      if (/^[a-z][a-z0-9+.-]*:/i.test(target)) continue; // https:, mailto:, ...
      const [path, anchor] = target.split("#", 2);
      const where = `${relative(root, file)}:${i + 1}: ${target}`;
      const dest = path === "" ? file : resolve(dirname(file), decodeURIComponent(path));
      if (!dest.startsWith(root)) {
        problems.push(`${where}: leads outside the source tree`);
      } else if (!existsSync(dest)) {
        problems.push(`${where}: no such file`);
      } else if (anchor !== undefined && dest.endsWith(".md") && statSync(dest).isFile() &&
                 !anchorsOf(dest).has(anchor)) {
        problems.push(`${where}: no heading with this anchor in ${relative(root, dest)}`);
      }
    }
  });
  return problems;
}

if (import.meta.url === `file://${process.argv[1]}` || process.argv[1]?.endsWith("check_links.mjs")) {
  const files = markdownFiles();
  const problems = files.flatMap(check);
  for (const p of problems) console.log(p);
  if (problems.length) {
    console.log(`check_links: ${problems.length} broken link(s)`);
    process.exit(1);
  }
  console.log(`check_links: every relative link of ${files.length} files resolves`);
}
