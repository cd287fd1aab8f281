// The window against other servers and pages of the same machine: a second
// local server frames the window, loads a code file through it and logs every
// cookie the browser hands it.
import {describe, it, before, after} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {makeRunFolder, openShell, startLumio, startWithShell, until} from '../lib/lumio.mjs';

const codeFile = Buffer.concat([Buffer.from('TVKF'), Buffer.from([0, 0, 0, 0])]);

describe('the window beside another local server', () => {
  let app;
  let shell;
  let runDir;
  let other;
  let otherBase;
  const cookies = [];
  // The device's memory; an import would write it.
  const codesBin = () => {
    const file = path.join(runDir, 'device/codes.bin');
    return fs.existsSync(file) ? fs.readFileSync(file) : null;
  };

  // A local page of another server that frames what it is given.
  function framing(src) {
    return `<!DOCTYPE html><title>other</title><iframe id="f" src="${src}"></iframe>
<script>document.getElementById('f').addEventListener('load', () => { document.title = 'loaded'; });</script>`;
  }

  before(async () => {
    other = http.createServer((req, res) => {
      cookies.push(req.headers.cookie || '');
      const url = new URL(req.url, 'http://x');
      const src = url.searchParams.get('src');
      res.writeHead(200, {'Content-Type': 'text/html'});
      res.end(src ? framing(src) : '<!DOCTYPE html><title>other</title><p>another local server</p>');
    });
    await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
    otherBase = `http://127.0.0.1:${other.address().port}`;
    runDir = makeRunFolder((dir) => {
      fs.rmSync(path.join(dir, 'device/card.ps2'), {force: true});
      fs.writeFileSync(path.join(dir, 'webcv/evil.tvk'), codeFile);
    });
    app = await startWithShell('security', {runDir});
    shell = app.shell;
    // The device's list is read, so an import would change the device.
    await shell.view.locator('input[name=readCard]').click();
    await shell.waitForPage('/webcv/tarrow/gamelist.htm');
  });
  after(async () => {
    await app?.close();
    other?.close();
  });

  async function openOther(src) {
    const page = await shell.page.context().newPage();
    await page.goto(src ? `${otherBase}/?src=${encodeURIComponent(src)}` : otherBase);
    if (src) await page.waitForFunction(() => document.title === 'loaded');
    return page;
  }

  it('is served on a host name of its own run, on the loopback', async () => {
    const address = new URL(app.lumio.address);
    assert.match(address.hostname, /^lumio-[0-9a-f]{32}\.localhost$/);
    const [cookie] = await shell.page.context().cookies(app.lumio.origin);
    assert.equal(cookie.domain, address.hostname);
    assert.equal(cookie.httpOnly, true);
    assert.equal(cookie.sameSite, 'Strict');
  });

  it('hands its credential to no other local server', async () => {
    const page = await openOther(`${app.lumio.origin}/`);
    await page.goto(`${otherBase}/again`);
    await page.close();
    const [cookie] = await shell.page.context().cookies(app.lumio.origin);
    assert.ok(cookies.length >= 2);
    for (const seen of cookies) assert.ok(!seen.includes(cookie.value), seen);
  });

  it('cannot be framed by another page', async () => {
    for (const src of [`${app.lumio.origin}/`, `${app.lumio.origin}/webcv/tarrow/gamelist.htm`]) {
      const page = await openOther(src);
      const frame = page.frames().find((f) => f !== page.mainFrame());
      const framed = await frame.evaluate(() => document.body ? document.body.innerHTML : '').catch(() => '');
      assert.ok(!framed.includes('id="view"') && !framed.includes('readCard'), `${src}: ${framed.slice(0, 200)}`);
      await page.close();
    }
  });

  it('imports no code file that another page loads through it', async () => {
    const before = codesBin();
    const page = await openOther(`${app.lumio.origin}/webcv/evil.tvk`);
    await page.close();
    // The program's own window still works and shows no box of an import.
    await shell.button('Home').click();
    await until(async () => assert.equal(await shell.status().textContent(), 'Last command completed successful.'));
    assert.equal(await shell.box().count(), 0);
    assert.deepEqual(codesBin(), before);
    assert.ok(!fs.existsSync(path.join(runDir, 'dltvk.tvk')));
  });

  it('accepts its address once', async () => {
    const page = await shell.page.context().newPage();
    const response = await page.goto(app.lumio.address);
    assert.equal(response.status(), 409);
    assert.match(await page.textContent('body'), /already open/);
    await page.close();
  });
});

