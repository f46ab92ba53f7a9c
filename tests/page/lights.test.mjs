// The lights, the overall line, the sign-in detail and "Copy status".
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { GREEN, calls, cls, health, launch, light, openPage, shot, text, until } from './harness.mjs';

const HOST = process.env.VANTREL_HOSTED_HOST || 'vantrel.app';
const ROWS = ['server', 'vantrel', 'localStore', 'localDb', 'github', 'agents'];

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

// Moves the clock to the next 5 s reading. The stand-in answers at once, so once the call is
// counted its reply has been drawn: the page's reply handlers run before the next task.
async function nextReading(page, reading) {
  const asked = await page.evaluate((r) => {
    window.__stub.answer('bridge_health', { reply: r });
    return window.__stub.count('bridge_health');
  }, reading);
  await page.clock.runFor(5000);
  await until(page, (n) => window.__stub.count('bridge_health') === n, asked + 1);
}

describe('before the first reading', () => {
  test('shows the waiting state, the deployment host, and copies it', async () => {
    const hold = { hold: true };
    const page = await openPage(browser, {
      bridge_health: hold, mcp_status: hold, autostart_state: hold, local_status: hold,
    });
    assert.equal(await text(page, '#overall'), 'Checking…');
    assert.equal(await cls(page, '#overall'), 'overall bad');
    for (const key of ROWS) {
      const row = await light(page, key);
      assert.equal(row.state, '…', key);
      assert.equal(row.stateClass, 'state wait', key);
      assert.equal(row.lamp, 'lamp', key);
    }
    assert.equal(await text(page, '#hint'), HOST + ' · 127.0.0.1:47615');
    assert.equal(await page.title(), 'Vantrel — Local Bridge');
    assert.equal(await page.locator('#recover').isVisible(), false);
    assert.equal(await page.locator('#incidents').isVisible(), false);

    await page.click('#copy-status');
    await until(page, () => document.getElementById('copy-status').textContent === 'Copied');
    const copied = await page.evaluate(() => window.__stub.copied);
    assert.deepEqual(copied, [[
      'Vantrel bridge ' + HOST + ' · 127.0.0.1:47615',
      'Checking…',
      'Server: … — Vantrel backend reachable',
      'Vantrel: … — Account auth (token signing) ready',
      'Local store: … — Files save to your computer',
      'Local database: … — Your local backend is on Postgres',
      'GitHub: … — Checking whether this computer may use your GitHub key…',
      "AI tools: … — Checking this computer's Vantrel sign-in…",
      'Sign-in: Opens Vantrel in your browser; once you are signed in there, ' +
        'this computer gets its own key for your AI tools.',
    ].join('\n')]);
    await page.clock.runFor(2000);
    await until(page, () => document.getElementById('copy-status').textContent === 'Copy status');
    await page.context().close();
  });
});

