// The fixture's own guards: a request off the bridge's origin, a CSP violation, a page error and a
// JavaScript dialog are each noticed (so the other tests can rely on them).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Bridge, Browser, openPage } from './support/fixture.js';

const env = {};
before(async () => {
    env.bridge = new Bridge();
    await env.bridge.start();
    env.browser = await new Browser().start();
});
after(async () => {
    if (env.browser) await env.browser.stop();
    await env.bridge.stop();
});

test('the page loads with no problem at all', async () => {
    const { ctx } = await openPage(env.browser, env.bridge);
    await ctx.close();
    env.browser.assertClean();
});

test('off-origin requests, CSP violations, page errors and dialogs are caught', async () => {
    const { ctx, page } = await openPage(env.browser, env.bridge);
    await page.evaluate(() => {
        // Blocked by connect-src, and still seen as a request attempt or a violation.
        fetch('http://127.0.0.2:9/outside').catch(() => {});
        // An inline handler: refused by the policy.
        const d = document.createElement('div');
        d.setAttribute('onclick', 'void 0');
        document.body.append(d);
        d.click();
        setTimeout(() => { throw new Error('deliberate'); }, 0);
    });
    await page.waitForTimeout(500);
    const seen = env.browser.problems.splice(0).join('\n');
    await ctx.close();
    assert.match(seen, /CSP.*127\.0\.0\.2|off the bridge origin: http:\/\/127\.0\.0\.2/);
    assert.match(seen, /CSP violation: script-src-attr/);
    assert.match(seen, /page error: deliberate/);
    // A page that runs script anyway (outside the policy, through the test driver) and opens a dialog.
    const again = await openPage(env.browser, env.bridge);
    await again.page.evaluate(() => setTimeout(() => window.alert('x'), 0));
    await again.page.waitForTimeout(300);
    const seen2 = env.browser.problems.splice(0).join('\n');
    await again.ctx.close();
    assert.match(seen2, /JavaScript dialog: alert x/);
});
