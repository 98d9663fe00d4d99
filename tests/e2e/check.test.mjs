// The card check in a real browser against the real server: a speed test of a small card
// (a tmpfs mounted for the test) started from the card view, its verdict with the figures,
// and the card left as it was. Mounting needs root; without it the test skips.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';
import {BUILD, fullShot, launchBrowser, makeWorld, SHOTS, startServer} from './support.mjs';


let world;
let server;
let browser;
let page;
let mounted = false;
let whyNot = '';
const pageErrors = [];

const onCard = (p) => path.join(world.card, p);
const digest = (p) => crypto.createHash('sha256').update(fs.readFileSync(p)).digest('hex');

const shot = (name) => fullShot(page, name);

before(async () => {
  world = makeWorld();
  fs.mkdirSync(SHOTS, {recursive: true});
  if (process.getuid?.() !== 0) {
    whyNot = 'mounting a small card (tmpfs) needs root';
    return;
  }
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=24m', 'tmpfs', world.card]);
    mounted = true;
  } catch (err) {
    whyNot = 'could not mount a tmpfs: ' + err.message;
    return;
  }
  fs.mkdirSync(onCard('PSP/GAME/HOMEBREW'), {recursive: true});
  fs.writeFileSync(onCard('PSP/GAME/HOMEBREW/EBOOT.PBP'), crypto.randomBytes(300000));
  fs.writeFileSync(onCard('notes.txt'), 'kept as it is');

  server = await startServer(BUILD, {home: world.home, bin: world.bin});
  await fetch(server.url + 'api/config', {
    method: 'POST', headers: {'Content-Type': 'application/json'},
    body: JSON.stringify({library_dir: world.library, last_card: world.card, first_run_done: true})});
  browser = await launchBrowser();
  page = await browser.context.newPage();
  page.on('pageerror', (err) => pageErrors.push(err.message));
  await page.goto(server.url + '#card');
});

after(async () => {
  await browser?.close();
  server?.stop();
  if (mounted) execFileSync('umount', [world.card]);
  world?.cleanup();
});

describe('card check', () => {
  test('a speed test from the card view ends with the verdict and leaves the card as it was',
       async (t) => {
    if (whyNot) return t.skip(whyNot);
    const before = {
      eboot: digest(onCard('PSP/GAME/HOMEBREW/EBOOT.PBP')),
      notes: digest(onCard('notes.txt')),
      names: fs.readdirSync(world.card).sort(),
    };
    const panel = page.locator('#screen-card .card-check');
    await panel.getByRole('heading', {name: 'Check this card'}).waitFor();
    assert.match(await panel.textContent(), /nothing on the card is changed/);
    await shot('check-01-panel');

    await panel.getByRole('button', {name: 'Speed test'}).click();
    const result = panel.locator('.check-result');
    await result.waitFor({timeout: 60000});
    const text = await result.textContent();
    assert.match(text, /This card holds what it claims\. All .* written read back whole\./);
    assert.match(text, /Tested [\d.]+ MB · read back whole [\d.]+ MB · writing .*\/s · reading .*\/s/);
    assert.match(await panel.locator('.status').first().textContent(),
                 /Speed test finished: the card holds what it claims\./);
    const job = page.locator('.job-list .job', {hasText: 'Card check'});
    await job.locator('.badge', {hasText: 'Done'}).waitFor();
    await shot('check-02-verdict');

    assert.equal(fs.existsSync(onCard('TESSARINE-CHECK')), false);
    assert.deepEqual(fs.readdirSync(world.card).sort(), before.names);
    assert.equal(digest(onCard('PSP/GAME/HOMEBREW/EBOOT.PBP')), before.eboot);
    assert.equal(digest(onCard('notes.txt')), before.notes);
    assert.deepEqual(pageErrors, []);
  });
});
