// Mistakes caught before they cost anything, in a real browser against the real server: the
// organize and ingest previews mark what applying would skip (and refuse the library as its
// own dump folder), and card images need a name, tick no card for the user, carry the card's
// empty folders, and keep their table whole. Screenshots go to <build>/e2e-screens.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';
import {BUILD, fullShot, goTo, launchBrowser, makeCso, makeIso, makeWorld, png, SHOTS, startServer,
  writeScript} from './support.mjs';

const WIDTHS = [1440, 1024, 390];

let world;
let server;
let browser;
let page;
const pageErrors = [];

async function api(route, body) {
  const res = await fetch(server.url + route.slice(1), body === undefined ? {} : {
    method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(body)});
  return {status: res.status, ...(await res.json())};
}

const shot = (name) => fullShot(page, name);

// The same screen at each width, back at 1440 after.
async function shots(name) {
  for (const width of WIDTHS) {
    await page.setViewportSize({width, height: 900});
    await shot(`${name}-${width}`);
  }
  await page.setViewportSize({width: 1440, height: 900});
}

const go = (screen) => goTo(page, screen);

const screen = (name) => page.locator(`#screen-${name}`);

async function waitJobDone(title) {
  const job = page.locator('.job', {has: page.locator('.job-title', {hasText: title})}).first();
  await job.locator('.badge', {hasText: /^(Done|Failed)$/}).waitFor({timeout: 120000});
  return job;
}

// Each plan row as "current | note | ticked".
async function planRows(table) {
  return table.locator('tbody tr').evaluateAll((rows) => rows.map((tr) => {
    const name = tr.querySelector('.name')?.textContent ?? '';
    const note = tr.querySelector('.plan-note')?.textContent.trim() ?? '';
    return `${name} | ${note} | ${tr.querySelector('input').checked ? 'ticked' : 'unticked'}`;
  }));
}

const inLib = (name) => path.join(world.library, name);
const inDumps = (name) => path.join(world.dumps, name);

before(async () => {
  world = makeWorld();
  fs.mkdirSync(SHOTS, {recursive: true});
  writeScript(path.join(world.bin, 'xdg-open'), 'exit 0\n');
  writeScript(path.join(world.bin, 'open'), 'exit 0\n');

  // The library: two files that want one name, one whose name is taken, one plain rename.
  makeIso(inLib('a.iso'), {title: 'Pair', gameId: 'ULUS10001'});
  makeIso(inLib('b.iso'), {title: 'Pair', gameId: 'ULUS10001'});
  makeIso(inLib('Taken [ULUS10002].iso'), {title: 'Taken', gameId: 'ULUS10002'});
  makeIso(inLib('c.iso'), {title: 'Taken', gameId: 'ULUS10002'});
  makeIso(inLib('d.iso'), {title: 'Fine', gameId: 'ULUS10003'});
  // The dumps: one game dumped twice, one the library has, one the library has as an ISO.
  const patapon = {title: 'Patapon', gameId: 'UCES00995', icon: png([253, 203, 110], [225, 112, 85])};
  makeIso(inDumps('DUMP1.ISO'), patapon);
  makeIso(inDumps('DUMP2.ISO'), patapon);
  makeIso(inDumps('old.iso'), {title: 'Fine', gameId: 'ULUS10003'});
  makeCso(makeIso(path.join(world.root, 'fine.iso'), {title: 'Fine', gameId: 'ULUS10003'}),
          inDumps('fine.cso'));
  fs.symlinkSync(world.library, path.join(world.root, 'library-link'));

  // A prepared card: a game, a plugin, and the empty folders of its layout.
  fs.mkdirSync(path.join(world.card, 'ISO'));
  makeIso(path.join(world.card, 'ISO', 'rr.iso'), {title: 'Ridge Racer', gameId: 'UCES00001'});
  fs.mkdirSync(path.join(world.card, 'SEPLUGINS'));
  fs.writeFileSync(path.join(world.card, 'SEPLUGINS', 'game.txt'), 'ms0:/seplugins/cheat.prx 1\n');
  for (const dir of ['PSP/SAVEDATA', 'PSP/GAME150', 'PSP/GAME', 'ISO/VIDEO']) {
    fs.mkdirSync(path.join(world.card, dir), {recursive: true});
  }

  server = await startServer(BUILD, {home: world.home, bin: world.bin});
  await api('/api/config', {library_dir: world.library, last_card: world.card, first_run_done: true});
  browser = await launchBrowser();
  page = await browser.context.newPage();
  page.on('pageerror', (err) => pageErrors.push(err.message));
  await page.goto(server.url + '#organize');
});

