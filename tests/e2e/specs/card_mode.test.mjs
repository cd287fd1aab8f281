// With a memory card in port 0 the Cheat codes tab offers nothing that would
// end the program; and when the program does end, the page behind the "ended"
// box stays as it was, pictures and all.
import assert from 'node:assert/strict';
import {describe, it} from 'node:test';
import {startWithShell, until} from '../lib/lumio.mjs';

// The buttons of the page in the view whose pictures have loaded.
async function loadedButtons(shell) {
  return shell.view.locator('input[type=image]').evaluateAll((inputs) =>
    inputs.filter((i) => {
      const probe = new Image();
      probe.src = i.src;
      return probe.complete && probe.naturalWidth > 0;
    }).map((i) => i.name));
}

describe('card mode', () => {
  it('the Cheat codes tab says how the code list is read and offers no command', async () => {
    const app = await startWithShell('card-mode');
    try {
      const {shell, lumio} = app;
      await shell.view.locator('input[name=readCard]').click();
      await until(async () => assert.equal(await shell.status().textContent(), 'Directory structure read.'));
      await shell.view.locator('a.tab', {hasText: 'Cheat codes'}).click();
      await shell.waitForPage('/webcv/tarrow/gamelist.htm');
      await shell.view.getByText('when there is no memory card in port 0').waitFor();
      assert.equal(await shell.view.locator('input[type=image]').count(), 0);
      await shell.shot('cheat-codes-tab');
      assert.equal(lumio.output().includes('ended'), false);
      assert.equal(await shell.box().count(), 0);
    } finally {
      await app.close();
    }
  });

  it('the page behind the "ended" box keeps its pictures', async () => {
    const app = await startWithShell('ended-page', {env: {LUMIO_TEST_DEVICE_FAULT: 'card-status=1'}});
    try {
      const {shell, lumio} = app;
      await until(async () => assert.ok((await loadedButtons(shell)).includes('readCard')));
      // The same document, not reloaded, still shows the pictures it had.
      await shell.viewFrame().evaluate(() => { window.lumioSamePage = true; });
      const posted = new Promise((resolve) => {
        const done = (r) => { if (r.method() === 'POST' && r.url().includes('/webcv/')) resolve(); };
        shell.page.on('requestfinished', done);
        shell.page.on('requestfailed', done);
      });
      await shell.view.locator('input[name=readCard]').click();
      await shell.answer('OK', 'No Memory card or Tarrow found in Port 0 on your PS2');
      await shell.ended().getByText('The program has ended.').waitFor();
      assert.deepEqual(await lumio.exited, {code: 0, signal: null});
      await posted;
      assert.equal(await shell.viewFrame().evaluate(() => window.lumioSamePage === true && location.pathname), '/webcv/index.htm');
      await shell.shot('ended');
    } finally {
      await app.close();
    }
  });
});
