// The error reports: listing, review, send, keep, and the local-incident event.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { REPORT, calls, launch, openPage, shot, summaryEntry, text, until } from './harness.mjs';

const HOST = process.env.VANTREL_HOSTED_HOST || 'vantrel.app';
const SITE = 'https://' + HOST;
const SIGN_IN = 'Sending needs your ' + HOST +
  ' sign-in — open Vantrel in your browser; the report will be waiting there.';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const OTHER = { ...REPORT, id: '20250305T010203Z', component: 'sidecar', createdAt: '2025-03-05T01:02:03Z',
  reason: 'the local backend stopped' };
const listing = (...reports) => ({ reply: { incidents: reports.map(summaryEntry) } });
const entry = (page, id) => page.locator(`.incident[data-id="${id}"]`);

// Moves the clock to the next 15 s listing and waits until it has been drawn (the stand-in
// answers at once, so the reply is handled before the next task).
async function nextListing(page) {
  const asked = await page.evaluate(() => window.__stub.count('local_status'));
  await page.clock.runFor(15_000);
  await until(page, (n) => window.__stub.count('local_status') >= n, asked + 1);
}

async function review(page, id) {
  await entry(page, id).getByRole('button', { name: 'Review report' }).click();
  await until(page, (i) => !document.querySelector(`.incident[data-id="${i}"] .summary`).hidden, id);
}

describe('the reports list', () => {
  test('lists the unsent reports and reviews one', async () => {
    const sent = { ...OTHER, id: '20250101T000000Z', sent: true };
    const page = await openPage(browser, {
      local_status: listing(REPORT, sent, OTHER),
      incident_read: { hold: true },
    });
    await until(page, () => !document.getElementById('incidents').hidden);
    assert.equal(await text(page, '#incidents-title'), 'Error reports on this computer (2)');
    assert.deepEqual(await page.locator('.incident').evaluateAll((es) => es.map((e) => e.dataset.id)),
      [REPORT.id, OTHER.id]);
    assert.equal(await entry(page, REPORT.id).locator('.head').innerText(),
      'Local database stopped · 2025-03-04T05:06:07Z');
    assert.equal(await entry(page, OTHER.id).locator('.head').innerText(),
      'Local backend stopped · 2025-03-05T01:02:03Z');
    assert.equal(await entry(page, REPORT.id).locator('.head + .desc').innerText(), REPORT.reason);

    await entry(page, REPORT.id).getByRole('button', { name: 'Review report' }).click();
    const reading = entry(page, REPORT.id).getByRole('button', { name: 'Reading…' });
    assert.equal(await reading.isDisabled(), true);
    assert.equal(await entry(page, REPORT.id).locator('button').count(), 1);
    assert.deepEqual(await calls(page, 'incident_read'), [{ id: REPORT.id }]);
    await page.evaluate((r) => window.__stub.release('incident_read', { reply: r }), REPORT);
    await until(page, (i) => !document.querySelector(`.incident[data-id="${i}"] .summary`).hidden, REPORT.id);
    assert.equal(await entry(page, REPORT.id).locator('.summary').innerText(), [
      'component: db · at 2025-03-04T05:06:07Z',
      'reason: the local database stopped 5 times in a row',
      'last exit: exit code: 1 · restarts: 5',
      'versions: bridge 0.9.229, sidecar ? · os: linux x86_64',
      'health snapshot: 6 field(s)',
      'log lines: bridge 3 · sidecar 1 · postgres 0',
      'No environment values, tokens, keys or database rows.',
    ].join('\n'));
    assert.deepEqual(await entry(page, REPORT.id).locator('button').allInnerTexts(),
      ['Send report to Vantrel', 'Keep it on this computer']);
    await shot(page, 'report-review');

    // A poll with the same reports does not redraw the report being read.
    await page.evaluate(() => { document.querySelector('.incident').dataset.marked = 'yes'; });
    await nextListing(page);
    assert.equal(await entry(page, REPORT.id).getAttribute('data-marked'), 'yes');
    await page.context().close();
  });

  test('a listing that answers after a newer one is not drawn', async () => {
    const page = await openPage(browser, { local_status: { hold: true } });
    await page.clock.runFor(15_000);
    await until(page, () => window.__stub.heldCount('local_status') === 2);
    await page.evaluate((a) => window.__stub.release('local_status', a, 1), listing(REPORT));
    await until(page, () => !document.getElementById('incidents').hidden);
    await page.evaluate(() => window.__stub.release('local_status', { reply: { incidents: [] } }));
    await page.clock.runFor(15_000);
    await until(page, () => window.__stub.heldCount('local_status') === 1);
    assert.equal(await page.locator('#incidents').isVisible(), true);
    assert.equal(await entry(page, REPORT.id).count(), 1);
    await page.context().close();
  });

  test('a sparse report still gives seven summary lines', async () => {
    const sparse = { id: 'x-1', lastExit: null, restarts: null, versions: {}, health: [], logs: { bridge: 'no' } };
    const page = await openPage(browser, {
      local_status: { reply: { incidents: [{ id: 'x-1', sent: null }] } },
      incident_read: { reply: sparse },
    });
    await until(page, () => !document.getElementById('incidents').hidden);
    assert.equal(await entry(page, 'x-1').locator('.head').innerText(), 'Local backend stopped · ?');
    await review(page, 'x-1');
    assert.equal(await entry(page, 'x-1').locator('.summary').innerText(), [
      'component: ? · at ?',
      'reason: ?',
      'last exit: (none) · restarts: ?',
      'versions: bridge ?, sidecar ? · os: ?',
      'health snapshot: 0 field(s)',
      'log lines: bridge 0 · sidecar 0 · postgres 0',
      'No environment values, tokens, keys or database rows.',
    ].join('\n'));
    await page.context().close();
  });

  test('a failed read offers the review again', async () => {
    const page = await openPage(browser, {
      local_status: listing(REPORT),
      incident_read: [{ error: 'incident 20250304T050607Z: cannot read' }, { reply: 'not an object' }, { reply: REPORT }],
    });
    await until(page, () => !document.getElementById('incidents').hidden);
    const out = entry(page, REPORT.id).locator('.out');
    for (const error of ['incident 20250304T050607Z: cannot read', 'the bridge returned no report']) {
      await entry(page, REPORT.id).getByRole('button', { name: 'Review report' }).click();
      await until(page, (n) => window.__stub.count('incident_read') === n &&
        document.querySelector('.incident button').textContent === 'Review report',
      error.startsWith('incident') ? 1 : 2);
      assert.equal(await out.innerText(), 'Could not read report ' + REPORT.id + ': ' + error);
      assert.equal(await out.locator('.desc.bad').count(), 1);
      assert.ok(page.console.includes('Could not read report ' + REPORT.id + ': ' + error));
    }
    await review(page, REPORT.id);
    assert.equal(await out.isVisible(), false);
    await page.context().close();
  });

  test('listing failures are shown in the panel', async () => {
    for (const answer of [{ error: 'no runtime' }, { reply: { error: 'task 3 panicked' } }]) {
      const page = await openPage(browser, { local_status: answer });
      await until(page, () => !document.getElementById('incidents').hidden);
      const want = 'Could not list error reports: ' + (answer.error || answer.reply.error);
      assert.equal(await page.locator('#incidents-list').innerText(), want);
      assert.equal(await page.locator('#incidents-list .desc.bad').count(), 1);
      assert.ok(page.console.includes(want));
      await page.context().close();
    }
  });
});

