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
  await until(page, () => document.getAnimations().length === 0);
  await page.emulateMedia({ reducedMotion: 'no-preference' });
  await until(page, () => document.getAnimations().length === 3);
  assert.deepEqual(await playStates(page), ['running', 'running', 'running']);
  await page.context().close();
});

// As WebKitGTK has it: a change of the desktop's setting while the page runs reaches only a
// fresh query; no change event comes, and the style sheet's media rules keep the old answer.
const quietQuery = () => {
  window.__reduce = false;
  const real = window.matchMedia.bind(window);
  window.matchMedia = (query) => (query.includes('prefers-reduced-motion')
    ? { matches: window.__reduce, addEventListener() {}, removeEventListener() {} }
    : real(query));
};

test('a wish for less motion that comes without a change event stops the motion at the next 5 s tick', async () => {
  const page = await openPage(browser, AMBER, { init: quietQuery });
  await until(page, () => document.getElementById('lamp-server').className === 'lamp warn');
  assert.deepEqual(await playStates(page), ['running', 'running', 'running']);
  await page.evaluate(() => { window.__reduce = true; });
  await page.clock.runFor(5000);
  await until(page, () => document.getAnimations().length === 0);
  await page.evaluate(() => { window.__reduce = false; });
  await page.clock.runFor(5000);
  await until(page, () => document.getAnimations().length === 3);
  await page.context().close();
});

test('the halo is painted once as the conic ring: violet at the top, faded out toward its edge', async () => {
  const page = await openPage(browser);
  const seen = await page.evaluate(() => {
    const canvas = document.getElementById('halo');
    const scale = canvas.width / 130;
    const g = canvas.getContext('2d');
    const at = (x, y) => Array.from(g.getImageData(Math.round(x * scale), Math.round(y * scale), 1, 1).data);
    // A quarter turn apart on a circle well inside the fade, the middle of the fade, a corner.
    return { top: at(65, 35), right: at(95, 65), bottom: at(65, 95), left: at(35, 65), fade: at(65, 65 - 0.75 * 65),
      corner: at(2, 2) };
  });
  const near = (got, want, what) => assert.ok(got.every((v, i) => Math.abs(v - want[i]) <= 6),
    `${what}: ${got} is not near ${want}`);
  near(seen.top, [0x6d, 0x5b, 0xd0, 255], 'top');
  near(seen.right, [35, 196, 191, 255], 'right, between #12b5e5 and #34d399');
  near(seen.bottom, [0xf2, 0xa5, 0x3c, 255], 'bottom');
  near(seen.left, [188, 68, 176, 255], 'left, between #ff5e62 and #7a2bff');
  assert.ok(Math.abs(seen.fade[3] - 0.29 * 255) <= 8, `fade ${seen.fade}`);
  assert.equal(seen.corner[3], 0);
  await page.context().close();
});
