// Keyboard only: log in, open the menus and dialogs, press the chip icon and the status badge, close
// with Escape; and the page's accessibility rules (named dialogs, labelled fields, named icon buttons).
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import {
    startEnv, ADMIN, ADMIN_PASSWORD, openPage, login, focusedId, testConfig, waitFor,
} from './support/fixture.js';

let env, browser, bridge;
before(async () => {
    env = await startEnv({
        fakes: [{ first: '127.0.162.1', count: 1 }],
        config: ([f]) => testConfig({ controllers: [{ hostname: 'kb-shelf', ethIp: f.devices[0].address }] }),
    });
    ({ browser, bridge } = env);
});
after(() => env.stop());
afterEach(() => browser.assertClean());

// Tabs forward until the element with `id` has the focus.
async function tabTo(page, id, limit = 150) {
    for (let i = 0; i < limit; i++) {
        if (await focusedId(page) === id) return;
        await page.keyboard.press('Tab');
    }
    throw new Error('Tab never reached #' + id + ' (now on #' + await focusedId(page) + ')');
}

const isOpen = (page, id) => page.$eval('#' + id, (d) => d.open);

test('keyboard only: log in, menus, dialogs, the chip icon and the badge', async () => {
    const { ctx, page } = await openPage(browser, bridge);
    const calls = [];
    page.on('request', (r) => calls.push(r.method() + ' ' + new URL(r.url()).pathname));
    const count = (what) => calls.filter((c) => c.endsWith(what)).length;

    assert.equal(await focusedId(page), 'loginSubmit');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focusedId(page), 'loginPassword');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focusedId(page), 'loginUsername');
    await page.keyboard.type(ADMIN);
    await page.keyboard.press('Tab');
    await page.keyboard.type(ADMIN_PASSWORD);
    await page.keyboard.press('Enter');
    await page.waitForSelector('#mainView:not([hidden])');
    await page.waitForSelector('#registryTable');

    // The user menu: Enter opens it on its first entry, arrows move, Escape closes back to the button.
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    await tabTo(page, 'userMenuButton');
    await page.keyboard.press('Enter');
    assert.equal(await page.isVisible('#userMenu'), true);
    assert.equal(await page.getAttribute('#userMenuButton', 'aria-expanded'), 'true');
    assert.equal(await focusedId(page), 'menuChangePassword');
    await page.keyboard.press('ArrowDown');
    assert.equal(await focusedId(page), 'menuDisconnect');
    await page.keyboard.press('ArrowDown');
    assert.equal(await focusedId(page), 'menuChangePassword');
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#userMenu'), false);
    assert.equal(await focusedId(page), 'userMenuButton');
    // Space opens it as well; Enter on an entry opens its dialog; Escape closes the dialog.
    await page.keyboard.press('Space');
    assert.equal(await focusedId(page), 'menuChangePassword');
    await page.keyboard.press('Enter');
    assert.equal(await isOpen(page, 'dlgChangePassword'), true);
    assert.equal(await focusedId(page), 'changePasswordCurrent');
    await page.keyboard.press('Escape');
    assert.equal(await isOpen(page, 'dlgChangePassword'), false);

    // The chip icon reloads the list on Enter and on Space.
    const lists = count('/api/v2/management/controllers');
    await page.focus('#userMenuButton');
    await page.evaluate(() => document.activeElement.blur());
    await tabTo(page, 'controllerChip');
    await page.keyboard.press('Enter');
    await waitFor(() => count('/api/v2/management/controllers') > lists, 'a reload on Enter');
    const afterEnter = count('/api/v2/management/controllers');
    await page.keyboard.press('Space');
    await waitFor(() => count('/api/v2/management/controllers') > afterEnter, 'a reload on Space');

    // The status badge asks for the health of all controllers on Enter and on Space.
    await page.waitForFunction(() => !document.querySelector('#statusBadge .spinner'));
    const health = () => calls.filter((c) => c === 'GET /Orventis-Bridge/api/v2/management/health').length;
    const h0 = health();
    await tabTo(page, 'statusBadge');
    await page.keyboard.press('Enter');
    await waitFor(() => health() > h0, 'a health request on Enter');
    await page.waitForFunction(() => !document.querySelector('#statusBadge .spinner'));
    const h1 = health();
    await page.keyboard.press('Space');
    await waitFor(() => health() > h1, 'a health request on Space');

    // The registry's dialogs open from the keyboard and close with Escape.
    await tabTo(page, 'registryAddLegacy');
    await page.keyboard.press('Enter');
    assert.equal(await isOpen(page, 'dlgAddLegacy'), true);
    assert.equal(await focusedId(page), 'addLegacyAlias');
    await page.keyboard.press('Escape');
    assert.equal(await isOpen(page, 'dlgAddLegacy'), false);
    await tabTo(page, 'usersAdd');
    await page.keyboard.press('Enter');
    assert.equal(await isOpen(page, 'dlgAddUser'), true);
    await page.keyboard.press('Escape');
    assert.equal(await isOpen(page, 'dlgAddUser'), false);
    await ctx.close();
});

test('overlays and dialogs are named by their titles, fields have labels, icon buttons their titles', async () => {
    const { ctx, page } = await openPage(browser, bridge);
    assert.equal(await page.getAttribute('#loginOverlay', 'role'), 'dialog');
    assert.equal(await page.getAttribute('#setupOverlay', 'role'), 'dialog');
    await login(page, ADMIN, ADMIN_PASSWORD);
    await page.waitForSelector('#registryTable');
    await page.waitForSelector('#usersTable');
    await page.waitForFunction(() => !document.querySelector('#statusBadge .spinner'));
    const problems = await page.evaluate(() => {
        const out = [];
        const nameOf = (e) => {
            const ids = (e.getAttribute('aria-labelledby') || '').split(/\s+/).filter(Boolean);
            return ids.map((id) => (document.getElementById(id) || {}).textContent || '').join(' ').trim();
        };
        document.querySelectorAll('dialog, [role=dialog]').forEach((d) => {
            const title = d.querySelector('h1, h2');
            if (!title || nameOf(d) !== title.textContent.trim()) out.push('dialog not named by its title: #' + d.id);
        });
        document.querySelectorAll('input, select, textarea').forEach((f) => {
            if (f.type === 'hidden' || f.hidden || f.getAttribute('aria-hidden') === 'true') return;
            const labelled = (f.labels && f.labels.length) || f.getAttribute('aria-label') || f.getAttribute('aria-labelledby');
            if (!labelled) out.push('field without a label: #' + (f.id || f.name || f.outerHTML.slice(0, 60)));
        });
        document.querySelectorAll('button').forEach((b) => {
            const text = b.textContent.trim();
            if (text !== '' && text !== '×') return;
            if (!b.title || b.getAttribute('aria-label') !== b.title) out.push('icon button not named by its title: #' + b.id);
        });
        return out;
    });
    assert.deepEqual(problems, []);
    await ctx.close();
});
