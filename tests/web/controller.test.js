// The controller chooser, the configuration card and its read-only twin, LED control and raw data,
// against the real bridge and fake controllers on 127.0.165.x.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { startEnv } from './support/fixture.js';
import {
    XSS, OFFLINE, openWatched, selected, waitConfigLoaded, choose, fakeRequests, fakePaths, errorToast, hideToasts,
    assertProbeInert, waitFor,
} from './support/cards.js';

const MODERN = '127.0.165.1';   // card-1, card-2
const LEGACY = '127.0.165.10';  // old-1, firmware 1.9.0
const EDGE = '127.0.165.11';    // edge-1, firmware 2.0.0
const BADWIFI = '127.0.165.21'; // badwifi-1: clearwifi answers 500
const BADCFG = '127.0.165.22';  // badcfg-1: getconfigs answers a body that is not JSON
const SLOW = '127.0.165.23';    // slow-1: firmware 2.2.0, every answer after 1500 ms
const DOWN = '127.0.165.30';    // registered, nothing listens

const controllers = [
    { hostname: 'card-1', ethIp: MODERN, lastFirmwareVersion: '2.1.0', alias: 'Alpha ' + XSS },
    { hostname: 'card-2', ethIp: '127.0.165.2', lastFirmwareVersion: '2.1.0' },
    { hostname: 'old-1', ethIp: LEGACY, lastFirmwareVersion: '1.9.0', alias: 'Legacy' },
    { hostname: 'edge-1', ethIp: EDGE, lastFirmwareVersion: '2.0.0', alias: 'Edge' },
    { hostname: 'badwifi-1', ethIp: BADWIFI, lastFirmwareVersion: '2.1.0', alias: 'Bad wifi' },
    { hostname: 'badcfg-1', ethIp: BADCFG, lastFirmwareVersion: '2.1.0', alias: 'Bad config' },
    { hostname: 'slow-1', ethIp: SLOW, lastFirmwareVersion: '2.2.0', alias: 'Slow' },
    { hostname: 'down-1', ethIp: DOWN, lastFirmwareVersion: '2.1.0', alias: 'Down' },
];

let env, bridge, browser, token;
const fakes = {};

before(async () => {
    env = await startEnv({
        fakes: [
            { first: MODERN, count: 2, name: 'card' },
            { first: LEGACY, firmware: '1.9.0', name: 'old' },
            { first: EDGE, firmware: '2.0.0', name: 'edge' },
            { first: BADWIFI, name: 'badwifi', answers: { '/clearwifi': [500, 'nope'] } },
            { first: BADCFG, name: 'badcfg', answers: { '/getconfigs': [500, 'oops'] } },
            { first: SLOW, name: 'slow', firmware: '2.2.0', delayMs: 1500 },
        ],
        config: () => ({ ...OFFLINE, controllers, controllerEthTimeoutMs: 4000 }),
    });
    ({ bridge, browser } = env);
    [fakes.modern, fakes.legacy, fakes.edge, fakes.badwifi, fakes.badcfg, fakes.slow] = env.fakes;
    await bridge.setupAdmin();
    token = await bridge.login();
    // Controller state the configuration card reads back.
    const push = (h, c) => bridge.api('POST', 'api/v2/setup/setconfigs', { token, body: { [h]: c } });
    assert.equal((await push('card-1', { segments: 'TL;6.6/6.6/6.6', brightness: 20, wifiSsid: XSS, wifiPassword: 'stored-secret', wifiEnabled: true })).status, 200);
    assert.equal((await push('badwifi-1', { wifiSsid: 'HomeNet', wifiEnabled: true })).status, 200);
    assert.equal((await push('card-2', { segments: '10.10', brightness: 7, wifiSsid: 'Net2', wifiEnabled: true })).status, 200);
});

after(() => env.stop());
afterEach(() => browser.assertClean());

