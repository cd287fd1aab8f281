// The games page of the device's own memory, then a memory card put into
// port 0: the code commands say how the codes are reached and the program goes
// on answering; the page and the status line say what was last done.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, it} from 'node:test';
import {labelsThatDoNotFit, listRows, makeRunFolder, startWithShell, until} from '../lib/lumio.mjs';

const hint = 'The cheat codes are read from the Tarrow when there is no memory card in port 0. ' +
             'Take the memory card out, then press Read card on the Memory card tab.';

// A code file of one game with one cheat of one code.
function codeFile(game, cheat) {
  const body = Buffer.concat([Buffer.from(`${game}\0`, 'latin1'), Buffer.from([1]),
                              Buffer.from(`${cheat}\0`, 'latin1'), Buffer.from([1 << 1]), Buffer.alloc(8, 1)]);
  return Buffer.concat([Buffer.from('TVKF'), Buffer.from([1, 0, 0, 0]), body]);
}

describe('a memory card put in under the games page', () => {
  let app;
  let shell;
  let device;

  const games = async () => (await listRows(shell)).map((cells) => cells[1]);
  const memory = () => fs.readFileSync(path.join(device, 'codes.bin'));

  before(async () => {
    const runDir = makeRunFolder((dir) => {
      fs.renameSync(path.join(dir, 'device/card.ps2'), path.join(dir, 'device/card.aside'));
    });
    device = path.join(runDir, 'device');
    app = await startWithShell('card-put-in', {runDir});
    shell = app.shell;
    await shell.view.locator('input[name=readCard]').click();
    await shell.waitForPage('/webcv/tarrow/gamelist.htm');
    await until(async () => assert.equal(await shell.status().textContent(), 'Cheat codes read.'));
    // Codes on the device, read again with the page's own button.
    const file = path.join(runDir, 'first.tvk');
    fs.writeFileSync(file, codeFile('Zeta Force', 'Lives'));
    await shell.view.locator('input[name=importCODE]').click();
    await shell.chooseFile('Open', file);
    await shell.answer('OK', 'Codes Added/Merged');
    await until(async () => assert.deepEqual(await games(), ['Zeta Force']));
  });
  after(async () => {
    await app?.close();
  });

  it('IMPORT changes nothing, says why and stays', async () => {
    fs.renameSync(path.join(device, 'card.aside'), path.join(device, 'card.ps2'));
    const before = memory();
    const file = path.join(app.lumio.runDir, 'import.tvk');
    fs.writeFileSync(file, codeFile('Beta Blaster', 'Shield'));
    await shell.view.locator('input[name=importCODE]').click();
    await shell.chooseFile('Open', file);
    await shell.answer('OK', `The change was not made. ${hint}`);
    await shell.waitForPage('/webcv/tarrow/gamelist.htm');
    await until(async () => assert.deepEqual(await games(), ['Zeta Force']));
    assert.ok(memory().equals(before));
    await shell.shot('import-hint');
  });

  it('READ CODES shows the hint, then the page and the status line say the same', async () => {
    await shell.view.locator('input[name=readgs]').click();
    await shell.answer('OK', hint);
    await shell.waitForPage('/webcv/tarrow/gamelist.htm');
    await shell.view.getByText('when there is no memory card in port 0').waitFor();
    await shell.shot('read-codes-hint');
    assert.equal(await shell.box().count(), 0);
    assert.equal(await shell.view.locator('input[type=image]').count(), 0, 'no code command');
    assert.deepEqual(await games(), []);
    assert.equal(await shell.status().textContent(), 'The cheat codes were not read: a memory card is in port 0.');
    assert.equal(await shell.ended().isVisible(), false);
    // All of it can be read, also where the view is smaller than the window.
    for (const size of [{width: 700, height: 520}, {width: 840, height: 660}]) {
      await shell.page.setViewportSize(size);
      assert.deepEqual(await labelsThatDoNotFit(shell), [], JSON.stringify(size));
    }
    await shell.shot('status-read-codes');
  });

  it('the program still answers: the card is read', async () => {
    await shell.view.locator('a.tab', {hasText: 'Memory card'}).click();
    await shell.waitForPage('/webcv/index.htm');
    await shell.view.locator('input[name=readCard]').click();
    await until(async () => assert.equal(await shell.status().textContent(), 'Directory structure read.'));
    await shell.waitForPage('/webcv/index.htm');
    await until(async () => assert.ok((await listRows(shell)).length > 0));
    assert.equal(app.lumio.output().includes('ended'), false);
    assert.equal(await shell.ended().isVisible(), false);
  });
});
