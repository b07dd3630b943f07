// Editable bridge settings and the live load of the login limiter.
import { $, el, icon } from '../dom.js';
import { apiCall, errorText } from '../api.js';
import { watchSidewaysScroll } from '../ui.js';

const LOG_LEVELS = ['DEBUG', 'INFO', 'WARN'];
const STORED_LEVEL = 'stored';
const RATE_LIMIT_INPUTS = {
    rateLimitIpCapacity: 'bsIpCap', rateLimitIpRefillTokens: 'bsIpRefill', rateLimitIpRefillSeconds: 'bsIpSeconds',
    rateLimitIpUserCapacity: 'bsIpUserCap', rateLimitIpUserRefillTokens: 'bsIpUserRefill',
    rateLimitIpUserRefillSeconds: 'bsIpUserSeconds', rateLimitMaxConcurrentPasswordChecks: 'bsMaxChecks',
};
let settingsAlertTimer = null;

function setSettingsBadge(id, text, colour, warning) {
    const b = $(id);
    b.className = 'badge badge-' + colour;
    b.replaceChildren(...(warning ? [icon('warning'), ' '] : []), text);
}

// A stored level the form does not offer stays visible as stored and is sent back as null
// (unchanged) unless the user picks another one.
function setLogLevel(id, value) {
    const select = $(id);
    for (const o of select.querySelectorAll('option[value="' + STORED_LEVEL + '"]')) o.remove();
    const upper = String(value).toUpperCase();
    if (LOG_LEVELS.includes(upper)) { select.value = upper; return; }
    select.append(el('option', { text: String(value), attrs: { value: STORED_LEVEL } }));
    select.value = STORED_LEVEL;
}

function readLogLevel(id) {
    const v = $(id).value;
    return v === STORED_LEVEL ? null : v;
}

function refreshRateLimitInputs() {
    const on = $('bsRateEnabled').checked;
    for (const id of Object.values(RATE_LIMIT_INPUTS)) $(id).disabled = !on;
}

function applyBridgeSettings(s) {
    const apiOff = s.enableApiV1 === false;
    setSettingsBadge('bsApiV1', apiOff ? 'Disabled' : 'Enabled', apiOff ? 'green' : 'yellow');
    $('bsRememberMe').checked = s.allowRememberMe === true;
    $('bsTokenExpiry').value = String(s.tokenExpiryHours || 12);
    $('bsEthTimeout').value = String(s.controllerEthTimeoutMs || 500);
    $('bsWifiTimeout').value = String(s.controllerWifiTimeoutMs || 1000);
    if (s.appLogLevel !== undefined && s.appLogLevel !== null) setLogLevel('bsAppLog', s.appLogLevel);
    if (s.globalLogLevel !== undefined && s.globalLogLevel !== null) setLogLevel('bsGlobalLog', s.globalLogLevel);
    const reload = s.autoReloadConfigFile === true;
    setSettingsBadge('bsAutoReload', reload ? 'Enabled' : 'Disabled', reload ? 'green' : 'red');
    $('bsRateEnabled').checked = s.rateLimitEnabled !== false;
    for (const [member, id] of Object.entries(RATE_LIMIT_INPUTS)) {
        $(id).value = s[member] === null || s[member] === undefined ? '' : String(s[member]);
    }
    refreshRateLimitInputs();
    for (const [id, overridden] of [['bsFwManifest', s.firmwareManifestOverridden], ['bsSelfUpdateManifest', s.selfUpdateManifestOverridden]]) {
        if (overridden === true) setSettingsBadge(id, 'Overridden', 'red', true);
        else setSettingsBadge(id, 'Default', 'green');
    }
    $('bsAutologin').hidden = !s.autologinUsername;
    $('bsAutologinUser').textContent = s.autologinUsername ? String(s.autologinUsername) : '';
    $('bsSaveAlert').hidden = true;
}

export function loadBridgeSettings() {
    apiCall('GET', './api/v2/management/bridge-settings', null, {
        onSuccess: (s) => {
            applyBridgeSettings(s && typeof s === 'object' ? s : {});
            loadRateLimitLoad();
        },
    });
}

function intOr(id, fallback) {
    const n = parseInt($(id).value, 10);
    return Number.isNaN(n) || n === 0 ? fallback : n;
}

function showSettingsAlert(text, ok) {
    const alert = $('bsSaveAlert');
    clearTimeout(settingsAlertTimer);
    alert.className = 'alert ' + (ok ? 'alert-success' : 'alert-error');
    alert.textContent = text;
    alert.hidden = false;
    if (ok) settingsAlertTimer = setTimeout(() => { alert.hidden = true; }, 3000);
}

