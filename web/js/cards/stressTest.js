// A steady stream of segment commands to the controller chosen at the start, paced by a worker.
import { $ } from '../dom.js';
import { AppState } from '../state.js';
import { cardToasts } from '../notify.js';
import { localTimestampSec } from '../versions.js';
import { menuItem, bindMenu } from '../ui.js';
import { selectedHostname } from './chooser.js';
import { ledCommand } from './control.js';

const STRESS_FREQUENCIES_HZ = [1, 2, 4, 10];
const toasts = cardToasts('stressTest');

function renderStressTest() {
    const st = AppState.stressTest;
    $('stressToggle').textContent = st.state === 'idle' ? 'Start' : st.state === 'running' ? 'Pause' : 'Resume';
    $('stressFreqLabel').textContent = st.frequencyHz + 'Hz';
    $('stressSuccessCount').textContent = String(st.success);
    $('stressFailureCount').textContent = String(st.failure);
    $('stressSuccessTime').textContent = st.lastSuccess || 'n/a';
    $('stressFailureTime').textContent = st.lastFailure || 'n/a';
}

function countStressResult(ok) {
    const st = AppState.stressTest;
    if (ok) { st.success++; st.lastSuccess = localTimestampSec(); }
    else { st.failure++; st.lastFailure = localTimestampSec(); }
    renderStressTest();
}

// Not awaited: at a high rate several requests may be under way at once.
function stressTick() {
    const st = AppState.stressTest;
    if (st.state !== 'running') return;
    ledCommand('segmentsoverride', st.hostname, st.payload, {
        onSuccess: (body) => {
            const first = body && Array.isArray(body.controllers) ? body.controllers[0] : null;
            countStressResult(!!first && first.status === 'SUCCESS');
        },
        onError: () => countStressResult(false),
    });
}

function endStressWorker() {
    const st = AppState.stressTest;
    if (!st.worker) return;
    st.worker.postMessage('stop');
    st.worker.terminate();
    st.worker = null;
}

function startStressTest() {
    const st = AppState.stressTest;
    st.success = 0;
    st.failure = 0;
    st.lastSuccess = null;
    st.lastFailure = null;
    renderStressTest();
    const total = AppState.controller.totalSegments;
    if (!(total > 0) || !selectedHostname()) { toasts.error('Load the controller configuration first.'); return; }
    st.payload = [];
    for (let n = 1; n <= total; n++) st.payload.push({ i: n, c: '*' });
    if (typeof Worker === 'undefined') { toasts.error('Your browser does not support Web Workers.'); return; }
    endStressWorker();
    st.hostname = selectedHostname();
    st.worker = new Worker('stressTestWorker.js');
    st.worker.onmessage = (ev) => { if (ev.data === 'tick') stressTick(); };
    st.worker.postMessage({ type: 'setFreq', freq: 1000 / st.frequencyHz });
    st.worker.postMessage('start');
    st.state = 'running';
    toasts.ok();
    renderStressTest();
}

function onStressToggle() {
    const st = AppState.stressTest;
    if (st.state === 'idle') { startStressTest(); return; }
    st.worker.postMessage(st.state === 'running' ? 'pause' : 'start');
    st.state = st.state === 'running' ? 'paused' : 'running';
    renderStressTest();
}

function onStressStop() {
    endStressWorker();
    AppState.stressTest.state = 'idle';
    renderStressTest();
}

export function setStressTestFrequency(hz) {
    const st = AppState.stressTest;
    st.frequencyHz = hz;
    if (st.worker) st.worker.postMessage({ type: 'setFreq', freq: 1000 / hz });
    renderStressTest();
}

export function initStressTest() {
    $('stressToggle').addEventListener('click', onStressToggle);
    $('stressStop').addEventListener('click', onStressStop);
    $('stressFreqMenu').replaceChildren(...STRESS_FREQUENCIES_HZ.map((hz) => menuItem(hz + 'Hz', () => setStressTestFrequency(hz))));
    bindMenu($('stressFreqButton'), $('stressFreqMenu'));
    renderStressTest();
}
