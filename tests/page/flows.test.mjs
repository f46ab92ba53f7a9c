// The restart of the local services and start at login.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, cls, health, launch, openPage, shot, text, until } from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const DOWN = health({ localDb: 'down', localDbMsg: 'The local database is not running.' });

describe('restart of the local services', () => {
  test('the panel stays through the restart and the reading after it decides', async () => {
    const page = await openPage(browser, {
      bridge_health: { reply: DOWN },
      restart_local: { hold: true },
    });
    await until(page, () => !document.getElementById('recover').hidden);
    await page.click('#restart-local');
    assert.equal(await text(page, '#restart-local'), 'Restarting local services…');
    assert.equal(await page.locator('#restart-local').isDisabled(), true);
    assert.equal(await text(page, '#recover-msg'), 'Stopping and restarting the local database and backend…');
    await shot(page, 'recovery');

    // A reading in between says all is well: the panel stays while the restart runs.
    await page.evaluate((r) => window.__stub.answer('bridge_health', { reply: r }), health());
    const asked = await page.evaluate(() => window.__stub.count('bridge_health'));
    await page.clock.runFor(5000);
    await until(page, (n) => window.__stub.count('bridge_health') === n, asked + 1);
    assert.equal(await text(page, '#overall'), '● All systems go');
    assert.equal(await page.locator('#recover').isVisible(), true);

    // The restart answers, and the one reading it starts hides the panel.
    await page.evaluate(() => window.__stub.release('restart_local', {
      reply: { ok: true, status: { db: { status: 'ok' }, sidecar: { status: 'starting' } } },
    }));
    await until(page, () => document.getElementById('recover').hidden);
    assert.equal(await page.evaluate(() => window.__stub.count('bridge_health')), asked + 2);
    assert.equal(await text(page, '#restart-local'), 'Restart local services');
    assert.equal(await page.locator('#restart-local').isDisabled(), false);
    assert.equal(await cls(page, '#recover-msg'), 'desc');
    assert.equal(await text(page, '#recover-msg'), 'Restarted — database ok, backend starting. Re-checking…');
    assert.deepEqual(await calls(page, 'restart_local'), [{ target: 'all' }]);
    await page.context().close();
  });

  test('a restart that waits for the start-up, restart or check in progress says so until it goes on', async () => {
    const page = await openPage(browser, {
      bridge_health: { reply: DOWN },
      restart_local: { hold: true },
    });
    await until(page, () => !document.getElementById('recover').hidden);
    const emit = (payload) => page.evaluate((p) => window.__stub.emit('local-restart-waiting', p), payload);
    // Not ours to tell while no restart of ours runs (a restart through the bridge's route).
    await emit({ waiting: true });
    assert.equal(await text(page, '#recover-msg'), 'Restarts the local database and backend — no need to quit Vantrel.');

    await page.click('#restart-local');
    await emit({ waiting: true });
    assert.equal(await text(page, '#recover-msg'),
      'Waiting for the local services’ current start-up, restart or check to finish…');
    await emit({ waiting: 'yes' });
    assert.equal(await text(page, '#recover-msg'),
      'Waiting for the local services’ current start-up, restart or check to finish…');
    await emit({ waiting: false });
    assert.equal(await text(page, '#recover-msg'), 'Stopping and restarting the local database and backend…');
    assert.equal(await text(page, '#restart-local'), 'Restarting local services…');

    await page.evaluate(() => window.__stub.release('restart_local', { reply: { ok: true } }));
    await until(page, () => document.getElementById('recover-msg').textContent === 'Restarted. Re-checking…');
    await page.context().close();
  });

  test('each outcome of the restart call gives its message, and a still-down reading keeps the panel', async () => {
    const cases = [
      [{ reply: { ok: false } }, 'desc bad', 'Restart FAILED: the bridge refused the restart'],
      [{ reply: { ok: false, error: '' } }, 'desc bad', 'Restart FAILED: the bridge refused the restart'],
      [{ reply: { ok: false, error: 'task 7 panicked' } }, 'desc bad', 'Restart FAILED: task 7 panicked'],
      [{ error: 'no runtime' }, 'desc bad', 'Restart FAILED: no runtime'],
      [{ reply: { ok: true } }, 'desc', 'Restarted. Re-checking…'],
      [{ reply: { ok: true, status: { db: {} } } }, 'desc', 'Restarted — database ?, backend ?. Re-checking…'],
    ];
    const page = await openPage(browser, { bridge_health: { reply: DOWN } });
    await until(page, () => !document.getElementById('recover').hidden);
    for (const [answer, wantClass, wantText] of cases) {
      const asked = await page.evaluate((a) => {
        window.__stub.answer('restart_local', a);
        return window.__stub.count('bridge_health');
      }, answer);
      await page.click('#restart-local');
      await until(page, (n) => window.__stub.count('bridge_health') === n, asked + 1);
      assert.deepEqual([await cls(page, '#recover-msg'), await text(page, '#recover-msg')],
        [wantClass, wantText], JSON.stringify(answer));
      assert.equal(await page.locator('#recover').isVisible(), true);
      assert.equal(await page.locator('#restart-local').isDisabled(), false);
    }
    await page.context().close();
  });

  test('after a restart that succeeded, the key is probed again once the backend reports ok', async () => {
    const page = await openPage(browser, {
      bridge_health: { reply: DOWN },
      restart_local: [{ reply: { ok: false, error: 'no' } }, { reply: { ok: true } }],
    });
    const probes = () => page.evaluate(() =>
      window.__stub.calls.filter((c) => c.command === 'mcp_status' && c.args.probe === true).length);
    await until(page, () => !document.getElementById('recover').hidden &&
      document.getElementById('state-agents').textContent === 'OK');
    await page.click('#restart-local');
    await until(page, () => document.getElementById('recover-msg').textContent.startsWith('Restart FAILED'));
    assert.equal(await probes(), 1);
    await page.click('#restart-local');
    await until(page, () => window.__stub.calls.filter((c) => c.command === 'mcp_status').length === 2);
    assert.deepEqual((await calls(page, 'mcp_status')).at(-1), { probe: true });
    await page.context().close();
  });
});

