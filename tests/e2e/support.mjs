// Fixtures for the browser tests: disc images made on the fly, fake outside tools, the real
// server on a free port with a temporary home folder, and the system Chromium.
import {execFileSync, spawn} from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import {fileURLToPath} from 'node:url';
import {chromium} from 'playwright-core';

// The build folder under test and where the pictures of the screens go.
export const BUILD = path.resolve(
    process.env.TESS_BUILD || path.join(path.dirname(fileURLToPath(import.meta.url)), '../../build'));
export const SHOTS = path.join(BUILD, 'e2e-screens');

// ---- the page and the API ----

// GET `route` of the server, or POST `body` to it as JSON; the answer's JSON.
export async function callApi(server, route, body) {
  const res = await fetch(server.url + route.slice(1), body === undefined ? {} : {
    method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(body)});
  return res.json();
}

// A picture of the whole page as SHOTS/<name>.png. A full-page picture would show the sticky
// top bar halfway down: it is pinned for the picture.
export async function fullShot(page, name) {
  await page.addStyleTag({content: '.topbar { position: static !important; }'});
  await page.screenshot({path: path.join(SHOTS, name + '.png'), fullPage: true});
  await page.evaluate(() => document.querySelector('style:last-of-type')?.remove());
}

// Opens a screen from the side bar and waits until it shows.
export async function goTo(page, screen) {
  await page.click(`nav a[href="#${screen}"]`);
  await page.waitForSelector(`#screen-${screen}:not([hidden])`);
}

// ---- PARAM.SFO, PNG, ISO and CSO ----

// A PARAM.SFO with DISC_ID and TITLE as UTF-8 text.
export function sfo(title, discId) {
  return sfoOf([['CATEGORY', 'UG'], ['DISC_ID', discId], ['TITLE', title]]);
}

// The PARAM.SFO of a game save: CATEGORY "MS", the game's TITLE, and the save's own title
// and detail as the console shows them.
export function saveSfo(title, saveTitle, detail) {
  return sfoOf([['CATEGORY', 'MS'], ['SAVEDATA_DETAIL', detail], ['SAVEDATA_TITLE', saveTitle],
                ['TITLE', title]]);
}

// A game save in PSP/SAVEDATA/<folder> of the card folder `card`: its PARAM.SFO when `title`
// is given, its icon when `icon` is, and DATA.BIN holding `data`; every file dated `time`.
export function makeSave(card, folder, {title, saveTitle, detail, data, icon,
                                        time = new Date('2024-03-01T10:00:00Z')}) {
  const dir = path.join(card, 'PSP/SAVEDATA', folder);
  fs.mkdirSync(dir, {recursive: true});
  if (title) fs.writeFileSync(path.join(dir, 'PARAM.SFO'), saveSfo(title, saveTitle, detail));
  if (icon) fs.writeFileSync(path.join(dir, 'ICON0.PNG'), icon);
  fs.writeFileSync(path.join(dir, 'DATA.BIN'), data);
  for (const f of fs.readdirSync(dir)) fs.utimesSync(path.join(dir, f), time, time);
  return dir;
}

// A PARAM.SFO of UTF-8 text entries, [key, value] in order.
function sfoOf(entries) {
  let keys = Buffer.alloc(0);
  let data = Buffer.alloc(0);
  const index = Buffer.alloc(16 * entries.length);
  entries.forEach(([key, value], i) => {
    const bytes = Buffer.concat([Buffer.from(value, 'utf8'), Buffer.alloc(1)]);
    const max = Math.ceil(bytes.length / 4) * 4;
    index.writeUInt16LE(keys.length, 16 * i);
    index.writeUInt16LE(0x0204, 16 * i + 2);
    index.writeUInt32LE(bytes.length, 16 * i + 4);
    index.writeUInt32LE(max, 16 * i + 8);
    index.writeUInt32LE(data.length, 16 * i + 12);
    keys = Buffer.concat([keys, Buffer.from(key + '\0', 'latin1')]);
    data = Buffer.concat([data, bytes, Buffer.alloc(max - bytes.length)]);
  });
  keys = Buffer.concat([keys, Buffer.alloc((4 - (keys.length % 4)) % 4)]);
  const head = Buffer.alloc(20);
  head.write('\0PSF', 0, 'latin1');
  head.writeUInt32LE(0x0101, 4);
  head.writeUInt32LE(20 + index.length, 8);
  head.writeUInt32LE(20 + index.length + keys.length, 12);
  head.writeUInt32LE(entries.length, 16);
  return Buffer.concat([head, index, keys, data]);
}

