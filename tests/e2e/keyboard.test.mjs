// The way from a card to its eject with the keyboard alone: a real card (a loop-mounted ext4
// image under the user's mount folder) is chosen, two games are picked in the library grid
// with the arrow keys and Space and sent, a second transfer is cancelled from the jobs panel,
// and the card is ejected. Only keyboard.press drives the page, and the page sees no mouse
// event. On the way: the skip link, dialogs that take and give back the focus, a focus ring
// on every Tab stop, and what the live regions say. Mounting needs root; without it the test
// skips.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';
import {BUILD, callApi, fakeTools, launchBrowser, makeCso, makeIso, makeWorld, png, SHOTS,
  startServer, writeScript} from './support.mjs';

let world;
let server;
let browser;
let page;
let point = null;  // where the card is mounted
let whyNot = '';
const pageErrors = [];
const label = `KEYS${process.pid % 100000}`;

const api = (route, body) => callApi(server, route, body);
const screen = (name) => page.locator(`#screen-${name}`);

function have(tool) {
  try {
    execFileSync('sh', ['-c', `command -v ${tool}`], {stdio: 'pipe'});
    return true;
  } catch {
    return false;
  }
}

const mounted = (where) => fs.readFileSync('/proc/self/mountinfo', 'utf8').includes(` ${where} `);

