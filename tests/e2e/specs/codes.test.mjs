// The device's own memory (the virtual device without a card): its cheat
// games and cheats, deleting cheats and games, saving games to a code file,
// importing one, and following a link to a code file on a web server.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {after, before, describe, it} from 'node:test';
import {listRows, makeRunFolder, startWithShell, until} from '../lib/lumio.mjs';

// ---- Code lists as bytes: names are byte strings (latin1), words big-endian ----

function gameRecord({name, cheats = []}) {
  const parts = [Buffer.from(name + '\0', 'latin1'), Buffer.from([cheats.length])];
  for (const c of cheats) {
    const codes = c.codes || [];
    parts.push(Buffer.from(c.name + '\0', 'latin1'), Buffer.from([(c.active ? 0x80 : 0) | (codes.length << 1)]));
    for (const [address, value] of codes) {
      const code = Buffer.alloc(8);
      code.writeUInt32BE(address, 0);
      code.writeUInt32BE(value, 4);
      parts.push(code);
    }
  }
  return Buffer.concat(parts);
}

function codeFile(games) {
  const count = Buffer.alloc(4);
  count.writeUInt32LE(games.length);
  return Buffer.concat([Buffer.from('TVKF'), count, ...games.map(gameRecord)]);
}

// The device's block: header bytes, used length, then the list.
function deviceMemory(games) {
  const image = Buffer.alloc(131072);
  for (let i = 0; i < 124; i++) image[i] = 0x80 | i;
  const list = Buffer.concat([Buffer.alloc(4), ...games.map(gameRecord)]);
  list.writeUInt32BE(games.length, 0);
  image.writeUInt32LE(list.length, 124);
  list.copy(image, 128);
  return image;
}

// The games of a device block in block order, each with its record's bytes.
function readMemory(image) {
  const games = [];
  let p = 128 + 4;
  const name = () => {
    const end = image.indexOf(0, p);
    const text = image.toString('latin1', p, end);
    p = end + 1;
    return text;
  };
  for (let count = image.readUInt32BE(128); count > 0; count--) {
    const start = p;
    const game = {name: name(), cheats: []};
    for (let cheats = image[p++]; cheats > 0; cheats--) {
      const cheatName = name();
      const flags = image[p++];
      game.cheats.push(cheatName);
      p += 8 * ((flags >> 1) & 0x3f);
    }
    game.record = image.subarray(start, p);
    games.push(game);
  }
  return games;
}

const zeta = {name: 'Zeta Force', cheats: [
  {name: '\xFCLives', active: true, codes: [[0x20100000, 99]]},
  {name: 'Max Ammo', codes: [[0x20100004, 999], [0x20100008, 999]]},
  {name: 'Have Key', codes: []},
]};
const mega = {name: 'Mega Racer', cheats: [{name: 'All cars', codes: [[0x10, 1]]}, {name: 'All tracks', codes: [[0x14, 1]]}]};
const alpha = {name: 'Alpha <Quest>', cheats: []};

