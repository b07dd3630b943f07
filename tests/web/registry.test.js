// The "Controllers" and "Users" cards: tables, and every change through their dialogs, against a
// real bridge with fake controllers on 127.0.160.x.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import {
    startEnv, ADMIN, ADMIN_PASSWORD, waitFor, login, openLoggedIn, focusedId, testConfig,
} from './support/fixture.js';

let env, browser, bridge, fakes, legacy;
before(async () => {
    env = await startEnv({
        fakes: [{ first: '127.0.160.1', count: 1, firmware: '2.1.0' }, { first: '127.0.160.2', count: 1, firmware: '1.6.0' }],
        config: ([f, l]) => testConfig({
            controllers: [
                { hostname: f.devices[0].hostname, ethIp: f.devices[0].address, alias: 'Alpha shelf', lastFirmwareVersion: '2.1.0' },
                { hostname: 'legacy-1', ethIp: l.devices[0].address, wifiIp: '127.0.160.99', lastFirmwareVersion: '1.6.0' },
            ],
            users: [
                { username: 'operator', password: 'Operator-Pass-12', roles: ['ledcontrol'] },
                { username: 'doomed', password: 'Doomed-Passwort-12', roles: ['ledcontrol'] },
            ],
        }),
    });
    ({ browser, bridge } = env);
    [fakes, legacy] = env.fakes;
});
after(() => env.stop());
afterEach(() => browser.assertClean());

// The texts of a table's body cells, row by row.
const tableRows = (page, id) => page.evaluate((tid) => Array.from(document.querySelectorAll('#' + tid + ' tbody tr'))
    .map((tr) => Array.from(tr.cells).map((td) => td.textContent.trim())), id);

// Bodies of the page's requests to a path ending, as they are sent.
function recordRequests(page, suffix) {
    const seen = [];
    page.on('request', (r) => {
        const u = new URL(r.url());
        if (u.pathname.endsWith(suffix)) seen.push({ method: r.method(), path: u.pathname, query: u.search, body: r.postDataJSON() });
    });
    return seen;
}

const toastText = (page) => page.evaluate(() => ({
    title: document.getElementById('infoToastTitle').textContent,
    body: document.getElementById('infoToastBody').textContent,
    error: document.getElementById('errorToast').hidden ? null : document.getElementById('errorToastText').textContent,
}));

test('the registry table lists the controllers with their live state', async () => {
    const { ctx, page } = await openLoggedIn(browser, bridge);
    await page.waitForSelector('#registryTable');
    const [a] = fakes.devices;
    const b = { ...legacy.devices[0], hostname: 'legacy-1' };
    const rows = await tableRows(page, 'registryTable');
    assert.deepEqual(rows.map((r) => r.slice(1, 6)), [
        ['Alpha shelf', a.hostname, 'ETH', a.address, '—'],
        ['—', b.hostname, 'ETH', b.address, '127.0.160.99'],
    ]);
    assert.match(rows[0][6], /FW 2\.1\.0/);
    assert.match(rows[1][6], /FW 1\.6\.0/);
    // Below 2.0.0 the pill is red whatever the catalogue holds.
    assert.equal(await page.$eval(`#registryTable tr[data-hostname="${b.hostname}"] .fw-cell .badge`, (e) => e.className), 'badge badge-red');
    // Health: the fakes answer, so both dots turn green titled "UP".
    await page.waitForSelector(`#registryTable tr[data-hostname="${a.hostname}"] .dot.dot-green[title="UP"]`);
    await page.waitForSelector(`#registryTable tr[data-hostname="${b.hostname}"] .dot.dot-green[title="UP"]`);
    // Every icon-only control is named by its title.
    const unnamed = await page.evaluate(() => Array.from(document.querySelectorAll('#cardControllers button'))
        .filter((bt) => !bt.textContent.trim() || bt.querySelector('.ic'))
        .filter((bt) => !bt.textContent.trim() && bt.getAttribute('aria-label') !== bt.title).length);
    assert.equal(unnamed, 0);
    await page.click('#registryHealth');
    await page.waitForFunction(() => !document.getElementById('registryHealth').disabled);
    await ctx.close();
});

