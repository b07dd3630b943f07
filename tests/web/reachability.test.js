// The bridge stopped in the middle of a session: one notice while nothing answers, gone when the
// bridge is back, and a login with the name filled in (the restarted bridge knows no old token).
// Fake controller on 127.0.171.1.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { startEnv, login, ROOT, ADMIN, ADMIN_PASSWORD, testConfig, waitFor } from './support/fixture.js';

let env, browser, bridge;
before(async () => {
    env = await startEnv({
        fakes: [{ first: '127.0.171.1', count: 1, name: 'reach' }],
        config: ([f]) => testConfig({ allowRememberMe: true, controllers: [{ hostname: 'reach-1', ethIp: f.devices[0].address }] }),
    });
    ({ browser, bridge } = env);
});
after(() => env.stop());
afterEach(() => browser.assertClean());

const noticeShown = (page) => page.evaluate(() => !document.getElementById('bridgeNotice').hidden);

test('a bridge that goes away shows one notice; back again, the page asks for a login with the name filled in', async () => {
    const ctx = await browser.newContext(bridge);
    const page = await ctx.newPage();
    await page.goto(ROOT);
    await page.waitForSelector('#loginOverlay:not([hidden])');
    await login(page, ADMIN, ADMIN_PASSWORD, true);
    await page.waitForSelector('#usersTable');
    // A reload restores the session from the tab: the login form never saw the name.
    await page.reload();
    await page.waitForSelector('#usersTable');
    assert.equal(await page.inputValue('#loginUsername'), '');
    assert.equal(await noticeShown(page), false);

    const back = bridge.restart(6000);
    await waitFor(async () => (await fetch(bridge.url('api/auth/info')).then(() => false, () => true)), 'the bridge to stop');
    // Cards, LED buttons and the diagnostics all fail without an answer.
    await page.click('#usersRefresh');
    await page.click('#ctlSegment');
    await page.click('#dbgHttpDiag');
    await page.waitForSelector('#bridgeNotice:not([hidden])');
    assert.equal(await page.textContent('#bridgeNotice strong'), 'Bridge unreachable');
    assert.equal(await page.locator('[role=alert]:visible', { hasText: 'unreachable' }).count(), 1);
    // The cards keep their own failure texts.
    await page.waitForFunction(() => document.getElementById('usersBody').textContent === 'Failed to load users.');
    assert.equal(await page.textContent('#errorToastText'), 'HTTP Diagnostics failed');
    assert.equal(await page.isVisible('#mainView'), true);

    await back;
    await page.waitForSelector('#bridgeNotice', { state: 'hidden', timeout: 20000 });
    await page.waitForSelector('#loginOverlay:not([hidden])');
    assert.equal(await page.inputValue('#loginUsername'), ADMIN);
    assert.equal(await page.textContent('#loginError'), 'Invalid credentials');
    await page.fill('#loginPassword', ADMIN_PASSWORD);
    await page.click('#loginSubmit');
    await page.waitForSelector('#usersTable');
    assert.equal(await noticeShown(page), false);
    await ctx.close();
});

test('a request that runs out of its own time limit is no sign of a missing bridge', async () => {
    const ctx = await browser.newContext(bridge);
    // Discovery that never answers: the page gives up after its 8 s.
    await ctx.route((u) => u.pathname === ROOT + 'api/v2/management/mdns/discover', () => {});
    const page = await ctx.newPage();
    await page.goto(ROOT);
    await page.waitForSelector('#loginOverlay:not([hidden])');
    await login(page, ADMIN, ADMIN_PASSWORD);
    await page.waitForSelector('#registryTable');
    await page.click('#registryScan');
    await page.waitForSelector('#errorToast:not([hidden])', { timeout: 20000 });
    assert.equal(await page.textContent('#errorToastText'), 'mDNS scan failed. Check the logs.');
    assert.equal(await noticeShown(page), false);
    await ctx.close();
});
