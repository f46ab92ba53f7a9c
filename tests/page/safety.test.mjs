// Outside texts stay text, and the page reaches nothing over the network.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { PAGE_URL, REPORT, health, launch, openPage, summaryEntry, until } from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const MARKUP = '<img src=x onerror="window.__ran=1"><b>bold</b>';

test('markup in any reply is shown as its text, never parsed', async () => {
  const report = { ...REPORT, component: MARKUP, createdAt: MARKUP, reason: MARKUP, lastExit: MARKUP, os: MARKUP,
    versions: { bridge: MARKUP, sidecar: MARKUP } };
  const page = await openPage(browser, {
    bridge_health: { reply: health({ server: 'down', serverMsg: MARKUP, localDb: 'down', localDbMsg: MARKUP,
      version: MARKUP }) },
    mcp_status: { reply: { ok: true, has_token: true, scope: MARKUP, last: { verdict: 'no', detail: MARKUP },
      problems: [MARKUP] } },
    autostart_state: { reply: { supported: false, why: MARKUP } },
    local_status: { reply: { incidents: [{ ...summaryEntry(report), id: REPORT.id }] } },
    incident_read: { reply: report },
    restart_local: { reply: { ok: false, error: MARKUP } },
    open_vantrel_web: { error: MARKUP },
  });
  await until(page, () => !document.getElementById('incidents').hidden &&
    document.getElementById('state-server').textContent === 'Problem');
  await page.locator('.incident').getByRole('button', { name: 'Review report' }).click();
  await page.locator('.incident').getByRole('button', { name: 'Send report to Vantrel' }).click();
  await until(page, () => window.__stub.count('open_vantrel_web') === 1);
  await page.click('#restart-local');
  await until(page, () => window.__stub.count('restart_local') === 1 &&
    !document.getElementById('restart-local').disabled);

  // Where it shows: serverMsg, localDbMsg, the footer, the rejection detail, the problem, why,
  // the report's head (its time) and reason line, seven summary fields, and the two failures.
  const body = await page.locator('body').innerText();
  assert.equal(body.split(MARKUP).length - 1, 17);
  assert.equal(await page.locator('img, b:not(.tip b)').count(), 0);
  assert.equal(await page.evaluate(() => window.__ran), undefined);
  await page.context().close();
});

test('the page loads nothing and may connect nowhere', async () => {
  const page = await openPage(browser, { local_status: { reply: { incidents: [summaryEntry(REPORT)] } } });
  const requests = [];
  page.on('request', (r) => requests.push(r.url()));
  const violations = [];
  page.on('console', (m) => { if (m.text().includes('Content Security Policy')) violations.push(m.text()); });
  await page.reload();
  await until(page, () => !document.getElementById('incidents').hidden);
  await page.locator('.incident').getByRole('button', { name: 'Review report' }).click();
  await page.locator('.incident').getByRole('button', { name: 'Send report to Vantrel' }).click();
  await page.click('#copy-status');
  await page.clock.runFor(30_000);
  assert.deepEqual(requests, [PAGE_URL]);

  // Its policy refuses a connection, an outside script and an outside image.
  const failures = [];
  page.on('requestfailed', (r) => failures.push(r.failure().errorText));
  const refused = await page.evaluate(async () => {
    const results = {};
    try {
      await fetch('http://127.0.0.1:47615/health');
      results.fetch = 'connected';
    } catch (e) {
      results.fetch = 'refused';
    }
    const load = (tag, attrs) => new Promise((resolve) => {
      const node = document.createElement(tag);
      node.onload = () => resolve('loaded');
      node.onerror = () => resolve('refused');
      Object.assign(node, attrs);
      document.body.appendChild(node);
    });
    results.script = await load('script', { src: 'http://127.0.0.1:47615/x.js' });
    results.image = await load('img', { src: 'http://127.0.0.1:47615/x.png' });
    return results;
  });
  assert.deepEqual(refused, { fetch: 'refused', script: 'refused', image: 'refused' });
  assert.ok(violations.length >= 3, violations.join('\n'));
  assert.ok(failures.length === 2 && failures.every((f) => f === 'csp'), failures.join('\n'));
  await page.context().close();
});
