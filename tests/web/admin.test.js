// Firmware catalogue, bridge self-update, bridge settings and the debug actions. The two remote
// manifests are stood in for by page.route on the operations that read them; settings and debug
// run against the real bridge. Fake controller on 127.0.167.1.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { startEnv, login, ROOT, ADMIN, ADMIN_PASSWORD } from './support/fixture.js';
import { XSS, OFFLINE, openWatched, waitConfigLoaded, errorToast, hideToasts, assertProbeInert, waitFor } from './support/cards.js';

const CTRL = '127.0.167.1';
let env, bridge, browser;

before(async () => {
    env = await startEnv({
        fakes: [{ first: CTRL, firmware: '2.0.0', name: 'adm' }],
        config: () => ({
            ...OFFLINE,
            controllers: [{ hostname: 'adm-1', ethIp: CTRL, lastFirmwareVersion: '2.0.0' }],
            appLogLevel: 'warn',
            globalLogLevel: 'TRACE',
            controllerEthTimeoutMs: 750,
            auth: { allowRememberMe: true, tokenExpiryHours: 24 },
        }),
    });
    ({ bridge, browser } = env);
    await bridge.setupAdmin();
});

after(() => env.stop());
afterEach(() => browser.assertClean());

const json = (route, status, body) => route.fulfill({ status, contentType: 'application/json', body: body === undefined ? '' : JSON.stringify(body) });

// A context whose manifest-backed operations answer from the given handlers.
async function openWithManifests(routes) {
    const ctx = await browser.newContext(bridge);
    for (const [rel, handler] of Object.entries(routes)) await ctx.route((u) => u.pathname === ROOT + rel, handler);
    return ctx;
}

async function loginIn(ctx) {
    const page = await browser.newPage(ctx);
    await page.goto(ROOT + '#adm-1');
    await page.waitForSelector('#loginOverlay:not([hidden])');
    await login(page, ADMIN, ADMIN_PASSWORD);
    await page.waitForSelector('#mainView:not([hidden])');
    return page;
}

const CATALOGUE = [
    { filename: 'orv_fw_2.1.0_20260301-101500-a.bin', version: '2.1.0', size: 524288, releaseDate: '2026-03-01T10:15:00Z', changelog: XSS + '\nsecond line', staged: true, stagedAt: '2026-03-02T00:00:00Z' },
    { filename: XSS, version: '2.2.0', size: 1000, releaseDate: '2026-04-01T00:00:00Z', changelog: null, staged: false, stagedAt: null },
    { filename: 'orv_fw_2.0.5_20260115-080000-b.bin', version: null, size: 2048, releaseDate: null, changelog: null, staged: true, stagedAt: null, orphan: true },
    { filename: 'orv_fw_3.0.0_20260501-000000-c.bin', version: '3.0.0', size: 4096, releaseDate: '2026-05-01T00:00:00+02:00', changelog: null, staged: true, stagedAt: null },
];