test('the chooser lists the registry sorted by label and selects the hostname of the address fragment', async () => {
    const { ctx, page } = await openWatched(env, { hash: 'card-2' });
    await waitConfigLoaded(page, 'card-2');
    const labels = await page.$$eval('#controllerSelect option', (os) => os.map((o) => o.textContent));
    assert.deepEqual(labels, ['Alpha ' + XSS, 'Bad config', 'Bad wifi', 'card-2', 'Down', 'Edge', 'Legacy', 'Slow']);
    assert.equal(await page.textContent('#controllerMenuLabel'), 'card-2');
    // Alias and hostname: the alias in bold, then "/ " and the hostname.
    const entry = page.locator('#controllerMenu [data-hostname="card-1"]');
    assert.equal(await entry.locator('strong').textContent(), 'Alpha ' + XSS);
    assert.equal(await entry.locator('small').first().textContent(), '/ card-1');
    assert.match(await entry.textContent(), /FW 2\.1\.0/);
    assert.equal(await page.evaluate(() => location.hash), '#card-2');
    await assertProbeInert(page);
    await ctx.close();
    // An unknown fragment selects the first entry.
    const other = await openWatched(env, { hash: 'nobody' });
    await waitConfigLoaded(other.page, 'card-1');
    assert.equal(await selected(other.page), 'card-1');
    await other.ctx.close();
});

test('a controller that is not up is not asked for its configuration and LED commands wait for a load', async () => {
    const { ctx, page, api } = await openWatched(env, { hash: 'down-1' });
    await page.waitForFunction(() => document.getElementById('statusBadge').title === 'DOWN', null, { timeout: 20000 });
    assert.equal(api.to('api/v2/setup/getconfigs').length, 0);
    assert.equal(await page.inputValue('#cfgSegments'), '');
    for (const [button, entry] of [['#ctlColourButton', 'Red'], ['#ctlFxButton', 'Chase']]) {
        await page.click(button);
        await page.click('.menu:not([hidden]) >> text=' + entry);
        assert.equal(await errorToast(page), 'Load the controller configuration first.');
        await hideToasts(page);
    }
    await page.click('#stressToggle');
    assert.equal(await errorToast(page), 'Load the controller configuration first.');
    assert.equal(await page.textContent('#stressToggle'), 'Start');
    assert.equal(api.all().filter((r) => r.path.startsWith('api/v2/ledcontrol/')).length, 0);
    await ctx.close();
});

test('Control and Raw Data send their bodies to the selected controller', async () => {
    const { ctx, page } = await openWatched(env, { hash: 'card-1' });
    await waitConfigLoaded(page, 'card-1');
    assert.equal(await page.evaluate(() => AppState.controller.totalSegments), 6);
    await fakes.modern.clearRequests(MODERN);
    const seg = (extra) => Array.from({ length: 6 }, (_, k) => ({ i: k + 1, ...extra }));

    await page.click('#ctlColourButton');
    await page.click('#ctlColourMenu >> text=Blue');
    let r = await fakeRequests(fakes.modern, MODERN, '/segmentsoverride');
    assert.equal(r[0].method, 'POST');
    assert.deepEqual(JSON.parse(r[0].body), seg({ c: 'B' }));

    await fakes.modern.clearRequests(MODERN);
    await page.click('#ctlFxButton');
    await page.click('#ctlFxMenu >> text=Knightrider');
    r = await fakeRequests(fakes.modern, MODERN, '/segmentsoverride');
    assert.deepEqual(JSON.parse(r[0].body), seg({ c: '*', f: 'k' }));

    await fakes.modern.clearRequests(MODERN);
    await page.click('#ctlSegment');
    await page.click('#ctlLeds');
    await page.click('#ctlClear');
    const ledPaths = async () => (await fakePaths(fakes.modern, MODERN)).filter((p) => !/health|getconfigs/.test(p)).sort();
    await waitFor(async () => (await ledPaths()).length >= 3, 'three commands');
    assert.deepEqual(await ledPaths(), ['GET /clear', 'GET /randomLeds', 'GET /randomSegments']);

    // Raw data: "clear" off sends the plain commands, on the override ones.
    for (const [override, segPath, ledPath] of [[false, '/segments', '/leds'], [true, '/segmentsoverride', '/ledsoverride']]) {
        await fakes.modern.clearRequests(MODERN);
        await page.setChecked('#rawClear', override);
        await page.fill('#rawSegments', '[{"i":2,"c":"G","fit":3}]');
        await page.click('#rawSegmentsSend');
        r = await fakeRequests(fakes.modern, MODERN, segPath);
        assert.deepEqual(JSON.parse(r[0].body), [{ i: 2, c: 'G', fit: 3 }]);
        await page.fill('#rawLeds', '[{"i":7,"c":"*"}]');
        await page.click('#rawLedsSend');
        r = await fakeRequests(fakes.modern, MODERN, ledPath);
        assert.deepEqual(JSON.parse(r[0].body), [{ i: 7, c: '*' }]);
    }
    await ctx.close();
});

