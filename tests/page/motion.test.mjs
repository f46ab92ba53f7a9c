// The page's endless animations: held still while the window is hidden, and off for a desktop
// that asks for reduced motion.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { health, launch, openPage, until } from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

// A reading with an amber lamp, so that its fade runs beside the badge's spin and pulse.
const AMBER = { bridge_health: { reply: health({ server: 'restarting', serverMsg: 'x', allOk: false }) } };

const playStates = (page) => page.evaluate(() => document.getAnimations().map((a) => a.playState).sort());

// Tells the page that the document was hidden or shown, as the window does when minimised.
const setHidden = (page, hidden) => page.evaluate((h) => {
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
  document.dispatchEvent(new Event('visibilitychange'));
}, hidden);

test('the animations hold still while the document is hidden and go on when it is shown', async () => {
  const page = await openPage(browser, AMBER);
  await until(page, () => document.getElementById('lamp-server').className === 'lamp warn');
  assert.deepEqual(await playStates(page), ['running', 'running', 'running']);
  await setHidden(page, true);
  assert.deepEqual(await playStates(page), ['paused', 'paused', 'paused']);
  await setHidden(page, false);
  assert.deepEqual(await playStates(page), ['running', 'running', 'running']);
  await page.context().close();
});

test('nothing moves for a desktop that asks for reduced motion', async () => {
  const page = await openPage(browser, AMBER);
  await until(page, () => document.getElementById('lamp-server').className === 'lamp warn');
  await page.emulateMedia({ reducedMotion: 'reduce' });
  assert.deepEqual(await playStates(page), []);
  await page.emulateMedia({ reducedMotion: 'no-preference' });
  assert.deepEqual(await playStates(page), ['running', 'running', 'running']);
  await page.context().close();
});