test('the firmware catalogue: order, badges, signs, dates, change log and file tooltip as text', async () => {
    let list = { firmwares: CATALOGUE };
    let gets = 0;
    const ctx = await openWithManifests({ 'api/v2/management/updatefw/firmwares': (r) => { gets++; return json(r, 200, list); } });
    const page = await loginIn(ctx);
    await page.waitForSelector('#fwBody tbody tr');
    const rows = await page.$$eval('#fwBody tbody tr', (trs) => trs.map((tr) => ({
        version: tr.querySelector('.badge').textContent,
        colour: tr.querySelector('.badge').className,
        date: tr.children[1].textContent,
        row: tr.className,
        signs: Array.from(tr.querySelectorAll('[role=img]')).map((s) => s.getAttribute('aria-label')),
        action: tr.querySelector('td.actions button').title,
    })));
    const jan15 = await page.evaluate(() => new Date(2026, 0, 15).toLocaleDateString());
    const may1 = await page.evaluate(() => new Date('2026-05-01T00:00:00+02:00').toLocaleDateString());
    assert.deepEqual(rows.map((r) => r.version), ['3.0.0', '2.2.0', '2.1.0', '2.0.5']);
    assert.deepEqual(rows.map((r) => r.colour), ['badge badge-green', 'badge badge-grey', 'badge badge-green', 'badge badge-yellow']);
    assert.equal(rows[0].date, may1);
    assert.equal(rows[3].date, jan15);
    assert.equal(rows[3].row, 'row-warning');
    assert.deepEqual(rows[3].signs, ['Staged locally but no longer present in the remote manifest']);
    assert.deepEqual(rows[2].signs, ['Signature verified']);
    assert.deepEqual(rows.map((r) => r.action), ['Delete staged firmware', 'Download and stage', 'Delete staged firmware', 'Delete staged firmware']);

    // Change log: a pop-up of text, its line break kept.
    await page.click('#fwBody button[title="Changelog v2.1.0"]');
    await page.waitForSelector('.popover');
    assert.equal(await page.textContent('.popover .popover-title'), 'Changelog v2.1.0');
    assert.equal(await page.textContent('.popover .popover-body'), XSS + '\nsecond line');
    await page.keyboard.press('Escape');
    // File name and size in the version badge's tooltip.
    await page.hover('#fwBody tbody tr:nth-child(2) .badge');
    await page.waitForSelector('#tooltip:not([hidden])');
    assert.deepEqual(await page.$$eval('#tooltip div', (ds) => ds.map((d) => d.textContent)), [XSS, '1.0 KB']);
    await page.hover('#fwBody tbody tr:nth-child(3) .badge');
    await page.waitForFunction(() => document.querySelector('#tooltip div') && document.querySelector('#tooltip div').textContent.startsWith('orv_fw_2.1.0'));
    assert.equal(await page.textContent('#tooltip .tip-dim'), '512.0 KB');
    await assertProbeInert(page);

    // The read-only firmware part of the selected controller (2.0.0) reads the staged entries.
    await waitConfigLoaded(page, 'adm-1');
    assert.equal(await page.evaluate(() => document.getElementById('roFirmwarePart').textContent),
        'OTA update available 2.0.0 → 2.1.0Major upgrade available 2.0.0 → 3.0.0 ');
    assert.equal(await page.getAttribute('#roFirmwarePart .ic-warning', 'title'), 'Major firmware update available : USB flashing required');

    list = { firmwares: [] };
    const before = gets;
    await page.click('#fwRefresh');
    await page.waitForFunction(() => document.getElementById('fwBody').textContent === 'No firmware available in the remote manifest.');
    assert.equal(gets, before + 1);
    assert.equal(await page.evaluate(() => document.getElementById('roFirmwarePart').hidden), true);
    await ctx.close();
});

