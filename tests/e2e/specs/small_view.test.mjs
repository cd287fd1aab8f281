// The window in a view smaller than its 800 x 600 frame (a zoomed app window,
// a small screen): every part of it can still be reached.
import assert from 'node:assert/strict';
import {after, before, describe, it} from 'node:test';
import {labelsThatDoNotFit, startWithShell, until} from '../lib/lumio.mjs';

describe('a view smaller than the window', () => {
  let app;
  let shell;
  before(async () => {
    app = await startWithShell('small-view');
    shell = app.shell;
    await shell.page.setViewportSize({width: 700, height: 520});
  });
  after(async () => { await app?.close(); });

  // Scrolls to a corner of the document; the frame's box in the view then.
  async function frameAt(corner) {
    await shell.page.evaluate((c) => window.scrollTo(c === 'start' ? 0 : 1e6, c === 'start' ? 0 : 1e6), corner);
    return shell.page.locator('#frame').boundingBox();
  }

  it('scrolls over the whole frame', async () => {
    const start = await frameAt('start');
    assert.equal(start.width, 800);
    assert.equal(start.height, 600);
    assert.ok(start.x >= 0 && start.y >= 0, JSON.stringify(start));
    const end = await frameAt('end');
    assert.ok(end.x + end.width <= 700 && end.y + end.height <= 520, JSON.stringify(end));
  });

  it('fits every label of the bar in its control', async () => {
    assert.deepEqual(await labelsThatDoNotFit(shell), []);
  });

  it('reaches every button of the bar', async () => {
    await frameAt('start');
    await shell.button('Home').click({timeout: 5000});
    await until(async () => assert.equal(await shell.status().textContent(), 'Last command completed successful.'));
    await shell.waitForPage('/webcv/index.htm');
    await shell.button('->').click({timeout: 5000});
    // The view has no page to go back to: only whether a click would reach the button.
    await shell.button('<-').click({timeout: 5000, trial: true});
    await shell.shot('bar');
  });

  it('reaches the caption, whose × ends the program', async () => {
    await frameAt('end');
    await shell.page.locator('#close').click({timeout: 5000});
    await until(async () => assert.equal(await shell.ended().isVisible(), true));
    assert.equal((await app.lumio.exited).code, 0);
  });
});