describe('the browser window the program opens', () => {
  // A stand-in browser that notes how it was started.
  function fakeBrowser() {
    const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'lumio-bin-'));
    const script = path.join(bin, 'chromium');
    fs.writeFileSync(script, '#!/bin/sh\nprintf "%s\\n" "$@" > "$(dirname "$0")/args"\n', {mode: 0o755});
    return bin;
  }

  // Without a runtime folder the window's profile is one folder of the user's
  // own, the same in every run, so runs leave no folders behind.
  it('keeps its profile in one folder of the user\'s own without a runtime folder', async () => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'lumio-home-'));
    const profiles = [];
    try {
      for (let run = 0; run < 2; ++run) {
        const bin = fakeBrowser();
        const lumio = await startLumio({env: {LUMIO_NO_BROWSER: undefined, PATH: `${bin}:${process.env.PATH}`,
                                              XDG_RUNTIME_DIR: undefined, XDG_CACHE_HOME: undefined, HOME: home}});
        try {
          const args = await until(() => fs.readFileSync(path.join(bin, 'args'), 'utf8').trim().split('\n'));
          const profile = args.find((a) => a.startsWith('--user-data-dir='));
          assert.ok(profile, args.join(' '));
          profiles.push(profile.slice('--user-data-dir='.length));
          process.kill(lumio.pid, 'SIGTERM');
          await lumio.exited;
        } finally {
          await lumio.stop();
          fs.rmSync(bin, {recursive: true, force: true});
        }
      }
      assert.equal(profiles[1], profiles[0]);
      assert.ok(profiles[0].startsWith(`${home}/`), profiles[0]);
      assert.equal(fs.statSync(profiles[0]).mode & 0o777, 0o700);
    } finally {
      for (const p of profiles) if (!p.startsWith(`${home}/`)) fs.rmSync(p, {recursive: true, force: true});
      fs.rmSync(home, {recursive: true, force: true});
    }
  });

  for (const signal of ['SIGTERM', 'SIGINT']) {
    it(`runs with a profile of its own and leaves no launch page behind after ${signal}`, async () => {
      const bin = fakeBrowser();
      const runtime = fs.mkdtempSync(path.join(os.tmpdir(), 'lumio-runtime-'));
      const lumio = await startLumio({env: {LUMIO_NO_BROWSER: undefined, PATH: `${bin}:${process.env.PATH}`,
                                            XDG_RUNTIME_DIR: runtime}});
      try {
        const args = await until(() => fs.readFileSync(path.join(bin, 'args'), 'utf8').trim().split('\n'));
        assert.ok(args.includes(`--user-data-dir=${runtime}/lumio-browser`), args.join(' '));
        assert.equal((fs.statSync(path.join(runtime, 'lumio-browser')).mode & 0o777), 0o700);
        const token = new URL(lumio.address).searchParams.get('token');
        assert.ok(!args.some((a) => a.includes(token)));
        const launch = args.find((a) => a.startsWith('--app=file://')).slice('--app=file://'.length);
        assert.ok(fs.readFileSync(launch, 'utf8').includes(lumio.address));
        if (signal === 'SIGTERM') {
          // A real browser that opens the launch page comes to the window.
          const shell = await openShell(lumio, {name: 'launched', url: `file://${launch}`});
          await shell.close();
        }
        // It needs no root rights, and says so when it has them.
        assert.equal(/warning: running as root/.test(lumio.errors()), process.getuid() === 0);
        process.kill(lumio.pid, signal);
        await lumio.exited;
        assert.ok(!fs.existsSync(launch), launch);
      } finally {
        await lumio.stop();
        fs.rmSync(bin, {recursive: true, force: true});
        fs.rmSync(runtime, {recursive: true, force: true});
      }
    });
  }

  // Where others may move what is in the runtime folder, they could put a page of
  // theirs in the launch page's place, and the window would show theirs.
  it('writes its launch page in a private folder of its own when others may write in the runtime folder', async () => {
    const bin = fakeBrowser();
    const runtime = fs.mkdtempSync(path.join(os.tmpdir(), 'lumio-runtime-'));
    fs.chmodSync(runtime, 0o777);
    const lumio = await startLumio({env: {LUMIO_NO_BROWSER: undefined, PATH: `${bin}:${process.env.PATH}`,
                                          XDG_RUNTIME_DIR: runtime}});
    try {
      const args = await until(() => fs.readFileSync(path.join(bin, 'args'), 'utf8').trim().split('\n'));
      const launch = args.find((a) => a.startsWith('--app=file://')).slice('--app=file://'.length);
      assert.ok(fs.readFileSync(launch, 'utf8').includes(lumio.address));
      const folder = path.dirname(launch);
      assert.equal(path.dirname(folder), os.tmpdir());
      assert.equal(fs.statSync(folder).mode & 0o777, 0o700);
      assert.deepEqual(fs.readdirSync(runtime), []);
      process.kill(lumio.pid, 'SIGTERM');
      await lumio.exited;
      assert.ok(!fs.existsSync(folder), folder);
    } finally {
      await lumio.stop();
      fs.rmSync(bin, {recursive: true, force: true});
      fs.rmSync(runtime, {recursive: true, force: true});
    }
  });
});