const CRC_TABLE = Array.from({length: 256}, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function pngChunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

// A 144×80 icon: a diagonal gradient between two colours, as the PSP's ICON0.PNG is sized.
export function png([r1, g1, b1], [r2, g2, b2], width = 144, height = 80) {
  const rows = [];
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(1 + width * 3);
    for (let x = 0; x < width; x++) {
      const t = (x / width + y / height) / 2;
      row[1 + x * 3] = Math.round(r1 + (r2 - r1) * t);
      row[2 + x * 3] = Math.round(g1 + (g2 - g1) * t);
      row[3 + x * 3] = Math.round(b1 + (b2 - b1) * t);
    }
    rows.push(row);
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;  // bit depth
  ihdr[9] = 2;  // RGB
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
                        pngChunk('IHDR', ihdr), pngChunk('IDAT', zlib.deflateSync(Buffer.concat(rows))),
                        pngChunk('IEND', Buffer.alloc(0))]);
}

// A PSP disc image made by xorriso, with PSP_GAME/PARAM.SFO, optionally an icon, and
// `padding` bytes of filler so that copies take a moment.
export function makeIso(out, {title, gameId, icon, padding = 0}) {
  const tree = fs.mkdtempSync(path.join(os.tmpdir(), 'tess-iso-'));
  fs.mkdirSync(path.join(tree, 'PSP_GAME'));
  fs.writeFileSync(path.join(tree, 'PSP_GAME', 'PARAM.SFO'), sfo(title, gameId));
  if (icon) fs.writeFileSync(path.join(tree, 'PSP_GAME', 'ICON0.PNG'), icon);
  if (padding) fs.writeFileSync(path.join(tree, 'FILLER.BIN'), Buffer.alloc(padding, 0x5a));
  // xorriso very rarely crashes on a loaded machine ("UNIX-SIGNAL: SIGSEGV"): run it again
  // then, but never after a refusal.
  for (let attempt = 1; ; attempt++) {
    try {
      execFileSync('xorriso', ['-as', 'mkisofs', '-quiet', '-V', 'TESTDISC', '-o', out, tree],
                   {stdio: 'pipe'});
      break;
    } catch (e) {
      const said = `${e.stdout ?? ''}${e.stderr ?? ''}`;
      if (attempt === 3 || !(e.signal || said.includes('UNIX-SIGNAL'))) throw e;
      fs.rmSync(out, {force: true});
    }
  }
  fs.rmSync(tree, {recursive: true, force: true});
  return out;
}

// A CSO (version 1) of `iso`: blocks of `block` bytes, each deflated unless that does not pay.
export function makeCso(iso, out, {block = 2048} = {}) {
  const data = fs.readFileSync(iso);
  const n = Math.ceil(data.length / block);
  const header = Buffer.alloc(24);
  header.write('CISO', 0, 'latin1');
  header.writeUInt32LE(24, 4);
  header.writeBigUInt64LE(BigInt(data.length), 8);
  header.writeUInt32LE(block, 16);
  header[20] = 1;  // version
  header[21] = 0;  // index alignment
  const index = Buffer.alloc(4 * (n + 1));
  const parts = [];
  let pos = 24 + index.length;
  for (let i = 0; i < n; i++) {
    const raw = data.subarray(i * block, (i + 1) * block);
    const packed = zlib.deflateRawSync(raw, {level: 9});
    const stored = packed.length >= raw.length;
    index.writeUInt32LE((pos | (stored ? 0x80000000 : 0)) >>> 0, 4 * i);
    const body = stored ? raw : packed;
    parts.push(body);
    pos += body.length;
  }
  index.writeUInt32LE(pos, 4 * n);
  fs.writeFileSync(out, Buffer.concat([header, index, ...parts]));
  return out;
}