describe('cheat codes in the device memory', () => {
  let app;
  let shell;
  let runDir;
  let server;
  let agent;
  const served = codeFile([{name: 'Delta Dash', cheats: [{name: 'Turbo', codes: [[0x30, 7]]}]}]);

  const memory = () => readMemory(fs.readFileSync(path.join(runDir, 'device/codes.bin')));
  const names = async () => (await listRows(shell)).map((cells) => cells[1]);
  const row = (text) => shell.view.locator('tr', {hasText: text});
  async function answerLumioBox(text) {
    await shell.box().locator('.message', {hasText: text}).waitFor();
    assert.equal(await shell.box().locator('.boxcaption').textContent(), 'lumio');
    await shell.answer('OK', text);
  }

  before(async () => {
    server = http.createServer((req, res) => {
      agent = req.headers['user-agent'];
      if (req.url !== '/codes/delta.tvk') return res.writeHead(404).end();
      res.writeHead(200, {'Content-Type': 'application/octet-stream'});
      res.end(served);
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    runDir = makeRunFolder((dir) => {
      fs.rmSync(path.join(dir, 'device/card.ps2'), {force: true});
      fs.writeFileSync(path.join(dir, 'device/codes.bin'), deviceMemory([zeta, alpha, mega]));
    });
    app = await startWithShell('codes', {runDir});
    shell = app.shell;
    await shell.view.locator('input[name=readCard]').click();
    await shell.waitForPage('/webcv/tarrow/gamelist.htm');
  });
  after(async () => {
    await app?.close();
    server?.close();
  });

  it('lists the games of the device memory in name order', async () => {
    await until(async () => assert.deepEqual((await listRows(shell)).map((cells) => cells.slice(1)), [
      ['Alpha <Quest>', '0'],
      ['Mega Racer', '2'],
      ['Zeta Force', '3'],
    ]));
    // A name is text on the page, never markup.
    assert.equal(await shell.view.locator('tr quest').count(), 0);
    await shell.shot('games');
  });

  it('shows the cheats of a game', async () => {
    await shell.view.locator('a', {hasText: 'Zeta Force'}).click();
    await shell.waitForPage('/webcv/tarrow/codes/codelist.htm');
    await until(async () => assert.deepEqual(await names(), ['Unlimited Lives', 'Max Ammo', 'Have Key']));
    assert.match(await shell.view.locator('.game').textContent(), /Zeta Force/);
    await shell.shot('cheats');
  });

  it('deletes the checked cheats from the device', async () => {
    await row('Max Ammo').locator('input[name=list]').check();
    await row('Have Key').locator('input[name=list]').check();
    await shell.view.locator('input[name=DELCODE]').click();
    await until(async () => assert.deepEqual(await names(), ['Unlimited Lives']));
    await until(() => assert.deepEqual(memory().find((g) => g.name === 'Zeta Force').cheats, ['\xFCLives']));
    await shell.shot('cheats-deleted');
  });

  it('deletes the checked games from the device', async () => {
    await shell.view.locator('a', {hasText: 'All games'}).click();
    await shell.waitForPage('/webcv/tarrow/gamelist.htm');
    await row('Alpha').locator('input[name=list]').check();
    await shell.view.locator('input[name=DELGAME]').click();
    await until(async () => assert.deepEqual(await names(), ['Mega Racer', 'Zeta Force']));
    await until(() => assert.deepEqual(memory().map((g) => g.name), ['Zeta Force', 'Mega Racer']));
    await shell.shot('game-deleted');
  });

  it('saves the checked games to a code file through the file dialog', async () => {
    const file = path.join(runDir, 'two games.tvk');
    await row('Mega Racer').locator('input[name=list]').check();
    await row('Zeta Force').locator('input[name=list]').check();
    await shell.view.locator('input[name=SAVEGLST]').click();
    await shell.shot('save-dialog');
    await shell.chooseFile('Save', file);
    await shell.answer('OK', 'File(s) have been saved');
    const [zetaNow, megaNow] = memory();
    assert.ok(fs.readFileSync(file).equals(Buffer.concat([Buffer.from('TVKF'), Buffer.from([2, 0, 0, 0]), megaNow.record, zetaNow.record])));
  });

  it('imports a code file and writes the merged list to the device', async () => {
    const file = path.join(runDir, 'import.tvk');
    fs.writeFileSync(file, codeFile([{name: 'Beta Blaster', cheats: [{name: 'Shield', codes: [[0x40, 1]]}]},
                                     {name: 'mega racer', cheats: [{name: 'Night mode', codes: [[0x44, 1]]}]}]));
    await shell.view.locator('input[name=importCODE]').click();
    await shell.chooseFile('Open', file);
    await answerLumioBox('Codes Added/Merged');
    await shell.waitForPage('/webcv/tarrow/gamelist.htm');
    await until(async () => assert.deepEqual((await listRows(shell)).map((cells) => cells.slice(1)), [
      ['Beta Blaster', '1'],
      ['Mega Racer', '3'],
      ['Zeta Force', '1'],
    ]));
    // A new game goes in before the game that follows it in name order.
    assert.deepEqual(memory().map((g) => [g.name, g.cheats]), [
      ['Zeta Force', ['\xFCLives']],
      ['Beta Blaster', ['Shield']],
      ['Mega Racer', ['All cars', 'All tracks', 'Night mode']],
    ]);
    await shell.shot('imported');
  });

  it('follows a link to a code file on a web server', async () => {
    const url = `http://127.0.0.1:${server.address().port}/codes/delta.tvk`;
    await shell.viewFrame().evaluate((href) => {
      const a = document.createElement('a');
      a.href = href;
      a.textContent = 'Delta codes';
      document.body.appendChild(a);
    }, url);
    await shell.view.locator('a', {hasText: 'Delta codes'}).click();
    await answerLumioBox('Codes Added/Merged');
    await shell.waitForPage('/webcv/tarrow/gamelist.htm');
    await until(async () => assert.deepEqual(await names(), ['Beta Blaster', 'Delta Dash', 'Mega Racer', 'Zeta Force']));
    assert.equal(agent, 'MyProgram/1.0');
    assert.ok(fs.readFileSync(path.join(runDir, 'dltvk.tvk')).equals(served));
    assert.ok(memory().some((g) => g.name === 'Delta Dash'));
    await shell.shot('downloaded');
  });
});
