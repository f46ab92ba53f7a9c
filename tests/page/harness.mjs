// Opens the status window page in headless Chromium with a stand-in for the window shell's
// injected object: `window.vantrel.invoke` answers each command from a per-test table and
// records every call, `window.vantrel.listen` keeps the handlers so a test can send events.
// Time is Playwright's fake clock, paused, so the page's 5 s / 15 s / 2 s timers run only
// when a test moves the clock.
import { chromium } from 'playwright-core';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const PAGE_FILE = path.resolve(here, '../../dist-bridge/index.html');
export const PAGE_URL = pathToFileURL(PAGE_FILE).href;

const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// Playwright gives every launch a fresh temporary profile (--user-data-dir) of its own.
export function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
  });
}

const health = (over = {}) => ({
  server: 'ok', serverMsg: '', vantrel: 'ok', vantrelMsg: '', localStore: 'ok', localStoreMsg: '',
  sidecar: 'ok', sidecarMsg: '', sidecarDetail: null, localDb: 'ok', localDbMsg: '', local: {},
  allOk: true, bridgeMsg: '', version: '0.9.229', ...over,
});
export { health };

export const REPORT = {
  component: 'db', createdAt: '2025-03-04T05:06:07Z', id: '20250304T050607Z',
  reason: 'the local database stopped 5 times in a row', lastExit: 'exit code: 1', restarts: 5,
  versions: { bridge: '0.9.229', sidecar: null }, os: 'linux x86_64',
  health: { db: {}, incidents: [], localDb: 'down', localDbFault: 'database', localDbMsg: 'x', sidecar: {} },
  logs: { bridge: ['a', 'b', 'c'], sidecar: ['d'], pg: [] },
  path: '/data/incidents/20250304T050607Z.json', schema: 1, sent: false, sentInfo: null,
};

export const summaryEntry = (r) => ({
  id: r.id, createdAt: r.createdAt, component: r.component, reason: r.reason, sent: r.sent, path: r.path,
});

// Every command answers as on a healthy computer unless a test says otherwise.
export const GREEN = {
  bridge_health: { reply: health() },
  mcp_status: {
    reply: {
      ok: true, has_token: true, github_allowed: true, source: 'file', scope: 'project',
      last: { verdict: 'accepted', detail: '' }, token_files: [{ in_use: true }], problems: [],
    },
  },
  autostart_state: { reply: { enabled: true, supported: true } },
  set_autostart: { reply: true },
  local_status: { reply: { incidents: [] } },
  restart_local: { reply: { ok: true, status: { db: { status: 'ok' }, sidecar: { status: 'ok' } } } },
  incident_read: { reply: REPORT },
  open_vantrel_web: { reply: 'https://vantrel.app' },
  sign_in_to_vantrel: { reply: 'https://vantrel.app/connect-bridge/' },
};

// Runs inside the page before its own script. An answer is {reply}, {error} (the rejection,
// a text as the shell gives it) or {hold: true} (pending until the test releases it). A list
// of answers is used in order, its last one repeating.
function installStub({ table, shell, clipboard }) {
  const answers = {};
  for (const [command, answer] of Object.entries(table)) {
    answers[command] = Array.isArray(answer) ? [...answer] : [answer];
  }
  const calls = [];
  const held = [];
  const listeners = {};
  const copied = [];
  const settle = (call, answer) => {
    if ('error' in answer) call.reject(answer.error);
    else call.resolve(answer.reply);
  };
  window.__stub = {
    calls, held, listeners, copied,
    answer(command, ...list) { answers[command] = list; },
    count(command) { return calls.filter((c) => c.command === command).length; },
    heldCount(command) { return held.filter((c) => c.command === command).length; },
    release(command, answer, index = 0) {
      const matching = held.filter((c) => c.command === command);
      const call = matching[index];
      held.splice(held.indexOf(call), 1);
      settle(call, answer);
    },
    emit(event, payload) {
      for (const handler of listeners[event] || []) handler({ event, payload });
    },
  };
  if (shell !== 'none') {
    window.vantrel = {
      invoke(command, args) {
        calls.push({ command, args: JSON.parse(JSON.stringify(args)) });
        const list = answers[command];
        if (!list || list.length === 0) return Promise.reject('no answer for ' + command);
        const answer = list.length > 1 ? list.shift() : list[0];
        return new Promise((resolve, reject) => {
          const call = { command, args, resolve, reject };
          if (answer.hold) held.push(call);
          else settle(call, answer);
        });
      },
    };
    if (shell !== 'no-listen') {
      window.vantrel.listen = (event, handler) => {
        (listeners[event] ||= []).push(handler);
        return Promise.resolve(() => {});
      };
    }
  }
  // The clipboard: 'ok' takes the text, 'fallback' refuses it so the page falls back to the
  // document's copy command (which then works), 'fail' refuses both.
  Object.defineProperty(navigator, 'clipboard', {
    configurable: true,
    value: {
      writeText: async (text) => {
        if (clipboard !== 'ok') throw new Error('clipboard denied');
        copied.push(text);
      },
    },
  });
  const execCommand = document.execCommand.bind(document);
  document.execCommand = (name, ...rest) => {
    if (name !== 'copy') return execCommand(name, ...rest);
    if (clipboard === 'fail') return false;
    copied.push(document.querySelector('textarea').value);
    return true;
  };
}

// Opens the page with `table` layered over GREEN. Options: shell 'none' (no injected object)
// or 'no-listen' (no event subscription); clipboard 'ok' | 'fallback' | 'fail'; init, a function
// run in the page before its own script.
export async function openPage(browser, table = {}, { shell = 'full', clipboard = 'ok', init } = {}) {
  const context = await browser.newContext({ viewport: { width: 440, height: 600 } });
  const page = await context.newPage();
  page.console = [];
  page.on('console', (m) => page.console.push(m.text()));
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  await page.clock.install();
  await page.clock.pauseAt(new Date('2030-01-01T00:00:00Z'));
  await page.addInitScript(installStub, { table: { ...GREEN, ...table }, shell, clipboard });
  if (init) await page.addInitScript(init);
  await page.goto(PAGE_URL);
  return page;
}

// Waits until `fn(arg)` holds in the page; polls on a real-time interval, which the paused
// fake clock does not hold back.
export function until(page, fn, arg) {
  return page.waitForFunction(fn, arg, { polling: 20, timeout: 10_000 });
}

export const text = (page, selector) => page.locator(selector).innerText();
export const cls = (page, selector) => page.locator(selector).getAttribute('class');

// The texts and classes of one light row, for comparing against a table of expectations.
export async function light(page, key) {
  return page.evaluate((k) => ({
    lamp: document.getElementById('lamp-' + k).className,
    state: document.getElementById('state-' + k).textContent,
    stateClass: document.getElementById('state-' + k).className,
    desc: document.getElementById('desc-' + k).textContent,
  }), key);
}

export const calls = (page, command) =>
  page.evaluate((c) => window.__stub.calls.filter((x) => x.command === c).map((x) => x.args), command);

// Screenshots go to the build folder for review by eye (PAGE_SHOTS_DIR), nowhere otherwise.
export async function shot(page, name) {
  const dir = process.env.PAGE_SHOTS_DIR;
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, name + '.png'), fullPage: true, animations: 'disabled' });
}