test('add by address, edit and delete a controller through the dialogs', async () => {
    const { ctx, page } = await openLoggedIn(browser, bridge);
    await page.waitForSelector('#registryTable');
    const posts = recordRequests(page, '/api/v2/management/controllers');
    const patches = recordRequests(page, '/api/v2/management/controllers/LEGACY-42');

    await page.click('#registryAddLegacy');
    await page.waitForSelector('#dlgAddLegacy[open]');
    assert.equal(await page.isDisabled('#addLegacySubmit'), true);
    await page.fill('#addLegacyAlias', '  Old shelf  ');
    await page.fill('#addLegacyEthIp', '   ');
    assert.equal(await page.isDisabled('#addLegacySubmit'), true);
    await page.fill('#addLegacyEthIp', ' 127.0.160.42 ');
    assert.equal(await page.isDisabled('#addLegacySubmit'), false);
    await page.click('#addLegacySubmit');
    await page.waitForSelector('#dlgAddLegacy:not([open])', { state: 'attached' });
    await page.waitForSelector('#registryTable tr[data-hostname="LEGACY-42"]');
    const post = posts.find((p) => p.method === 'POST');
    assert.deepEqual(post.body, { hostname: 'LEGACY-42', ethIp: '127.0.160.42', wifiIp: null, lastFirmwareVersion: null, alias: 'Old shelf' });
    assert.deepEqual(await toastText(page), { title: 'Controller added', body: 'Legacy controller "LEGACY-42" has been added.', error: null });
    const listed = (await bridge.api('GET', 'api/v2/management/controllers', { token: await bridge.login() })).body;
    assert.ok(listed.some((c) => c.hostname === 'LEGACY-42' && c.alias === 'Old shelf' && c.ethIp === '127.0.160.42'));

    // Edit: the dialog is titled by the hostname and filled with the controller's values.
    await page.click('#registryTable tr[data-hostname="LEGACY-42"] button[title="Edit controller"]');
    await page.waitForSelector('#dlgEditController[open]');
    assert.equal(await page.textContent('#dlgEditControllerTitle'), 'Edit — LEGACY-42');
    assert.equal(await page.inputValue('#editControllerEthIp'), '127.0.160.42');
    assert.equal(await page.inputValue('#editControllerWifiIp'), '');
    assert.equal(await page.inputValue('#editControllerAlias'), 'Old shelf');
    assert.equal(await page.inputValue('#editControllerConnectivity'), 'ETH');
    assert.equal(await focusedId(page), 'editControllerEthIp');
    // A refused change shows the bridge's text and keeps the dialog.
    await page.fill('#editControllerEthIp', 'not-an-address');
    await page.click('#editControllerSave');
    await page.waitForSelector('#errorToast:not([hidden])');
    assert.match((await toastText(page)).error, /^Failed to update controller: ./);
    assert.notEqual((await toastText(page)).error, 'Failed to update controller: Unknown error');
    assert.equal(await page.textContent('#editControllerSave'), 'Save');
    await page.fill('#editControllerEthIp', ' 127.0.160.43 ');
    await page.fill('#editControllerWifiIp', '   ');
    await page.fill('#editControllerAlias', ' Renamed ');
    await page.selectOption('#editControllerConnectivity', 'WIFI');
    await page.click('#editControllerSave');
    await page.waitForSelector('#dlgEditController:not([open])', { state: 'attached' });
    const patch = patches.filter((p) => p.method === 'PATCH').pop();
    assert.deepEqual(patch.body, { alias: 'Renamed', ethIp: '127.0.160.43', wifiIp: null, connectivity: 'WIFI' });
    assert.deepEqual((await toastText(page)).body, 'Controller "LEGACY-42" has been updated.');
    // The card's own success takes its older error away.
    assert.equal((await toastText(page)).error, null);
    await page.waitForFunction(() => {
        const tr = document.querySelector('#registryTable tr[data-hostname="LEGACY-42"]');
        return tr && tr.cells[1].textContent === 'Renamed' && tr.cells[3].textContent === 'WIFI';
    });

    // Delete: the dialog names the hostname in bold.
    await page.click('#registryTable tr[data-hostname="LEGACY-42"] button[title="Delete"]');
    await page.waitForSelector('#dlgDeleteController[open]');
    assert.equal(await page.textContent('#deleteControllerName'), 'LEGACY-42');
    assert.equal((await page.textContent('#dlgDeleteController p')).trim(), 'Remove LEGACY-42 from the configuration?');
    await page.click('#deleteControllerSubmit');
    await page.waitForSelector('#dlgDeleteController:not([open])', { state: 'attached' });
    await page.waitForSelector('#registryTable tr[data-hostname="LEGACY-42"]', { state: 'detached' });
    assert.equal(patches.filter((p) => p.method === 'DELETE').length, 1);
    assert.equal((await toastText(page)).body, 'Controller "LEGACY-42" has been removed from the configuration.');
    await ctx.close();
});