test('raw data that is not JSON goes out as a list holding the text', async () => {
    const { ctx, page, api } = await openWatched(env, { hash: 'card-2' });
    await waitConfigLoaded(page, 'card-2');
    await page.setChecked('#rawClear', false);
    await page.fill('#rawLeds', 'hello');
    await page.click('#rawLedsSend');
    await waitFor(() => api.to('api/v2/ledcontrol/leds').length === 1, 'the leds request');
    assert.deepEqual(api.to('api/v2/ledcontrol/leds')[0].body, { controllers: [{ hostname: 'card-2', data: ['hello'] }] });
    await ctx.close();
});

test('the configuration form: stored password masked, save sends only what changed', async () => {
    const { ctx, page, api } = await openWatched(env, { hash: 'card-1' });
    await waitConfigLoaded(page, 'card-1');
    assert.equal(await page.inputValue('#cfgSegments'), 'TL;6.6/6.6/6.6');
    assert.equal(await page.inputValue('#cfgBrightness'), '20');
    assert.equal(await page.inputValue('#cfgWifiSsid'), XSS);
    assert.equal(await page.inputValue('#cfgWifiPassword'), '**********');
    assert.equal(await page.isChecked('#cfgWifiEnabled'), true);
    assert.equal(await page.textContent('#infoTotalSegs'), '6');
    assert.equal(await page.textContent('#infoShelves'), '3');
    assert.equal(await page.textContent('#infoCorner'), 'Top Left');
    assert.equal(await page.textContent('#infoLedsPerShelf'), '12');
    assert.equal(await page.textContent('#infoFwVersion'), '2.1.0');
    assert.equal(await page.textContent('#infoHwVersion'), 'HW-1');
    assert.equal(await page.inputValue('#cfgEthMac'), 'AA:BB:CC:00:00:01');
    assert.equal(await page.getAttribute('#statusBadge', 'title'), 'UP');
    await assertProbeInert(page);

    await page.click('#cfgSave');
    await page.waitForTimeout(300);
    assert.equal(api.to('api/v2/setup/setconfigs').length, 0);

    await fakes.modern.clearRequests(MODERN);
    await page.fill('#cfgBrightness', '33');
    const answered = page.waitForResponse((r) => r.url().endsWith('/api/v2/setup/setconfigs'));
    await page.click('#cfgSave');
    await waitFor(() => api.to('api/v2/setup/setconfigs').length === 1, 'the save');
    assert.deepEqual(api.to('api/v2/setup/setconfigs')[0].body, { 'card-1': { brightness: 33 } });
    const sent = await fakeRequests(fakes.modern, MODERN, '/setconfigs');
    assert.deepEqual(JSON.parse(sent[0].body), { brightness: 33, autoreboot: true });
    // Saved values are the new snapshot once the answer is in: a second save sends nothing.
    assert.equal((await answered).status(), 200);
    await page.waitForFunction(() => AppState.config.initial.brightness === '33');
    await page.click('#cfgSave');
    await page.waitForTimeout(300);
    assert.equal(api.to('api/v2/setup/setconfigs').length, 1);
    await ctx.close();
});

