// The memory-card pages on the demo card: read, sort, open a save's files and
// pictures, delete a file and a save, format.
import assert from 'node:assert/strict';
import {after, before, describe, it} from 'node:test';
import {listRows, startWithShell, until} from '../lib/lumio.mjs';

// The demo card of the run folder, in title order.
const demo = [
  {title: 'Monster Farm - Day 12', size: 7184, date: '08:15:00 02/11/03'},
  {title: 'Puzzle Quest: Gold', size: 2048, date: '17:45:30 20/01/05'},
  {title: 'SKY RACER 2 - LAP 3', size: 9694, date: '21:30:05 18/06/04'},
  {title: 'Your System Configuration', size: 0, date: '12:00:00 01/03/02'},
];
const titles = demo.map((s) => s.title);

describe('memory card', () => {
  let app;
  let shell;
  before(async () => {
    app = await startWithShell('card');
    shell = app.shell;
  });
  after(async () => { await app?.close(); });

  const saves = async () => (await listRows(shell)).map((cells) => ({title: cells[2], size: Number(cells[3]), date: cells[4]}));
  async function readCard() {
    await shell.view.locator('input[name=readCard]').click();
    await until(async () => assert.equal((await shell.status().textContent()), 'Directory structure read.'));
    await shell.waitForPage('/webcv/index.htm');
  }
  async function openSave(title) {
    await shell.view.locator('tr', {hasText: title}).locator('input[type=image]').click();
    await shell.waitForPage('/webcv/file/file.htm');
  }
  async function allSaves() {
    await shell.view.locator('a', {hasText: 'All saves'}).click();
    await shell.waitForPage('/webcv/index.htm');
  }
  // After a change the card page loads, the card is read again and the page is written anew.
  async function waitForSaves(count) {
    await until(async () => assert.equal((await saves()).length, count));
  }

  it('reads the card and shows each save with its title, size and date', async () => {
    await readCard();
    await waitForSaves(4);
    assert.deepEqual(await saves(), demo);
    await shell.shot('card-read');
  });

  it('sorts the saves by size and back by title', async () => {
    await shell.view.locator('input[value=SORTSIZE]').check();
    await shell.view.locator('input[name=sort]').click();
    await until(async () => assert.deepEqual((await saves()).map((s) => s.size), [0, 2048, 7184, 9694]));
    await shell.shot('sorted-by-size');
    await shell.view.locator('input[value=SORTALPHA]').check();
    await shell.view.locator('input[name=sort]').click();
    await until(async () => assert.deepEqual((await saves()).map((s) => s.title), titles));
  });

  it('sorts the saves by date and keeps Date checked on the card and file pages', async () => {
    const checked = () => shell.view.locator('input[name=sortby]:checked').evaluateAll((l) => l.map((i) => i.value));
    await shell.view.locator('input[value=SORTDATE]').check();
    await shell.view.locator('input[name=sort]').click();
    await until(async () => assert.deepEqual((await saves()).map((s) => s.title),
                                             [titles[3], titles[0], titles[2], titles[1]]));
    assert.deepEqual(await checked(), ['SORTDATE']);
    await openSave('Puzzle Quest: Gold');
    assert.deepEqual(await checked(), ['SORTDATE']);
    await shell.view.locator('input[value=SORTALPHA]').check();
    await shell.view.locator('input[name=sort]').click();
    await shell.waitForPage('/webcv/index.htm');
    await until(async () => assert.deepEqual((await saves()).map((s) => s.title), titles));
    assert.deepEqual(await checked(), ['SORTALPHA']);
  });

  it("opens a save's files", async () => {
    await openSave('SKY RACER 2 - LAP 3');
    const files = (await listRows(shell)).map((cells) => cells[1]);
    assert.deepEqual([...files].sort(), ['SKYRACER', 'lap3.jpg']);
    await shell.shot('files');
  });

  it("shows a save's pictures", async () => {
    await allSaves();
    await shell.view.locator('tr', {hasText: 'Monster Farm'}).locator('a[href^=showpic]').click();
    await shell.waitForPage('/webcv/stills/stills.htm');
    const pictures = shell.view.locator('img[src^=pic]');
    await until(async () => assert.equal(await pictures.count(), 2));
    await until(async () => assert.ok(await pictures.evaluateAll((imgs) => imgs.every((i) => i.complete && i.naturalWidth > 0))));
    await shell.shot('pictures');
  });

  it('deletes a file after the Yes/No box', async () => {
    await shell.view.locator('a[href$="index.htm"]').first().click();
    await shell.waitForPage('/webcv/index.htm');
    await openSave('SKY RACER 2 - LAP 3');
    await shell.view.locator('tr', {hasText: 'lap3.jpg'}).locator('input[name=list]').check();
    await shell.view.locator('input[name=delete]').click();
    await shell.shot('delete-question');
    await shell.answer('Yes', 'Are you sure you want to delete selected files?');
    await shell.waitForPage('/webcv/index.htm');
    await until(async () => assert.equal(await shell.status().textContent(), 'Directory structure read.'));
    await openSave('SKY RACER 2 - LAP 3');
    assert.deepEqual((await listRows(shell)).map((cells) => cells[1]), ['SKYRACER']);
    await shell.shot('file-deleted');
  });

  it('deletes a save', async () => {
    await allSaves();
    await shell.view.locator('tr', {hasText: 'Puzzle Quest'}).locator('input[name=list]').check();
    await shell.view.locator('input[name=DELSAVE]').click();
    await until(async () => assert.deepEqual((await saves()).map((s) => s.title),
                                             titles.filter((t) => !t.startsWith('Puzzle'))));
    await shell.shot('save-deleted');
  });

  it('formats the card after the question', async () => {
    await shell.view.locator('input[name=format]').click();
    await shell.answer('Yes', 'ARE YOU SURE YOU WANT TO FORMAT THE MEMORY CARD?');
    await shell.answer('OK', 'Format COMPLETE');
    await waitForSaves(0);
    await until(async () => assert.equal(await shell.status().textContent(), 'Directory structure read.'));
    await shell.shot('formatted');
  });
});