async function until(fn, what, ms = 30000) {
  const end = Date.now() + ms;
  while (!(await fn())) {
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const isFocused = (locator) => locator.evaluate((n) => n === document.activeElement).catch(() => false);

// What has the focus, and whether a ring shows it: the element's own outline or, for a game's
// tick box, the outline of the tile it ticks.
function focusNow() {
  return page.evaluate(() => {
    const n = document.activeElement;
    if (!n || n === document.body) return {lost: true};
    const ringOf = (x) => {
      const s = getComputedStyle(x);
      return s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 2;
    };
    const ring = ringOf(n) || (n.matches('.game-check') && ringOf(n.nextElementSibling));
    return {lost: false, ring, what: `${n.tagName.toLowerCase()} “${(n.getAttribute('aria-label') ||
      n.textContent || n.value || '').trim().slice(0, 40)}”`};
  });
}

const unringed = new Set();  // Tab stops met without a visible focus ring

// Presses Tab (or Shift+Tab) until `target` has the focus, checking the ring at every stop.
async function tabTo(target, {back = false, max = 90} = {}) {
  // A control that is not on the page fails here once, not at every press below.
  await target.waitFor();
  for (let i = 0; i < max; i++) {
    if (await isFocused(target)) return;
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
    const now = await focusNow();
    if (!now.lost && !now.ring) unringed.add(now.what);
  }
  throw new Error(`${max} presses of ${back ? 'Shift+Tab' : 'Tab'} did not reach ${target}`);
}

// The title of the library game whose tick box has the focus.
const focusedGame = () => page.evaluate(() => {
  const n = document.activeElement;
  return n?.matches('.game-check') ? document.getElementById(n.getAttribute('aria-labelledby')).textContent : null;
});

// Presses Home, then → until the game titled `title` has the focus.
async function arrowTo(title) {
  await page.keyboard.press('Home');
  for (let i = 0; i < 12; i++) {
    if ((await focusedGame()) === title) return;
    await page.keyboard.press('ArrowRight');
  }
  throw new Error(`the arrow keys did not reach ${title}`);
}

const shot = (name) => page.screenshot({path: path.join(SHOTS, name + '.png')});

before(async () => {
  world = makeWorld();
  fs.mkdirSync(SHOTS, {recursive: true});
  fakeTools(world.bin);
  // A compressor that hangs on any image named "slow…": a transfer that runs until cancelled.
  writeScript(path.join(world.bin, 'maxcso'),
              'case "$1" in *slow*) printf partial > "$3"; printf "37%%\\r"; exec sleep 1000;; esac\n' +
              'printf "100%%\\n"\nhead -c 4096 "$1" > "$3"\n');
  makeIso(path.join(world.library, 'rr.iso'),
          {title: 'Ridge Racer', gameId: 'UCES00001', icon: png([214, 48, 49], [48, 51, 107])});
  makeCso(makeIso(path.join(world.root, 'wo.iso'), {title: 'Wipeout Pure', gameId: 'UCUS98612',
                                                    icon: png([9, 132, 227], [0, 206, 201])}),
          path.join(world.library, 'wipeout.cso'));
  makeIso(path.join(world.library, 'slow.iso'), {title: 'Slow Game', gameId: 'ULES00002'});
  // Enough games for two rows in the grid.
  for (const [i, name] of ['Daxter', 'Echochrome', 'Fat Princess', 'Gran Turismo', 'Hot Shots'].entries()) {
    makeIso(path.join(world.library, `${name}.iso`), {title: name, gameId: `ULUS1000${i}`});
  }

  if (process.platform !== 'linux') whyNot = 'mount folders are those of Linux';
  else if (process.getuid?.() !== 0) whyNot = 'mounting needs root';
  else if (!have('mkfs.ext4')) whyNot = 'mkfs.ext4 is not installed';
  else if (have('udisksctl')) whyNot = 'udisksctl is installed here: the eject would go through udisks';
  if (!whyNot) {
    const image = path.join(world.root, 'card.img');
    fs.writeFileSync(image, '');
    fs.truncateSync(image, 64 << 20);
    execFileSync('mkfs.ext4', ['-q', '-F', '-L', label, image], {stdio: 'pipe'});
    const where = path.join('/media', os.userInfo().username, label);
    fs.mkdirSync(where, {recursive: true});
    point = where;
    try {
      execFileSync('mount', ['-o', 'loop', image, where], {stdio: 'pipe'});
      await until(() => mounted(where), 'the mount');
    } catch (err) {
      whyNot = 'could not mount a card: ' + (err.stderr?.toString() || err.message);
    }
  }

  server = await startServer(BUILD, {home: world.home, bin: world.bin});
  // The outside compressor is chosen, so that the "slow…" image hangs.
  await api('/api/config', {first_run_done: true, library_dir: world.library, verify_after_copy: true,
                            compress_to_cso: false, compressor: 'maxcso'});
  browser = await launchBrowser();
  page = await browser.context.newPage();
  page.on('pageerror', (err) => pageErrors.push(err.message));
  // Counts the mouse's events, and keeps what the live regions are given.
  await page.addInitScript(() => {
    window.mouseEvents = 0;
    for (const type of ['pointerdown', 'pointerup', 'mousedown', 'mouseup', 'mousemove']) {
      window.addEventListener(type, () => window.mouseEvents++, true);
    }
    window.said = [];
    new MutationObserver((changes) => {
      for (const c of changes) {
        for (const n of c.addedNodes) {
          const region = n.parentElement;
          if (n.nodeType === 1 && region?.classList.contains('live')) {
            window.said.push({text: n.textContent, assertive: region.classList.contains('live-assertive')});
          }
        }
      }
    }).observe(document, {childList: true, subtree: true});
  });
  await page.setViewportSize({width: 1280, height: 900});
});

after(async () => {
  await browser?.close();
  server?.stop();
  if (point) {
    if (mounted(point)) {
      try {
        execFileSync('umount', ['-l', point], {stdio: 'pipe'});
      } catch {
        // Taken down already.
      }
    }
    try {
      fs.rmdirSync(point);
    } catch {
      // Still mounted, or gone already.
    }
  }
  world?.cleanup();
});

describe('keyboard only', () => {
  test('a card is chosen, two games sent, a job cancelled and the card ejected', async (t) => {
    if (whyNot) return t.skip(whyNot);
    await page.goto(server.url);
    await screen('cards').locator('article.vol').first().waitFor();

    // The first Tab shows the skip link, which goes to the screen's heading and not to
    // another screen.
    await page.keyboard.press('Tab');
    const skip = page.getByRole('link', {name: 'Skip to content'});
    assert.ok(await isFocused(skip));
    assert.ok((await skip.boundingBox()).y >= 0, 'the skip link shows when it has the focus');
    await page.keyboard.press('Enter');
    assert.ok(await isFocused(screen('cards').getByRole('heading', {level: 1})));
    assert.match(await page.evaluate(() => location.hash), /^(#cards)?$/);

    // The card.
    const tile = screen('cards').locator('article.vol', {has: page.getByRole('heading', {name: label, exact: true})});
    const use = tile.getByRole('button', {name: 'Use this card'});
    await tabTo(use);
    await shot('keyboard-01-cards-focus');
    await page.keyboard.press('Enter');
    await page.locator('#card-chip-name', {hasText: label}).waitFor();
    // The tile is drawn again; the focus stays on its button.
    assert.ok(await isFocused(tile.getByRole('button', {name: 'Chosen'})));
    await page.getByRole('heading', {name: `Card in use: ${label}`}).waitFor();

    // Two games, picked in the grid.
    await tabTo(page.getByRole('navigation', {name: 'Screens'}).getByRole('link', {name: 'Library'}), {back: true});
    await page.keyboard.press('Enter');
    assert.ok(await isFocused(screen('library').getByRole('heading', {level: 1})));
    const lib = screen('library');
    await lib.locator('.game').nth(7).waitFor();
    await tabTo(lib.locator('.game-check').first());
    // Down goes to the game below, up comes back.
    // Where the focused game's tile is on the page (the page may scroll to show it).
    const box = () => page.evaluate(() => {
      const r = document.activeElement.closest('li').getBoundingClientRect();
      return {left: r.left, top: r.top + scrollY, bottom: r.bottom + scrollY};
    });
    const top = await box();
    await page.keyboard.press('ArrowDown');
    const below = await box();
    assert.ok(below.top > top.bottom - 1 && Math.abs(below.left - top.left) < 2, 'down goes one row down');
    await page.keyboard.press('ArrowUp');
    assert.deepEqual(await box(), top);
    await arrowTo('Ridge Racer');
    await page.keyboard.press('Space');
    await arrowTo('Wipeout Pure');
    await page.keyboard.press('Space');
    await lib.getByText('2 games selected').waitFor();
    await shot('keyboard-02-library-focus');
    // The grid is one Tab stop: the next Tab leaves it.
    await page.keyboard.press('Tab');
    assert.equal(await focusedGame(), null);

    // Sent, after the warning about the card's file system, answered in its dialog.
    const send = lib.getByRole('button', {name: 'Send to card'});
    await tabTo(send);
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('heading', {name: 'Before writing to the card'}).waitFor();
    assert.ok(await isFocused(dialog.getByRole('button', {name: 'Cancel'})));
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press('Tab');
      assert.ok(await dialog.evaluate((d) => d.contains(document.activeElement)), 'Tab stays in the dialog');
    }
    await tabTo(dialog.getByRole('button', {name: 'Write anyway'}));
    await page.keyboard.press('Enter');
    const first = page.locator('.job', {has: page.locator('.job-title', {hasText: 'Send 2 games'})});
    await first.locator('.badge', {hasText: 'Done'}).waitFor();
    await until(() => isFocused(send), 'the focus back on Send');
    for (const name of ['rr.iso', 'wipeout.cso']) assert.ok(fs.existsSync(path.join(point, 'ISO', name)), name);

    // A second transfer, compressed, which hangs: Escape in its dialog first sends nothing.
    await tabTo(lib.getByRole('button', {name: 'Clear selection'}), {back: true});
    await page.keyboard.press('Enter');
    await lib.getByText('Nothing selected').waitFor();
    await tabTo(lib.locator('.game-check[tabindex="0"]'));
    await arrowTo('Slow Game');
    await page.keyboard.press('Space');
    await tabTo(lib.getByRole('checkbox', {name: 'Compress ISO images'}));
    await page.keyboard.press('Space');
    await tabTo(send);
    await page.keyboard.press('Enter');
    await dialog.waitFor();
    await page.keyboard.press('Escape');
    await dialog.waitFor({state: 'detached'});
    await lib.getByText('Nothing was sent.').waitFor();
    await until(() => isFocused(send), 'the focus back on Send after Escape');
    await page.keyboard.press('Enter');
    await tabTo(dialog.getByRole('button', {name: 'Write anyway'}));
    await page.keyboard.press('Enter');
    const second = page.locator('.job', {has: page.locator('.job-title', {hasText: 'Send 1 game'})});
    await second.locator('.badge', {hasText: '37%'}).waitFor();

    // Cancelled from the jobs panel: Escape keeps it running and gives the focus back.
    const cancel = second.getByRole('button', {name: 'Cancel'});
    await tabTo(cancel);
    await page.keyboard.press('Enter');
    await dialog.getByRole('heading', {name: 'Stop this game transfer?'}).waitFor();
    assert.ok(await isFocused(dialog.getByRole('button', {name: 'Keep running'})));
    await page.keyboard.press('Escape');
    await dialog.waitFor({state: 'detached'});
    assert.ok(await isFocused(cancel), 'the focus is back on Cancel');
    await page.keyboard.press('Enter');
    await tabTo(dialog.getByRole('button', {name: 'Stop'}));
    await shot('keyboard-03-stop-dialog-focus');
    await page.keyboard.press('Enter');
    await second.locator('.badge', {hasText: 'Cancelled'}).waitFor();
    // The Cancel button is gone; the focus is on what the ended job offers.
    await until(() => isFocused(second.getByRole('button', {name: 'Clear'})), 'the focus on Clear');
    await shot('keyboard-04-jobs-focus');

    // Ejected from the first job's offer.
    const eject = first.getByRole('button', {name: `Eject ${label}`});
    await tabTo(eject, {back: true});
    await page.keyboard.press('Enter');
    await first.getByText('Ejected').waitFor();
    await until(() => !mounted(point), 'the unmount');
    assert.ok(await isFocused(first.locator('.job-title')), 'the focus stays in the job');

    assert.deepEqual([...unringed], [], 'every Tab stop shows a focus ring');
    assert.equal(await page.evaluate(() => window.mouseEvents), 0, 'no mouse event');
    // The live regions told each step once and the ends, never a bare percentage.
    const said = await page.evaluate(() => window.said);
    const texts = said.map((s) => s.text);
    t.diagnostic('said: ' + JSON.stringify(texts));
    assert.ok(texts.includes(`${label} is the card in use.`));
    assert.ok(texts.some((x) => x.startsWith('Send 2 games: done. ')), 'the end of the first job');
    assert.ok(texts.includes('Send 1 game: slow.iso, game 1 of 1.'), 'the step of the second job');
    assert.ok(texts.some((x) => x.startsWith('Send 1 game: cancelled.')), 'the end of the second job');
    assert.equal(texts.filter((x) => x === 'Send 1 game: slow.iso, game 1 of 1.').length, 1,
                 'a step is said once, however often the job is polled');
    assert.deepEqual(texts.filter((x) => /\d%/.test(x)), []);
    assert.deepEqual(said.filter((s) => s.assertive), []);
    assert.deepEqual(pageErrors, []);
  });
});