describe('sending and keeping', () => {
  test('send opens the hosted site and says where to finish', async () => {
    const page = await openPage(browser, { local_status: listing(REPORT) });
    await until(page, () => !document.getElementById('incidents').hidden);
    await review(page, REPORT.id);
    const out = entry(page, REPORT.id).locator('.out');
    for (let i = 0; i < 2; i++) {
      await entry(page, REPORT.id).getByRole('button', { name: 'Send report to Vantrel' }).click();
      await until(page, (n) => window.__stub.count('open_vantrel_web') === n, i + 1);
      assert.equal(await out.innerText(), SIGN_IN + ' Opened ' + SITE + ' in your browser — sign in and click the ' +
        'amber "Error report ready to send" chip. Until you send it there, report ' + REPORT.id +
        ' stays on this computer, unsent.');
      assert.equal(await out.locator('.bad').count(), 0);
    }
    await page.context().close();
  });

  test('when the browser cannot be opened, the address can be copied by hand', async () => {
    const page = await openPage(browser, {
      local_status: listing(REPORT),
      open_vantrel_web: { error: 'could NOT open it' },
    }, { clipboard: 'fail' });
    await until(page, () => !document.getElementById('incidents').hidden);
    await review(page, REPORT.id);
    const out = entry(page, REPORT.id).locator('.out');
    for (let i = 0; i < 2; i++) {
      await entry(page, REPORT.id).getByRole('button', { name: 'Send report to Vantrel' }).click();
      await until(page, (n) => window.__stub.count('open_vantrel_web') === n, i + 1);
      // A repeated click rebuilds the output: one red line, one link row, one note.
      assert.equal(await out.locator(':scope > *').count(), 3);
      assert.equal(await out.locator('.desc.bad').innerText(),
        'Could not open your browser (could NOT open it). ' + SIGN_IN);
      assert.equal(await out.locator('input').inputValue(), SITE);
      assert.equal(await out.locator('input').isEditable(), false);
      assert.equal(await out.locator(':scope > .desc:not(.bad)').innerText(),
        'This window cannot open your browser for you. Paste the address into your browser, sign in, and ' +
        'click the amber "Error report ready to send" chip. Until you send it there, report ' + REPORT.id +
        ' stays on this computer, unsent.');
    }
    await out.locator('input').focus();
    assert.equal(await page.evaluate(() => window.getSelection().toString() ||
      document.activeElement.value.slice(document.activeElement.selectionStart, document.activeElement.selectionEnd)), SITE);
    await out.getByRole('button', { name: 'Copy link' }).click();
    await until(page, () => document.querySelector('.link-row button').textContent === 'Copy failed — select the address');
    assert.ok(page.console.includes('incident: could not copy ' + SITE));
    await page.context().close();

    const ok = await openPage(browser, { local_status: listing(REPORT), open_vantrel_web: { error: 'x' } });
    await until(ok, () => !document.getElementById('incidents').hidden);
    await review(ok, REPORT.id);
    await entry(ok, REPORT.id).getByRole('button', { name: 'Send report to Vantrel' }).click();
    await entry(ok, REPORT.id).getByRole('button', { name: 'Copy link' }).click();
    await until(ok, () => document.querySelector('.link-row button').textContent === 'Copied');
    assert.deepEqual(await ok.evaluate(() => window.__stub.copied), [SITE]);
    await ok.context().close();
  });

  test('keep hides the report for the page\'s life; the panel goes when none is left', async () => {
    const page = await openPage(browser, { local_status: listing(REPORT, OTHER) });
    await until(page, () => !document.getElementById('incidents').hidden);
    await review(page, REPORT.id);
    await entry(page, REPORT.id).getByRole('button', { name: 'Keep it on this computer' }).click();
    assert.equal(await entry(page, REPORT.id).innerText(),
      'Kept on this computer — report ' + REPORT.id + ' is not sent.');
    await nextListing(page);
    assert.equal(await entry(page, REPORT.id).count(), 0);
    assert.equal(await text(page, '#incidents-title'), 'Error reports on this computer (1)');

    await entry(page, OTHER.id).getByRole('button', { name: 'Review report' }).click();
    await entry(page, OTHER.id).getByRole('button', { name: 'Keep it on this computer' }).click();
    await nextListing(page);
    assert.equal(await page.locator('#incidents').isVisible(), false);
    assert.deepEqual(await calls(page, 'incident_mark_sent'), []);
    await page.context().close();
  });
});

