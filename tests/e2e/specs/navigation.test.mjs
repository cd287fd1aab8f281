// The dialog bar: Back, Forward and Home, with the progress bar filling.
import assert from 'node:assert/strict';
import {after, before, describe, it} from 'node:test';
import {labelsThatDoNotFit, listRows, startWithShell, until} from '../lib/lumio.mjs';

describe('dialog bar', () => {
  let app;
  let shell;
  before(async () => {
    app = await startWithShell('navigation');
    shell = app.shell;
    await shell.view.locator('input[name=readCard]').click();
    await until(async () => assert.equal((await listRows(shell)).length, 4));
    await shell.view.locator('tr', {hasText: 'Monster Farm'}).locator('input[type=image]').click();
    await shell.waitForPage('/webcv/file/file.htm');
  });
  after(async () => { await app?.close(); });

  it('fits every label of the bar in its control', async () => {
    assert.deepEqual(await labelsThatDoNotFit(shell), []);
  });

  it('goes back and forward through the pages shown', async () => {
    await shell.button('<-').click();
    await shell.waitForPage('/webcv/index.htm');
    await until(async () => assert.equal((await listRows(shell)).length, 4));
    await shell.shot('back');
    await shell.button('->').click();
    await shell.waitForPage('/webcv/file/file.htm');
    assert.ok((await listRows(shell)).some((cells) => cells[1] === 'DATA0'));
    await shell.shot('forward');
  });

  it('goes home with the progress bar filling', async () => {
    const filled = shell.page.waitForFunction(() => {
      const bar = document.querySelector('[role=progressbar]');
      return bar && bar.getAttribute('aria-valuemax') === '200' && bar.getAttribute('aria-valuenow') === '200';
    }, null, {polling: 'raf'});
    await shell.button('Home').click();
    await filled;
    await shell.shot('home-progress');
    await shell.waitForPage('/webcv/index.htm');
    await until(async () => {
      assert.equal(await shell.status().textContent(), 'Last command completed successful.');
      assert.equal(await shell.progress().getAttribute('aria-valuenow'), '0');
    });
    await shell.shot('home');
  });
});