test('staging and removing a firmware, and a catalogue that cannot be loaded', async () => {
    const sent = [];
    let stageAnswer = [200, { status: 'staged', filename: XSS, version: '2.2.0', sha256: 'ab', size: 1000 }];
    let listAnswer = [200, { firmwares: CATALOGUE }];
    let stageDelayMs = 1500;
    const ctx = await openWithManifests({
        'api/v2/management/updatefw/firmwares': (r) => json(r, ...listAnswer),
        'api/v2/management/updatefw/firmwares/stage': async (r) => {
            sent.push(['stage', r.request().postDataJSON()]);
            await new Promise((done) => setTimeout(done, stageDelayMs));
            return json(r, ...stageAnswer);
        },
        'api/v2/management/updatefw/firmwares/staged': (r) => { sent.push(['delete', new URL(r.request().url()).search, r.request().method()]); return json(r, 200, { status: 'deleted' }); },
    });
    const page = await loginIn(ctx);
    await page.waitForSelector('#fwBody tbody tr');
    await page.click('#fwBody button[title="Download and stage"]');
    // No progress comes from the bridge: an indeterminate bar and the time since the start.
    await page.waitForSelector('#fwProgress', { state: 'visible' });
    assert.equal(await page.getAttribute('#fwProgress', 'value'), null);
    assert.match(await page.textContent('#fwElapsed'), /^Staging 0:0\d$/);
    await page.waitForSelector('#infoToast:not([hidden])');
    stageDelayMs = 0;
    assert.equal(await page.textContent('#infoToastTitle'), 'Firmware staged');
    assert.equal(await page.textContent('#infoToastBody'), XSS + ' has been staged and verified.');
    assert.deepEqual(sent.shift(), ['stage', { firmware: XSS }]);
    assert.equal(await page.isVisible('#fwProgress'), false);

    stageAnswer = [409, { error: 'Firmware is not in the manifest: ' + XSS }];
    await page.waitForSelector('#fwBody button[title="Download and stage"]:not([disabled])');
    await page.click('#fwBody button[title="Download and stage"]');
    assert.equal(await errorToast(page), 'Firmware is not in the manifest: ' + XSS);
    await hideToasts(page);
    stageAnswer = [500, undefined];
    await page.waitForSelector('#fwBody button[title="Download and stage"]:not([disabled])');
    await page.click('#fwBody button[title="Download and stage"]');
    assert.equal(await errorToast(page), 'Firmware staging failed');
    await hideToasts(page);

    await page.waitForSelector('#fwBody tbody tr:nth-child(3) button[title="Delete staged firmware"]:not([disabled])');
    await page.click('#fwBody tbody tr:nth-child(3) button[title="Delete staged firmware"]');
    await page.waitForSelector('#infoToast:not([hidden])');
    assert.equal(await page.textContent('#infoToastTitle'), 'Firmware removed');
    assert.equal(await page.textContent('#infoToastBody'), CATALOGUE[0].filename + ' has been removed from staging.');
    assert.deepEqual(sent.filter((s) => s[0] === 'delete'), [['delete', '?firmware=' + encodeURIComponent(CATALOGUE[0].filename), 'DELETE']]);

    listAnswer = [502, { error: 'Invalid firmware manifest: ' + XSS }];
    await page.click('#fwRefresh');
    await page.waitForFunction(() => document.getElementById('fwBody').textContent.includes('Invalid firmware manifest'));
    assert.equal((await page.textContent('#fwBody')).trim(), 'Invalid firmware manifest: ' + XSS);
    assert.deepEqual(await page.evaluate(() => AppState.firmwareCatalogue), []);
    listAnswer = [500, 'not json'];
    await page.click('#fwRefresh');
    await page.waitForFunction(() => document.getElementById('fwBody').textContent.includes('Failed to load the firmware manifest.'));
    await assertProbeInert(page);
    await ctx.close();
});

test('against the real bridge, an unreachable firmware manifest shows the bridge\'s own error text', async () => {
    const direct = await bridge.api('GET', 'api/v2/management/updatefw/firmwares', { token: await bridge.login() });
    assert.ok(direct.status >= 400, 'status ' + direct.status);
    assert.equal(typeof direct.body.error, 'string');
    const { ctx, page } = await openWatched(env, {});
    await page.waitForSelector('#fwBody .text-red');
    // Two fetches of the manifest: only curl's timing ("after 0 ms") may differ between them.
    const untimed = (text) => text.replace(/after \d+ ms/g, 'after N ms');
    assert.equal(untimed((await page.textContent('#fwBody')).trim()), untimed(direct.body.error));
    assert.deepEqual(await page.evaluate(() => AppState.firmwareCatalogue), []);
    await ctx.close();
});