describe('the local-incident event', () => {
  async function emit(page, payload) {
    const asked = await page.evaluate((p) => {
      const n = window.__stub.count('local_status');
      window.__stub.emit('local-incident', p);
      return n;
    }, payload);
    await until(page, (n) => window.__stub.count('local_status') === n, asked + 1);
  }
  // The page has scrolled down to the panel: its top at the top of the view, or as near as
  // the page's length allowed when the scroll began.
  const scrolledToPanel = (page) => until(page, () => {
    const top = document.getElementById('incidents').getBoundingClientRect().top;
    const end = document.scrollingElement.scrollHeight - window.innerHeight;
    return window.scrollY > 0 && top > -1 && (top < window.innerHeight / 4 || Math.abs(window.scrollY - end) < 1);
  });
  const redLines = (page) => page.locator('#incidents-list > .list-line').allInnerTexts();
  const missing = (id) => 'The error dialog named report ' + id +
    ', but it is not among the unsent reports on this computer.';

  test('opens the named report at once and scrolls the panel into view', async () => {
    const page = await openPage(browser, { local_status: listing(OTHER, REPORT) });
    await until(page, () => !document.getElementById('incidents').hidden);
    await emit(page, { id: REPORT.id });
    await until(page, (i) => !document.querySelector(`.incident[data-id="${i}"] .summary`).hidden, REPORT.id);
    assert.deepEqual(await calls(page, 'incident_read'), [{ id: REPORT.id }]);
    assert.deepEqual(await redLines(page), []);
    await scrolledToPanel(page);
    await page.context().close();
  });

  test('a kept report comes back with its review open', async () => {
    const page = await openPage(browser, { local_status: listing(REPORT) });
    await until(page, () => !document.getElementById('incidents').hidden);
    await review(page, REPORT.id);
    await entry(page, REPORT.id).getByRole('button', { name: 'Keep it on this computer' }).click();
    await nextListing(page);
    assert.equal(await page.locator('#incidents').isVisible(), false);

    await emit(page, { id: REPORT.id });
    assert.equal(await entry(page, REPORT.id).locator('.summary').isVisible(), true);
    assert.deepEqual(await entry(page, REPORT.id).locator('button').allInnerTexts(),
      ['Send report to Vantrel', 'Keep it on this computer']);
    assert.deepEqual(await calls(page, 'incident_read'), [{ id: REPORT.id }]);
    assert.deepEqual(await redLines(page), []);
    await page.context().close();
  });

  test('a report that is sent or not listed gets one red line', async () => {
    for (const id of [REPORT.id, 'not-listed']) {
      const page = await openPage(browser, { local_status: listing({ ...REPORT, sent: true }) });
      await until(page, () => window.__stub.count('local_status') === 1);
      await emit(page, { id });
      assert.deepEqual(await redLines(page), [missing(id)]);
      assert.equal(await page.locator('#incidents').isVisible(), true);
      assert.ok(page.console.includes(missing(id)));
      await nextListing(page);
      assert.deepEqual(await redLines(page), [missing(id)]);
      assert.deepEqual(await calls(page, 'incident_read'), []);
      await page.context().close();
    }
  });

  test('an event without an id reloads the list and focuses nothing', async () => {
    for (const payload of [{ id: null }, {}, null]) {
      const page = await openPage(browser, { local_status: listing(REPORT) });
      await until(page, () => !document.getElementById('incidents').hidden);
      await emit(page, payload);
      await scrolledToPanel(page);
      assert.deepEqual(await redLines(page), []);
      assert.deepEqual(await calls(page, 'incident_read'), []);
      await page.context().close();
    }
  });

  test('a listing that started before the event does not take its focus', async () => {
    // The poll under way when the event comes does not yet list the new report; the event's own
    // listing does. Whichever answers first, the report opens and no red line appears.
    for (const oldFirst of [true, false]) {
      const page = await openPage(browser, { local_status: { hold: true } });
      await until(page, () => window.__stub.heldCount('local_status') === 1);
      await page.evaluate(() => window.__stub.emit('local-incident', { id: '20250304T050607Z' }));
      await until(page, () => window.__stub.heldCount('local_status') === 2);
      const older = { reply: { incidents: [] } };
      if (oldFirst) {
        await page.evaluate((a) => window.__stub.release('local_status', a, 0), older);
        await page.evaluate((a) => window.__stub.release('local_status', a, 0), listing(REPORT));
      } else {
        await page.evaluate((a) => window.__stub.release('local_status', a, 1), listing(REPORT));
        await page.evaluate((a) => window.__stub.release('local_status', a, 0), older);
      }
      await until(page, (i) => !document.querySelector(`.incident[data-id="${i}"] .summary`)?.hidden, REPORT.id);
      // One more round trip, so a late reply would have landed by now.
      await page.evaluate(() => window.__stub.answer('local_status', { hold: true }));
      await page.clock.runFor(15_000);
      await until(page, () => window.__stub.heldCount('local_status') === 1);
      assert.equal(await entry(page, REPORT.id).locator('.summary').isVisible(), true, 'old first: ' + oldFirst);
      assert.deepEqual(await redLines(page), [], 'old first: ' + oldFirst);
      await page.context().close();
    }
  });
});

describe('without the shell\'s interfaces', () => {
  test('no injected object: every caller shows its own failure', async () => {
    const page = await openPage(browser, {}, { shell: 'none' });
    await until(page, () => document.getElementById('overall').textContent === '↻ Checking…' &&
      !document.getElementById('incidents').hidden &&
      document.getElementById('state-agents').textContent === 'Unknown' &&
      document.getElementById('startup-row').className === 'panel startup off');
    const unavailable = "the window's command bridge (window.vantrel.invoke) is unavailable";
    assert.equal(await text(page, '#desc-agents'), 'Cannot tell: could not read the key — ' + unavailable + '.');
    assert.equal(await page.locator('#incidents-list').innerText(), 'Could not list error reports: ' + unavailable);
    assert.ok(page.console.some((l) => l.startsWith('incident: ') && l.includes('unavailable')));
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('no event subscription: the page says so and works on', async () => {
    const page = await openPage(browser, { local_status: listing(REPORT) }, { shell: 'no-listen' });
    await until(page, () => !document.getElementById('incidents').hidden);
    assert.ok(page.console.some((l) => l.startsWith('incident: ') && l.includes('event interface')));
    assert.equal(await text(page, '#overall'), '● All systems go');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