test('Save sends nothing until the selected controller has been read; late answers of another are dropped', async () => {
    const { ctx, page, api } = await openWatched(env, { hash: 'card-2' });
    await waitConfigLoaded(page, 'card-2');
    assert.equal(await page.inputValue('#cfgSegments'), '10.10');
    // The slow controller answers after 1.5 s: until then there is nothing to compare with.
    await choose(page, 'slow-1');
    assert.equal(await page.inputValue('#cfgSegments'), '');
    await page.fill('#cfgBrightness', '9');
    await page.click('#cfgSave');
    assert.equal(await errorToast(page), 'Load the controller configuration first.');
    assert.equal(api.to('api/v2/setup/setconfigs').length, 0);
    // Back to card-2 while slow-1 is still being asked: its late health answer (firmware 2.2.0) must
    // not land on card-2, nor start a configuration read.
    await hideToasts(page);
    await choose(page, 'card-2');
    await waitConfigLoaded(page, 'card-2');
    await fakeRequests(fakes.slow, SLOW, '/health').catch(() => {});
    await page.waitForTimeout(2500);
    assert.equal(await selected(page), 'card-2');
    assert.equal(await page.textContent('#infoFwVersion'), '2.1.0');
    assert.equal(await page.inputValue('#cfgSegments'), '10.10');
    assert.equal(await page.inputValue('#cfgBrightness'), '7');
    assert.equal(api.to('api/v2/setup/getconfigs').filter((r) => r.body.controllers[0].hostname === 'slow-1').length, 0);
    await ctx.close();
});

test('a controller whose configuration could not be read shows the load error', async () => {
    const { ctx, page } = await openWatched(env, { hash: 'badcfg-1' });
    assert.equal(await errorToast(page), 'Error while loading the configuration');
    assert.equal(await page.evaluate(() => AppState.config.initial), null);
    await page.fill('#cfgBrightness', '5');
    await hideToasts(page);
    await page.click('#cfgSave');
    assert.equal(await errorToast(page), 'Load the controller configuration first.');
    await ctx.close();
});

test('forgetting the Wi-Fi succeeds only when the controller did it', async () => {
    // The controller refuses: the bridge answers 200 with an ERROR result, the form keeps the network.
    let { ctx, page } = await openWatched(env, { hash: 'badwifi-1' });
    await waitConfigLoaded(page, 'badwifi-1');
    assert.equal(await page.inputValue('#cfgWifiSsid'), 'HomeNet');
    assert.equal(await page.isEnabled('#cfgWifiForget'), true);
    await page.click('#cfgWifiForget');
    assert.equal(await errorToast(page), 'Error while removing the WiFi connection');
    assert.equal(await page.inputValue('#cfgWifiSsid'), 'HomeNet');
    await fakeRequests(fakes.badwifi, BADWIFI, '/clearwifi');
    await ctx.close();

    ({ ctx, page } = await openWatched(env, { hash: 'card-2' }));
    await waitConfigLoaded(page, 'card-2');
    assert.equal(await page.inputValue('#cfgWifiSsid'), 'Net2');
    await page.click('#cfgWifiForget');
    await fakeRequests(fakes.modern, '127.0.165.2', '/clearwifi');
    await page.waitForFunction(() => document.getElementById('cfgWifiSsid').value === '');
    assert.equal(await page.inputValue('#cfgWifiPassword'), '');
    assert.equal(await page.isEnabled('#cfgWifiForget'), false);
    assert.equal(await page.isVisible('#errorToast'), false);
    await ctx.close();
});