const RELEASES = {
    currentVersion: '1.4.0',
    launchMode: 'service',
    releases: [
        { version: '1.6.0', releaseDate: '2026-06-01T00:00:00Z', changelog: XSS, isNewer: true, isPrevious: false, isInstallable: true, isStaged: false, forceDisplay: false },
        { version: '1.5.0', isNewer: true, isPrevious: false, isInstallable: true, isStaged: false, forceDisplay: false },
        { version: '1.4.0', isNewer: false, isPrevious: false, isInstallable: false, isStaged: false, forceDisplay: false },
        { version: '1.3.0', isNewer: false, isPrevious: true, isInstallable: true, isStaged: false, forceDisplay: false },
        { version: '1.2.0', isNewer: false, isPrevious: false, isInstallable: false, isStaged: false, forceDisplay: false },
        { version: '1.1.0', isNewer: false, isPrevious: false, isInstallable: false, isStaged: true, forceDisplay: false },
        { version: '1.0.0', isNewer: false, isPrevious: false, isInstallable: true, isStaged: false, forceDisplay: true },
    ],
};

const releaseRows = (page) => page.$$eval('#suBody tbody tr', (trs) => trs.map((tr) => ({
    version: tr.querySelector('.badge').textContent,
    colour: tr.querySelector('.badge').className,
    info: tr.children[2].textContent,
    row: tr.className,
    actions: Array.from(tr.querySelectorAll('td.actions button')).map((b) => b.title),
    signs: Array.from(tr.querySelectorAll('td:first-child [role=img]')).map((s) => s.getAttribute('aria-label')),
})));

test('bridge versions: which show, staging failures by kind, retry, delete', async () => {
    const downloads = [];
    let answer;
    const ctx = await openWithManifests({
        'api/v2/management/self-update/check': (r) => json(r, 200, structuredClone(RELEASES)),
        'api/v2/management/self-update/download': (r) => { downloads.push(r.request().postDataJSON()); return json(r, ...answer); },
        'api/v2/management/self-update/staged': (r) => json(r, 200, { status: 'deleted', q: new URL(r.request().url()).search }),
    });
    const page = await loginIn(ctx);
    await page.waitForSelector('#suBody tbody tr');
    assert.equal(await page.textContent('#suCurrent'), 'v1.4.0');
    assert.equal(await page.getAttribute('#suCurrent', 'aria-description'), 'Running as a service');
    let rows = await releaseRows(page);
    assert.deepEqual(rows.map((r) => [r.version, r.info, r.colour, r.row]), [
        ['1.6.0', 'Newer', 'badge badge-green', 'row-success'],
        ['1.4.0', 'Current', 'badge badge-grey', ''],
        ['1.3.0', 'Previous', 'badge badge-yellow', 'row-muted'],
        ['1.0.0', 'Older', 'badge badge-grey', ''],
    ]);
    assert.deepEqual(rows.map((r) => r.actions), [['Download and stage'], [], ['Download and stage'], ['Download and stage']]);
    assert.equal(await page.isVisible('#suBody tbody tr:first-child button[title="Changelog v1.6.0"]'), true);
    assert.deepEqual(rows[1].signs, ['Currently running']);

    const failures = [
        [[422, { error: 'Verification failed', verificationError: 'SHA256_MISMATCH' }], 'SHA256 mismatch — bundle may be corrupted.'],
        [[422, { error: 'Verification failed', verificationError: 'SIGNATURE_INVALID' }], 'Signature invalid — bundle rejected.'],
        [[500, { error: 'Download failed: ' + XSS }], 'Download failed: ' + XSS],
        [[502, undefined], 'Download failed.'],
    ];
    for (const [a, text] of failures) {
        answer = a;
        await page.click('#suBody tbody tr:first-child button[title="Download and stage"], #suBody tbody tr:first-child button[title="Retry download"]');
        assert.equal(await errorToast(page), 'Failed to stage bridge update: ' + text);
        await hideToasts(page);
        rows = await releaseRows(page);
        assert.equal(rows[0].colour, 'badge badge-red');
        assert.equal(rows[0].row, 'row-danger');
        assert.deepEqual(rows[0].actions, ['Retry download']);
        await page.hover('#suBody tbody tr:first-child td.actions .ic-warning');
        await page.waitForFunction((t) => document.querySelector('#tooltip div') && document.querySelector('#tooltip div').textContent === t, text);
    }
    assert.deepEqual(downloads, Array(4).fill({ version: '1.6.0' }));

    answer = [200, { status: 'staged', version: '1.6.0' }];
    await page.click('#suBody tbody tr:first-child button[title="Retry download"]');
    await page.waitForSelector('#infoToast:not([hidden])');
    assert.equal(await page.textContent('#infoToastTitle'), 'Bridge update staged');
    assert.equal(await page.textContent('#infoToastBody'), 'Version 1.6.0 has been downloaded and verified.');
    rows = await releaseRows(page);
    assert.deepEqual(rows[0].actions, ['Apply & restart', 'Delete staged download']);
    assert.deepEqual(rows[0].signs, ['SHA256 & signature OK']);
    assert.equal(rows[0].row, 'row-warning');
    assert.equal(rows[0].colour, 'badge badge-green');

    await page.click('#suBody button[title="Delete staged download"]');
    await page.waitForFunction(() => !document.querySelector('#suBody button[title="Delete staged download"]'));
    assert.deepEqual((await releaseRows(page))[0].actions, ['Download and stage']);
    await assertProbeInert(page);
    await ctx.close();
});

