// Login, first-user setup and the session of the web client, against real bridges.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import {
    Bridge, Browser, ROOT, ADMIN, ADMIN_PASSWORD, waitFor, openPage, login, focusedId, testConfig,
} from './support/fixture.js';

const UTF8_USER = 'gruss';
const UTF8_PASSWORD = 'Grüße-Passwort-12';
const LIMITED = 'limited';

function usersConfig({ allowRememberMe = false } = {}) {
    return testConfig({
        allowRememberMe,
        users: [
            { username: UTF8_USER, password: UTF8_PASSWORD, roles: ['ledcontrol'] },
            { username: LIMITED, password: 'Limited-Passwort-12', roles: ['ledcontrol'] },
            { username: 'changer', password: 'Changer-Passwort-12', roles: ['ledcontrol'] },
        ],
    });
}

let browser, firstRun, plain, remembering;
before(async () => {
    browser = await new Browser().start();
    // Made before they start, so that the end stops the others when one fails to start.
    [firstRun, plain, remembering] = [new Bridge(), new Bridge(), new Bridge()];
    await Promise.all([
        firstRun.start({ config: testConfig({ withAdmin: false }) }),
        plain.start({ config: usersConfig() }),
        remembering.start({ config: usersConfig({ allowRememberMe: true }) }),
    ]);
});
after(async () => {
    if (browser) await browser.stop();
    await Promise.all([firstRun, plain, remembering].map((b) => b && b.stop()));
});
afterEach(() => browser.assertClean());

const open = (bridge, context) => openPage(browser, bridge, context);
const visible = (page, sel) => page.isVisible(sel);

test('first start shows the setup overlay alone, then login with the name filled in', async () => {
    const { ctx, page } = await open(firstRun);
    assert.equal(await visible(page, '#setupOverlay'), true);
    assert.equal(await visible(page, '#loginOverlay'), false);
    assert.equal(await visible(page, '#mainView'), false);
    assert.equal(await focusedId(page), 'setupUsername');
    // A weak password: the bridge's policy text shows in the setup overlay.
    await page.fill('#setupUsername', '  ' + ADMIN + '  ');
    await page.fill('#setupPassword', 'short');
    await page.click('#setupSubmit');
    await page.waitForSelector('#setupError:not([hidden])');
    const r = await firstRun.api('POST', 'api/auth/setup', { body: { username: 'x', password: 'short' } });
    assert.equal(await page.textContent('#setupError'), r.body.error);
    assert.notEqual(r.body.error, '');
    await page.fill('#setupPassword', ADMIN_PASSWORD);
    await page.click('#setupSubmit');
    await page.waitForSelector('#loginOverlay:not([hidden])');
    assert.equal(await visible(page, '#setupOverlay'), false);
    assert.equal(await page.inputValue('#loginUsername'), ADMIN);
    assert.equal(await focusedId(page), 'loginPassword');
    assert.equal(await visible(page, '#loginError'), false);
    // The trimmed name is the account.
    await login(page, ADMIN, ADMIN_PASSWORD);
    await page.waitForSelector('#mainView:not([hidden])');
    assert.equal(await page.textContent('#userLabel'), ADMIN);
    await ctx.close();
});

test('login overlay at start, a wrong password, then the roles rule', async () => {
    const { ctx, page } = await open(plain);
    assert.equal(await visible(page, '#loginOverlay'), true);
    assert.equal(await visible(page, '#loginError'), false);
    assert.equal(await visible(page, '#rememberMeRow'), false);
    assert.equal(await focusedId(page), 'loginSubmit');
    await login(page, ADMIN, 'Wrong-Passwort-12');
    await page.waitForSelector('#loginError:not([hidden])');
    assert.equal(await page.textContent('#loginError'), 'Invalid credentials');
    assert.equal(await page.inputValue('#loginPassword'), '');
    assert.equal(await focusedId(page), 'loginPassword');
    // A user with "ledcontrol" only sees the always-shown cards and the read-only configuration.
    await login(page, UTF8_USER, UTF8_PASSWORD);
    await page.waitForSelector('#mainView:not([hidden])');
    const shown = await page.evaluate(() => Array.from(document.querySelectorAll('#mainView section.card'))
        .filter((s) => !s.hidden).map((s) => s.id));
    assert.deepEqual(shown, ['cardControl', 'cardStressTest', 'cardRawData', 'cardConfigReadOnly', 'cardDebug']);
    // In "Debug", the bridge's own actions are for "management" only.
    assert.equal(await visible(page, '#dbgHttpDiag'), false);
    assert.equal(await visible(page, '#dbgTrigButton'), false);
    await ctx.close();
});

