// The request helper of the page, the token rule, and the one notice shown while the bridge gives
// no answer at all.
import { $ } from './dom.js';
import { AppState } from './state.js';
import { Auth } from './session.js';

const PROBE_INTERVAL_MS = 2000;
const PROBE_TIMEOUT_MS = 3000;

const hooks = { unauthorized: null, bridgeBack: null };

// fn(sentEpoch) runs on every 401 (the shell brings up the login overlay).
export function onUnauthorizedAnswer(fn) { hooks.unauthorized = fn; }

// fn() runs once when the bridge answers again after the notice was shown.
export function onBridgeBack(fn) { hooks.bridgeBack = fn; }

// Only the page's own relative requests may carry the token, and only to the protected paths.
function needsToken(url) {
    if (!url.startsWith('./')) return false;
    const path = url.split('?')[0];
    return path.includes('/api/v2/') || path.includes('/api/auth/change-password') || path.includes('/api/auth/logout');
}

// One request, the answer read as JSON. Resolves {ok, status, body, headers}; status 0 is a time-out or
// network failure. options: onSuccess(body, headers), onError(status, body, headers), onComplete(),
// timeoutMs, headers (extra request headers), no401Rule.
export async function apiCall(method, url, data, options) {
    const opts = options || {};
    const headers = Object.assign({}, opts.headers || {});
    const init = { method, headers, credentials: 'same-origin', cache: 'no-store', referrerPolicy: 'no-referrer' };
    if (data !== undefined && data !== null) {
        headers['Content-Type'] = 'application/json';
        init.body = JSON.stringify(data);
    }
    const sentEpoch = Auth.epoch;
    if (Auth.token && needsToken(url)) headers.Authorization = Auth.header();
    const controller = new AbortController();
    init.signal = controller.signal;
    let timer = null;
    let timedOut = false;
    if (opts.timeoutMs > 0) timer = setTimeout(() => { timedOut = true; controller.abort(); }, opts.timeoutMs);
    let result = { ok: false, status: 0, body: null, headers: new Headers() };
    try {
        const resp = await fetch(url, init);
        const text = await resp.text();
        let body = null, parsed = true;
        if (text !== '') {
            try { body = JSON.parse(text); } catch (e) { parsed = false; }
        }
        const success = resp.status >= 200 && resp.status < 300 && parsed;
        result = { ok: success, status: resp.status, body, headers: resp.headers };
    } catch (e) {
        result = { ok: false, status: 0, body: null, headers: new Headers() };
    } finally {
        if (timer) clearTimeout(timer);
    }
    // A request that ran out of its own time limit says nothing about the bridge being there,
    // except for the probe, whose only question is that.
    if (result.status > 0) bridgeAnswered();
    else if (!timedOut || opts.probe) bridgeSilent();
    if (result.status === 401 && !opts.no401Rule && hooks.unauthorized) hooks.unauthorized(sentEpoch);
    try {
        if (result.ok) { if (opts.onSuccess) opts.onSuccess(result.body, result.headers); }
        else if (opts.onError) opts.onError(result.status, result.body, result.headers);
    } finally {
        if (opts.onComplete) opts.onComplete(result);
    }
    return result;
}

// The error text of a failed answer, else the caller's fallback.
export function errorText(body, fallback) {
    if (body && typeof body === 'object' && typeof body.error === 'string' && body.error !== '') return body.error;
    return fallback;
}

// ---------------------------------------------------------------- reachability

const reach = { silent: false, probe: null };

function bridgeSilent() {
    // While an update is applied the bridge is away on purpose and its own panel says so.
    if (AppState.selfUpdate.applying) return;
    if (!reach.silent) {
        reach.silent = true;
        $('bridgeNotice').hidden = false;
    }
    if (reach.probe === null) {
        reach.probe = setTimeout(() => {
            reach.probe = null;
            apiCall('GET', './api/auth/info', null, { no401Rule: true, probe: true, timeoutMs: PROBE_TIMEOUT_MS });
        }, PROBE_INTERVAL_MS);
    }
}

function bridgeAnswered() {
    if (!reach.silent) return;
    reach.silent = false;
    clearTimeout(reach.probe);
    reach.probe = null;
    $('bridgeNotice').hidden = true;
    if (hooks.bridgeBack && !AppState.selfUpdate.applying) hooks.bridgeBack();
}