test('firmware below 2.0.0 locks the network part and the modern effects; 2.0.0 locks nothing', async () => {
    const { ctx, page } = await openWatched(env, { hash: 'old-1' });
    await waitConfigLoaded(page, 'old-1');
    const state = () => page.evaluate(() => ({
        wifiLocked: document.getElementById('cfgWifiBody').classList.contains('locked'),
        ethIp: document.getElementById('cfgEthIp').disabled,
        ethSwitch: document.getElementById('cfgEthEnabled').disabled,
        wifiSwitch: document.getElementById('cfgWifiEnabled').disabled,
        badges: ['cfgEthLockBadge', 'cfgWifiLockBadge'].map((id) => !document.getElementById(id).hidden),
        fx: Array.from(document.querySelectorAll('#ctlFxMenu [role=menuitem]')).filter((b) => b.disabled).map((b) => b.firstChild.textContent),
    }));
    assert.deepEqual(await state(), { wifiLocked: true, ethIp: true, ethSwitch: true, wifiSwitch: true, badges: [true, true], fx: ['Odd/Even', 'Pulse', 'Wave'] });
    assert.equal(await page.textContent('#infoFwVersion'), '1.9.0');
    await choose(page, 'edge-1');
    await waitConfigLoaded(page, 'edge-1');
    assert.deepEqual(await state(), { wifiLocked: false, ethIp: false, ethSwitch: false, wifiSwitch: false, badges: [false, false], fx: [] });
    await ctx.close();
});

test('without the role setup the read-only card shows the configuration', async () => {
    // Each page login took a session; at five per user the test's own is gone by now.
    const r = await bridge.api('POST', 'api/v2/management/users', { token: await bridge.login(), body: { username: 'viewer', password: 'Viewer-Passwort-12', roles: ['ledcontrol'] } });
    assert.equal(r.status < 300, true, JSON.stringify(r.body));
    const { ctx, page } = await openWatched(env, { hash: 'card-2', user: 'viewer', password: 'Viewer-Passwort-12' });
    assert.equal(await page.isVisible('#cardConfig'), false);
    assert.equal(await page.isVisible('#cardConfigReadOnly'), true);
    await page.waitForFunction(() => document.getElementById('roSegments').textContent === '10.10', null, { timeout: 20000 });
    assert.equal(await page.textContent('#roBrightness'), '7');
    assert.equal(await page.textContent('#roEthBadge'), 'Enabled');
    assert.equal(await page.textContent('#roEthIp'), '127.0.165.2');
    assert.equal(await page.textContent('#roEthMac'), 'AA:BB:CC:00:00:01');
    await choose(page, 'card-1');
    await page.waitForFunction(() => document.getElementById('roSegments').textContent === 'TL;6.6/6.6/6.6', null, { timeout: 20000 });
    assert.equal(await page.textContent('#roWifiSsid'), XSS);
    await assertProbeInert(page);
    await ctx.close();
});

test('chip icon and status badge answer Enter and Space; the badge asks the health of all controllers', async () => {
    const { ctx, page, api } = await openWatched(env, { hash: 'card-2' });
    await waitConfigLoaded(page, 'card-2');
    assert.equal(await page.getAttribute('#ethLinkIcon', 'title'), 'Ethernet connected');
    assert.equal(await page.getAttribute('#wifiLinkIcon', 'title'), 'Wi-Fi disconnected');
    api.clear();
    await page.focus('#controllerChip');
    await page.keyboard.press('Enter');
    await waitFor(() => api.to('api/v2/management/controllers').length === 1, 'the list reload');
    // A rebuild ends with a device change: the selection stays and is read afresh.
    await waitFor(() => api.to('api/v2/setup/getconfigs').length === 1, 'the new read');
    assert.equal(await selected(page), 'card-2');
    api.clear();
    await page.focus('#statusBadge');
    await page.keyboard.press(' ');
    await waitFor(() => api.to('api/v2/management/health').some((r) => r.method === 'GET'), 'the health of all');
    await page.waitForFunction(() => document.getElementById('statusBadge').title === 'UP');
    assert.equal(api.to('api/v2/setup/getconfigs').length, 0);
    await choose(page, 'down-1');
    await page.waitForFunction(() => document.getElementById('statusBadge').title === 'DOWN', null, { timeout: 20000 });
    await ctx.close();
});