test('too many attempts show the wait the bridge asks for', async () => {
    const { ctx, page } = await open(plain);
    let last = null;
    page.on('response', (r) => { if (r.url().endsWith('/api/auth/login')) last = r; });
    for (let i = 0; i < 3; i++) {
        await login(page, LIMITED, 'Wrong-Passwort-12');
        await waitFor(async () => last && last.status() === 401, 'a refused login');
        last = null;
    }
    await login(page, LIMITED, 'Wrong-Passwort-12');
    await waitFor(async () => last && last.status() === 429, 'a rate-limited login');
    const seconds = parseInt(await last.headerValue('retry-after'), 10);
    assert.ok(seconds > 0);
    await waitFor(async () => (await page.textContent('#loginError')).startsWith('Too many'), 'the 429 text');
    assert.equal(await page.textContent('#loginError'), 'Too many login attempts. Try again in ' + seconds + ' second(s).');
    await ctx.close();
});

test('header discipline: Basic of UTF-8 at login, no token on info, login or files, Bearer on the rest', async () => {
    const ctx = await browser.newContext(plain);
    const page = await ctx.newPage();
    const seen = [];
    page.on('request', async (r) => seen.push({ url: r.url(), auth: (await r.allHeaders()).authorization }));
    await page.goto(ROOT);
    await page.waitForSelector('#loginOverlay:not([hidden])');
    await login(page, UTF8_USER, UTF8_PASSWORD);
    await page.waitForSelector('#mainView:not([hidden])');
    const token = await page.evaluate(() => Auth.token);
    // After an interactive login the user's tooltip lists the roles.
    await page.hover('#userMenuButton');
    await page.waitForSelector('#tooltip:not([hidden])');
    assert.equal(await page.textContent('#tooltip'), 'ledcontrol');
    await page.click('#userMenuButton');
    await page.click('#menuDisconnect');
    await page.waitForSelector('#loginOverlay:not([hidden])');
    await waitFor(() => seen.every((s) => 'auth' in s), 'request headers');
    const path = (u) => new URL(u).pathname.slice(ROOT.length);
    const basic = 'Basic ' + Buffer.from(UTF8_USER + ':' + UTF8_PASSWORD, 'utf8').toString('base64');
    let protectedSeen = 0;
    for (const s of seen) {
        const p = path(s.url);
        if (p === 'api/auth/login') assert.equal(s.auth, basic, p);
        else if (p.startsWith('api/v2/') || p === 'api/auth/logout' || p === 'api/auth/change-password') {
            assert.equal(s.auth, 'Bearer ' + token, p);
            protectedSeen++;
        } else assert.equal(s.auth, undefined, p);
    }
    assert.ok(seen.some((s) => path(s.url) === 'api/auth/info'));
    assert.ok(seen.some((s) => path(s.url) === 'api/auth/logout'));
    assert.ok(protectedSeen >= 2);
    // The logout ended the token on the bridge, and no URL ever carried it.
    assert.equal((await plain.api('GET', 'api/v2/management/users', { token })).status, 401);
    assert.ok(seen.every((s) => !s.url.includes(token)));
    assert.ok(!plain.log().includes(token));
    await ctx.close();
});

