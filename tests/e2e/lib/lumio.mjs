// Starts the real program on the virtual device in a fresh run folder and
// opens its shell in Debian's Chromium. Every spec file uses these helpers.
import {spawn, execFileSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import {chromium} from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = path.resolve(here, '../../..');
export const artifactsDir = path.resolve(here, '../artifacts');
const chromiumPath = process.env.LUMIO_CHROMIUM || '/usr/bin/chromium';

export function buildDir() {
  const dir = process.env.LUMIO_BUILD_DIR;
  if (!dir) throw new Error('LUMIO_BUILD_DIR is not set (run the specs through tests/e2e/run.sh BUILD_DIR)');
  return path.resolve(dir);
}

// A run folder prepared as the README's run command prepares it: templates,
// web content and the demo card of the virtual device (device/card.ps2).
// prepare(runDir) may change the folder before the program starts.
export function makeRunFolder(prepare) {
  const runDir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumio-e2e-'));
  execFileSync(path.join(sourceDir, 'scripts/prepare-run-folder.sh'), [buildDir(), runDir], {stdio: 'pipe'});
  if (prepare) prepare(runDir);
  return runDir;
}

// Starts the program in runDir. env adds variables (for example the virtual
// device's faults: LUMIO_TEST_DEVICE_FAULT=silent, card-status=N, or faults aimed at
// the N-th command of a code, such as spoil-verdict@18#2; see ParseDeviceFaults).
export async function startLumio({runDir = makeRunFolder(), env = {}} = {}) {
  const child = spawn(path.join(buildDir(), 'lumio'), [], {
    cwd: runDir,
    env: {
      ...process.env,
      LUMIO_NO_BROWSER: '1',
      LUMIO_VIRTUAL_DEVICE: path.join(runDir, 'device'),
      XDG_CONFIG_HOME: path.join(runDir, 'config'),
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  let errors = '';
  child.stderr.on('data', (d) => { errors += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({code, signal})));
  const address = await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      output += d;
      const m = /running at (http:\/\/\S+)/.exec(output);
      if (m) resolve(m[1]);
    });
    exited.then(({code}) => reject(new Error(`lumio ended (${code}) before it printed its address:\n${output}${errors}`)));
  });
  return {
    runDir,
    // http://lumio-<32 hex>.localhost:PORT/?token=...: a host of this run alone, on the loopback
    address,
    pid: child.pid,
    origin: new URL(address).origin,
    exited,
    output: () => output,
    errors: () => errors,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
      fs.rmSync(runDir, {recursive: true, force: true});
    },
  };
}

// Opens the shell of a running program in headless Chromium with a fresh
// profile, from its printed address or from url (the page that forwards to it).
// before: a page the tab shows first, as a tab the user had open; initScript:
// a script that runs in every page first; clock: the pages' timers run on a
// clock the test drives (page.clock).
export async function openShell(lumio, {name = 'shell', url = lumio.address, before, initScript, clock} = {}) {
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
  const context = await browser.newContext({viewport: {width: 840, height: 660}});
  if (initScript) await context.addInitScript(initScript);
  if (clock) await context.clock.install();
  const page = await context.newPage();
  if (before) await page.goto(before);
  await page.goto(url);
  const shell = new Shell(page, browser, name);
  await shell.waitForCaption('Corvane - Halvern');
  return shell;
}

