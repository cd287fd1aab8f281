// A box takes exactly one answer. "No" and "Yes" to the Format question that
// come together: the one told ok is the one that takes effect, the other is
// refused, and the shell shows the answer that was taken.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {describe, it} from 'node:test';
import {listRows, startWithShell, until} from '../lib/lumio.mjs';

const question = 'ARE YOU SURE YOU WANT TO FORMAT THE MEMORY CARD?';

// Starts the program, reads the demo card and asks the Format question.
async function askFormat(name) {
  const app = await startWithShell(name);
  const {shell} = app;
  await shell.view.locator('input[name=readCard]').click();
  await until(async () => assert.equal((await listRows(shell)).length, 4));
  await shell.view.locator('input[name=format]').click();
  await shell.box().locator('.message', {hasText: question}).waitFor();
  return app;
}

// Reads the card again once the program has done all it was asked before; the
// card then still holds its four saves, byte for byte.
async function expectCardKept(app, card) {
  const {shell, lumio} = app;
  const read = shell.page.waitForResponse((r) => r.request().method() === 'POST' && r.url().includes('/webcv/'));
  await shell.view.locator('input[name=readCard]').click();
  await read;
  await until(async () => assert.equal((await listRows(shell)).length, 4));
  assert.ok(fs.readFileSync(path.join(lumio.runDir, 'device/card.ps2')).equals(card));
}

describe('one answer per box', () => {
  it('No and Yes pressed at once: the box takes No and shows it', async () => {
    const app = await askFormat('one-answer-pressed');
    try {
      const {shell, lumio} = app;
      const card = fs.readFileSync(path.join(lumio.runDir, 'device/card.ps2'));
      const posted = [];
      shell.page.on('request', (r) => { if (r.url().endsWith('/shell/answer')) posted.push(r.postData()); });
      const shown = await shell.box().evaluate((box) => {
        const button = (label) => [...box.querySelectorAll('button')].find((b) => b.textContent === label);
        button('No').click();
        button('Yes').click();
        return ['Yes', 'No'].map((label) => [label, button(label).getAttribute('aria-pressed'), button(label).disabled]);
      });
      assert.deepEqual(shown, [['Yes', 'false', true], ['No', 'true', true]]);
      await shell.box().waitFor({state: 'detached'});
      await expectCardKept(app, card);
      assert.equal(posted.length, 1);
      assert.match(posted[0], /value=no/);
    } finally {
      await app.close();
    }
  });

  it('answers that arrive together: the one told ok is the one taken', async () => {
    const app = await askFormat('one-answer-together');
    try {
      const {shell, lumio} = app;
      const card = fs.readFileSync(path.join(lumio.runDir, 'device/card.ps2'));
      // The program's first box of this run is box 1.
      const replies = await shell.page.evaluate(() => Promise.all(['no', 'yes'].map((value) =>
        fetch('/shell/answer', {method: 'POST', body: new URLSearchParams({id: '1', value})})
          .then(async (r) => ({value, status: r.status, body: await r.json()})))));
      const told = replies.filter((r) => r.status === 200);
      const refused = replies.filter((r) => r.status === 409);
      assert.equal(told.length, 1, JSON.stringify(replies));
      assert.equal(refused.length, 1, JSON.stringify(replies));
      assert.deepEqual(told[0].body, {ok: true});
      assert.equal(refused[0].body.taken, told[0].value);
      if (told[0].value === 'yes') {
        await shell.answer('OK', 'Format COMPLETE');
        await until(async () => assert.equal((await listRows(shell)).length, 0));
      } else {
        await shell.box().waitFor({state: 'detached'});
        await expectCardKept(app, card);
      }
    } finally {
      await app.close();
    }
  });
});
