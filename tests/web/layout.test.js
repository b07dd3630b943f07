// The page at a desk (1280 and 1920 pixels wide) and on a phone (390): nothing wider than the
// window, the registry and the users tables whole at a desk, menus inside the window on a phone,
// hover texts reachable by a tap, icons that need no emoji font. Eight fake controllers on 127.0.168.x.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { startEnv, login, ROOT, ADMIN, ADMIN_PASSWORD, testConfig, waitFor } from './support/fixture.js';
import { standInManifests, fulfillJson as json } from './support/cards.js';

const FIRST = '127.0.168.1';
const LONG_SSID = 'The neighbours upstairs have a very long network name indeed';
const ALIASES = ['Front window', 'Back shelf left', 'Checkout', 'Storage room', 'Entrance', 'Aisle 3 top', 'Aisle 3 bottom', 'Demo table'];
const DESK = [[1280, 800], [1920, 1080]];
const PHONE = [390, 844];

const DISCOVERED = [
    { hostname: 'shelf-new-1', ethIp: '127.0.168.50', fwVersion: '2.1.0' },
    { hostname: 'shelf-new-2', wifiIp: '192.168.10.77', fwVersion: '1.8.0' },
];

let env, browser, bridge;
before(async () => {
    env = await startEnv({
        fakes: [{ first: FIRST, count: 8, name: 'shelf', answers: { '/wifinetworks': [200, JSON.stringify([{ ssid: LONG_SSID, rssi: -61 }])] } }],
        config: ([f]) => testConfig({
            controllers: f.devices.map((d, i) => ({
                hostname: d.hostname, ethIp: d.address, alias: ALIASES[i],
                ...(i % 2 ? { wifiIp: '192.168.10.' + (100 + i) } : {}),
                lastFirmwareVersion: i === 3 ? '1.9.0' : '2.1.0',
            })),
        }),
    });
    ({ browser, bridge } = env);
});
after(() => env.stop());
afterEach(() => browser.assertClean());

// Logged in as the administrator at that size, the manifests and the discovery stood in for, the
// registry decorated and the scan's rows drawn.
async function openAt([width, height], { touch = false, download } = {}) {
    const ctx = await browser.newContext(bridge, { viewport: { width, height }, hasTouch: touch, isMobile: touch });
    await standInManifests(ctx, {
        'api/v2/management/mdns/discover': (r) => json(r, 200, DISCOVERED),
        ...(download ? { 'api/v2/management/self-update/download': download } : {}),
    });
    const page = await ctx.newPage();
    await page.goto(ROOT + '#' + env.fakes[0].devices[0].hostname);
    await page.waitForSelector('#loginOverlay:not([hidden])');
    await login(page, ADMIN, ADMIN_PASSWORD);
    await page.waitForSelector('#registryTable');
    await page.click('#registryScan');
    await page.waitForSelector('#registryTable tr[data-discovered="shelf-new-2"]');
    await page.waitForFunction(() => document.querySelectorAll('#registryTable .dot-green').length === 8);
    await page.waitForSelector('#usersTable');
    await page.waitForSelector('#fwBody tbody tr');
    await page.waitForFunction(() => AppState.config.loadedFor !== undefined && AppState.config.loadedFor !== null);
    await page.evaluate(() => { document.getElementById('infoToast').hidden = true; });
    return { ctx, page };
}

// Everything the document and each card draw stays inside the window, and inside its card, except
// what lies in a card's own sideways scroll; the width label stays beside the cards.
const overflow = (page) => page.evaluate(() => {
    const out = [];
    const de = document.documentElement;
    if (de.scrollWidth > innerWidth) out.push('document ' + de.scrollWidth + ' px wide in a window of ' + innerWidth);
    const label = document.getElementById('widthClass').getBoundingClientRect();
    for (const card of document.querySelectorAll('section.card:not([hidden])')) {
        const box = card.getBoundingClientRect();
        if (label.right > box.left && label.left < box.right) out.push('the width label lies over #' + card.id);
        for (const e of card.querySelectorAll('*')) {
            if (e.closest('.card-body, .table-scroll') || e.closest('[hidden]') || e.closest('.menu')) continue;
            const r = e.getBoundingClientRect();
            if (r.width === 0 && r.height === 0) continue;
            if (r.right > box.right + 0.5 || r.left < box.left - 0.5) out.push('#' + card.id + ' ' + e.tagName + (e.id ? '#' + e.id : '') + ' ' + Math.round(r.left) + '..' + Math.round(r.right));
        }
    }
    return out;
});

// Cells and buttons of a table body that do not fit its card without scrolling.
const cutOff = (page, bodyId) => page.evaluate((id) => {
    const body = document.getElementById(id);
    const box = body.getBoundingClientRect();
    const out = [];
    if (body.scrollWidth > body.clientWidth) out.push(id + ' scrolls: ' + body.scrollWidth + ' > ' + body.clientWidth);
    for (const e of body.querySelectorAll('th, td, button')) {
        const r = e.getBoundingClientRect();
        if (r.left < box.left - 0.5 || r.right > box.right + 0.5) out.push((e.title || e.textContent.trim() || e.tagName) + ' at ' + Math.round(r.left) + '..' + Math.round(r.right));
    }
    return out;
}, bodyId);