test('a manifest that cannot be fetched shows the error text in the card', async () => {
    const ctx = await openWithManifests({
        'api/v2/management/self-update/check': (r) => json(r, 502, { error: 'Failed to fetch update manifest: ' + XSS }),
    });
    const page = await loginIn(ctx);
    await page.waitForSelector('#suBody .alert-error');
    assert.equal(await page.textContent('#suBody'), 'Failed to fetch update manifest: ' + XSS);
    await assertProbeInert(page);
    await ctx.close();
});

test('apply: countdown, then the page polls the bridge each second and reloads once it answers again', async () => {
    const staged = structuredClone(RELEASES);
    staged.releases[0].isStaged = true;
    const infoPolls = [];
    let applied = 0;
    const ctx = await openWithManifests({
        'api/v2/management/self-update/check': (r) => json(r, 200, staged),
        'api/v2/management/self-update/apply': (r) => { applied++; return json(r, 202, { status: 'applying', version: '1.6.0' }); },
    });
    const page = await loginIn(ctx);
    page.on('request', (req) => { if (req.url().endsWith('/api/auth/info')) infoPolls.push(Date.now()); });
    await page.waitForSelector('#suBody button[title="Apply & restart"]');
    await page.click('#suBody button[title="Apply & restart"]');
    await page.waitForSelector('#suBody .alert-success');
    assert.equal(applied, 1);
    assert.equal(await page.textContent('#suBody strong'), 'Applying v1.6.0 — bridge is restarting…');
    assert.match(await page.textContent('#suBody'), /The Bridge will be back in a few seconds\.Page reload in [45]s/);
    assert.equal(await page.isDisabled('#suRefresh'), true);
    // The bridge goes away for a while, as it does during a hand-over.
    const polled = infoPolls.length;
    let reloadedAt = 0;
    page.on('request', (req) => { if (req.isNavigationRequest() && !reloadedAt) reloadedAt = Date.now(); });
    const restartStart = Date.now();
    await bridge.restart(8000);
    const backAt = Date.now();
    await waitFor(() => reloadedAt, 'the reload', 20000);
    assert.ok(reloadedAt >= backAt - 1500, 'reloaded ' + (backAt - reloadedAt) + ' ms before the bridge was back');
    const polls = infoPolls.slice(polled).filter((t) => t < reloadedAt && t >= restartStart);
    assert.ok(polls.length >= 3, 'polls while the bridge was away: ' + polls.length);
    for (let i = 1; i < polls.length; i++) assert.ok(polls[i] - polls[i - 1] >= 800, 'polls ' + (polls[i] - polls[i - 1]) + ' ms apart');
    await page.waitForSelector('#loginOverlay:not([hidden])');
    await ctx.close();
});

