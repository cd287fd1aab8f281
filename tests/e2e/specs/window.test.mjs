// The window as a browser handles it: closed by the browser, reloaded, opened
// in a second tab, or opened in a tab that showed another site before.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {describe, it} from 'node:test';
import {Shell, listRows, openShell, startLumio, startWithShell, until} from '../lib/lumio.mjs';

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

// The window opened in a second tab of the same browser; the first one says so.
async function openSecondTab({shell, lumio}) {
  const second = await shell.page.context().newPage();
  await second.goto(lumio.origin + '/');
  await second.locator('#title', {hasText: 'Corvane - Halvern'}).waitFor();
  await shell.page.locator('#elsewhere').getByText('The window is open in another tab.').waitFor();
  return second;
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

  it('goes to a second tab; the first one says so, and that the program has ended', async () => {
    const app = await startWithShell('window-second-tab');
    try {
      const {shell, lumio} = app;
      const second = await openSecondTab(app);
      await shell.shot('replaced');
      await second.locator('#bar button', {hasText: 'Home'}).click();
      await until(async () => assert.equal(await second.locator('#control-1007').textContent(),
                                           'Last command completed successful.'));
      await second.locator('#close').click();
      assert.deepEqual(await endWithin(lumio, 15000), {code: 0, signal: null});
      await shell.ended().getByText('The program has ended.').waitFor();
      assert.equal(await shell.page.locator('#elsewhere').isVisible(), false);
      assert.equal(await shell.button('Home').isDisabled(), true);
      await shell.shot('ended');
    } finally {
      await app.close();
    }
  });

  it('tells a tab that no longer waits for the window that the program has ended', async () => {
    const app = await startWithShell('window-six-tabs');
    try {
      const {shell, lumio} = app;
      const others = [];
      for (let i = 0; i < 5; ++i) {
        const page = await shell.page.context().newPage();
        await page.goto(lumio.origin + '/');
        await page.locator('#title', {hasText: 'Corvane - Halvern'}).waitFor();
        others.push(page);
      }
      await shell.page.locator('#elsewhere-close').getByText('You can close this one.').waitFor();
      await shell.shot('let-go');
      for (const page of others.reverse()) await page.close();
      assert.deepEqual(await endWithin(lumio, 15000), {code: 0, signal: null});
      await shell.ended().getByText('The program has ended.').waitFor({timeout: 15000});
      assert.equal(await shell.page.locator('#elsewhere').isVisible(), false);
      await shell.shot('let-go-ended');
    } finally {
      await app.close();
    }
  });

  it('comes back to the first tab, question and all, when the second is closed', async () => {
    const app = await startWithShell('window-second-tab-closed');
    try {
      const {shell, lumio} = app;
      // Only a card that was read is formatted.
      await shell.view.locator('input[name=readCard]').click();
      await until(async () => assert.equal(await shell.status().textContent(), 'Directory structure read.'));
      const second = await openSecondTab(app);
      await second.frameLocator('#view').locator('input[name=format]').click();
      await second.locator('#modal .box .message', {hasText: 'ARE YOU SURE YOU WANT TO FORMAT THE MEMORY CARD?'}).waitFor();
      await second.close();
      await shell.page.locator('#elsewhere').waitFor({state: 'hidden'});
      // The question is the user's to answer in the tab left open, not the program's to answer No.
      await shell.answer('Yes', 'ARE YOU SURE YOU WANT TO FORMAT THE MEMORY CARD?');
      await shell.answer('OK', 'Format COMPLETE');
      await until(async () => assert.equal(await shell.status().textContent(), 'Directory structure read.'));
      assert.equal(await stillRuns(lumio), true);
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

describe('the window that comes back while an operation runs', () => {
  // The device takes 20 s over the third icon.sys: Read card stands at 6 of 8 meanwhile.
  const reading = {status: 'Getting (icon.sys)', progress: ['6', '8']};
  async function shows(shell) {
    await until(async () => {
      assert.equal(await shell.viewFrame()?.evaluate(() => location.pathname + ' ' + document.readyState),
                   '/webcv/index.htm complete');
      assert.equal(await shell.status().textContent(), reading.status);
      assert.deepEqual([await shell.progress().getAttribute('aria-valuenow'),
                        await shell.progress().getAttribute('aria-valuemax')], reading.progress);
    }, {timeout: 10000});
  }
  for (const [how, comeBack] of [
    ['reloaded', async ({shell}) => { await shell.page.reload(); return shell; }],
    ['opened on the address in another tab', async ({shell, lumio}) => {
      const page = await shell.page.context().newPage();
      await page.goto(lumio.origin + '/');
      return new Shell(page, shell.browser, 'long-operation-second');
    }],
  ]) {
    it(`shows the page the view showed and the progress as it stands when ${how}`, async () => {
      const app = await startWithShell('long-operation', {env: {LUMIO_TEST_DEVICE_FAULT: 'slow=20000@5#3'}});
      try {
        await app.shell.view.locator('input[name=readCard]').click();
        await shows(app.shell);
        const shell = await comeBack(app);
        await shows(shell);
        await shell.shot('came-back-while-reading');
      } finally {
        await app.close();
      }
    });
  }

  it('asks before the page is left once the operation has run for 0.3 s', async () => {
    const app = await startWithShell('long-operation-leaving',
                                     {env: {LUMIO_TEST_DEVICE_FAULT: 'slow=20000@5#3'}, shell: {clock: true}});
    try {
      const {page} = app.shell;
      const asks = () => page.evaluate(() => {
        const leaving = new Event('beforeunload', {cancelable: true});
        window.dispatchEvent(leaving);
        return leaving.defaultPrevented;
      });
      await page.clock.pauseAt(Date.now() + 1000);
      await app.shell.view.locator('input[name=readCard]').click();
      await shows(app.shell);
      assert.equal(await asks(), false);
      await page.clock.runFor(299);
      assert.equal(await asks(), false);
      await page.clock.runFor(1);
      assert.equal(await asks(), true);
    } finally {
      await app.close();
    }
  });
});

// Hides the Navigation API, as browsers without it are.
function withoutNavigationApi() {
  Object.defineProperty(window, 'navigation', {value: undefined, configurable: true});
}

describe('the window opened in a tab that showed another site', () => {
  for (const [label, initScript] of [['', undefined], [' (a browser without the Navigation API)', withoutNavigationApi]]) {
    it(`stays on its first page on Back${label}`, async () => {
      const lumio = await startLumio();
      let shell;
      try {
        shell = await openShell(lumio, {name: 'existing-tab', before: 'data:text/html,<title>before</title>', initScript});
        await shell.waitForPage('/webcv/index.htm');
        assert.equal(await shell.viewFrame().evaluate(() => window.navigation === undefined), !!initScript);
        const main = shell.page.mainFrame();
        let left = 0;
        shell.page.on('framenavigated', (frame) => { if (frame === main) ++left; });
        // The bar's commands reach the shell in order: once Home has answered, every Back before it has.
        async function backs(count) {
          for (let i = 0; i < count; ++i) await shell.button('<-').click();
          await shell.status().evaluate((e) => { e.textContent = ''; }, null, {timeout: 5000});
          await shell.button('Home').click();
          await until(async () => assert.equal(await shell.status().textContent(), 'Last command completed successful.'));
          await shell.waitForPage('/webcv/index.htm');
        }
        await backs(1);
        assert.equal(left, 0);

        await shell.view.locator('input[name=readCard]').click();
        await until(async () => assert.equal((await listRows(shell)).length, 4));
        await shell.view.locator('tr', {hasText: 'Monster Farm'}).locator('input[type=image]').click();
        await shell.waitForPage('/webcv/file/file.htm');
        await shell.button('<-').click();
        await shell.waitForPage('/webcv/index.htm');
        await backs(6);
        assert.equal(left, 0);
        assert.equal(shell.page.url(), lumio.origin + '/');
      } finally {
        await shell?.close();
        await lumio.stop();
      }
    });
  }

  // The card status goes unanswered: Read card then runs for half a minute.
  it('asks before Back leaves it while a question is open or an operation runs', async () => {
    const lumio = await startLumio({env: {LUMIO_TEST_DEVICE_FAULT: 'silent@2'}});
    let shell;
    try {
      shell = await openShell(lumio, {name: 'leaving', before: 'data:text/html,<title>before</title>'});
      await shell.waitForPage('/webcv/index.htm');
      const {page} = shell;
      // Whether leaving now would ask, as the browser finds out before it leaves.
      const asks = () => page.evaluate(() => {
        const leaving = new Event('beforeunload', {cancelable: true});
        window.dispatchEvent(leaving);
        return leaving.defaultPrevented;
      });
      // The browser's Back asks; the user stays.
      async function backAsksAndStays() {
        const dialog = page.waitForEvent('dialog');
        page.goBack().catch(() => {});
        const asked = await dialog;
        assert.equal(asked.type(), 'beforeunload');
        await asked.dismiss();
        assert.equal(page.url(), lumio.origin + '/');
      }

      await shell.view.locator('input[name=format]').click();
      await shell.box().locator('.message', {hasText: 'ARE YOU SURE YOU WANT TO FORMAT THE MEMORY CARD?'}).waitFor();
      await backAsksAndStays();
      await shell.answer('No', 'ARE YOU SURE YOU WANT TO FORMAT THE MEMORY CARD?');
      await until(async () => assert.equal(await asks(), false));

      await shell.view.locator('input[name=readCard]').click();
      await until(async () => assert.equal(await asks(), true));
      await backAsksAndStays();
      assert.equal(await stillRuns(lumio), true);
    } finally {
      await shell?.close();
      await lumio.stop();
    }
  });
});