describe('health readings', () => {
  const ok = (key, desc) => ({ lamp: 'lamp ok', state: 'OK', stateClass: 'state ok', desc, key });
  const OK = {
    server: ok('server', 'Vantrel backend reachable'),
    vantrel: ok('vantrel', 'Account auth (token signing) ready'),
    localStore: ok('localStore', 'Files save to your computer'),
    localDb: ok('localDb', 'Your local backend is on Postgres'),
  };
  const warn = (desc) => ({ lamp: 'lamp warn', state: 'Restarting…', stateClass: 'state warn', desc });
  const bad = (desc) => ({ lamp: 'lamp bad', state: 'Problem', stateClass: 'state bad', desc });
  const GO = ['overall ok', '● All systems go'];
  const ACTION = ['overall bad', '⚠ Action needed — see below'];
  const AMBER = ['overall warn', '↻ Restarting — this clears automatically'];
  const KEPT = 'the key set could not be fetched (unreachable: connection refused); the key loaded at start ' +
    'still verifies tokens';
  const PORT_HELD = 'Another program holds 127.0.0.1:47615, so the hosted app cannot reach this computer. ' +
    "Find it with ss -ltnp 'sport = :47615', end it, then restart Vantrel.";

  const cases = [
    { name: 'everything ok', reading: {}, overall: GO, recover: false },
    {
      name: 'local database starting with a message',
      reading: { localDb: 'starting', localDbMsg: 'database warming up' },
      lights: { localDb: warn('database warming up — this clears automatically.') },
      overall: AMBER, recover: false,
    },
    {
      name: 'local database starting without a message',
      reading: { localDb: 'starting' },
      lights: { localDb: warn('Local backend is starting — this clears automatically.') },
      overall: AMBER, recover: false,
    },
    {
      name: 'hosted service redeploying: its message is not shown',
      reading: { server: 'restarting', serverMsg: 'server restarting (HTTP 503)', allOk: false },
      lights: { server: warn('Server is redeploying — this clears automatically.') },
      overall: AMBER, recover: false,
    },
    {
      name: 'allOk while the local database is down',
      reading: { localDb: 'down', localDbMsg: 'The local database is not running.' },
      lights: { localDb: bad('The local database is not running.') },
      overall: ACTION, recover: true,
    },
    {
      name: 'down outranks restarting',
      reading: { server: 'restarting', vantrel: 'down', vantrelMsg: '', allOk: false },
      lights: { server: warn('Server is redeploying — this clears automatically.'), vantrel: bad('Failed') },
      overall: ACTION, recover: false,
    },
    {
      name: 'an unknown word is a problem but no restart offer',
      reading: { localStore: 'broken', localStoreMsg: 'readback mismatch', localDb: 'weird', allOk: false },
      lights: { localStore: bad('readback mismatch'), localDb: bad('Failed') },
      overall: ACTION, recover: false,
    },
    {
      name: 'allOk false with every word ok',
      reading: { allOk: false },
      overall: ACTION, recover: false,
    },
    {
      name: 'every light green while another program holds the bridge port',
      reading: { bridgeMsg: PORT_HELD },
      overall: ['overall bad', '⚠ ' + PORT_HELD], recover: false,
    },
    {
      name: 'the key set cannot be fetched while the bridge verifies with the keys it loaded at start',
      reading: { vantrel: 'kept', vantrelMsg: KEPT, allOk: false },
      lights: { vantrel: { lamp: 'lamp warn', state: 'Offline', stateClass: 'state warn', desc: KEPT } },
      overall: ['overall warn', '⚠ Working with the keys loaded at start — see below'], recover: false,
    },
    {
      name: 'the hosted service stopped: its key set too, the keys loaded at start still verify',
      reading: { server: 'down', serverMsg: 'unreachable: connection refused', vantrel: 'kept', vantrelMsg: KEPT,
        allOk: false },
      lights: {
        server: bad('unreachable: connection refused'),
        vantrel: { lamp: 'lamp warn', state: 'Offline', stateClass: 'state warn', desc: KEPT },
      },
      overall: ACTION, recover: false,
    },
    {
      name: 'the port outranks a restart in progress',
      reading: { bridgeMsg: PORT_HELD, localDb: 'starting' },
      lights: { localDb: warn('Local backend is starting — this clears automatically.') },
      overall: ['overall bad', '⚠ ' + PORT_HELD], recover: false,
    },
    {
      name: 'a reading without localDb and without a version',
      reading: { localDb: undefined, version: undefined },
      lights: { localDb: bad('Failed') },
      overall: ACTION, recover: false, footer: 'v? · 127.0.0.1:47615',
    },
    {
      name: 'a reply that is not an object',
      reading: null,
      lights: Object.fromEntries(Object.keys(OK).map((k) => [k, bad('Failed')])),
      overall: ACTION, recover: false, footer: 'v? · 127.0.0.1:47615',
    },
  ];

  test('each reading sets the four lights, the overall line and the recovery panel', async () => {
    const page = await openPage(browser);
    await until(page, () => document.getElementById('overall').textContent === '● All systems go');
    for (const c of cases) {
      await nextReading(page, c.reading === null ? null : health(c.reading));
      for (const key of Object.keys(OK)) {
        const want = { ...OK[key], ...(c.lights || {})[key] };
        delete want.key;
        assert.deepEqual(await light(page, key), want, c.name + ': ' + key);
      }
      assert.deepEqual([await cls(page, '#overall'), await text(page, '#overall')], c.overall, c.name);
      assert.equal(await page.locator('#recover').isVisible(), c.recover, c.name);
      assert.equal(await text(page, '#hint'), c.footer || 'v0.9.229 · 127.0.0.1:47615', c.name);
      if (c.name === 'allOk while the local database is down') await shot(page, 'some-red');
      if (c.name === 'everything ok') await shot(page, 'all-green');
    }
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('a failed reading changes only the overall line', async () => {
    const page = await openPage(browser, {
      bridge_health: [{ reply: health({ localDb: 'down', localDbMsg: 'gone' }) }, { error: 'no runtime' }],
    });
    await until(page, () => document.getElementById('state-localDb').textContent === 'Problem');
    await page.clock.runFor(5000);
    await until(page, () => document.getElementById('overall').textContent === '↻ Checking…');
    assert.equal(await cls(page, '#overall'), 'overall warn');
    assert.equal((await light(page, 'localDb')).desc, 'gone');
    assert.equal((await light(page, 'server')).state, 'OK');
    assert.equal(await page.locator('#recover').isVisible(), true);
    assert.equal(await text(page, '#hint'), 'v0.9.229 · 127.0.0.1:47615');
    await page.context().close();
  });

  test('a reply that arrives after a newer one does not overwrite it', async () => {
    const page = await openPage(browser, { bridge_health: { hold: true } });
    await page.clock.runFor(10_000);
    await until(page, () => window.__stub.heldCount('bridge_health') === 3);
    // The newest call answers first and says the database is down...
    await page.evaluate((r) => window.__stub.release('bridge_health', { reply: r }, 2),
      health({ localDb: 'down', localDbMsg: 'newer', version: 'newer' }));
    await until(page, () => document.getElementById('hint').textContent.startsWith('vnewer'));
    // ...then the two older ones: a success and a failure. Neither may replace it.
    await page.evaluate((r) => window.__stub.release('bridge_health', { reply: r }), health({ version: 'older' }));
    await page.evaluate(() => window.__stub.release('bridge_health', { error: 'older failure' }));
    await page.clock.runFor(5000);
    await until(page, () => window.__stub.heldCount('bridge_health') === 1);
    assert.equal(await text(page, '#hint'), 'vnewer · 127.0.0.1:47615');
    assert.equal((await light(page, 'localDb')).desc, 'newer');
    assert.equal(await text(page, '#overall'), '⚠ Action needed — see below');
    assert.equal(await page.locator('#recover').isVisible(), true);
    // A later call's reply draws again.
    await page.evaluate((r) => window.__stub.release('bridge_health', { reply: r }), health({ version: 'latest' }));
    await until(page, () => document.getElementById('hint').textContent.startsWith('vlatest'));
    assert.equal(await text(page, '#overall'), '● All systems go');
    assert.equal(await page.locator('#recover').isVisible(), false);
    await page.context().close();
  });
});

describe('the key for the AI tools', () => {
  const row = (lamp, state, desc) => ({ lamp: 'lamp ' + lamp, state, stateClass: 'state ' + lamp, desc });
  const SIGN_IN_GITHUB = row('bad', 'Sign in', 'Not signed in, so your GitHub key cannot be used here.');
  // Without an answer nothing is known of the key: not "not signed in", nor what was last read.
  const unknown = (why) => row('wait', 'Unknown', 'Cannot tell: ' + why + '.');
  const accepted = { ok: true, has_token: true, scope: 'project', last: { verdict: 'accepted' } };

  const cases = [
    {
      name: 'the call fails',
      answer: { error: 'backend gone' },
      github: unknown('could not read the key — backend gone'),
      agents: unknown('could not read the key — backend gone'),
    },
    {
      name: 'ok false without a reason',
      answer: { reply: { ok: false } },
      github: unknown('the local backend is not answering'),
      agents: unknown('the local backend is not answering'),
    },
    {
      name: 'ok false with a reason',
      answer: { reply: { ok: false, reason: 'the local backend did not answer: HTTP 503', has_token: true } },
      github: unknown('the local backend is not answering (HTTP 503)'),
      agents: unknown('the local backend is not answering (HTTP 503)'),
    },
    {
      name: 'no key',
      answer: { reply: { ok: true, has_token: false, github_allowed: true } },
      github: SIGN_IN_GITHUB,
      agents: row('bad', 'Sign in', 'No Vantrel key on this computer — your AI tools get no Vantrel tools. Sign in below.'),
    },
    {
      name: 'a key not checked yet, GitHub not allowed',
      answer: { reply: { has_token: true, github_allowed: false } },
      github: row('bad', 'Not allowed', 'Signed in without GitHub access. Sign in again below and tick ' +
        '“Let this computer use your GitHub key”.'),
      agents: row('wait', '…', 'Checking your Vantrel key on this computer…'),
    },
    {
      name: 'accepted from the environment on Windows, GitHub allowed',
      answer: { reply: { ...accepted, source: 'environment', scope: 'org', github_allowed: true,
        environment: { set: true, in_use: true, where: 'on your Windows settings' } } },
      github: row('ok', 'Allowed', 'This computer may use your GitHub key for your projects’ code.'),
      agents: row('ok', 'OK', 'Signed in — org key on your Windows settings.'),
    },
    {
      name: 'accepted from the environment on Linux',
      answer: { reply: { ...accepted, source: 'environment', github_allowed: true,
        environment: { set: true, in_use: true, where: 'from your environment' } } },
      github: row('ok', 'Allowed', 'This computer may use your GitHub key for your projects’ code.'),
      agents: row('ok', 'OK', 'Signed in — project key from your environment.'),
    },
    {
      name: 'from the environment, not checked yet',
      answer: { reply: { ok: true, has_token: true, source: 'environment',
        environment: { set: true, in_use: true, where: 'from your environment' } } },
      github: row('warn', 'Unknown', 'Could not read whether this sign-in allows GitHub access. Sign in again below.'),
      agents: row('wait', '…', 'Checking your Vantrel key from your environment…'),
    },
    {
      name: 'unreachable, GitHub unknown',
      answer: { reply: { ...accepted, last: { verdict: 'unreachable' } } },
      github: row('warn', 'Unknown', 'Could not read whether this sign-in allows GitHub access. Sign in again below.'),
      agents: row('warn', 'Offline', 'Could not reach Vantrel to check your key.'),
    },
    {
      name: 'rejected',
      answer: { reply: { ...accepted, github_allowed: true, last: { verdict: 'revoked', detail: 'key revoked' } } },
      github: row('ok', 'Allowed', 'This computer may use your GitHub key for your projects’ code.'),
      agents: row('bad', 'Rejected', 'Vantrel rejected your key: key revoked — sign in again below.'),
    },
  ];

  async function checkNow(page, answer) {
    const before = await page.evaluate(() => window.__stub.count('mcp_status'));
    await page.evaluate((a) => window.__stub.answer('mcp_status', a), answer);
    await page.click('#check-token');
    await until(page, (n) => window.__stub.count('mcp_status') === n &&
      !document.getElementById('check-token').disabled, before + 1);
  }

  test('each reply sets the GitHub and AI-tools rows', async () => {
    const page = await openPage(browser);
    await until(page, () => document.getElementById('state-agents').textContent === 'OK');
    for (const c of cases) {
      await checkNow(page, c.answer);
      assert.deepEqual(await light(page, 'github'), c.github, c.name + ': github');
      assert.deepEqual(await light(page, 'agents'), c.agents, c.name + ': agents');
    }
    await page.context().close();
  });

  test('probes at start and on "Check now" only; focus reads without probing', async () => {
    const page = await openPage(browser);
    await until(page, () => window.__stub.count('mcp_status') === 1);
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.clock.runFor(60_000);
    await page.click('#check-token');
    await until(page, () => window.__stub.count('mcp_status') === 3);
    assert.deepEqual(await calls(page, 'mcp_status'), [{ probe: true }, { probe: false }, { probe: true }]);
    await page.context().close();
  });

  // The window opens before the local backend is up: the probe at start finds nobody there.
  const NO_BACKEND = { reply: { ok: false, reason: 'the local backend did not answer: connection refused' } };
  const probes = (page) => page.evaluate(() =>
    window.__stub.calls.filter((c) => c.command === 'mcp_status' && c.args.probe === true).length);

  // The backend's first reading as answering: the key is read once more, with a probe, and later
  // readings of a backend that keeps answering probe no more (nor does a timer).
  async function backendBackProbesOnce(page) {
    await nextReading(page, health());
    await until(page, () => document.getElementById('state-agents').textContent === 'OK');
    assert.equal((await light(page, 'github')).state, 'Allowed');
    await nextReading(page, health());
    await page.clock.runFor(60_000);
    assert.equal(await probes(page), 2);
  }

  test('the first reading that reports the backend ok probes once more, and only once', async () => {
    const page = await openPage(browser, {
      bridge_health: { reply: health({ sidecar: 'starting', localDb: 'starting' }) },
      mcp_status: [NO_BACKEND, GREEN.mcp_status],
    });
    await until(page, () => document.getElementById('state-agents').textContent === 'Unknown');
    assert.equal((await light(page, 'github')).state, 'Unknown');
    await nextReading(page, health({ sidecar: 'starting', localDb: 'starting' }));
    assert.equal(await probes(page), 1);
    await backendBackProbesOnce(page);
    await page.context().close();
  });

  test('while the backend is not answering the key rows say so, and its return probes once', async () => {
    const page = await openPage(browser);
    await until(page, () => document.getElementById('state-agents').textContent === 'OK' &&
      document.getElementById('state-github').textContent === 'Allowed');
    const down = unknown('the local backend is not answering');
    for (const sidecar of ['down', 'starting']) {
      await nextReading(page, health({ sidecar, localDb: 'down', localDbMsg: 'gone', allOk: false }));
      assert.deepEqual(await light(page, 'github'), down, sidecar);
      assert.deepEqual(await light(page, 'agents'), down, sidecar);
    }
    // A reading that says nothing of the backend leaves them as they are.
    await nextReading(page, null);
    assert.deepEqual(await light(page, 'agents'), down);
    assert.equal(await probes(page), 1);
    // A backend started anew knows no verdict: its return has the key checked once more.
    await backendBackProbesOnce(page);
    await page.context().close();
  });

  test('a probe on its way is waited for: answered, it is enough; failed, one more follows', async () => {
    for (const [answer, want] of [[GREEN.mcp_status, 1], [NO_BACKEND, 2]]) {
      const page = await openPage(browser, { mcp_status: [{ hold: true }, GREEN.mcp_status] });
      await until(page, () => window.__stub.count('bridge_health') === 1 &&
        document.getElementById('state-server').textContent === 'OK');
      assert.equal(await probes(page), 1);
      await page.evaluate((a) => window.__stub.release('mcp_status', a), answer);
      await until(page, () => document.getElementById('state-agents').textContent === 'OK');
      assert.equal(await probes(page), want, JSON.stringify(answer));
      await page.context().close();
    }
  });

  test('the sign-in detail: unused keys, problems rebuilt at each reading, sign-in', async () => {
    const page = await openPage(browser, {
      sign_in_to_vantrel: [{ reply: 'https://vantrel.app/connect-bridge/' }, { error: 'xdg-open failed' }],
    });
    await until(page, () => document.getElementById('state-agents').textContent === 'OK');
    const detail = async () => [await cls(page, '#signin-detail'), await text(page, '#signin-detail')];
    const initial = 'Opens Vantrel in your browser; once you are signed in there, this computer gets its ' +
      'own key for your AI tools.';
    const reply = (over) => ({ reply: { ok: true, has_token: true, last: { verdict: 'accepted' }, ...over } });
    const steps = [
      [reply({ problems: ['p1', 'p2'] }), ['desc bad', initial + ' p1 p2']],
      [reply({ problems: ['p3'] }), ['desc bad', initial + ' p3']],
      [reply({ token_files: [{ in_use: false }, { in_use: false }, { in_use: true }] }),
        ['desc', '2 older keys are saved but not used.']],
      [reply({ token_files: [{ in_use: false }] }), ['desc', '1 older key is saved but not used.']],
      [reply({ token_files: [{ in_use: true }], environment: { set: true, in_use: false }, problems: ['p4'] }),
        ['desc bad', '1 older key is saved but not used. p4']],
      // Without unused keys the detail keeps what the last reading left, without its problems.
      [reply({ environment: { set: true, in_use: true } }), ['desc', '1 older key is saved but not used.']],
      [{ error: 'down' }, ['desc', '1 older key is saved but not used.']],
    ];
    for (const [answer, want] of steps) {
      await checkNow(page, answer);
      assert.deepEqual(await detail(), want, JSON.stringify(answer));
    }

    await page.click('#sign-in');
    const finish = 'Finish in your browser. This window updates when you come back to it.';
    await until(page, (t) => document.getElementById('signin-detail').textContent === t, finish);
    assert.equal(await cls(page, '#signin-detail'), 'desc');
    await checkNow(page, reply({ problems: ['p5'] }));
    assert.deepEqual(await detail(), ['desc bad', finish + ' p5']);

    await page.click('#sign-in');
    await until(page, () => document.getElementById('signin-detail').textContent === 'xdg-open failed');
    assert.equal(await cls(page, '#signin-detail'), 'desc bad');
    await page.context().close();
  });
});

describe('"Copy status"', () => {
  test('copies every row and the detail; falls back to the copy command; reports a failure', async () => {
    for (const [clipboard, label] of [['fallback', 'Copied'], ['fail', 'Copy failed — select the text instead']]) {
      const page = await openPage(browser, {
        bridge_health: { reply: health({ localDb: 'starting', allOk: true, version: '1.2.3' }) },
        mcp_status: { reply: { ok: false } },
      }, { clipboard });
      await until(page, () => document.getElementById('state-agents').textContent === 'Unknown' &&
        document.getElementById('state-localDb').textContent !== '…');
      await page.click('#copy-status');
      await until(page, (l) => document.getElementById('copy-status').textContent === l, label);
      const copied = await page.evaluate(() => window.__stub.copied);
      if (clipboard === 'fail') {
        assert.deepEqual(copied, []);
      } else {
        assert.deepEqual(copied, [[
          'Vantrel bridge v1.2.3 · 127.0.0.1:47615',
          '↻ Restarting — this clears automatically',
          'Server: OK — Vantrel backend reachable',
          'Vantrel: OK — Account auth (token signing) ready',
          'Local store: OK — Files save to your computer',
          'Local database: Restarting… — Local backend is starting — this clears automatically.',
          'GitHub: Unknown — Cannot tell: the local backend is not answering.',
          'AI tools: Unknown — Cannot tell: the local backend is not answering.',
          'Sign-in: Opens Vantrel in your browser; once you are signed in there, ' +
            'this computer gets its own key for your AI tools.',
        ].join('\n')]);
      }
      assert.equal(await page.locator('textarea').count(), 0, 'the copy area is removed');
      await page.clock.runFor(2000);
      await until(page, () => document.getElementById('copy-status').textContent === 'Copy status');
      await page.context().close();
    }
  });
});
