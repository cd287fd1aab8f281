// A device that misbehaves ends the program after its message, and the shell
// says that the program has ended.
import assert from 'node:assert/strict';
import {describe, it} from 'node:test';
import {startWithShell} from '../lib/lumio.mjs';

async function endsAfter(fault, name, message) {
  const app = await startWithShell(name, {env: {LUMIO_TEST_DEVICE_FAULT: fault}});
  try {
    const {shell, lumio} = app;
    await shell.view.locator('input[name=readCard]').click();
    await shell.box().locator('.message', {hasText: message}).waitFor();
    await shell.shot('message');
    await shell.answer('OK', message);
    await shell.ended().getByText('The program has ended.').waitFor();
    await shell.shot('ended');
    assert.deepEqual(await lumio.exited, {code: 0, signal: null});
  } finally {
    await app.close();
  }
}

describe('device faults', () => {
  it('a device that stops answering ends in "Communication error"', async () => {
    await endsAfter('silent', 'silent-device', 'Communication error');
  });
  it('a card status of 1 ends the program after its message', async () => {
    await endsAfter('card-status=1', 'card-status', 'No Memory card or Tarrow found in Port 0 on your PS2');
  });
});