export class Shell {
  constructor(page, browser, name) {
    this.page = page;
    this.browser = browser;
    this.name = name;
    this.shots = 0;
  }
  // The page in the view (the iframe).
  get view() { return this.page.frameLocator('#view'); }
  viewFrame() { return this.page.frame({name: 'view'}); }
  async waitForCaption(text) { await this.page.locator('#title', {hasText: text}).waitFor(); }
  // Waits until the view shows the page whose path ends with suffix.
  async waitForPage(suffix) {
    await this.page.waitForFunction((s) => {
      const v = document.getElementById('view');
      try { return v.contentWindow.location.pathname.endsWith(s) && v.contentDocument.readyState === 'complete'; }
      catch (e) { return false; }
    }, suffix);
  }
  status() { return this.page.locator('#control-1007'); }
  progress() { return this.page.locator('[role=progressbar]'); }
  button(text) { return this.page.locator('#bar button', {hasText: text}); }
  // The open message box, if any.
  box() { return this.page.locator('#modal .box'); }
  async answer(button, expectedText) {
    const box = this.box();
    await box.waitFor();
    if (expectedText) await box.locator('.message', {hasText: expectedText}).waitFor();
    await box.getByRole('button', {name: button, exact: true}).click();
    await box.waitFor({state: 'detached'});
  }
  // Types a file name into the open file dialog and presses its button ('Open' or 'Save').
  async chooseFile(button, file) {
    const dialog = this.page.locator('#modal .box.files');
    await dialog.waitFor();
    await dialog.getByRole('textbox', {name: 'File name'}).fill(file);
    await dialog.getByRole('button', {name: button, exact: true}).click();
    await dialog.waitFor({state: 'detached'});
  }
  ended() { return this.page.locator('#ended'); }
  // Keeps a screenshot of the shell as a test artifact.
  async shot(step) {
    fs.mkdirSync(artifactsDir, {recursive: true});
    const file = path.join(artifactsDir, `${this.name}-${String(++this.shots).padStart(2, '0')}-${step}.png`);
    await this.page.screenshot({path: file});
    return file;
  }
  async close() { await this.browser.close(); }
}

// An init script for the shell: what the view showed at the moment each box
// appeared (window.lumioBoxesSeen: the page's path, its load state, the
// values of the ticked rows).
export function recordBoxes() {
  window.lumioBoxesSeen = [];
  document.addEventListener('DOMContentLoaded', () => {
    const layer = document.getElementById('modal');
    const view = document.getElementById('view');
    if (!layer || !view) return;  // a page in the view
    let shown = false;
    new MutationObserver(() => {
      const now = !layer.hidden && !!layer.querySelector('.box');
      if (now && !shown) {
        let seen = {path: '', ready: '', ticked: []};
        try {
          const page = view.contentDocument;
          seen = {path: view.contentWindow.location.pathname, ready: page.readyState,
                  ticked: [...page.querySelectorAll('input[name=list]:checked')].map((i) => i.value)};
        } catch (e) { }
        window.lumioBoxesSeen.push(seen);
      }
      shown = now;
    }).observe(layer, {childList: true, attributes: true});
  });
}

// Retries check until it passes or the time is up; the last failure is thrown.
export async function until(check, {timeout = 15000, interval = 50} = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (e) {
      if (Date.now() > end) throw e;
      await new Promise((r) => setTimeout(r, interval));
    }
  }
}

// The texts of the dialog bar (labels and the status line) that cross the edges of their control.
export async function labelsThatDoNotFit(shell) {
  return shell.page.locator('#bar button, #bar .static').evaluateAll((controls) => controls.filter((c) => {
    if (!c.textContent) return false;
    const text = document.createRange();
    text.selectNodeContents(c);
    const t = text.getBoundingClientRect();
    const box = c.getBoundingClientRect();
    const [left, top] = [box.left + c.clientLeft, box.top + c.clientTop];
    return t.left < left || t.right > left + c.clientWidth || t.top < top || t.bottom > top + c.clientHeight;
  }).map((c) => c.textContent));
}

// The rows of the list on the page in the view: the texts of their cells.
export async function listRows(shell) {
  return shell.view.locator('tr:has(input[name=list])').evaluateAll((rows) =>
    rows.map((r) => [...r.querySelectorAll('td')].map((td) => td.textContent.trim())));
}

// Starts the program and opens its shell on the card page; closes both after the suite.
// options.shell: more options of openShell.
export async function startWithShell(name, options = {}) {
  const lumio = await startLumio(options);
  try {
    const shell = await openShell(lumio, {name, ...options.shell});
    await shell.waitForPage('/webcv/index.htm');
    return {lumio, shell, async close() { await shell.close(); await lumio.stop(); }};
  } catch (e) {
    await lumio.stop();
    throw e;
  }
}
