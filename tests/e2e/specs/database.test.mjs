// The save database on the demo card: check in two saves, sort them, write an
// archive and import it again, delete a record, and check a record out onto
// the card to bring back a file deleted there.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, it} from 'node:test';
import {buildDir, listRows, makeRunFolder, startWithShell, until} from '../lib/lumio.mjs';

const sky = {folder: 'BESLES-50123SKYR', title: 'SKY RACER 2 - LAP 3'};

// A file of the run folder's card image, read through a copy so that the
// running device's image is left alone.
function cardFile(runDir, file) {
  const copy = path.join(runDir, 'card-copy.ps2');
  const out = path.join(runDir, 'extracted');
  fs.copyFileSync(path.join(runDir, 'device/card.ps2'), copy);
  execFileSync(path.join(buildDir(), 'cardtool'), ['extract', copy, `${sky.folder}/${file}`, out], {stdio: 'pipe'});
  return fs.readFileSync(out);
}

describe('save database', () => {
  let app;
  let shell;
  let runDir;
  let originalPicture;
  before(async () => {
    runDir = makeRunFolder();
    originalPicture = cardFile(runDir, 'lap3.jpg');
    app = await startWithShell('database', {runDir});
    shell = app.shell;
    await shell.view.locator('input[name=readCard]').click();
    await until(async () => assert.equal((await listRows(shell)).length, 4));
  });
  after(async () => { await app?.close(); });

  const records = async () => (await listRows(shell)).map((cells) => ({name: cells[1], desc: cells[2], size: Number(cells[3])}));
  const names = async () => (await records()).map((r) => r.name);
  const row = (text) => shell.view.locator('tr', {hasText: text});
  async function showPage(tab, suffix) {
    await shell.view.locator('a.tab', {hasText: tab}).click();
    await shell.waitForPage(suffix);
  }
  // The size of the racing save on the card page: it tells when the card has been read again.
  const skySize = async () => Number((await listRows(shell)).find((cells) => cells[2] === sky.title)?.[3]);
  async function openSky() {
    await row(sky.title).locator('input[type=image]').click();
    await shell.waitForPage('/webcv/file/file.htm');
    return (await listRows(shell)).map((cells) => `${cells[1]} ${cells[2]}`).sort();
  }

  it('checks in two saves, one with a typed name and one named after its title', async () => {
    await row('Monster Farm').locator('input[name=list]').check();
    await row(sky.title).locator('input[name=list]').check();
    await shell.view.locator('input[name=checkin]').click();
    await shell.waitForPage('/webcv/check_in/check_in.htm');
    await until(async () => assert.match(await shell.view.locator('form').textContent(), /Monster Farm - Day 12/));
    await shell.shot('check-in-form');
    // A field is stored in 16 bytes, and an accented letter takes two: the field takes
    // no more than is stored. What is put in before the end loses its own last letters.
    const name = shell.view.locator('input[name=GAMENAME]');
    const desc = shell.view.locator('input[name=GAMEDESC]');
    await name.fill('Crème brûlée');
    await name.press('Home');
    await name.pressSequentially('XY');
    assert.equal(await name.inputValue(), 'XCrème brûlée');
    await name.fill('Zoo farm');
    await desc.pressSequentially('Crème brûlée lap');
    assert.equal(await desc.inputValue(), 'Crème brûlée ');
    await shell.view.locator('input[name=done]').click();

    await until(async () => assert.match(await shell.view.locator('form').textContent(), /SKY RACER 2 - LAP 3/));
    await shell.view.locator('input[name=GAMEDESC]').fill('Lap 3');
    await shell.view.locator('input[name=done]').click();
    await shell.waitForPage('/webcv/manage/manage.htm');
    await until(async () => assert.deepEqual(await records(), [
      {name: 'Sky racer 2 - la', desc: 'Lap 3', size: 9694},
      {name: 'Zoo farm', desc: 'Crème brûlée', size: 7184},
    ]));
    await shell.shot('database');
  });

  it('lists the records in each sort order', async () => {
    const orders = [
      ['SORTDESC', ['Zoo farm', 'Sky racer 2 - la']],
      ['SORTALPHA', ['Sky racer 2 - la', 'Zoo farm']],
      ['SORTSIZE', ['Zoo farm', 'Sky racer 2 - la']],
      ['SORTTYPE', ['Sky racer 2 - la', 'Zoo farm']],
      ['SORTDATE', ['Zoo farm', 'Sky racer 2 - la']],
    ];
    for (const [key, expected] of orders) {
      await shell.view.locator(`input[value=${key}]`).check();
      await shell.view.locator('input[name=sort2]').click();
      await until(async () => assert.deepEqual(await names(), expected, key));
      // The chosen order stays marked, the date order too.
      assert.deepEqual(await shell.view.locator('input[name=sortby]:checked').evaluateAll((l) => l.map((i) => i.value)),
                       [key]);
    }
    await shell.shot('sorted-by-date');
  });

  it('writes the checked records to an archive through the file dialog', async () => {
    const archive = path.join(runDir, 'both.lmx');
    await row('Zoo farm').locator('input[name=list]').check();
    await row('Sky racer').locator('input[name=list]').check();
    await shell.view.locator('input[name=save]').click();
    await shell.shot('save-dialog');
    await shell.chooseFile('Save', archive);
    await shell.answer('OK', 'File(s) have been saved');
    // In the date order, which is the order of the database file: the same bytes.
    assert.ok(fs.readFileSync(archive).equals(fs.readFileSync(path.join(runDir, 'datacv/cheats.db'))));
  });

  it('imports the archive and leaves out the saves already there', async () => {
    await shell.view.locator('input[name=import]').click();
    await shell.chooseFile('Open', path.join(runDir, 'both.lmx'));
    await shell.answer('OK', 'Some files were not added because they');
    await shell.waitForPage('/webcv/manage/manage.htm');
    await until(async () => assert.deepEqual(await names(), ['Zoo farm', 'Sky racer 2 - la']));
  });

  it('deletes a record only after Yes', async () => {
    await row('Zoo farm').locator('input[name=list]').check();
    await shell.view.locator('input[name=DELDATA]').click();
    await shell.answer('No', 'ARE YOU SURE YOU WANT TO DELETE THE SELECTED ITEM(S)?');
    await shell.waitForPage('/webcv/manage/manage.htm');
    assert.deepEqual(await names(), ['Zoo farm', 'Sky racer 2 - la']);

    await row('Zoo farm').locator('input[name=list]').check();
    await shell.view.locator('input[name=DELDATA]').click();
    await shell.answer('Yes', 'ARE YOU SURE YOU WANT TO DELETE THE SELECTED ITEM(S)?');
    await until(async () => assert.deepEqual(await names(), ['Sky racer 2 - la']));
    await shell.shot('record-deleted');
  });

  it('checks a record out onto the card, bringing back a file deleted there', async () => {
    await showPage('Memory card', '/webcv/index.htm');
    assert.deepEqual(await openSky(), ['SKYRACER 8192', 'lap3.jpg 1502']);
    await row('lap3.jpg').locator('input[name=list]').check();
    await shell.view.locator('input[name=delete]').click();
    await shell.answer('Yes', 'Are you sure you want to delete selected files?');
    await shell.waitForPage('/webcv/index.htm');
    await until(async () => assert.equal(await skySize(), 8192));
    assert.deepEqual(await openSky(), ['SKYRACER 8192']);

    await showPage('Save database', '/webcv/manage/manage.htm');
    await row('Sky racer').locator('input[name=list]').check();
    await shell.view.locator('input[name=checkout]').click();
    await shell.waitForPage('/webcv/index.htm');
    await until(async () => assert.equal(await skySize(), 9694));
    assert.deepEqual(await openSky(), ['SKYRACER 8192', 'lap3.jpg 1502']);
    await shell.shot('checked-out');
    assert.ok(cardFile(runDir, 'lap3.jpg').equals(originalPicture));
  });
});