describe('start at login', () => {
  const UNSUPPORTED = 'This machine will not say whether Vantrel starts at sign-in';
  const STANDARD = 'Your AI tools reach Vantrel through this app — closed, they find no Vantrel tools at all.';

  async function startup(page) {
    return page.evaluate(() => ({
      row: document.getElementById('startup-row').className,
      disabled: document.getElementById('startup').disabled,
      checked: document.getElementById('startup').checked,
      desc: document.getElementById('startup-desc').textContent,
    }));
  }

  test('the row shows what the service reports', async () => {
    const cases = [
      [{ reply: { enabled: false, supported: true } },
        { row: 'panel startup', disabled: false, checked: false, desc: STANDARD }],
      [{ reply: { enabled: true, supported: true } },
        { row: 'panel startup', disabled: false, checked: true, desc: STANDARD }],
      [{ reply: { enabled: false, supported: false, why: 'no autostart folder' } },
        { row: 'panel startup off', disabled: true, checked: false,
          desc: UNSUPPORTED + ' (no autostart folder) — start it yourself before your agent.' }],
      [{ reply: { enabled: true, supported: false, why: '' } },
        { row: 'panel startup off', disabled: true, checked: false,
          desc: UNSUPPORTED + ' — start it yourself before your agent.' }],
      [{ error: 'no shell' },
        { row: 'panel startup off', disabled: true, checked: false,
          desc: UNSUPPORTED + ' — start it yourself before your agent.' }],
    ];
    for (const [answer, want] of cases) {
      const page = await openPage(browser, { autostart_state: answer });
      await until(page, () => window.__stub.count('autostart_state') === 1);
      assert.deepEqual(await startup(page), want, JSON.stringify(answer));
      await page.context().close();
    }
  });

  test('a click asks the service and the box then shows the service, not the click', async () => {
    const page = await openPage(browser, {
      autostart_state: [
        { reply: { enabled: false, supported: true } },
        { reply: { enabled: true, supported: true } },
        { reply: { enabled: true, supported: true } },
      ],
      set_autostart: [{ reply: true }, { error: 'cannot write the autostart entry' }],
    });
    await until(page, () => window.__stub.count('autostart_state') === 1);
    // A click anywhere on the row toggles the box.
    await page.click('#startup-desc');
    await until(page, () => window.__stub.count('autostart_state') === 2);
    assert.deepEqual(await calls(page, 'set_autostart'), [{ enabled: true }]);
    assert.deepEqual(await startup(page),
      { row: 'panel startup', disabled: false, checked: true, desc: STANDARD });

    // Turning it off fails: the box stays ticked as the service says, and the reason stays.
    await page.click('#startup');
    await until(page, () => window.__stub.count('autostart_state') === 3);
    assert.deepEqual(await calls(page, 'set_autostart'), [{ enabled: true }, { enabled: false }]);
    assert.deepEqual(await startup(page), {
      row: 'panel startup', disabled: false, checked: true,
      desc: 'Could not change it — cannot write the autostart entry',
    });
    await page.context().close();
  });
});