test('a revoked session brings the login overlay once, whatever the number of refused answers', async () => {
    const { ctx, page } = await open(plain);
    await login(page, ADMIN, ADMIN_PASSWORD);
    await page.waitForSelector('#mainView:not([hidden])');
    await page.waitForSelector('#usersTable');
    // All three roles: every card, the configuration editable.
    const shown = await page.evaluate(() => Array.from(document.querySelectorAll('#mainView section.card'))
        .filter((s) => !s.hidden).map((s) => s.id));
    assert.deepEqual(shown, ['cardControl', 'cardStressTest', 'cardRawData', 'cardConfig', 'cardDebug', 'cardUsers',
        'cardControllers', 'cardSelfUpdate', 'cardFirmwares', 'cardBridgeSettings']);
    assert.equal(await visible(page, '#dbgHttpDiag'), true);
    const token = await page.evaluate(() => Auth.token);
    assert.equal((await plain.api('POST', 'api/auth/logout', { token })).status < 300, true);
    // Count how often the overlay is brought up: each time sets the error box's text.
    await page.evaluate(() => {
        window.__overlayShown = 0;
        new MutationObserver(() => { window.__overlayShown++; })
            .observe(document.getElementById('loginError'), { childList: true, characterData: true, subtree: true });
    });
    let refused = 0;
    page.on('response', (r) => { if (r.status() === 401) refused++; });
    await page.evaluate(() => startCards());
    await page.waitForSelector('#loginOverlay:not([hidden])');
    await waitFor(() => refused >= 2, 'several refused answers');
    await page.waitForTimeout(300);
    assert.equal(await page.textContent('#loginError'), 'Invalid credentials');
    assert.equal(await visible(page, '#loginError'), true);
    assert.equal(await visible(page, '#mainView'), false);
    assert.equal(await page.inputValue('#loginPassword'), '');
    assert.equal(await focusedId(page), 'loginPassword');
    assert.equal(await page.evaluate(() => window.__overlayShown), 1);
    assert.equal(await page.evaluate(() => Auth.token), null);
    await ctx.close();
});

test('the next protected request after a revoke shows "Invalid credentials" with the password emptied', async () => {
    const { ctx, page } = await open(plain);
    await login(page, ADMIN, ADMIN_PASSWORD);
    await page.waitForSelector('#usersTable');
    const token = await page.evaluate(() => Auth.token);
    await plain.api('POST', 'api/auth/logout', { token });
    await page.evaluate(() => { document.getElementById('loginPassword').value = 'left-over'; });
    await page.click('#usersRefresh');
    await page.waitForSelector('#loginOverlay:not([hidden])');
    assert.equal(await page.textContent('#loginError'), 'Invalid credentials');
    assert.equal(await page.inputValue('#loginPassword'), '');
    assert.equal(await focusedId(page), 'loginPassword');
    await ctx.close();
});

test('remember me: stored per tab only when allowed and ticked, gone in a new tab', async () => {
    // Not allowed: no box, nothing stored, a reload asks again.
    {
        const { ctx, page } = await open(plain);
        await login(page, ADMIN, ADMIN_PASSWORD);
        await page.waitForSelector('#mainView:not([hidden])');
        assert.equal(await page.evaluate(() => sessionStorage.getItem('orvbridge_session')), null);
        await page.reload();
        await page.waitForSelector('#loginOverlay:not([hidden])');
        await ctx.close();
    }
    // Allowed, not ticked: nothing stored; the choice is kept.
    {
        const { ctx, page } = await open(remembering);
        assert.equal(await visible(page, '#rememberMeRow'), true);
        assert.equal(await page.isChecked('#rememberMe'), false);
        await page.setChecked('#rememberMe', true);
        await login(page, ADMIN, ADMIN_PASSWORD, false);
        await page.waitForSelector('#mainView:not([hidden])');
        assert.equal(await page.evaluate(() => sessionStorage.getItem('orvbridge_session')), null);
        assert.equal(await page.evaluate(() => localStorage.getItem('orvbridge_remember_pref')), '0');
        await page.reload();
        await page.waitForSelector('#loginOverlay:not([hidden])');
        await ctx.close();
    }
    // Allowed and ticked: survives a reload of the tab, not a new tab; never in local storage.
    {
        const { ctx, page } = await open(remembering);
        await login(page, ADMIN, ADMIN_PASSWORD, true);
        await page.waitForSelector('#mainView:not([hidden])');
        const token = await page.evaluate(() => Auth.token);
        const stored = JSON.parse(await page.evaluate(() => sessionStorage.getItem('orvbridge_session')));
        assert.equal(stored.t, token);
        assert.equal(stored.u, ADMIN);
        assert.deepEqual([...stored.r].sort(), ['ledcontrol', 'management', 'setup']);
        assert.equal(await page.evaluate(() => localStorage.getItem('orvbridge_remember_pref')), '1');
        const local = await page.evaluate(() => JSON.stringify(Object.assign({}, localStorage)));
        assert.ok(!local.includes(token));
        for (let i = 0; i < 2; i++) {
            await page.reload();
            await page.waitForSelector('#mainView:not([hidden])');
            assert.equal(await page.textContent('#userLabel'), ADMIN);
        }
        // A restored session shows the name without the roles tooltip.
        assert.equal(await page.getAttribute('#userMenuButton', 'aria-description'), null);
        await page.waitForSelector('#usersTable');
        // A new tab of the same browser profile starts without the session; the box stays ticked.
        const tab = await ctx.newPage();
        await tab.goto(ROOT);
        await tab.waitForSelector('#loginOverlay:not([hidden])');
        assert.equal(await tab.isChecked('#rememberMe'), true);
        assert.equal(await tab.evaluate(() => sessionStorage.getItem('orvbridge_session')), null);
        // Logout clears the stored session of the first tab.
        await page.click('#userMenuButton');
        await page.click('#menuDisconnect');
        await page.waitForSelector('#loginOverlay:not([hidden])');
        assert.equal(await page.evaluate(() => sessionStorage.getItem('orvbridge_session')), null);
        await ctx.close();
    }
    // Allowed and ticked, then the bridge rejects the stored token: the first protected request
    // brings the overlay back and the stored session is gone.
    {
        const { ctx, page } = await open(remembering);
        await login(page, ADMIN, ADMIN_PASSWORD, true);
        await page.waitForSelector('#usersTable');
        await remembering.api('POST', 'api/auth/logout', { token: await page.evaluate(() => Auth.token) });
        await page.reload();
        await page.waitForSelector('#loginOverlay:not([hidden])');
        assert.equal(await page.textContent('#loginError'), 'Invalid credentials');
        assert.equal(await page.evaluate(() => sessionStorage.getItem('orvbridge_session')), null);
        await ctx.close();
    }
});