test('bridge settings: loaded as stored, unknown log level kept, saved with the built-in defaults', async () => {
    const { ctx, page, api } = await openWatched(env, {});
    await page.waitForFunction(() => document.getElementById('bsTokenExpiry').value === '24');
    const form = () => page.evaluate(() => ({
        remember: document.getElementById('bsRememberMe').checked,
        expiry: document.getElementById('bsTokenExpiry').value,
        eth: document.getElementById('bsEthTimeout').value,
        wifi: document.getElementById('bsWifiTimeout').value,
        app: document.getElementById('bsAppLog').selectedOptions[0].textContent,
        global: document.getElementById('bsGlobalLog').selectedOptions[0].textContent,
        globalOptions: Array.from(document.getElementById('bsGlobalLog').options).map((o) => o.textContent),
        rate: document.getElementById('bsRateEnabled').checked,
        ipCap: document.getElementById('bsIpCap').value,
        status: ['bsApiV1', 'bsAutoReload', 'bsFwManifest', 'bsSelfUpdateManifest'].map((id) => [document.getElementById(id).textContent.trim(), document.getElementById(id).className]),
        autologin: !document.getElementById('bsAutologin').hidden,
    }));
    assert.deepEqual(await form(), {
        remember: true, expiry: '24', eth: '750', wifi: '1000', app: 'WARN', global: 'TRACE',
        globalOptions: ['DEBUG', 'INFO', 'WARN', 'TRACE'], rate: true, ipCap: '30',
        status: [['Enabled', 'badge badge-yellow'], ['Enabled', 'badge badge-green'], ['Overridden', 'badge badge-red'], ['Overridden', 'badge badge-red']],
        autologin: false,
    });
    await page.fill('#bsTokenExpiry', '');
    await page.fill('#bsIpUserRefill', '');
    await page.click('#bsSave');
    await page.waitForSelector('#bsSaveAlert.alert-success:not([hidden])');
    assert.equal(await page.textContent('#bsSaveAlert'), 'Settings saved.');
    const patch = api.to('api/v2/management/bridge-settings').filter((r) => r.method === 'PATCH');
    assert.equal(patch.length, 1);
    assert.deepEqual(patch[0].body, {
        allowRememberMe: true, tokenExpiryHours: 12, controllerEthTimeoutMs: 750, controllerWifiTimeoutMs: 1000,
        appLogLevel: 'WARN', globalLogLevel: null, rateLimitEnabled: true,
        rateLimitIpCapacity: 30, rateLimitIpRefillTokens: 30, rateLimitIpRefillSeconds: 600,
        rateLimitIpUserCapacity: 6, rateLimitIpUserRefillTokens: null, rateLimitIpUserRefillSeconds: 600,
        rateLimitMaxConcurrentPasswordChecks: 2,
    });
    // The answer is the settings after the change: the unknown level stayed as stored.
    const after = await form();
    assert.equal(after.expiry, '12');
    assert.equal(after.global, 'TRACE');
    await page.waitForSelector('#bsSaveAlert', { state: 'hidden', timeout: 6000 });

    // Switching the limiter off disables its numbers at once; a refused value shows the bridge's text.
    await page.setChecked('#bsRateEnabled', false);
    assert.equal(await page.isDisabled('#bsIpCap'), true);
    await page.setChecked('#bsRateEnabled', true);
    await page.fill('#bsTokenExpiry', '9000');
    await page.click('#bsSave');
    await page.waitForSelector('#bsSaveAlert.alert-error:not([hidden])');
    assert.equal(await page.textContent('#bsSaveAlert'), 'tokenExpiryHours must be between 1 and 8760');
    assert.equal(await page.isEnabled('#bsSave'), true);
    await ctx.close();
});