test('Wi-Fi scan: the networks as a menu and a notification; choosing one fills the SSID', async () => {
    const { ctx, page } = await openWatched(env, { hash: 'card-1' });
    await waitConfigLoaded(page, 'card-1');
    await page.click('#cfgWifiNetworksButton');
    assert.deepEqual(await page.$$eval('#cfgWifiNetworks [role=menuitem]', (b) => b.map((x) => x.textContent)), ['No scan performed']);
    await page.keyboard.press('Escape');
    await page.click('#cfgWifiScan');
    assert.equal(await page.isDisabled('#cfgWifiScan'), true);
    assert.equal(await page.isDisabled('#cfgWifiNetworksButton'), true);
    await page.waitForSelector('#infoToast:not([hidden])', { timeout: 30000 });
    assert.equal(await page.textContent('#infoToastTitle'), 'WiFi scan completed');
    assert.deepEqual(await page.$$eval('#infoToastBody div > div', (d) => d.map((x) => x.textContent)), ['FakeNet — -42 dBm', 'OtherNet — -71 dBm']);
    assert.equal(await page.isVisible('#cfgWifiNetworks'), true);
    assert.deepEqual(await page.$$eval('#cfgWifiNetworks [role=menuitem]', (b) => b.map((x) => x.textContent)), ['FakeNet -42 dBm', 'OtherNet -71 dBm']);
    await page.click('#cfgWifiNetworks >> text=OtherNet');
    assert.equal(await page.inputValue('#cfgWifiSsid'), 'OtherNet');
    assert.equal(await page.isEnabled('#cfgWifiScan'), true);
    await fakeRequests(fakes.modern, MODERN, '/wifiscan');
    // Another controller has not been scanned: its list starts empty again.
    await choose(page, 'card-2');
    await waitConfigLoaded(page, 'card-2');
    await page.click('#cfgWifiNetworksButton');
    assert.deepEqual(await page.$$eval('#cfgWifiNetworks [role=menuitem]', (b) => b.map((x) => x.textContent)), ['No scan performed']);
    await ctx.close();
});

test('a change that needs a reboot: the warning, then the controller is read again after 5 s', async () => {
    const { ctx, page, api } = await openWatched(env, { hash: 'card-2' });
    await waitConfigLoaded(page, 'card-2');
    // The password shows as text only while its button is held.
    await page.fill('#cfgWifiPassword', 'new-secret-1');
    await page.hover('#cfgWifiShow');
    await page.mouse.down();
    assert.equal(await page.getAttribute('#cfgWifiPassword', 'type'), 'text');
    await page.mouse.up();
    assert.equal(await page.getAttribute('#cfgWifiPassword', 'type'), 'password');
    api.clear();
    await page.click('#cfgSave');
    await page.waitForSelector('#infoToast.toast-warning:not([hidden])');
    assert.equal(await page.textContent('#infoToastTitle'), 'Reboot');
    assert.equal(await page.textContent('#infoToastBody'), 'The controller will reboot. Reloading the config in 5s.');
    assert.deepEqual(api.to('api/v2/setup/setconfigs')[0].body, { 'card-2': { wifiPassword: 'new-secret-1' } });
    const sent = await fakeRequests(fakes.modern, '127.0.165.2', '/setconfigs');
    assert.deepEqual(JSON.parse(sent.at(-1).body), { wifiPassword: 'new-secret-1', autoreboot: true });
    const savedAt = Date.now();
    await waitFor(() => api.to('api/v2/management/health').length >= 1, 'the health fetch after the reboot', 20000);
    assert.ok(Date.now() - savedAt >= 4000, 'read again after ' + (Date.now() - savedAt) + ' ms');
    await waitFor(() => api.to('api/v2/setup/getconfigs').length >= 1, 'the configuration read after the reboot');
    await ctx.close();
});

test('a user who may not list the controllers sees the chooser unavailable', async () => {
    const r = await bridge.api('POST', 'api/v2/management/users', { token: await bridge.login(), body: { username: 'visitor', password: 'Visitor-Passwort-12', roles: [] } });
    assert.ok(r.status < 300, JSON.stringify(r.body));
    const { ctx, page } = await openWatched(env, { user: 'visitor', password: 'Visitor-Passwort-12' });
    await page.waitForFunction(() => document.querySelector('#controllerSelect option') && document.querySelector('#controllerSelect option').textContent === '(unavailable)');
    assert.equal(await page.textContent('#controllerMenuLabel'), '—');
    assert.equal(await page.isDisabled('#controllerMenu [role=menuitem]'), true);
    await ctx.close();
});

