// Login, first-user setup and the session of the web client.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { startAll, openPage, loginThroughPage, ADMIN, ADMIN_PASSWORD } from './support/fixture.js';

let env;
before(async () => { env = await startAll(); });
after(async () => { await env.stop(); });
afterEach(() => env.browser.assertClean());

test('first start shows the setup overlay alone, then login with the name filled in', async () => {
    const { ctx, page } = await openPage(env);
    assert.equal(await page.isVisible('#setupOverlay'), true);
    assert.equal(await page.isVisible('#loginOverlay'), false);
    assert.equal(await page.isVisible('#mainView'), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'setupUsername');
    // A weak password: the bridge's policy text shows in the setup overlay.
    await page.fill('#setupUsername', '  ' + ADMIN + '  ');
    await page.fill('#setupPassword', 'short');
    await page.click('#setupSubmit');
    await page.waitForSelector('#setupError:not([hidden])');
    const policy = await page.textContent('#setupError');
    assert.notEqual(policy.trim(), '');
    assert.notEqual(policy, 'Setup failed.');
    await page.fill('#setupPassword', ADMIN_PASSWORD);
    await page.click('#setupSubmit');
    await page.waitForSelector('#loginOverlay:not([hidden])');
    assert.equal(await page.isVisible('#setupOverlay'), false);
    assert.equal(await page.inputValue('#loginUsername'), ADMIN);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'loginPassword');
    assert.equal(await page.isVisible('#loginError'), false);
    await loginThroughPage(page, ADMIN, ADMIN_PASSWORD);
    assert.equal(await page.textContent('#userLabel'), ADMIN);
    await ctx.close();
});
