// A question the program is asking when its window comes back (a reload, a
// second tab): the window shows it over the page it belongs to, and the
// answer takes the view where the program goes.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {describe, it} from 'node:test';
import {Shell, listRows, recordBoxes, startWithShell, until} from '../lib/lumio.mjs';

async function readCard(shell) {
  await shell.view.locator('input[name=readCard]').click();
  await until(async () => assert.equal((await listRows(shell)).length, 4));
}

const deleteFiles = 'Are you sure you want to delete selected files?';
const fileNames = async (shell) => (await listRows(shell)).map((cells) => cells[1]).sort();

// On the file page of the racing save: ticks lap3.jpg and presses Delete; the
// value of the ticked row once the question is open.
async function askToDeleteLap3(shell) {
  await shell.view.locator('tr', {hasText: 'SKY RACER'}).locator('input[type=image]').click();
  await shell.waitForPage('/webcv/file/file.htm');
  assert.deepEqual(await fileNames(shell), ['SKYRACER', 'lap3.jpg']);
  const tick = shell.view.locator('tr', {hasText: 'lap3.jpg'}).locator('input[name=list]');
  await tick.check();
  await shell.view.locator('input[name=delete]').click();
  await shell.box().locator('.message', {hasText: deleteFiles}).waitFor();
  return tick.getAttribute('value');
}

// What the view showed when the last box appeared: the page first, then the box.
async function viewBehindTheBox(shell) {
  return shell.page.evaluate(() => window.lumioBoxesSeen.at(-1));
}

// Yes deleted lap3.jpg alone.
async function onlyLap3Deleted(shell) {
  await shell.waitForPage('/webcv/index.htm');
  await until(async () => assert.equal(await shell.status().textContent(), 'Directory structure read.'));
  await shell.view.locator('tr', {hasText: 'SKY RACER'}).locator('input[type=image]').click();
  await shell.waitForPage('/webcv/file/file.htm');
  await until(async () => assert.deepEqual(await fileNames(shell), ['SKYRACER']));
}

describe('a question open when the window comes back', () => {
  it('shows its page after a reload, the files ticked that the answer Yes deletes', async () => {
    const app = await startWithShell('question-reload', {shell: {initScript: recordBoxes}});
    try {
      const {shell} = app;
      await readCard(shell);
      const lap3 = await askToDeleteLap3(shell);

      await shell.page.reload();
      await shell.box().locator('.message', {hasText: deleteFiles}).waitFor();
      assert.deepEqual(await viewBehindTheBox(shell), {path: '/webcv/file/file.htm', ready: 'complete', ticked: [lap3]});
      assert.deepEqual(await fileNames(shell), ['SKYRACER', 'lap3.jpg']);
      await shell.shot('question-over-its-page');

      await shell.answer('Yes', deleteFiles);
      await onlyLap3Deleted(shell);
    } finally {
      await app.close();
    }
  });

  it('shows its page, the files ticked, in the tab the window comes back to', async () => {
    const app = await startWithShell('question-comes-back', {shell: {initScript: recordBoxes}});
    try {
      const {shell, lumio} = app;
      await readCard(shell);
      const page = await shell.page.context().newPage();
      await page.goto(lumio.origin + '/');
      const second = new Shell(page, shell.browser, 'question-second');
      await second.waitForPage('/webcv/index.htm');
      await shell.page.locator('#elsewhere').getByText('The window is open in another tab.').waitFor();
      const lap3 = await askToDeleteLap3(second);

      await page.close();
      await shell.page.locator('#elsewhere').waitFor({state: 'hidden'});
      await shell.box().locator('.message', {hasText: deleteFiles}).waitFor();
      assert.deepEqual(await viewBehindTheBox(shell), {path: '/webcv/file/file.htm', ready: 'complete', ticked: [lap3]});
      await shell.shot('question-back-over-its-page');

      await shell.answer('Yes', deleteFiles);
      await onlyLap3Deleted(shell);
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
