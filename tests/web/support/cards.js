// Helpers of the card tests: logging in, choosing a controller, watching the page's API requests
// and the requests that reached a fake controller.
import assert from 'node:assert/strict';
import { login, waitFor, ROOT, ADMIN, ADMIN_PASSWORD } from './fixture.js';

export const XSS = '<img src=x onerror=alert(1)>';

export { OFFLINE_MANIFESTS as OFFLINE } from './fixture.js';

// The page's requests to the bridge API, with their bodies as sent.
export function watchApi(page) {
    const seen = [];
    page.on('request', (req) => {
        const u = new URL(req.url());
        if (!u.pathname.startsWith(ROOT + 'api/')) return;
        let body = null;
        try { body = req.postData() ? JSON.parse(req.postData()) : null; } catch (e) { body = req.postData(); }
        seen.push({ method: req.method(), path: u.pathname.slice(ROOT.length), query: u.search, body });
    });
    return {
        all: () => seen.slice(),
        to: (path) => seen.filter((r) => r.path === path),
        clear: () => { seen.length = 0; },
    };
}

// Logs in on a fresh page, at the address fragment `hash`, watching the page's API requests.
export async function openWatched(env, { hash, user = ADMIN, password = ADMIN_PASSWORD } = {}) {
    const ctx = await env.browser.newContext(env.bridge);
    const page = await env.browser.newPage(ctx);
    const api = watchApi(page);
    await page.goto(ROOT + (hash ? '#' + encodeURIComponent(hash) : ''));
    await page.waitForSelector('#loginOverlay:not([hidden])');
    await login(page, user, password);
    await page.waitForSelector('#mainView:not([hidden])');
    return { ctx, page, api };
}

export function selected(page) {
    return page.evaluate(() => document.getElementById('controllerSelect').value);
}

// Waits until the page has read the configuration of that controller.
export async function waitConfigLoaded(page, hostname) {
    await page.waitForFunction((h) => AppState.config.loadedFor === h, hostname, { timeout: 20000 });
}

export async function choose(page, hostname) {
    await page.click('#controllerMenuButton');
    await page.click('#controllerMenu [data-hostname="' + hostname + '"]');
    assert.equal(await selected(page), hostname);
}

// Requests of a fake controller for one path, waiting until at least `count` arrived.
export async function fakeRequests(fakes, address, path, count = 1) {
    return waitFor(async () => {
        const list = (await fakes.requests(address)).filter((r) => r.target.split('?')[0] === path);
        return list.length >= count ? list : null;
    }, count + ' request(s) for ' + path + ' at ' + address);
}

export async function fakePaths(fakes, address) {
    return (await fakes.requests(address)).map((r) => r.method + ' ' + r.target);
}

export async function errorToast(page) {
    await page.waitForSelector('#errorToast:not([hidden])');
    return page.textContent('#errorToastText');
}

export async function hideToasts(page) {
    await page.evaluate(() => { document.getElementById('errorToast').hidden = true; document.getElementById('infoToast').hidden = true; });
}

// The XSS probe shows as text: no image element for it, no request for "x", no dialog (the fixture
// fails the test on a dialog or an off-origin request).
export async function assertProbeInert(page) {
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    const requestedX = await page.evaluate(() => performance.getEntriesByType('resource').some((e) => /\/x$/.test(e.name)));
    assert.equal(requestedX, false);
}

export { waitFor };

// Stand-ins for the two remote manifests as the bridge relays them: a catalogue with a staged, a
// newer, an orphaned and a next-major firmware, and bridge releases with a staged newer version.
export const STAND_IN_CATALOGUE = {
    firmwares: [
        { filename: 'orv_fw_2.1.0_20260301-101500-a.bin', version: '2.1.0', size: 524288, releaseDate: '2026-03-01T10:15:00Z', changelog: 'Fixes', staged: true },
        { filename: 'orv_fw_2.2.0_20260401-000000-b.bin', version: '2.2.0', size: 530000, releaseDate: '2026-04-01T00:00:00Z', staged: false },
        { filename: 'orv_fw_2.0.5_20260115-080000-b.bin', version: null, size: 2048, staged: true, orphan: true },
        { filename: 'orv_fw_3.0.0_20260501-000000-c.bin', version: '3.0.0', size: 600000, releaseDate: '2026-05-01T00:00:00Z', staged: false },
    ],
};
export const STAND_IN_RELEASES = {
    currentVersion: '1.4.0', launchMode: 'service', releases: [
        { version: '1.6.0', releaseDate: '2026-06-01T00:00:00Z', changelog: 'New', isNewer: true, isInstallable: true, isStaged: true },
        { version: '1.4.0', isInstallable: false },
        { version: '1.3.0', isPrevious: true, isInstallable: true },
        { version: '1.0.0', isInstallable: true, forceDisplay: true },
    ],
};

export const fulfillJson = (route, status, body) => route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });

// Routes of a context: the manifest-backed operations answer the stand-ins, the others given as
// {relative path: handler} answer as those handlers say.
export async function standInManifests(ctx, routes = {}) {
    const all = {
        'api/v2/management/updatefw/firmwares': (r) => fulfillJson(r, 200, STAND_IN_CATALOGUE),
        'api/v2/management/self-update/check': (r) => fulfillJson(r, 200, structuredClone(STAND_IN_RELEASES)),
        ...routes,
    };
    for (const [rel, handler] of Object.entries(all)) await ctx.route((u) => u.pathname === ROOT + rel, handler);
}