test('a user with only "setup" picks a controller and loads its configuration', async () => {
    const r = await bridge.api('POST', 'api/v2/management/users', { token: await bridge.login(), body: { username: 'fitter', password: 'Fitter-Passwort-12', roles: ['setup'] } });
    assert.ok(r.status < 300, JSON.stringify(r.body));
    const { ctx, page } = await openWatched(env, { user: 'fitter', password: 'Fitter-Passwort-12' });
    assert.equal(await page.isVisible('#cardConfig'), true);
    await waitConfigLoaded(page, 'card-1');
    assert.equal(await page.textContent('#controllerMenuLabel'), 'Alpha ' + XSS);
    await choose(page, 'card-2');
    await waitConfigLoaded(page, 'card-2');
    assert.equal(await page.inputValue('#cfgSegments'), '10.10');
    assert.equal(await page.inputValue('#cfgBrightness'), '7');
    await assertProbeInert(page);
    await ctx.close();
});

test('a brightness outside 1-40 is refused in the page; one reported outside it shows a hint', async () => {
    const { ctx, page, api } = await openWatched(env, { hash: 'card-2' });
    await waitConfigLoaded(page, 'card-2');
    assert.equal(await page.isVisible('#cfgBrightnessHint'), false);
    for (const typed of ['99', '0', '2.5', '']) {
        await page.fill('#cfgBrightness', typed);
        await page.click('#cfgSave');
        await page.waitForSelector('#cfgBrightnessHint:not([hidden])');
        assert.equal(await page.textContent('#cfgBrightnessHint'), 'Enter a whole number from 1 to 40.');
        assert.equal(await page.getAttribute('#cfgBrightness', 'aria-invalid'), 'true');
    }
    // Other changes wait with it: nothing at all is sent.
    await page.fill('#cfgSegments', '9.9');
    await page.click('#cfgSave');
    await page.waitForTimeout(300);
    assert.equal(api.to('api/v2/setup/setconfigs').length, 0);
    await page.fill('#cfgBrightness', '40');
    assert.equal(await page.getAttribute('#cfgBrightness', 'aria-invalid'), null);
    assert.equal(await page.isVisible('#cfgBrightnessHint'), false);
    await page.fill('#cfgSegments', '10.10');
    await page.click('#cfgSave');
    await waitFor(() => api.to('api/v2/setup/setconfigs').length === 1, 'the save');
    assert.deepEqual(api.to('api/v2/setup/setconfigs')[0].body, { 'card-2': { brightness: 40 } });
    await ctx.close();

    // The controller itself holds 128: shown as it is, marked, and never sent back unless changed.
    const token = await bridge.login();
    assert.equal((await bridge.api('POST', 'api/v2/setup/setconfigs', { token, body: { 'card-2': { brightness: 128 } } })).status, 200);
    const again = await openWatched(env, { hash: 'card-2' });
    await waitConfigLoaded(again.page, 'card-2');
    assert.equal(await again.page.inputValue('#cfgBrightness'), '128');
    assert.equal(await again.page.getAttribute('#cfgBrightness', 'aria-invalid'), 'true');
    assert.equal(await again.page.textContent('#cfgBrightnessHint'), 'The controller reports 128, outside 1-40.');
    await again.page.fill('#cfgSegments', '10.11');
    await again.page.click('#cfgSave');
    await waitFor(() => again.api.to('api/v2/setup/setconfigs').length === 1, 'the save');
    assert.deepEqual(again.api.to('api/v2/setup/setconfigs')[0].body, { 'card-2': { segments: '10.11' } });
    await again.ctx.close();
    assert.equal((await bridge.api('POST', 'api/v2/setup/setconfigs', { token, body: { 'card-2': { brightness: 7, segments: '10.10' } } })).status, 200);
});