test('the users table: badges, own account not deletable, actions named', async () => {
    const { ctx, page } = await openLoggedIn(browser, bridge);
    await page.waitForSelector('#usersTable');
    const rows = await tableRows(page, 'usersTable');
    const admin = rows.find((r) => r[0] === ADMIN);
    assert.ok(admin);
    assert.deepEqual(await page.$$eval(`#usersTable tr[data-username="${ADMIN}"] .badge`, (bs) => bs.map((b) => b.textContent)),
        ['setup', 'management', 'ledcontrol']);
    const own = await page.$(`#usersTable tr[data-username="${ADMIN}"] button[title="Cannot delete own account"]`);
    assert.ok(own);
    assert.equal(await own.isDisabled(), true);
    const other = await page.$('#usersTable tr[data-username="operator"] button[title="Delete"]');
    assert.equal(await other.isDisabled(), false);
    for (const t of ['Edit roles', 'Change password']) {
        assert.equal(await page.$eval(`#usersTable tr[data-username="operator"] button[title="${t}"]`, (b) => b.getAttribute('aria-label')), t);
    }
    await ctx.close();
});

test('add, edit, set the password of and delete a user through the dialogs; roles always in order', async () => {
    const { ctx, page } = await openLoggedIn(browser, bridge);
    await page.waitForSelector('#usersTable');
    const sent = recordRequests(page, '');
    const userCalls = () => sent.filter((s) => s.path.includes('/api/v2/management/users') && s.method !== 'GET');

    await page.click('#usersAdd');
    await page.waitForSelector('#dlgAddUser[open]');
    assert.equal(await focusedId(page), 'addUserName');
    const labels = await page.$$eval('#addUserRoles .check-row label', (ls) => ls.map((l) => l.textContent));
    assert.deepEqual(labels, ['Setup — Edit controller settings', 'Management — Bridge administration', 'Led Control']);
    assert.deepEqual(await page.$$eval('#addUserRoles input', (is) => is.map((i) => i.checked)), [false, false, true]);
    // A password the bridge refuses: its text in the dialog.
    await page.fill('#addUserName', ' newbie ');
    await page.fill('#addUserPassword', 'weak');
    await page.click('#addUserSubmit');
    await page.waitForSelector('#addUserAlert:not([hidden])');
    const refusal = await bridge.api('POST', 'api/v2/management/users',
        { token: await bridge.login(), body: { username: 'x2', password: 'weak', roles: [] } });
    assert.equal(await page.textContent('#addUserAlert'), refusal.body.error);
    // Ticked in another order, sent in the fixed order.
    await page.fill('#addUserPassword', 'Newbie-Passwort-12');
    await page.click('label[for=addUserRole_management]');
    await page.click('label[for=addUserRole_setup]');
    await page.click('#addUserSubmit');
    await page.waitForSelector('#dlgAddUser:not([open])', { state: 'attached' });
    assert.deepEqual(userCalls().pop().body, { username: 'newbie', password: 'Newbie-Passwort-12', roles: ['setup', 'management', 'ledcontrol'] });
    assert.equal((await toastText(page)).body, 'User "newbie" has been created.');
    await page.waitForSelector('#usersTable tr[data-username="newbie"]');

    // Edit: rename and drop a role; the path names the user before the edit.
    await page.click('#usersTable tr[data-username="newbie"] button[title="Edit roles"]');
    await page.waitForSelector('#dlgEditUser[open]');
    assert.equal(await page.inputValue('#editUserName'), 'newbie');
    assert.deepEqual(await page.$$eval('#editUserRoles input', (is) => is.map((i) => i.checked)), [true, true, true]);
    await page.fill('#editUserName', ' veteran ');
    await page.click('label[for=editUserRole_management]');
    await page.click('#editUserSubmit');
    await page.waitForSelector('#dlgEditUser:not([open])', { state: 'attached' });
    const patch = userCalls().pop();
    assert.equal(patch.method, 'PATCH');
    assert.equal(patch.path.endsWith('/api/v2/management/users/newbie'), true);
    assert.deepEqual(patch.body, { username: 'veteran', roles: ['setup', 'ledcontrol'] });
    assert.equal((await toastText(page)).body, 'User "veteran" has been updated.');
    await page.waitForSelector('#usersTable tr[data-username="veteran"]');

    // Set a password: empty is refused in the page.
    await page.click('#usersTable tr[data-username="veteran"] button[title="Change password"]');
    await page.waitForSelector('#dlgUserPassword[open]');
    assert.equal(await page.textContent('#dlgUserPasswordTitle'), 'Change password — veteran');
    const before = userCalls().length;
    await page.click('#userPasswordSubmit');
    assert.equal(await page.textContent('#userPasswordAlert'), 'Password is required.');
    assert.equal(userCalls().length, before);
    await page.fill('#userPasswordNew', 'Veteran-Passwort-34');
    await page.click('#userPasswordSubmit');
    await page.waitForSelector('#dlgUserPassword:not([open])', { state: 'attached' });
    const put = userCalls().pop();
    assert.equal(put.method, 'PUT');
    assert.ok(put.path.endsWith('/api/v2/management/users/veteran/password'));
    assert.deepEqual(put.body, { password: 'Veteran-Passwort-34' });
    assert.equal((await toastText(page)).body, 'Password for "veteran" has been updated.');
    assert.ok(await bridge.login('veteran', 'Veteran-Passwort-34'));

    // Delete.
    await page.click('#usersTable tr[data-username="doomed"] button[title="Delete"]');
    await page.waitForSelector('#dlgDeleteUser[open]');
    assert.equal((await page.textContent('#dlgDeleteUser p')).trim(), 'Delete user doomed?');
    await page.click('#deleteUserSubmit');
    await page.waitForSelector('#dlgDeleteUser:not([open])', { state: 'attached' });
    await page.waitForSelector('#usersTable tr[data-username="doomed"]', { state: 'detached' });
    assert.equal(userCalls().pop().method, 'DELETE');
    assert.equal((await toastText(page)).body, 'User "doomed" has been deleted.');
    await ctx.close();
});