after(async () => {
  await browser?.close();
  server?.stop();
  world?.cleanup();
});

describe('mistakes caught before they cost anything', () => {
  test('previews mark what applying would skip, and the library is no dump folder', async () => {
    const org = screen('organize');
    await org.getByRole('button', {name: 'Preview renames'}).click();
    const renames = org.locator('table', {hasText: 'Pair [ULUS10001].iso'});
    await renames.waitFor();
    assert.deepEqual(await planRows(renames), [
      'a.iso |  | ticked',
      'b.iso | Skipped “a.iso” gets this name first. | unticked',
      'c.iso | Skipped A file with this name is already there. | unticked',
      'd.iso |  | ticked',
    ]);
    await org.getByText('2 files would be renamed. 2 files would be skipped: see the notes.').waitFor();
    await shots('mistakes-01-organize-marks');
    await org.getByRole('button', {name: 'Rename ticked files'}).click();
    await org.getByText('Renamed 2 files.').waitFor();
    for (const name of ['Pair [ULUS10001].iso', 'b.iso', 'Taken [ULUS10002].iso', 'c.iso',
                        'Fine [ULUS10003].iso']) {
      assert.ok(fs.existsSync(inLib(name)), name);
    }

    // The library as its own dump folder, however it is spelled, is refused by the server and
    // the refusal is shown; nothing is planned.
    const refusal = 'The dump folder is the library folder itself. Choose the folder that holds ' +
                    'the fresh dumps, or use Rename the library.';
    for (const src of [world.library, world.library + '/', path.join(world.root, 'library-link')]) {
      await org.getByLabel('Dump folder', {exact: true}).fill(src);
      await org.getByRole('button', {name: 'Preview ingest'}).click();
      await org.locator('.status-error', {hasText: refusal}).waitFor();
      assert.equal(await org.locator('table', {hasText: 'Library name'}).count(), 0, src);
    }
    await shots('mistakes-02-ingest-refused');

    await org.getByLabel('Dump folder', {exact: true}).fill(world.dumps);
    await org.getByRole('button', {name: 'Preview ingest'}).click();
    const ingest = org.locator('table', {hasText: 'Library name'});
    await ingest.waitFor();
    assert.deepEqual(await planRows(ingest), [
      'DUMP1.ISO |  | ticked',
      'DUMP2.ISO | Skipped Second dump of “DUMP1.ISO”, which is moved first. | unticked',
      'fine.cso | Note Same game as “Fine [ULUS10003].iso”. | ticked',
      'old.iso | Skipped Already in the library. | unticked',
    ]);
    await org.getByText('4 games found. 2 games would be skipped: see the notes.').waitFor();
    await shots('mistakes-03-ingest-marks');
    await org.getByRole('button', {name: 'Move ticked games into the library'}).click();
    await waitJobDone('Ingest 2 games');
    await org.locator('.result-block.ok').getByText('Patapon [UCES00995].ISO').waitFor();
    assert.ok(fs.existsSync(inLib('Patapon [UCES00995].ISO')));
    assert.ok(fs.existsSync(inLib('Fine [ULUS10003].cso')));
    assert.deepEqual(fs.readdirSync(world.dumps).sort(), ['DUMP2.ISO', 'old.iso']);
  });

  test('card images need a name, tick no card, carry empty folders and keep their table whole', async () => {
    await go('tools');
    const tools = screen('tools');
    const name = tools.getByLabel('Image name', {exact: true});
    const capture = tools.getByRole('button', {name: 'Capture card'});

    // No name: refused in the page, and by the server for any other client.
    for (const typed of ['', '   ']) {
      await name.fill(typed);
      await capture.click();
      await tools.getByText('Give the image a name first.').waitFor();
      assert.equal(await name.getAttribute('aria-invalid'), 'true');
    }
    assert.equal(await page.locator('.job-title', {hasText: 'Capture'}).count(), 0, 'no capture started');
    const refused = await api('/api/clone/capture', {card: world.card, name: ''});
    assert.deepEqual(refused, {status: 400, error: 'give the image a name'});

    await name.fill('Base build');
    await tools.getByText('Makes a new image.').waitFor();
    await capture.click();
    await waitJobDone('Capture “Base build”');
    const row = tools.locator('tbody tr', {hasText: 'Base build'});
    await row.waitFor();
    // Names that the server files under the same image say so before capturing.
    for (const [typed, hint] of [['Base build!', 'Adds to the existing image “Base build”'],
                                 ['base build', 'May add to the existing image “Base build”'],
                                 ['Base  build', 'Makes a new image.']]) {
      await name.fill(typed);
      await tools.locator('.hint', {hasText: hint}).waitFor();
    }
    await name.fill('Base build!');

    // Nothing cut off or hidden at 1024 px and wider: both buttons lie inside the table's
    // frame, which does not scroll sideways.
    for (const width of [1440, 1280, 1024, 390]) {
      await page.setViewportSize({width, height: 900});
      const fits = await tools.locator('.table-wrap').evaluate((wrap) => {
        const box = wrap.getBoundingClientRect();
        return wrap.scrollWidth <= wrap.clientWidth &&
          [...wrap.querySelectorAll('.row-actions button')].every((b) => {
            const r = b.getBoundingClientRect();
            return r.width > 0 && r.left >= box.left && r.right <= box.right && b.scrollWidth <= b.clientWidth;
          });
      });
      assert.ok(fits, `the actions are whole at ${width} px`);
    }
    await page.setViewportSize({width: 1440, height: 900});

    await row.getByRole('button', {name: 'Write to cards…'}).click();
    const dialog = page.getByRole('dialog');
    const chosen = dialog.getByRole('checkbox', {name: /^card\b/});
    await chosen.waitFor();
    assert.equal(await chosen.isChecked(), false, 'the chosen card is not ticked for the user');
    assert.equal(await dialog.getByRole('button', {name: 'Write image'}).isDisabled(), true);
    await shots('mistakes-04-write-dialog');
    await dialog.getByLabel('Another card folder', {exact: true}).fill(world.card2);
    await dialog.getByRole('button', {name: 'Add'}).click();
    assert.equal(await dialog.getByRole('checkbox', {name: /card2/}).isChecked(), true, 'a card added by hand is meant');
    await dialog.getByRole('button', {name: 'Write image'}).click();
    await waitJobDone('Write “Base build”');

    // The status stands under the table, not in the row.
    await tools.locator('.image-lines', {hasText: '“Base build” written to card2: 2 files.'}).waitFor();
    assert.equal(await row.locator('.status').count(), 0);
    for (const dir of ['PSP/SAVEDATA', 'PSP/GAME150', 'PSP/GAME', 'ISO/VIDEO']) {
      const made = path.join(world.card2, dir);
      assert.ok(fs.statSync(made).isDirectory() && fs.readdirSync(made).length === 0, dir);
    }
    assert.deepEqual(fs.readFileSync(path.join(world.card2, 'ISO', 'rr.iso')),
                     fs.readFileSync(path.join(world.card, 'ISO', 'rr.iso')));
    await shots('mistakes-05-card-images');
    assert.deepEqual(pageErrors, []);
  });
});