test('own password change: refused in the page below the policy, else sent, then a fresh login', async () => {
    const { ctx, page } = await open(remembering);
    await login(page, 'changer', 'Changer-Passwort-12', true);
    await page.waitForSelector('#mainView:not([hidden])');
    const sent = [];
    page.on('request', (r) => { if (r.url().endsWith('/api/auth/change-password')) sent.push(r.postDataJSON()); });
    await page.click('#userMenuButton');
    await page.click('#menuChangePassword');
    await page.waitForSelector('#dlgChangePassword[open]');
    assert.equal(await focusedId(page), 'changePasswordCurrent');
    assert.equal(await page.inputValue('#changePasswordUser'), 'changer');
    assert.equal(await page.getAttribute('#changePasswordNew', 'readonly'), '');
    // The field takes input only once the user goes to it.
    await page.click('#changePasswordNew');
    assert.equal(await page.getAttribute('#changePasswordNew', 'readonly'), null);
    const warning = 'Password must be at least 12 characters and include uppercase, lowercase, digit and special character.';
    for (const weak of ['Short-Pass1', 'No-Digits-Here!']) {
        await page.fill('#changePasswordCurrent', 'Changer-Passwort-12');
        await page.fill('#changePasswordNew', weak);
        await page.click('#changePasswordSubmit');
        await page.waitForSelector('#changePasswordAlert:not([hidden])');
        assert.equal(await page.textContent('#changePasswordAlert'), warning);
    }
    assert.equal(sent.length, 0);
    // A wrong current password: the bridge's text in the dialog.
    await page.fill('#changePasswordCurrent', 'Not-The-Current-1');
    await page.fill('#changePasswordNew', 'Changed-Passwort-34');
    await page.click('#changePasswordSubmit');
    await waitFor(async () => sent.length === 1 && !(await page.textContent('#changePasswordAlert')).startsWith('Password must'), 'the refusal');
    assert.ok((await page.textContent('#changePasswordAlert')).length > 0);
    await page.fill('#changePasswordCurrent', 'Changer-Passwort-12');
    await page.fill('#changePasswordNew', 'Changed-Passwort-34');
    await Promise.all([page.waitForNavigation(), page.click('#changePasswordSubmit')]);
    assert.deepEqual(sent[1], { currentPassword: 'Changer-Passwort-12', newPassword: 'Changed-Passwort-34' });
    await page.waitForSelector('#loginOverlay:not([hidden])');
    assert.equal(await page.evaluate(() => sessionStorage.getItem('orvbridge_session')), null);
    await login(page, 'changer', 'Changed-Passwort-34');
    await page.waitForSelector('#mainView:not([hidden])');
    await ctx.close();
});
