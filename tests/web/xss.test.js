// Text from the network is shown as text: a markup probe as alias, hostname and typed login name
// shows literally, runs nothing (no dialog: the fixture fails on one), adds no image and fetches nothing.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import {
    startEnv, ADMIN, ADMIN_PASSWORD, openPage, login, testConfig,
} from './support/fixture.js';

const PROBE = '<img src=x onerror=alert(1)>';

let env, browser, bridge;
before(async () => {
    env = await startEnv({
        fakes: [{ first: '127.0.163.1', count: 1 }],
        config: ([f]) => testConfig({
            controllers: [
                { hostname: PROBE, ethIp: f.devices[0].address, alias: PROBE, lastFirmwareVersion: '2.1.0' },
                { hostname: 'plain-host', ethIp: '127.0.163.2', alias: PROBE },
            ],
        }),
    });
    ({ browser, bridge } = env);
});
after(() => env.stop());
afterEach(() => browser.assertClean());

// Any sign that the probe became markup: an image element, a request for "x".
async function assertInert(page, requests) {
    assert.equal(await page.evaluate(() => document.querySelectorAll('img[src=x], img[onerror]').length), 0);
    assert.equal(await page.evaluate(() => Array.from(document.images).filter((i) => !i.src.endsWith('.png')).length), 0);
    assert.deepEqual(requests.filter((u) => /\/x($|\?)/.test(new URL(u).pathname)), []);
}

test('the probe as alias, hostname and typed login name shows literally and runs nowhere', async () => {
    const { ctx, page } = await openPage(browser, bridge);
    const requests = [];
    page.on('request', (r) => requests.push(r.url()));
    // Typed as a login name: refused, and it lands in the limiter's table as text.
    await login(page, PROBE, 'Wrong-Passwort-12');
    await page.waitForSelector('#loginError:not([hidden])');
    await login(page, ADMIN, ADMIN_PASSWORD);
    await page.waitForSelector('#mainView:not([hidden])');
    await page.waitForSelector('#registryTable');
    const cells = await page.$$eval('#registryTable tbody tr', (trs) => trs.map((tr) => [tr.cells[1].textContent, tr.cells[2].textContent]));
    assert.deepEqual(cells.find((c) => c[1] === PROBE), [PROBE, PROBE]);
    assert.deepEqual(cells.find((c) => c[1] === 'plain-host'), [PROBE, 'plain-host']);
    // The dialogs that name the controller.
    const row = `#registryTable tr[data-hostname="${PROBE.replace(/"/g, '\\"')}"]`;
    await page.click(row + ' button[title="Edit controller"]');
    await page.waitForSelector('#dlgEditController[open]');
    assert.equal(await page.textContent('#dlgEditControllerTitle'), 'Edit — ' + PROBE);
    assert.equal(await page.inputValue('#editControllerAlias'), PROBE);
    await page.keyboard.press('Escape');
    await page.click(row + ' button[title="Delete"]');
    await page.waitForSelector('#dlgDeleteController[open]');
    assert.equal(await page.textContent('#deleteControllerName'), PROBE);
    await page.keyboard.press('Escape');
    // The header's chooser shows the label of the selected controller as text too.
    await page.waitForFunction((p) => document.body.innerText.split(p).length > 3, PROBE);
    // Everything the bridge sent has been drawn; give late answers a moment, then look again.
    await page.waitForTimeout(500);
    await assertInert(page, requests);
    // The typed name reached the bridge's limiter as it was typed.
    const load = await bridge.api('GET', 'api/v2/management/bridge-settings/rate-limit-load', { token: await bridge.login() });
    if (load.status === 200) assert.ok(JSON.stringify(load.body).includes(PROBE.replace(/</g, '\\u003c')) || JSON.stringify(load.body).includes(PROBE));
    await ctx.close();
});

test('the probe in the fragment of the address selects nothing and runs nowhere', async () => {
    const ctx = await browser.newContext(bridge);
    const page = await ctx.newPage();
    const requests = [];
    page.on('request', (r) => requests.push(r.url()));
    await page.goto('/Orventis-Bridge/#' + encodeURIComponent('"><img src=x onerror=alert(2)>'));
    await page.waitForSelector('#loginOverlay:not([hidden])');
    await login(page, ADMIN, ADMIN_PASSWORD);
    await page.waitForSelector('#registryTable');
    await page.waitForTimeout(500);
    await assertInert(page, requests);
    await ctx.close();
});
