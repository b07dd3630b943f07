// axe-core over every card a user sees, logged in as each role: no contrast, name or label
// violation of WCAG 2 A/AA and no contrast left undecided, also on the tinted rows of staged,
// failed and orphaned entries; and every icon glyph at 4.5:1 against what it is drawn on.
// Fake controllers on 127.0.169.x.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { startEnv, login, ROOT, testConfig } from './support/fixture.js';
import { axeViolations, glyphContrastFaults } from './support/axe.js';
import { standInManifests, fulfillJson as json } from './support/cards.js';

const USERS = [
    ['admin', 'Admin-Passwort-12', ['setup', 'management', 'ledcontrol']],
    ['manager', 'Manager-Passwort-12', ['management']],
    ['operator', 'Operator-Passwort-12', ['ledcontrol']],
    ['fitter', 'Fitter-Passwort-12', ['setup']],
];
let env, browser, bridge;
before(async () => {
    env = await startEnv({
        fakes: [{ first: '127.0.169.1', count: 2, name: 'ax' }, { first: '127.0.169.10', firmware: '1.9.0', name: 'axold' }],
        config: ([f, old]) => testConfig({
            withAdmin: false,
            users: USERS.map(([username, password, roles]) => ({ username, password, roles })),
            controllers: [
                { hostname: f.devices[0].hostname, ethIp: f.devices[0].address, alias: 'Front window', lastFirmwareVersion: '2.1.0' },
                { hostname: f.devices[1].hostname, ethIp: f.devices[1].address, wifiIp: '127.0.169.99', lastFirmwareVersion: '2.1.0' },
                { hostname: old.devices[0].hostname, ethIp: old.devices[0].address, lastFirmwareVersion: '1.9.0' },
                { hostname: 'gone-1', ethIp: '127.0.169.30', lastFirmwareVersion: '2.1.0' },
            ],
        }),
    });
    ({ browser, bridge } = env);
});
after(() => env.stop());
afterEach(() => browser.assertClean());

test('every card passes axe for each role, the staged, failed and orphaned rows included', async () => {
    for (const [user, password, roles] of USERS) {
        const ctx = await browser.newContext(bridge, { viewport: { width: 1280, height: 800 } });
        await standInManifests(ctx, {
            'api/v2/management/self-update/download': (r) => json(r, 422, { error: 'Verification failed', verificationError: 'SHA256_MISMATCH' }),
            'api/v2/management/mdns/discover': (r) => json(r, 200, [{ hostname: 'ax-new', ethIp: '127.0.169.50', fwVersion: '2.1.0' }]),
        });
        const page = await ctx.newPage();
        await page.goto(ROOT + '#' + env.fakes[0].devices[0].hostname);
        await page.waitForSelector('#loginOverlay:not([hidden])');
        assert.deepEqual(await axeViolations(page), [], 'login overlay');
        await login(page, user, password);
        await page.waitForSelector('#mainView:not([hidden])');
        await page.waitForFunction(() => document.getElementById('statusBadge').title === 'UP');
        // Reading a configuration takes "setup" or "ledcontrol".
        if (!roles.includes('management') || roles.length > 1) await page.waitForFunction(() => AppState.config.loadedFor);
        if (roles.includes('management')) {
            await page.waitForSelector('#usersTable');
            await page.waitForSelector('#registryTable .dot-red');
            await page.click('#registryScan');
            await page.waitForSelector('#registryTable tr[data-discovered]');
            await page.waitForSelector('#fwBody tbody tr');
            // A failed staging: the red row with its retry button.
            await page.click('#suBody tbody tr:nth-child(3) button[title="Download and stage"]');
            await page.waitForSelector('#suBody tr.row-danger');
            await page.waitForSelector('#bsLoadBody table, #bsLoadBody div');
            await page.click('#dbgTrigButton');
            await page.click('#dbgTrigMenu >> text=dumpSessions');
            await page.waitForSelector('#dbgTrigStatus:not([hidden])');
        }
        await page.evaluate(() => { for (const id of ['errorToast', 'infoToast']) document.getElementById(id).hidden = true; });
        assert.deepEqual(await axeViolations(page, { incomplete: true }), [], user);
        assert.deepEqual(await glyphContrastFaults(page), [], user);
        // The notifications, over whatever lies below them.
        await page.evaluate(() => { for (const id of ['errorToast', 'infoToast', 'bridgeNotice']) document.getElementById(id).hidden = false; });
        assert.deepEqual(await axeViolations(page), [], user + ' with the notifications');
        await ctx.close();
    }
});
