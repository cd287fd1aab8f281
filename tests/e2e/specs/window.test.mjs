// The window as a browser handles it: closed by the browser, reloaded, opened
// in a second tab, or opened in a tab that showed another site before.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {describe, it} from 'node:test';
import {listRows, openShell, startLumio, startWithShell, until} from '../lib/lumio.mjs';

// The program's end, or a failure when it still runs after ms.
function endWithin(lumio, ms) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`the program still runs ${ms} ms after its window closed`)), ms);
  });
  return Promise.race([lumio.exited, late]).finally(() => clearTimeout(timer));
}

async function stillRuns(lumio) {
  return Promise.race([lumio.exited.then(() => false), Promise.resolve(true)]);
}

describe('the window closed by the browser', () => {
  it('answers the open question No and ends the program', async () => {
    const app = await startWithShell('window-closed');
    try {
      const {shell, lumio} = app;
      const card = path.join(lumio.runDir, 'device/card.ps2');
      const before = fs.readFileSync(card);
      await shell.view.locator('input[name=format]').click();
      await shell.box().locator('.message', {hasText: 'ARE YOU SURE YOU WANT TO FORMAT THE MEMORY CARD?'}).waitFor();
      await shell.close();  // the browser ends, as when its window is closed
      assert.deepEqual(await endWithin(lumio, 15000), {code: 0, signal: null});
      assert.ok(fs.readFileSync(card).equals(before), 'the card was formatted');
    } finally {
      await app.close();
    }
  });

  it('goes to a second tab, and the first one says so', async () => {
    const app = await startWithShell('window-second-tab');
    try {
      const {shell, lumio} = app;
      const second = await shell.page.context().newPage();
      await second.goto(lumio.origin + '/');
      await second.locator('#title', {hasText: 'Corvane - Halvern'}).waitFor();
      await shell.page.locator('#elsewhere').getByText('The window is open in another tab.').waitFor();
      await shell.shot('replaced');
      await second.locator('#bar button', {hasText: 'Home'}).click();
      await until(async () => assert.equal(await second.locator('#control-1007').textContent(),
                                           'Last command completed successful.'));
    } finally {
      await app.close();
    }
  });

  it('keeps the program through a reload', async () => {
    const app = await startWithShell('window-reloaded');
    try {
      const {shell, lumio} = app;
      await shell.page.reload();
      await shell.waitForCaption('Corvane - Halvern');
      await shell.waitForPage('/webcv/index.htm');
      await shell.button('Home').click();
      await until(async () => assert.equal(await shell.status().textContent(), 'Last command completed successful.'));
      assert.equal(await stillRuns(lumio), true);
    } finally {
      await app.close();
    }
  });
});

// Hides the Navigation API, as browsers without it are.
function withoutNavigationApi() {
  Object.defineProperty(window, 'navigation', {value: undefined, configurable: true});
}

describe('the window opened in a tab that showed another site', () => {
  for (const [label, initScript] of [['', undefined], [' (a browser without the Navigation API)', withoutNavigationApi]]) {
    it(`stays on its first page on Back${label}`, async () => {
      const lumio = await startLumio();
      let shell;
      try {
        shell = await openShell(lumio, {name: 'existing-tab', before: 'data:text/html,<title>before</title>', initScript});
        await shell.waitForPage('/webcv/index.htm');
        assert.equal(await shell.viewFrame().evaluate(() => window.navigation === undefined), !!initScript);
        const main = shell.page.mainFrame();
        let left = 0;
        shell.page.on('framenavigated', (frame) => { if (frame === main) ++left; });
        // The bar's commands reach the shell in order: once Home has answered, every Back before it has.
        async function backs(count) {
          for (let i = 0; i < count; ++i) await shell.button('<-').click();
          await shell.status().evaluate((e) => { e.textContent = ''; }, null, {timeout: 5000});
          await shell.button('Home').click();
          await until(async () => assert.equal(await shell.status().textContent(), 'Last command completed successful.'));
          await shell.waitForPage('/webcv/index.htm');
        }
        await backs(1);
        assert.equal(left, 0);

        await shell.view.locator('input[name=readCard]').click();
        await until(async () => assert.equal((await listRows(shell)).length, 4));
        await shell.view.locator('tr', {hasText: 'Monster Farm'}).locator('input[type=image]').click();
        await shell.waitForPage('/webcv/file/file.htm');
        await shell.button('<-').click();
        await shell.waitForPage('/webcv/index.htm');
        await backs(6);
        assert.equal(left, 0);
        assert.equal(shell.page.url(), lumio.origin + '/');
      } finally {
        await shell?.close();
        await lumio.stop();
      }
    });
  }
});
