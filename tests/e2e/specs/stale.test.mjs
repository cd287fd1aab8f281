// Pages built before their list changed act on nothing, and a double click
// acts once: a file page after a sort, a cheats page after a game was
// deleted, and the card page's Delete clicked twice.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {describe, it} from 'node:test';
import {listRows, makeRunFolder, startWithShell, until} from '../lib/lumio.mjs';

const stale = 'The list on this page has changed since the page was shown';

async function readCard(shell) {
  await shell.view.locator('input[name=readCard]').click();
  await until(async () => assert.equal(await shell.status().textContent(), 'Directory structure read.'));
  await shell.waitForPage('/webcv/index.htm');
}
const saveTitles = async (shell) => (await listRows(shell)).map((cells) => cells[2]);
const fileNames = async (shell) => (await listRows(shell)).map((cells) => cells[1]).sort();

// A device memory holding these games, each with cheats that have no codes.
function memoryOf(games) {
  const parts = [Buffer.alloc(4)];
  parts[0].writeUInt32BE(games.length);
  for (const [name, cheats] of games) {
    parts.push(Buffer.from(`${name}\0`, 'latin1'), Buffer.from([cheats.length]));
    for (const cheat of cheats) parts.push(Buffer.from(`${cheat}\0`, 'latin1'), Buffer.from([0]));
  }
  const list = Buffer.concat(parts);
  const image = Buffer.alloc(131072);
  image.writeUInt32LE(list.length, 124);
  list.copy(image, 128);
  return image;
}

// Runs steps on a fresh program whose demo card has been read (its four saves listed).
async function withCardRead(name, steps) {
  const app = await startWithShell(name);
  try {
    await readCard(app.shell);
    await until(async () => assert.equal((await saveTitles(app.shell)).length, 4));
    await steps(app.shell);
  } finally {
    await app.close();
  }
}

async function back(shell, suffix) {
  await shell.button('<-').click();
  await shell.waitForPage(suffix);
}

describe('stale pages', () => {
  it("a save's file page shown again after a sort deletes nothing", async () => {
    await withCardRead('stale-files', async (shell) => {
      await shell.view.locator('tr', {hasText: 'SKY RACER'}).locator('input[type=image]').click();
      await shell.waitForPage('/webcv/file/file.htm');
      assert.deepEqual(await fileNames(shell), ['SKYRACER', 'lap3.jpg']);
      // Sorted by size from the file page: the save's number names another save now.
      await shell.view.locator('input[value=SORTSIZE]').check();
      await shell.view.locator('input[name=sort]').click();
      await shell.waitForPage('/webcv/index.htm');
      await back(shell, '/webcv/file/file.htm');
      await shell.view.locator('tr', {hasText: 'lap3.jpg'}).locator('input[name=list]').check();
      await shell.view.locator('input[name=delete]').click();
      await shell.box().locator('.message', {hasText: stale}).waitFor();
      await shell.shot('stale-file-page');
      await shell.answer('OK', stale);
      // Every file of every save is still there (a deletion would have read the card again).
      await back(shell, '/webcv/index.htm');
      await until(async () => assert.equal((await saveTitles(shell)).length, 4));
      for (const [title, files] of [['SKY RACER', ['SKYRACER', 'lap3.jpg']], ['Monster Farm', null]]) {
        await shell.view.locator('tr', {hasText: title}).locator('input[type=image]').click();
        await shell.waitForPage('/webcv/file/file.htm');
        if (files) assert.deepEqual(await fileNames(shell), files);
        else assert.ok((await fileNames(shell)).length > 0);
        await back(shell, '/webcv/index.htm');
      }
    });
  });

  it('a cheats page shown again after a game was deleted deletes nothing', async () => {
    const runDir = makeRunFolder((dir) => {
      fs.rmSync(path.join(dir, 'device/card.ps2'), {force: true});
      fs.writeFileSync(path.join(dir, 'device/codes.bin'),
                       memoryOf([['Alpha', ['A one', 'A two']], ['Bravo', ['B one']], ['Charlie', ['C one', 'C two']]]));
    });
    const app = await startWithShell('stale-cheats', {runDir});
    try {
      const {shell} = app;
      await shell.view.locator('input[name=readCard]').click();
      await shell.waitForPage('/webcv/tarrow/gamelist.htm');
      const games = async () => (await listRows(shell)).map((cells) => cells[1]);
      await until(async () => assert.ok((await games()).length >= 3));
      const before = await games();
      const memory = () => fs.readFileSync(path.join(runDir, 'device/codes.bin'));
      // The cheats of the third game, then back to the games and the first deleted.
      await shell.view.locator('a', {hasText: before[2]}).click();
      await shell.waitForPage('/webcv/tarrow/codes/codelist.htm');
      const cheats = (await listRows(shell)).length;
      assert.ok(cheats > 0);
      await shell.view.locator('a', {hasText: 'All games'}).click();
      await shell.waitForPage('/webcv/tarrow/gamelist.htm');
      await shell.view.locator('tr', {hasText: before[0]}).locator('input[name=list]').check();
      await shell.view.locator('input[name=DELGAME]').click();
      await until(async () => assert.deepEqual(await games(), before.slice(1)));
      const afterDelete = memory();
      await back(shell, '/webcv/tarrow/gamelist.htm');
      await back(shell, '/webcv/tarrow/codes/codelist.htm');
      await shell.view.locator('tr:has(input[name=list])').first().locator('input[name=list]').check();
      await shell.view.locator('input[name=DELCODE]').click();
      await shell.box().locator('.message', {hasText: stale}).waitFor();
      await shell.shot('stale-cheats-page');
      await shell.answer('OK', stale);
      assert.deepEqual(memory(), afterDelete, 'nothing was deleted or uploaded');
    } finally {
      await app.close();
    }
  });

  it("a double click on the card page's Delete deletes one save and lists the card as it is then", async () => {
    await withCardRead('double-click', async (shell) => {
      const titles = await saveTitles(shell);
      await shell.view.locator('tr', {hasText: titles[0]}).locator('input[name=list]').check();
      // The second click lands while the page that the first led to is loading:
      // that page's answer is held until the second post has been answered.
      const button = await shell.view.locator('input[name=DELSAVE]').boundingBox();
      const [x, y] = [button.x + button.width / 2, button.y + button.height / 2];
      const cdp = await shell.page.context().newCDPSession(shell.page);
      let second = null;
      cdp.on('Fetch.requestPaused', async ({requestId, request}) => {
        if (request.method === 'GET' && !second) {
          second = shell.page.waitForResponse((r) => r.request().method() === 'POST');
          await shell.page.mouse.click(x, y, {clickCount: 2});
          await second;
        }
        await cdp.send('Fetch.continueRequest', {requestId}).catch(() => {});
      });
      await cdp.send('Fetch.enable', {patterns: [{urlPattern: '*/webcv/index.htm', requestStage: 'Response'}]});
      await shell.page.mouse.click(x, y);
      await until(async () => assert.ok(second));
      await second;
      await cdp.send('Fetch.disable');
      await until(async () => assert.deepEqual(await saveTitles(shell), titles.slice(1)));
      await until(async () => assert.equal(await shell.status().textContent(), 'Directory structure read.'));
      // The list and the card agree: read again, the same three saves.
      await readCard(shell);
      await until(async () => assert.deepEqual(await saveTitles(shell), titles.slice(1)));
      assert.equal(await shell.box().count(), 0, 'no message box');
      await shell.shot('double-click');
    });
  });
});