// The plain image inside a CSO (version 1), decoded block by block.
export function readCso(file) {
  const f = fs.readFileSync(file);
  if (f.toString('latin1', 0, 4) !== 'CISO') throw new Error(`${file} is not a CSO`);
  const total = Number(f.readBigUInt64LE(8));
  const block = f.readUInt32LE(16);
  const align = f[21];
  const n = Math.ceil(total / block);
  const blocks = [];
  for (let i = 0; i < n; i++) {
    const entry = f.readUInt32LE(24 + 4 * i);
    const start = (entry & 0x7fffffff) * 2 ** align;
    const end = (f.readUInt32LE(28 + 4 * i) & 0x7fffffff) * 2 ** align;
    const stored = f.subarray(start, end);
    blocks.push(entry & 0x80000000 ? stored : zlib.inflateRawSync(stored));
  }
  return {block, data: Buffer.concat(blocks).subarray(0, total)};
}

// ---- fake tools ----

export function writeScript(file, body) {
  fs.writeFileSync(file, '#!/bin/sh\n' + body);
  fs.chmodSync(file, 0o755);
  return file;
}

// maxcso: prints percentages the way the real tool rewrites its line, then writes a CSO that
// is a little smaller than the ISO. pops: a converter that writes a PBP, or fails for any
// input whose name contains "broken".
export function fakeTools(bin) {
  writeScript(path.join(bin, 'maxcso'),
              'printf "12.5%%\\r50%%\\r100%%\\n"\nhead -c 4096 "$1" > "$3"\n');
  writeScript(path.join(bin, 'xdg-open'), 'exit 0\n');
  writeScript(path.join(bin, 'open'), 'exit 0\n');
  return writeScript(path.join(bin, 'fake-popstation'),
      'case "$1" in *broken*) echo "unsupported disc format" >&2; exit 3;; esac\n' +
      'printf "PBP" > "$2"\necho "wrote $2"\n');
}

// ---- the server ----

export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const {port} = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

export async function startServer(buildDir, {home, bin, env = {}}) {
  const exe = path.resolve(buildDir, 'tessarine');
  const port = await freePort();
  const child = spawn(exe, [], {
    env: {...process.env, HOME: home, TESSARINE_PORT: String(port),
          PATH: `${bin}:${process.env.PATH}`, ...env},
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('server did not start: ' + out)), 60000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = out.match(/Running at (http:\/\/127\.0\.0\.1:\d+\/)/);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on('exit', (code) => reject(new Error(`server exited with ${code}: ${out}`)));
  });
  return {url, stop: () => child.kill('SIGINT')};
}

// The system Chromium with a fresh profile folder (Playwright passes it as --user-data-dir).
export async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tess-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    viewport: {width: 1440, height: 900},
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  // Every wait is for a state on the page; the deadline only has to be generous on a busy
  // machine.
  context.setDefaultTimeout(60000);
  return {context, close: async () => {
    await context.close();
    fs.rmSync(profile, {recursive: true, force: true});
  }};
}

// Everything one test run needs, in one temporary folder.
export function makeWorld() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tess-e2e-'));
  const dirs = {};
  for (const name of ['home', 'bin', 'library', 'card', 'card2', 'cfw', 'dumps', 'ps1']) {
    dirs[name] = path.join(root, name);
    fs.mkdirSync(dirs[name]);
  }
  return {root, ...dirs, cleanup: () => fs.rmSync(root, {recursive: true, force: true})};
}

// ---- accessibility ----

const AXE = path.join(path.dirname(fileURLToPath(import.meta.url)), 'node_modules/axe-core/axe.min.js');
// The rules run: WCAG 2.0 to 2.2 at levels A and AA, and axe's best practices.
const AXE_TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa', 'best-practice'];

// axe-core on the whole page as it is now: its violations as
// [{id, impact, help, nodes: [{target, summary}]}]. The script is injected on first use in
// each loaded document.
export async function axeViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({path: AXE});
  return page.evaluate(async (tags) => {
    const result = await window.axe.run(document, {runOnly: {type: 'tag', values: tags},
                                                    resultTypes: ['violations']});
    return result.violations.map((v) => ({
      id: v.id, impact: v.impact, help: v.help,
      nodes: v.nodes.map((n) => ({target: n.target.join(' '), summary: n.failureSummary}))}));
  }, AXE_TAGS);
}
