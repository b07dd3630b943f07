'use strict';
// Timer of the stress test: posts "tick" at a fixed interval while started.
// region:stressTestWorker begin
let intervalMs = 500;
let timer = null;

function startTimer() {
    if (timer === null) timer = setInterval(() => postMessage('tick'), intervalMs);
}

function stopTimer() {
    if (timer !== null) {
        clearInterval(timer);
        timer = null;
    }
}

// "start", "pause", "stop" and {"type": "setFreq", "freq": ms}; anything else is ignored.
onmessage = (event) => {
    const msg = event.data;
    if (msg === 'start') {
        startTimer();
    } else if (msg === 'pause' || msg === 'stop') {
        stopTimer();
    } else if (msg && typeof msg === 'object' && msg.type === 'setFreq') {
        const ms = Number(msg.freq);
        if (!(ms > 0)) return;
        intervalMs = ms;
        if (timer !== null) {
            stopTimer();
            startTimer();
        }
    }
};
// region:stressTestWorker end
