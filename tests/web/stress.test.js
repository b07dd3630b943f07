// The stress test: its timer worker, the rate per frequency, Pause/Resume/Stop, the counters and the
// controller fixed at the start; fake controllers on 127.0.166.x.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { startEnv } from './support/fixture.js';
import { OFFLINE, openWatched, waitConfigLoaded, choose, fakeRequests, waitFor } from './support/cards.js';

const A = '127.0.166.1';
const B = '127.0.166.2';
let env, bridge, browser, fakes;

before(async () => {
    env = await startEnv({
        fakes: [{ first: A, count: 2, name: 'st' }],
        config: () => ({
            ...OFFLINE,
            controllers: [
                { hostname: 'st-1', ethIp: A, lastFirmwareVersion: '2.1.0' },
                { hostname: 'st-2', ethIp: B, lastFirmwareVersion: '2.1.0' },
            ],
        }),
    });
    ({ bridge, browser } = env);
    [fakes] = env.fakes;
    await bridge.setupAdmin();
    const r = await bridge.api('POST', 'api/v2/setup/setconfigs', { token: await bridge.login(), body: { 'st-1': { segments: '5.5.5' } } });
    assert.equal(r.status, 200);
});

after(() => env.stop());
afterEach(() => browser.assertClean());

const stressCount = async (address) => (await fakes.requests(address)).filter((r) => r.target === '/segmentsoverride').length;
const counters = (page) => page.evaluate(() => ({
    toggle: document.getElementById('stressToggle').textContent,
    success: Number(document.getElementById('stressSuccessCount').textContent),
    failure: Number(document.getElementById('stressFailureCount').textContent),
    successTime: document.getElementById('stressSuccessTime').textContent,
    failureTime: document.getElementById('stressFailureTime').textContent,
}));

// Records what the page posts to its stress-test worker.
async function watchWorker(page) {
    await page.evaluate(() => {
        window.__workerMessages = [];
        const post = Worker.prototype.postMessage;
        Worker.prototype.postMessage = function (m) { window.__workerMessages.push(m); return post.call(this, m); };
    });
    return () => page.evaluate(() => window.__workerMessages.splice(0));
}

async function pickFrequency(page, label) {
    await page.click('#stressFreqButton');
    await page.click('#stressFreqMenu >> text=' + label);
    assert.equal(await page.textContent('#stressFreqLabel'), label);
}

test('start, pause, resume and stop; every tick is one request to the controller chosen at the start', async () => {
    const { ctx, page } = await openWatched(env, { hash: 'st-1' });
    await waitConfigLoaded(page, 'st-1');
    const messages = await watchWorker(page);
    assert.deepEqual(await counters(page), { toggle: 'Start', success: 0, failure: 0, successTime: 'n/a', failureTime: 'n/a' });
    assert.equal(await page.textContent('#stressFreqLabel'), '2Hz');
    await pickFrequency(page, '10Hz');
    await fakes.clearRequests(A);
    await page.click('#stressToggle');
    assert.equal(await page.textContent('#stressToggle'), 'Pause');
    assert.deepEqual(await messages(), [{ type: 'setFreq', freq: 100 }, 'start']);
    const first = await fakeRequests(fakes, A, '/segmentsoverride', 5);
    assert.deepEqual(JSON.parse(first[0].body), [1, 2, 3].map((i) => ({ i, c: '*' })));

    // Another controller chosen meanwhile: the test keeps sending to st-1.
    await fakes.clearRequests(B);
    await choose(page, 'st-2');
    const before = await stressCount(A);
    await waitFor(async () => (await stressCount(A)) >= before + 5, 'more ticks to st-1');
    assert.equal(await stressCount(B), 0);

    // Pause: the timer ends; nothing more leaves once the requests under way have landed.
    await page.click('#stressToggle');
    assert.equal(await page.textContent('#stressToggle'), 'Resume');
    assert.deepEqual(await messages(), ['pause']);
    await page.waitForTimeout(500);
    const paused = await stressCount(A);
    await page.waitForTimeout(800);
    assert.equal(await stressCount(A), paused);
    let c = await counters(page);
    assert.equal(c.failure, 0);
    assert.equal(c.success, paused);
    assert.match(c.successTime, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);

    await page.click('#stressToggle');
    assert.equal(await page.textContent('#stressToggle'), 'Pause');
    assert.deepEqual(await messages(), ['start']);
    await waitFor(async () => (await stressCount(A)) >= paused + 3, 'ticks after resume');

    // A controller that stops answering: the ticks count as failures.
    await fakes.listen(A, false);
    await waitFor(async () => (await counters(page)).failure >= 2, 'failures', 30000);
    await fakes.listen(A, true);

    await page.click('#stressStop');
    assert.equal(await page.textContent('#stressToggle'), 'Start');
    assert.deepEqual(await messages(), ['stop']);
    assert.equal(await page.evaluate(() => AppState.stressTest.worker), null);
    await page.waitForTimeout(500);
    const stopped = await stressCount(A);
    await page.waitForTimeout(800);
    assert.equal(await stressCount(A), stopped);
    c = await counters(page);
    assert.match(c.failureTime, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);

    // A new start resets the counters.
    await choose(page, 'st-1');
    await waitConfigLoaded(page, 'st-1');
    await pickFrequency(page, '1Hz');
    await page.click('#stressToggle');
    c = await counters(page);
    assert.equal(c.success + c.failure, 0);
    assert.equal(c.successTime, 'n/a');
    await page.click('#stressStop');
    await ctx.close();
});

test('the rate follows the frequency, also when it changes while running', async () => {
    const { ctx, page } = await openWatched(env, { hash: 'st-1' });
    await waitConfigLoaded(page, 'st-1');
    const messages = await watchWorker(page);
    await pickFrequency(page, '1Hz');
    await page.click('#stressToggle');
    await page.waitForTimeout(100);
    for (const [label, ms] of [['4Hz', 250], ['10Hz', 100], ['2Hz', 500]]) {
        await pickFrequency(page, label);
        assert.deepEqual((await messages()).pop(), { type: 'setFreq', freq: ms });
    }
    await page.click('#stressStop');
    await messages();
    // Requests per window at 1 Hz and at 10 Hz, counted at the controller; wide bounds (the machine is busy).
    const rate = async (label) => {
        await pickFrequency(page, label);
        await fakes.clearRequests(A);
        await page.click('#stressToggle');
        await page.waitForTimeout(3000);
        await page.click('#stressStop');
        await page.waitForTimeout(400);
        return stressCount(A);
    };
    const slow = await rate('1Hz');
    const fast = await rate('10Hz');
    assert.ok(slow >= 2 && slow <= 4, 'requests in 3 s at 1 Hz: ' + slow);
    assert.ok(fast >= 18 && fast <= 34, 'requests in 3 s at 10 Hz: ' + fast);
    // The worker ignores other messages and restarts its timer only while running.
    const idle = await page.evaluate(async () => {
        let ticks = 0;
        const w0 = new Worker('stressTestWorker.js');
        w0.onmessage = () => { ticks++; };
        w0.postMessage({ type: 'setFreq', freq: 50 });
        w0.postMessage('bogus');
        w0.postMessage({ type: 'other' });
        await new Promise((r) => setTimeout(r, 400));
        w0.terminate();
        return ticks;
    });
    assert.equal(idle, 0);
    await ctx.close();
});
