// A question the program is asking when its window comes back (a reload, a
// second tab): the window shows it over the page it belongs to, and the
// answer takes the view where the program goes.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {describe, it} from 'node:test';
import {listRows, startWithShell, until} from '../lib/lumio.mjs';

async function readCard(shell) {
  await shell.view.locator('input[name=readCard]').click();
  await until(async () => assert.equal((await listRows(shell)).length, 4));
}

describe('a question open when the window comes back', () => {
  it('shows its page after a reload, and the answer Yes shows the card as it is then', async () => {
    const app = await startWithShell('question-reload');
    try {
      const {shell} = app;
      await readCard(shell);
      await shell.view.locator('tr', {hasText: 'SKY RACER'}).locator('input[type=image]').click();
      await shell.waitForPage('/webcv/file/file.htm');
      const files = async () => (await listRows(shell)).map((cells) => cells[1]).sort();
      assert.deepEqual(await files(), ['SKYRACER', 'lap3.jpg']);
      await shell.view.locator('tr', {hasText: 'lap3.jpg'}).locator('input[name=list]').check();
      await shell.view.locator('input[name=delete]').click();
      const question = 'Are you sure you want to delete selected files?';
      await shell.box().locator('.message', {hasText: question}).waitFor();

      await shell.page.reload();
      await shell.box().locator('.message', {hasText: question}).waitFor();
      await shell.waitForPage('/webcv/file/file.htm');
      await until(async () => assert.deepEqual(await files(), ['SKYRACER', 'lap3.jpg']));
      await shell.shot('question-over-its-page');

      await shell.answer('Yes', question);
      await shell.waitForPage('/webcv/index.htm');
      await until(async () => assert.equal(await shell.status().textContent(), 'Directory structure read.'));
      await shell.view.locator('tr', {hasText: 'SKY RACER'}).locator('input[type=image]').click();
      await shell.waitForPage('/webcv/file/file.htm');
      await until(async () => assert.deepEqual(await files(), ['SKYRACER']));
    } finally {
      await app.close();
    }
  });

  it('shows its page in a second tab, which takes the answer', async () => {
    const app = await startWithShell('question-second-tab');
    try {
      const {shell, lumio} = app;
      const card = path.join(lumio.runDir, 'device/card.ps2');
      await readCard(shell);
      const before = fs.readFileSync(card);
      await shell.view.locator('input[name=format]').click();
      const question = 'ARE YOU SURE YOU WANT TO FORMAT THE MEMORY CARD?';
      await shell.box().locator('.message', {hasText: question}).waitFor();

      const second = await shell.page.context().newPage();
      await second.goto(lumio.origin + '/');
      const box = second.locator('#modal .box');
      await box.locator('.message', {hasText: question}).waitFor();
      const view = second.frameLocator('#view');
      await until(async () => assert.equal(await view.locator('tr:has(input[name=list])').count(), 4));
      await box.getByRole('button', {name: 'No', exact: true}).click();
      await box.waitFor({state: 'detached'});
      assert.equal(await view.locator('tr:has(input[name=list])').count(), 4);
      assert.ok(fs.readFileSync(card).equals(before), 'the card was formatted');
    } finally {
      await app.close();
    }
  });
});