test('current load of the login limiter', async () => {
    await bridge.api('POST', 'api/auth/login', { basic: ['nobody', 'wrong-password-1'] });
    const { ctx, page } = await openWatched(env, {});
    await page.click('#bsLoadRefresh');
    await page.waitForSelector('#bsLoadBody table');
    const tables = await page.$$eval('#bsLoadBody > div', (ds) => ds.map((d) => ({
        title: d.querySelector('h3').textContent,
        heads: Array.from(d.querySelectorAll('th')).map((t) => t.textContent),
        first: Array.from(d.querySelectorAll('tbody tr:first-child td')).map((t) => t.textContent),
    })));
    assert.deepEqual(tables.map((t) => [t.title, t.heads]), [
        ['Per IP', ['IP', 'Tokens', 'Activity']],
        ['Per IP+user', ['IP', 'User', 'Tokens', 'Activity']],
    ]);
    assert.equal(tables[0].first[0], '127.0.0.1');
    assert.match(tables[0].first[1], /^\d+\/30$/);
    assert.equal(tables[0].first[2], 'just now');
    assert.equal(tables[1].first[1], 'nobody');
    await ctx.close();
});

test('debug actions: the monitors, the sessions and the HTTP diagnostics', async () => {
    const { ctx, page, api } = await openWatched(env, {});
    for (const [entry, path] of [['monitorEventLoops', 'monitor-event-loops'], ['monitorThreads', 'monitor-threads'], ['dumpSessions', 'dump-sessions']]) {
        await page.click('#dbgTrigButton');
        await page.click('#dbgTrigMenu >> text=' + entry);
        await waitFor(() => api.to('api/v2/debug/' + path).length === 1, path);
        // The bridge took it: a line beside the menu says so.
        await page.waitForFunction((t) => document.getElementById('dbgTrigStatus').textContent.trim() === t, entry + ' sent');
        assert.equal(api.to('api/v2/debug/' + path)[0].method, 'POST');
        assert.equal(api.to('api/v2/debug/' + path)[0].body, null);
    }
    await page.click('#dbgHttpDiag');
    await page.waitForSelector('#infoToast:not([hidden])');
    assert.equal(await page.textContent('#infoToastTitle'), 'HTTP Diagnostics');
    const lines = (await page.textContent('#infoToastBody pre')).split('\n');
    assert.equal(lines.length, 4);
    assert.match(lines[0], /^parallelism=\d+ poolSize=\d+$/);
    assert.match(lines[3], /^leased=\d+ available=\d+ pending=\d+ max=\d+$/);
    // Clearing the sessions ends this one too: the next protected request brings the login overlay.
    await page.click('#dbgTrigButton');
    await page.click('#dbgTrigMenu >> text=clearSessions');
    await waitFor(() => api.to('api/v2/debug/clear-sessions').length === 1, 'clear-sessions');
    await page.click('#dbgHttpDiag');
    await page.waitForSelector('#loginOverlay:not([hidden])');
    assert.equal(await page.textContent('#loginError'), 'Invalid credentials');
    await ctx.close();
});

test('the debug actions are for management only', async () => {
    const token = await bridge.login();
    const r = await bridge.api('POST', 'api/v2/management/users', { token, body: { username: 'led', password: 'Led-Passwort-123', roles: ['ledcontrol'] } });
    assert.ok(r.status < 300, JSON.stringify(r.body));
    const { ctx, page } = await openWatched(env, { user: 'led', password: 'Led-Passwort-123' });
    assert.equal(await page.isVisible('#cardDebug'), true);
    assert.equal(await page.isVisible('#infoFwVersion'), true);
    assert.equal(await page.isVisible('#dbgTrigButton'), false);
    assert.equal(await page.isVisible('#dbgHttpDiag'), false);
    assert.equal(await page.isVisible('#cardFirmwares'), false);
    await ctx.close();
});
