// The window as a browser handles it: closed by the browser, reloaded, or
// opened in a second tab.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {describe, it} from 'node:test';
import {startWithShell, until} from '../lib/lumio.mjs';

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