test('a user without "management" never sees the two cards', async () => {
    const { ctx, page } = await openLoggedIn(browser, bridge, 'operator', 'Operator-Pass-12');
    assert.equal(await page.isVisible('#cardUsers'), false);
    assert.equal(await page.isVisible('#cardControllers'), false);
    // Their loads still ran and were refused, leaving the hidden cards with their failure texts.
    await waitFor(async () => (await page.textContent('#usersBody')) === 'Failed to load users.', 'the users failure text');
    await ctx.close();
});

test('firmware cells follow the catalogue; an upload is asked with the hostname and file in the query', async () => {
    const ctx = await browser.newContext(bridge);
    // The catalogue stands for the remote manifest the bridge would relay.
    await ctx.route('**/api/v2/management/updatefw/firmwares', (route) => route.fulfill({
        json: {
            firmwares: [
                { filename: 'fw_2.1.0.bin', version: '2.1.0', staged: true, orphan: false },
                { filename: 'fw_2.3.0.bin', version: '2.3.0', staged: false, orphan: false },
                { filename: 'fw_3.0.0.bin', version: '3.0.0', staged: false, orphan: false },
            ],
        },
    }));
    const page = await ctx.newPage();
    await page.goto('/Orventis-Bridge/');
    await page.waitForSelector('#loginOverlay:not([hidden])');
    await login(page, ADMIN, ADMIN_PASSWORD);
    await page.waitForSelector('#registryTable');
    const modern = `#registryTable tr[data-hostname="${fakes.devices[0].hostname}"] .fw-cell`;
    await page.waitForSelector(modern + ' button[title="OTA reflash 2.1.0"]');
    const cell = await page.$eval(modern, (td) => ({
        pill: td.querySelector('.badge').className,
        signs: Array.from(td.querySelectorAll('[title]')).map((e) => e.title),
    }));
    // A newer major in the catalogue: the pill is yellow and the USB sign shows.
    assert.equal(cell.pill, 'badge badge-yellow');
    assert.deepEqual(cell.signs, ['OTA reflash 2.1.0', 'Major upgrade 3.0.0 available — USB flash required']);
    const old = await page.$eval('#registryTable tr[data-hostname="legacy-1"] .fw-cell', (td) => ({
        pill: td.querySelector('.badge').className,
        signs: Array.from(td.querySelectorAll('[title]')).map((e) => e.title),
    }));
    assert.equal(old.pill, 'badge badge-red');
    assert.deepEqual(old.signs, ['Major upgrade 3.0.0 available — USB flash required']);
    // The upload: the bridge holds no such staged file here, so it refuses with its own text.
    const asked = [];
    page.on('request', (r) => { if (r.url().includes('/api/v2/setup/updatefw')) asked.push(r); });
    await page.click(modern + ' button[title="OTA reflash 2.1.0"]');
    await page.waitForSelector('#errorToast:not([hidden])');
    assert.equal(asked.length, 1);
    assert.equal(asked[0].method(), 'POST');
    assert.equal(asked[0].postData(), null);
    const q = new URL(asked[0].url()).searchParams;
    assert.equal(q.get('hostname'), fakes.devices[0].hostname);
    assert.equal(q.get('firmware'), 'fw_2.1.0.bin');
    assert.match(await page.textContent('#errorToastText'), /^OTA update failed: ./);
    assert.equal(await page.isDisabled(modern + ' button[title="OTA reflash 2.1.0"]'), false);
    await ctx.close();
});

