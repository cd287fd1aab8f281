// The virtual device's folder on a full disk (a small tmpfs; the tests run as
// root): a change of the cheat-code list that the device could not store is
// never shown as made. The box says so and why, and the page then lists what
// the device holds; codes.bin stays as it was.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, it} from 'node:test';
import {listRows, makeRunFolder, startWithShell, until} from '../lib/lumio.mjs';

const notStored = "The change was not made: the PC's disk is full, so the Tarrow's cheat-code list could not be " +
                  'written. The list it holds is shown.';

// A device block of games without cheats: header bytes, used length, then the list.
function deviceMemory(names) {
  const image = Buffer.alloc(131072);
  const list = Buffer.concat([Buffer.alloc(4), ...names.map((n) => Buffer.from(`${n}\0\0`, 'latin1'))]);
  list.writeUInt32BE(names.length, 0);
  image.writeUInt32LE(list.length, 124);
  list.copy(image, 128);
  return image;
}

function codeFile(name) {
  return Buffer.concat([Buffer.from('TVKF'), Buffer.from([1, 0, 0, 0]), Buffer.from(`${name}\0\0`, 'latin1')]);
}

// Writes to dir until its disk has no byte left.
function fillDisk(dir) {
  const fd = fs.openSync(path.join(dir, 'filler'), 'a');
  try {
    for (const size of [65536, 1]) {
      const chunk = Buffer.alloc(size, 'F');
      try {
        for (;;) fs.writeSync(fd, chunk);
      } catch (e) {
        if (e.code !== 'ENOSPC') throw e;
      }
    }
  } finally {
    fs.closeSync(fd);
  }
}

describe('cheat codes on a device whose disk is full', () => {
  let app;
  let shell;
  let device;
  let mounted = false;
  const games = async () => (await listRows(shell)).map((cells) => cells[1]);

  before(async () => {
    const runDir = makeRunFolder((dir) => {
      device = path.join(dir, 'device');
      fs.rmSync(device, {recursive: true, force: true});
      fs.mkdirSync(device);
      execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=1m', 'tmpfs', device]);
      mounted = true;
      fs.writeFileSync(path.join(device, 'codes.bin'), deviceMemory(['Alpha', 'Zeta']));
    });
    app = await startWithShell('full-disk', {runDir});
    shell = app.shell;
    await shell.view.locator('input[name=readCard]').click();
    await shell.waitForPage('/webcv/tarrow/gamelist.htm');
    await until(async () => assert.deepEqual(await games(), ['Alpha', 'Zeta']));
    fillDisk(device);
  });
  after(async () => {
    await app?.shell.close();
    if (mounted) execFileSync('umount', ['-l', device]);
    await app?.lumio.stop();
  });

  it('deleting a game shows the box and then the game again', async () => {
    const before = fs.readFileSync(path.join(device, 'codes.bin'));
    await shell.view.locator('tr', {hasText: 'Alpha'}).locator('input[name=list]').check();
    await shell.view.locator('input[name=DELGAME]').click();
    await shell.box().locator('.message', {hasText: notStored}).waitFor();
    await shell.shot('delete-not-stored');
    await shell.answer('OK', notStored);
    await shell.waitForPage('/webcv/tarrow/gamelist.htm');
    await until(async () => assert.deepEqual(await games(), ['Alpha', 'Zeta']));
    assert.equal(await shell.status().textContent(), 'Cheat codes read.');
    assert.ok(fs.readFileSync(path.join(device, 'codes.bin')).equals(before));
    assert.deepEqual(fs.readdirSync(device).filter((f) => f !== 'filler' && f !== '.lumio.lock'), ['codes.bin']);
  });

  it('importing a code file never says "Codes Added/Merged"', async () => {
    const before = fs.readFileSync(path.join(device, 'codes.bin'));
    const file = path.join(app.lumio.runDir, 'beta.tvk');
    fs.writeFileSync(file, codeFile('Beta'));
    await shell.view.locator('input[name=importCODE]').click();
    await shell.chooseFile('Open', file);
    await shell.answer('OK', notStored);
    await shell.waitForPage('/webcv/tarrow/gamelist.htm');
    await until(async () => assert.deepEqual(await games(), ['Alpha', 'Zeta']));
    assert.equal(await shell.box().count(), 0, 'no second box');
    assert.ok(fs.readFileSync(path.join(device, 'codes.bin')).equals(before));
  });

  it('with room again the change is stored', async () => {
    fs.rmSync(path.join(device, 'filler'));
    await shell.view.locator('tr', {hasText: 'Alpha'}).locator('input[name=list]').check();
    await shell.view.locator('input[name=DELGAME]').click();
    await until(async () => assert.deepEqual(await games(), ['Zeta']));
    assert.equal(await shell.box().count(), 0);
    assert.equal(fs.readFileSync(path.join(device, 'codes.bin')).toString('latin1', 132, 136), 'Zeta');
  });
});