function saveBridgeSettings() {
    const body = {
        allowRememberMe: $('bsRememberMe').checked,
        tokenExpiryHours: intOr('bsTokenExpiry', 12),
        controllerEthTimeoutMs: intOr('bsEthTimeout', 500),
        controllerWifiTimeoutMs: intOr('bsWifiTimeout', 1000),
        appLogLevel: readLogLevel('bsAppLog'),
        globalLogLevel: readLogLevel('bsGlobalLog'),
        rateLimitEnabled: $('bsRateEnabled').checked,
    };
    for (const [member, id] of Object.entries(RATE_LIMIT_INPUTS)) body[member] = intOr(id, null);
    const save = $('bsSave');
    save.disabled = true;
    apiCall('PATCH', './api/v2/management/bridge-settings', body, {
        onSuccess: (s) => {
            applyBridgeSettings(s && typeof s === 'object' ? s : {});
            showSettingsAlert('Settings saved.', true);
        },
        onError: (status, answer) => showSettingsAlert(errorText(answer, 'Unknown error'), false),
        onComplete: () => { save.disabled = false; },
    });
}

function bucketAge(lastTouchedMs) {
    const age = Math.max(0, Date.now() - Number(lastTouchedMs || 0));
    if (age < 5000) return 'just now';
    if (age < 60000) return Math.floor(age / 1000) + 's';
    if (age < 3600000) return Math.floor(age / 60000) + 'min';
    return Math.floor(age / 3600000) + 'h';
}

function tokensCell(b) {
    const available = Number(b.availableTokens) || 0;
    const capacity = Number(b.capacity) || 0;
    const pct = capacity > 0 ? Math.max(0, Math.min(100, Math.round((available / capacity) * 100))) : 0;
    const fill = el('div', { className: 'bar-fill bar-' + (pct > 60 ? 'green' : pct > 20 ? 'yellow' : 'red') });
    fill.style.width = pct + '%';
    return el('td', null, el('div', { className: 'bar' }, fill), el('small', { text: available + '/' + capacity }));
}

function bucketTable(title, withUser, buckets) {
    const heads = withUser ? ['IP', 'User', 'Tokens', 'Activity'] : ['IP', 'Tokens', 'Activity'];
    const scroll = el('div', { className: 'table-scroll' }, el('table', null,
        el('thead', null, el('tr', null, heads.map((h) => el('th', { text: h })))),
        el('tbody', null, buckets.map((b) => el('tr', null,
            el('td', { text: String(b.ip ?? '') }),
            withUser ? el('td', { text: String(b.username ?? '') }) : null,
            tokensCell(b),
            el('td', { text: bucketAge(b.lastTouchedMs) }))))));
    watchSidewaysScroll(scroll);
    return el('div', null, el('h3', { className: 'sub-title', text: title }), scroll);
}

function loadRateLimitLoad() {
    const body = $('bsLoadBody');
    const refresh = $('bsLoadRefresh');
    refresh.firstChild.classList.add('ic-spin');
    apiCall('GET', './api/v2/management/bridge-settings/rate-limit-load', null, {
        onSuccess: (l) => {
            const ip = l && Array.isArray(l.ipBuckets) ? l.ipBuckets.filter((b) => b && typeof b === 'object') : [];
            const ipUser = l && Array.isArray(l.ipUserBuckets) ? l.ipUserBuckets.filter((b) => b && typeof b === 'object') : [];
            if (!l || l.enabled === false) body.replaceChildren(el('div', { className: 'muted', text: 'Rate limiter disabled' }));
            else if (!ip.length && !ipUser.length) body.replaceChildren(el('div', { className: 'muted', text: 'No active buckets' }));
            else body.replaceChildren(ip.length ? bucketTable('Per IP', false, ip) : '', ipUser.length ? bucketTable('Per IP+user', true, ipUser) : '');
        },
        onError: () => body.replaceChildren(el('div', { className: 'text-red', text: 'Failed to load' })),
        onComplete: () => refresh.firstChild.classList.remove('ic-spin'),
    });
}

export function initBridgeSettings() {
    $('bsSave').addEventListener('click', saveBridgeSettings);
    $('bsRateEnabled').addEventListener('change', refreshRateLimitInputs);
    $('bsLoadRefresh').addEventListener('click', loadRateLimitLoad);
}