test('mDNS scan: new controllers get an "Add" row, an empty scan keeps them, "Add" registers', async () => {
    const ctx = await browser.newContext(bridge);
    let answer = [];
    // Discovery stands in for multicast on the network.
    await ctx.route('**/api/v2/management/mdns/discover', (route) => route.fulfill({ json: answer }));
    const page = await ctx.newPage();
    await page.goto('/Orventis-Bridge/');
    await page.waitForSelector('#loginOverlay:not([hidden])');
    await login(page, ADMIN, ADMIN_PASSWORD);
    await page.waitForSelector('#registryTable');
    const posts = recordRequests(page, '/api/v2/management/controllers');

    await page.click('#registryScan');
    await page.waitForFunction(() => document.getElementById('infoToastBody').textContent === 'No new controller found on the network.');
    assert.equal(await page.textContent('#infoToastTitle'), 'mDNS scan complete');

    answer = [
        { hostname: 'fresh-1', ip: '127.0.160.50', fwVersion: '2.1.0' },
        { hostname: 'legacy-1', ethIp: '127.0.160.2', fwVersion: '1.6.0' },
        { hostname: 'configured-1', ethIp: '127.0.160.51', alreadyConfigured: true },
    ];
    await page.click('#registryScan');
    await page.waitForSelector('#registryTable tr[data-discovered="fresh-1"]');
    // Three answers, one row that can be added: the count is of the rows.
    assert.equal(await page.textContent('#infoToastBody'), '1 new controller detected.');
    assert.deepEqual(await page.$$eval('#registryTable tr[data-discovered]', (trs) => trs.map((t) => t.getAttribute('data-discovered'))), ['fresh-1']);
    assert.equal(await page.textContent('#registryTable tr[data-discovered="fresh-1"] .badge'), 'new');

    answer = [];
    await page.click('#registryScan');
    await page.waitForFunction(() => !document.getElementById('registryScan').disabled);
    await page.waitForSelector('#registryTable tr[data-discovered="fresh-1"]');

    // Announced without addresses: the address it answered from is sent as the Ethernet address.
    await page.click('#registryTable tr[data-discovered="fresh-1"] button');
    await page.waitForSelector('#registryTable tr[data-hostname="fresh-1"]');
    assert.deepEqual(posts.filter((p) => p.method === 'POST').pop().body,
        { hostname: 'fresh-1', ethIp: '127.0.160.50', wifiIp: null, lastFirmwareVersion: '2.1.0' });
    assert.equal(await page.textContent('#infoToastBody'), 'Controller "fresh-1" has been added.');
    assert.equal(await page.$('#registryTable tr[data-discovered="fresh-1"]'), null);
    await ctx.close();
});