test('at 1280, 1920 and 390 the page is never wider than the window; at a desk the registry and the users are whole', async () => {
    for (const size of [...DESK, PHONE]) {
        const { ctx, page } = await openAt(size);
        assert.deepEqual(await overflow(page), [], size.join('x'));
        if (size !== PHONE) {
            assert.deepEqual(await cutOff(page, 'registryBody'), [], size.join('x'));
            assert.deepEqual(await cutOff(page, 'usersBody'), [], size.join('x'));
            const actions = await page.$$eval('#registryTable td.actions button', (bs) => bs.map((b) => b.title || b.textContent));
            assert.equal(actions.filter((a) => a === 'Edit controller').length, 8);
            assert.equal(actions.filter((a) => a === 'Add').length, 2);
        }
        await ctx.close();
    }
});

test('at 390 every menu opens inside the window, a long network name included', async () => {
    const { ctx, page } = await openAt(PHONE);
    const inside = async (button, menu) => {
        await page.click(button);
        await page.waitForSelector(menu + ':not([hidden])');
        const r = await page.$eval(menu, (m) => { const b = m.getBoundingClientRect(); return { left: b.left, right: b.right, width: innerWidth }; });
        assert.ok(r.left >= 0 && r.right <= r.width, menu + ' at ' + r.left + '..' + r.right + ' in ' + r.width);
        assert.deepEqual(await overflow(page), [], menu);
        await page.keyboard.press('Escape');
    };
    // The network menu and its scan need the form's Wi-Fi switched on.
    await page.setChecked('#cfgWifiEnabled', true);
    for (const [button, menu] of [['#controllerMenuButton', '#controllerMenu'], ['#userMenuButton', '#userMenu'],
        ['#ctlColourButton', '#ctlColourMenu'], ['#ctlFxButton', '#ctlFxMenu'], ['#stressFreqButton', '#stressFreqMenu'],
        ['#dbgTrigButton', '#dbgTrigMenu'], ['#cfgWifiNetworksButton', '#cfgWifiNetworks']]) {
        await inside(button, menu);
    }
    // The scan opens the network menu by itself, holding the long name.
    await page.click('#cfgWifiScan');
    await page.waitForFunction((s) => document.getElementById('cfgWifiNetworks').textContent.includes(s), LONG_SSID);
    await page.keyboard.press('Escape');
    await inside('#cfgWifiNetworksButton', '#cfgWifiNetworks');
    await ctx.close();
});

test('on a touch screen a tap shows what a hover shows: file name and size, staging failure, sign titles', async () => {
    const download = (r) => json(r, 500, { error: 'Download failed: no route to the mirror' });
    const { ctx, page } = await openAt(PHONE, { touch: true, download });
    const tip = () => page.$$eval('#tooltip:not([hidden]) div', (ds) => ds.map((d) => d.textContent));
    await page.tap('#fwBody tbody tr:nth-child(3) .badge');
    await waitFor(async () => (await tip()).length > 0, 'the file tooltip');
    assert.deepEqual(await tip(), ['orv_fw_2.1.0_20260301-101500-a.bin', '512.0 KB']);
    await page.tap('#fwBody tbody tr:nth-child(1) td:nth-child(2)');
    await page.waitForSelector('#tooltip', { state: 'hidden' });

    await page.tap('#suBody tbody tr:nth-child(3) button[title="Download and stage"]');
    await page.waitForSelector('#suBody td.actions .ic-warning');
    await page.evaluate(() => { document.getElementById('errorToast').hidden = true; });
    await page.tap('#suBody td.actions .ic-warning');
    await waitFor(async () => (await tip()).length > 0, 'the failure tooltip');
    assert.deepEqual(await tip(), ['Download failed: no route to the mirror']);

    const usb = '#registryTable tr[data-hostname] .ic-usb';
    await page.locator(usb).first().scrollIntoViewIfNeeded();
    await page.tap(usb);
    await waitFor(async () => (await tip()).length > 0, 'the sign title');
    assert.deepEqual(await tip(), ['Major upgrade 3.0.0 available — USB flash required']);
    await ctx.close();
});

test('icons are drawn without an emoji font', async () => {
    const { ctx, page } = await openAt(DESK[0]);
    const astral = await page.evaluate(() => Array.from(document.querySelectorAll('.ic')).map((e) => getComputedStyle(e, '::before').content)
        .filter((c) => Array.from(c).some((ch) => ch.codePointAt(0) > 0xffff)));
    assert.deepEqual(astral, []);
    // The colour wheel of the colour button is drawn by the stylesheet.
    const wheel = await page.$eval('#ctlColourButton .ic-palette', (e) => {
        const s = getComputedStyle(e, '::before');
        return { image: s.backgroundImage, width: parseFloat(s.width) };
    });
    assert.match(wheel.image, /conic-gradient/);
    assert.ok(wheel.width > 8, 'wheel ' + wheel.width + ' px');
    await ctx.close();
});
