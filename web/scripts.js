'use strict';
// Orventis-Bridge web client. Plain script, no libraries: everything the page needs comes from the bridge.
// Text from the network only ever goes into the page through textContent or createElement.

// ---------------------------------------------------------------- constants and shared state

const MASKED_WIFI_PASSWORD = '**********';
const DELAY_RELOAD_AFTER_REBOOT_MS = 5000;
const DELAY_AFTER_WIFI_CLEAR_MS = 3000;
const MDNS_TIMEOUT_MS = 8000;
const STAGING_TIMEOUT_MS = 300000;
const LEGACY_FIRMWARE = '2.0.0';
const ROLE_SETUP = 'setup';
const ROLE_MANAGEMENT = 'management';
const ROLE_LEDCONTROL = 'ledcontrol';

const AppState = {
    stressTest: {
        success: 0, failure: 0, lastSuccess: null, lastFailure: null,
        worker: null, state: 'idle', payload: null, frequencyHz: 2, hostname: null,
    },
    controller: { totalSegments: null, fwVersion: null, ethDhcpIp: null, wifiDhcpIp: null },
    config: { initial: null },
    loading: { wifiScan: false, mdnsScan: false },
    selfUpdate: { applying: false },
    firmwareCatalogue: [],
    resetController() {
        this.controller = { totalSegments: null, fwVersion: null, ethDhcpIp: null, wifiDhcpIp: null };
    },
};

// ---------------------------------------------------------------- small DOM helpers

function $(id) { return document.getElementById(id); }

// Builds an element; props: className, text, title, attrs {name: value}, children [].
// Text goes in as text; there is deliberately no way to pass markup.
function el(tag, props, ...children) {
    const e = document.createElement(tag);
    if (props) {
        if (props.className) e.className = props.className;
        if (props.text !== undefined && props.text !== null) e.textContent = String(props.text);
        if (props.title) { e.title = props.title; }
        if (props.attrs) for (const [k, v] of Object.entries(props.attrs)) if (v !== null && v !== undefined) e.setAttribute(k, v);
    }
    for (const c of children.flat()) {
        if (c === null || c === undefined || c === false) continue;
        e.append(typeof c === 'string' ? document.createTextNode(c) : c);
    }
    return e;
}

// An icon from the stylesheet's glyphs. With a title it is announced by that title, else hidden from readers.
function icon(name, title, extraClass) {
    const s = el('span', { className: 'ic ic-' + name + (extraClass ? ' ' + extraClass : '') });
    if (title) {
        s.title = title;
        s.setAttribute('role', 'img');
        s.setAttribute('aria-label', title);
    } else {
        s.setAttribute('aria-hidden', 'true');
    }
    return s;
}

function spinner(label) {
    const s = el('span', { className: 'spinner', attrs: { role: 'status' } });
    s.setAttribute('aria-label', label || 'Loading');
    return s;
}

// An icon-only button: its accessible name equals its title.
function iconButton(name, title, className) {
    const b = el('button', { className: 'btn btn-icon' + (className ? ' ' + className : ''), attrs: { type: 'button' } });
    b.title = title;
    b.setAttribute('aria-label', title);
    b.append(icon(name));
    return b;
}

function badge(text, colour, title) {
    const b = el('span', { className: 'badge badge-' + (colour || 'grey'), text });
    if (title) b.title = title;
    return b;
}

function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); return node; }

function show(node, visible) { if (node) node.hidden = !visible; }

// Replaces a button's content with a spinner while busy and puts the old content back after.
function setButtonBusy(btn, busy, busyText) {
    if (busy) {
        if (!btn._savedContent) btn._savedContent = Array.from(btn.childNodes);
        btn.disabled = true;
        clear(btn);
        btn.append(spinner());
        if (busyText) btn.append(' ' + busyText);
    } else {
        if (btn._savedContent) { clear(btn); btn.append(...btn._savedContent); btn._savedContent = null; }
        btn.disabled = false;
    }
}

function escapeHtml(text) {
    return String(text ?? '')
        .replace(/&/g, '&amp;')
        .replace(/</g, '&lt;')
        .replace(/>/g, '&gt;')
        .replace(/"/g, '&quot;')
        .replace(/'/g, '&#39;');
}

// ---------------------------------------------------------------- versions

function versionParts(v) {
    return String(v ?? '').split('.').map((p) => {
        const n = parseInt(p, 10);
        return Number.isNaN(n) ? 0 : n;
    });
}

function compareVersions(a, b) {
    const pa = versionParts(a), pb = versionParts(b);
    const n = Math.max(pa.length, pb.length);
    for (let i = 0; i < n; i++) {
        const d = (pa[i] || 0) - (pb[i] || 0);
        if (d !== 0) return d;
    }
    return 0;
}

function checkFirmwareVersion(current, minimum) { return compareVersions(current, minimum) >= 0; }

function getMajorVersion(v) {
    const n = parseInt(String(v ?? '').split('.')[0], 10);
    return Number.isNaN(n) ? 0 : n;
}

function localTimestampSec(date) {
    const d = date || new Date();
    const p = (n) => String(n).padStart(2, '0');
    return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) + ' '
        + p(d.getHours()) + ':' + p(d.getMinutes()) + ':' + p(d.getSeconds());
}

// Badge colour of a controller's firmware against the catalogue: red, green or yellow.
function getControllerFwBadgeClass(version) {
    if (!checkFirmwareVersion(version, LEGACY_FIRMWARE)) return 'red';
    let highest = null;
    for (const f of AppState.firmwareCatalogue) {
        if (f && !f.orphan && f.version && (highest === null || compareVersions(f.version, highest) > 0)) highest = f.version;
    }
    if (highest !== null && compareVersions(version, highest) >= 0) return 'green';
    return 'yellow';
}

// ---------------------------------------------------------------- session

const SESSION_KEY = 'orvbridge_session';
const REMEMBER_PREF_KEY = 'orvbridge_remember_pref';

const Auth = {
    token: null,
    roles: [],
    username: null,
    remember: false,   // the bridge allows remembering
    epoch: 0,          // bumped each time a session ends, so late 401s of an old session are recognised

    setSession(token, roles, username) {
        this.token = token || null;
        this.roles = Array.isArray(roles) ? roles.filter((r) => typeof r === 'string') : [];
        this.username = username ?? null;
        this.persist();
    },
    clear() {
        this.token = null;
        this.roles = [];
        this.username = null;
        this.epoch++;
        this.removeStored();
    },
    // Stored only while the bridge allows it and the user ticked the box; per tab, never local storage.
    persist() {
        if (!this.remember || !this.token || !rememberTicked()) { this.removeStored(); return; }
        try {
            sessionStorage.setItem(SESSION_KEY, JSON.stringify({ t: this.token, r: this.roles, u: this.username }));
        } catch (e) { /* storage unavailable (private window) */ }
    },
    removeStored() {
        try { sessionStorage.removeItem(SESSION_KEY); } catch (e) { /* ignored */ }
    },
    readStored() {
        try {
            const o = JSON.parse(sessionStorage.getItem(SESSION_KEY) || 'null');
            if (o && typeof o === 'object' && typeof o.t === 'string' && o.t !== '') return o;
        } catch (e) { /* ignored */ }
        return null;
    },
    header() { return 'Bearer ' + this.token; },
    hasRole(r) { return this.roles.includes(r); },
    isSetup() { return this.hasRole(ROLE_SETUP); },
    isManagement() { return this.hasRole(ROLE_MANAGEMENT); },
    isLedControl() { return this.hasRole(ROLE_LEDCONTROL); },
    userLabel() { return this.username || ''; },
    rolesLabel() { return this.roles.join(', '); },
};

function rememberTicked() {
    const box = $('rememberMe');
    return !!box && box.checked;
}

function readRememberPref() {
    try { return localStorage.getItem(REMEMBER_PREF_KEY) === '1'; } catch (e) { return false; }
}

function writeRememberPref(on) {
    try { localStorage.setItem(REMEMBER_PREF_KEY, on ? '1' : '0'); } catch (e) { /* ignored */ }
}

function base64Utf8(text) {
    const bytes = new TextEncoder().encode(text);
    let bin = '';
    for (const b of bytes) bin += String.fromCharCode(b);
    return btoa(bin);
}

// ---------------------------------------------------------------- requests

// Only the page's own relative requests may carry the token, and only to the protected paths.
function needsToken(url) {
    if (!url.startsWith('./')) return false;
    const path = url.split('?')[0];
    return path.includes('/api/v2/') || path.includes('/api/auth/change-password') || path.includes('/api/auth/logout');
}

// One request, the answer read as JSON. Resolves {ok, status, body, headers}; status 0 is a time-out or
// network failure. options: onSuccess(body, headers), onError(status, body, headers), onComplete(),
// timeoutMs, headers (extra request headers).
async function apiCall(method, url, data, options) {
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
    if (opts.timeoutMs > 0) timer = setTimeout(() => controller.abort(), opts.timeoutMs);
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
    if (result.status === 401 && !opts.no401Rule) onUnauthorized(sentEpoch);
    try {
        if (result.ok) { if (opts.onSuccess) opts.onSuccess(result.body, result.headers); }
        else if (opts.onError) opts.onError(result.status, result.body, result.headers);
    } finally {
        if (opts.onComplete) opts.onComplete(result);
    }
    return result;
}

// The error text of a failed answer, else the caller's fallback.
function errorText(body, fallback) {
    if (body && typeof body === 'object' && typeof body.error === 'string' && body.error !== '') return body.error;
    return fallback;
}

// 401: the session is over. Several answers of one session arriving at once bring the overlay up once.
function onUnauthorized(sentEpoch) {
    if (AppState.selfUpdate.applying) return;
    if (sentEpoch !== Auth.epoch) return;
    Auth.clear();
    showLoginOverlay({ error: 'Invalid credentials', focusPassword: true, emptyPassword: true });
}

// ---------------------------------------------------------------- notifications

let errorToastTimer = null;
let infoToastTimer = null;

function showErrorToast(message) {
    $('errorToastText').textContent = String(message ?? '');
    $('errorToast').hidden = false;
    clearTimeout(errorToastTimer);
    errorToastTimer = setTimeout(() => { $('errorToast').hidden = true; }, 8000);
}

// body: text, or a node built with el(); never markup.
function showInfoToast(iconName, title, body, warning) {
    const t = $('infoToast');
    $('infoToastIcon').className = 'ic ic-' + (iconName || 'info');
    $('infoToastTitle').textContent = String(title ?? '');
    const b = clear($('infoToastBody'));
    if (body instanceof Node) b.append(body);
    else b.textContent = String(body ?? '');
    t.classList.toggle('toast-warning', !!warning);
    t.hidden = false;
    clearTimeout(infoToastTimer);
    infoToastTimer = setTimeout(() => { t.hidden = true; }, 6000);
}

// ---------------------------------------------------------------- tooltips, popovers, menus, dialogs

// Text-only tooltip: lines are texts; the second and later lines are dimmed.
let tooltipTimer = null;
let tooltipOwner = null;

function setTooltip(target, lines) {
    const list = (Array.isArray(lines) ? lines : [lines]).filter((l) => l !== null && l !== undefined && l !== '').map(String);
    target._tipLines = list;
    if (list.length) target.setAttribute('aria-description', list.join(' '));
    else target.removeAttribute('aria-description');
    if (target._tipBound) return;
    target._tipBound = true;
    const open = () => {
        clearTimeout(tooltipTimer);
        tooltipTimer = setTimeout(() => showTooltip(target), 300);
    };
    const close = () => {
        clearTimeout(tooltipTimer);
        tooltipTimer = setTimeout(() => hideTooltip(target), 100);
    };
    target.addEventListener('mouseenter', open);
    target.addEventListener('focus', open);
    target.addEventListener('mouseleave', close);
    target.addEventListener('blur', close);
}

function showTooltip(target) {
    const lines = target._tipLines || [];
    const tip = $('tooltip');
    if (!lines.length || !target.isConnected) return;
    clear(tip);
    lines.forEach((l, i) => tip.append(el('div', { className: i ? 'tip-dim' : '', text: l })));
    tip.hidden = false;
    const r = target.getBoundingClientRect();
    const top = r.bottom + window.scrollY + 6;
    let left = r.left + window.scrollX;
    left = Math.max(4, Math.min(left, window.scrollX + document.documentElement.clientWidth - tip.offsetWidth - 4));
    tip.style.top = top + 'px';
    tip.style.left = left + 'px';
    tooltipOwner = target;
}

function hideTooltip(target) {
    if (target && tooltipOwner !== target) return;
    $('tooltip').hidden = true;
    tooltipOwner = null;
}

// Static markup may ask for a tooltip with data-tip.
function enableTooltips(root) {
    (root || document).querySelectorAll('[data-tip]').forEach((n) => setTooltip(n, n.getAttribute('data-tip').split('\n')));
}

// Text-only pop-up with a title; line breaks of the text are kept.
let openPopover = null;

function attachPopover(trigger, title, text) {
    trigger.setAttribute('aria-haspopup', 'dialog');
    trigger.setAttribute('aria-expanded', 'false');
    if (!trigger.hasAttribute('tabindex') && trigger.tagName !== 'BUTTON') trigger.tabIndex = 0;
    const toggle = (ev) => {
        ev.preventDefault();
        ev.stopPropagation();
        if (openPopover && openPopover.trigger === trigger) { closePopover(); return; }
        closePopover();
        const id = 'pop' + Math.random().toString(36).slice(2);
        const pop = el('div', { className: 'popover', attrs: { role: 'dialog', id, 'aria-labelledby': id + 't' } },
            el('div', { className: 'popover-title', text: title, attrs: { id: id + 't' } }),
            el('div', { className: 'popover-body', text }));
        document.body.append(pop);
        const r = trigger.getBoundingClientRect();
        pop.style.top = (r.bottom + window.scrollY + 6) + 'px';
        pop.style.left = Math.max(4, Math.min(r.left + window.scrollX,
            window.scrollX + document.documentElement.clientWidth - pop.offsetWidth - 4)) + 'px';
        trigger.setAttribute('aria-expanded', 'true');
        openPopover = { trigger, pop };
    };
    trigger.addEventListener('click', toggle);
    trigger.addEventListener('keydown', (ev) => { if (ev.key === 'Enter' || ev.key === ' ') toggle(ev); });
}

function closePopover() {
    if (!openPopover) return;
    openPopover.pop.remove();
    openPopover.trigger.setAttribute('aria-expanded', 'false');
    openPopover = null;
}

// Drop-down menu: button toggles it; items are the menu's [role=menuitem] elements, found when it opens.
let openMenuState = null;

function menuItems(menu) {
    return Array.from(menu.querySelectorAll('[role=menuitem]')).filter((i) => !i.disabled && i.getAttribute('aria-disabled') !== 'true');
}

function openMenu(button, menu, focusFirst) {
    closeMenu();
    menu.hidden = false;
    button.setAttribute('aria-expanded', 'true');
    openMenuState = { button, menu };
    const r = button.getBoundingClientRect();
    menu.style.minWidth = r.width + 'px';
    if (focusFirst) { const items = menuItems(menu); if (items.length) items[0].focus(); }
}

function closeMenu(returnFocus) {
    if (!openMenuState) return;
    const { button, menu } = openMenuState;
    menu.hidden = true;
    button.setAttribute('aria-expanded', 'false');
    openMenuState = null;
    if (returnFocus) button.focus();
}

function bindMenu(button, menu) {
    button.setAttribute('aria-haspopup', 'menu');
    button.setAttribute('aria-expanded', 'false');
    if (!menu.id) menu.id = 'menu' + Math.random().toString(36).slice(2);
    button.setAttribute('aria-controls', menu.id);
    menu.setAttribute('role', 'menu');
    menu.hidden = true;
    button.addEventListener('click', (ev) => {
        ev.stopPropagation();
        if (openMenuState && openMenuState.menu === menu) closeMenu();
        else openMenu(button, menu, ev.detail === 0);
    });
    button.addEventListener('keydown', (ev) => {
        if (ev.key === 'ArrowDown') { ev.preventDefault(); openMenu(button, menu, true); }
    });
    menu.addEventListener('keydown', (ev) => {
        const items = menuItems(menu);
        const i = items.indexOf(document.activeElement);
        if (ev.key === 'ArrowDown') { ev.preventDefault(); if (items.length) items[(i + 1) % items.length].focus(); }
        else if (ev.key === 'ArrowUp') { ev.preventDefault(); if (items.length) items[(i - 1 + items.length) % items.length].focus(); }
        else if (ev.key === 'Home') { ev.preventDefault(); if (items.length) items[0].focus(); }
        else if (ev.key === 'End') { ev.preventDefault(); if (items.length) items[items.length - 1].focus(); }
        else if (ev.key === 'Escape') { ev.preventDefault(); ev.stopPropagation(); closeMenu(true); }
        else if (ev.key === 'Tab') closeMenu();
    });
    menu.addEventListener('click', (ev) => {
        if (ev.target.closest('[role=menuitem]')) closeMenu(true);
    });
}

// A menu entry: a button with role menuitem; content is nodes or text.
function menuItem(content, onChoose, disabled) {
    const b = el('button', { className: 'menu-item', attrs: { type: 'button', role: 'menuitem' } });
    if (Array.isArray(content)) b.append(...content); else b.append(content);
    if (disabled) { b.disabled = true; b.setAttribute('aria-disabled', 'true'); }
    if (onChoose) b.addEventListener('click', () => onChoose());
    return el('li', { attrs: { role: 'none' } }, b);
}

function openDialog(dialog, focusTarget) {
    closeMenu();
    closePopover();
    if (!dialog.open) dialog.showModal();
    if (focusTarget) focusTarget.focus();
}

function closeDialog(dialog) { if (dialog.open) dialog.close(); }

function bindDialogs() {
    document.querySelectorAll('dialog').forEach((d) => {
        d.querySelectorAll('[data-close]').forEach((b) => b.addEventListener('click', () => closeDialog(d)));
    });
    document.addEventListener('click', (ev) => {
        if (openMenuState && !openMenuState.menu.contains(ev.target)) closeMenu();
        if (openPopover && !openPopover.pop.contains(ev.target)) closePopover();
    });
    document.addEventListener('keydown', (ev) => {
        if (ev.key !== 'Escape') return;
        if (openPopover) { const t = openPopover.trigger; closePopover(); t.focus(); }
        else if (openMenuState) closeMenu(true);
    });
}

// Makes a focusable element act as a button for Enter and Space.
function bindActivation(node, action) {
    node.addEventListener('click', action);
    node.addEventListener('keydown', (ev) => {
        if (ev.key === 'Enter' || ev.key === ' ') { ev.preventDefault(); action(ev); }
    });
}

// A password meets the policy: at least 12 characters, upper, lower, digit and another character.
function passwordMeetsPolicy(p) {
    return typeof p === 'string' && p.length >= 12 && /[A-Z]/.test(p) && /[a-z]/.test(p) && /[0-9]/.test(p)
        && /[^A-Za-z0-9]/.test(p);
}

// ---------------------------------------------------------------- page frame and session flow

function showLoginOverlay(o) {
    const opts = o || {};
    $('setupOverlay').hidden = true;
    $('mainView').hidden = true;
    closeMenu();
    closePopover();
    document.querySelectorAll('dialog[open]').forEach((d) => d.close());
    $('loginOverlay').hidden = false;
    const err = $('loginError');
    if (opts.error) { err.textContent = opts.error; err.hidden = false; } else { err.textContent = 'Invalid credentials'; err.hidden = true; }
    if (opts.username !== undefined) $('loginUsername').value = opts.username;
    if (opts.emptyPassword) $('loginPassword').value = '';
    if (opts.focusPassword) $('loginPassword').focus();
    else $('loginSubmit').focus();
}

function showSetupOverlay() {
    $('loginOverlay').hidden = true;
    $('mainView').hidden = true;
    $('setupOverlay').hidden = false;
    $('setupForm').reset();
    $('setupError').hidden = true;
    $('setupUsername').focus();
}

function applyRoleRule() {
    document.querySelectorAll('[data-roles]').forEach((n) => {
        n.hidden = !n.getAttribute('data-roles').split(/\s+/).some((r) => Auth.hasRole(r));
    });
    document.querySelectorAll('[data-roles-absent]').forEach((n) => {
        n.hidden = Auth.hasRole(n.getAttribute('data-roles-absent'));
    });
}

function showUser(withRolesTooltip) {
    $('userLabel').textContent = Auth.userLabel();
    setTooltip($('userMenuButton'), withRolesTooltip ? Auth.rolesLabel() : []);
}

function enterMainView(withRolesTooltip) {
    showUser(withRolesTooltip);
    $('loginOverlay').hidden = true;
    $('setupOverlay').hidden = true;
    applyRoleRule();
    $('mainView').hidden = false;
    startCards();
}

function startCards() {
    loadControllerList();
    loadControllerManagementList();
    loadUsers();
    loadFirmwareCatalogue();
    checkSelfUpdate();
    loadBridgeSettings();
}

async function loadAuthInfo() {
    const r = await apiCall('GET', './api/auth/info', null, { no401Rule: true });
    if (!r.ok || !r.body || typeof r.body !== 'object') { showLoginOverlay(); return; }
    const info = r.body;
    if (info.requiresSetup === true) { showSetupOverlay(); return; }
    if (typeof info.autologinToken === 'string' && info.autologinToken !== '') {
        Auth.remember = false;
        Auth.setSession(info.autologinToken, Array.isArray(info.autologinRoles) ? info.autologinRoles : [],
            typeof info.autologinUsername === 'string' ? info.autologinUsername : '');
        enterMainView(false);
        return;
    }
    if (info.allowRememberMe === true) {
        Auth.remember = true;
        $('rememberMeRow').hidden = false;
        $('rememberMe').checked = readRememberPref();
    }
    const stored = Auth.remember ? Auth.readStored() : null;
    if (stored) {
        Auth.setSession(stored.t, Array.isArray(stored.r) ? stored.r : [], typeof stored.u === 'string' ? stored.u : null);
        enterMainView(false);
        return;
    }
    Auth.removeStored();
    showLoginOverlay();
}

async function onLoginSubmit(ev) {
    ev.preventDefault();
    const user = $('loginUsername').value;
    const password = $('loginPassword').value;
    let credential = null;
    if (window.PasswordCredential) {
        try { credential = new window.PasswordCredential({ id: user, password, name: user }); } catch (e) { credential = null; }
    }
    const btn = $('loginSubmit');
    btn.disabled = true;
    const r = await apiCall('POST', './api/auth/login', null, {
        headers: { Authorization: 'Basic ' + base64Utf8(user + ':' + password) },
        no401Rule: true,
    });
    btn.disabled = false;
    if (r.ok && r.body && typeof r.body.token === 'string' && r.body.token !== '') {
        Auth.setSession(r.body.token, Array.isArray(r.body.roles) ? r.body.roles : [], user);
        if (!rememberTicked()) Auth.removeStored();
        if (credential && navigator.credentials && navigator.credentials.store) {
            navigator.credentials.store(credential).catch(() => {});
        }
        $('loginError').hidden = true;
        resetChooser();
        enterMainView(true);
        return;
    }
    if (r.status === 429) {
        const secs = parseInt(r.headers.get('Retry-After') || '', 10);
        const text = secs > 0 ? 'Too many login attempts. Try again in ' + secs + ' second(s).'
            : 'Too many login attempts. Try again later.';
        showLoginOverlay({ error: text, focusPassword: true });
        return;
    }
    if (r.status === 401) {
        Auth.clear();
        showLoginOverlay({ error: 'Invalid credentials', emptyPassword: true, focusPassword: true });
        return;
    }
    showLoginOverlay({ error: 'Invalid credentials', focusPassword: true });
}

async function onSetupSubmit(ev) {
    ev.preventDefault();
    const username = $('setupUsername').value.trim();
    const password = $('setupPassword').value;
    const btn = $('setupSubmit');
    btn.disabled = true;
    const r = await apiCall('POST', './api/auth/setup', { username, password }, { no401Rule: true });
    btn.disabled = false;
    if (r.ok) {
        $('setupOverlay').hidden = true;
        showLoginOverlay({ username, emptyPassword: true, focusPassword: true });
        return;
    }
    const err = $('setupError');
    err.textContent = errorText(r.body, 'Setup failed.');
    err.hidden = false;
}

async function logout() {
    await apiCall('POST', './api/auth/logout', null, { no401Rule: true });
    Auth.clear();
    location.reload();
}

function showAlert(box, text, kind) {
    box.className = 'alert alert-' + (kind || 'error');
    box.textContent = text;
    box.hidden = false;
}

function openChangePasswordDialog() {
    const form = $('changePasswordForm');
    form.reset();
    $('changePasswordAlert').hidden = true;
    $('changePasswordUser').value = Auth.userLabel();
    const nw = $('changePasswordNew');
    nw.readOnly = true;
    openDialog($('dlgChangePassword'), $('changePasswordCurrent'));
}

async function onChangePasswordSubmit(ev) {
    ev.preventDefault();
    const alertBox = $('changePasswordAlert');
    const currentPassword = $('changePasswordCurrent').value;
    const newPassword = $('changePasswordNew').value;
    if (!passwordMeetsPolicy(newPassword)) {
        showAlert(alertBox, 'Password must be at least 12 characters and include uppercase, lowercase, digit and special character.', 'warning');
        return;
    }
    const btn = $('changePasswordSubmit');
    btn.disabled = true;
    const r = await apiCall('POST', './api/auth/change-password', { currentPassword, newPassword });
    btn.disabled = false;
    if (r.ok) {
        if (window.PasswordCredential && navigator.credentials && navigator.credentials.store) {
            try {
                await navigator.credentials.store(new window.PasswordCredential({ id: Auth.userLabel(), password: newPassword }));
            } catch (e) { console.warn('Credential store failed'); }
        }
        // The old token is gone with the old password: start the reload without a stored session.
        Auth.removeStored();
        location.reload();
        return;
    }
    showAlert(alertBox, errorText(r.body, 'Unable to update password.'), 'error');
}

function bindShell() {
    $('loginForm').addEventListener('submit', onLoginSubmit);
    $('setupForm').addEventListener('submit', onSetupSubmit);
    $('rememberMe').addEventListener('change', () => {
        if (Auth.remember) writeRememberPref($('rememberMe').checked);
    });
    bindMenu($('userMenuButton'), $('userMenu'));
    $('menuChangePassword').addEventListener('click', openChangePasswordDialog);
    $('menuDisconnect').addEventListener('click', logout);
    $('changePasswordForm').addEventListener('submit', onChangePasswordSubmit);
    const nw = $('changePasswordNew');
    const unlock = () => { nw.readOnly = false; };
    ['focus', 'click', 'touchstart'].forEach((e) => nw.addEventListener(e, unlock));
    $('errorToastClose').addEventListener('click', () => { $('errorToast').hidden = true; });
    $('infoToastClose').addEventListener('click', () => { $('infoToast').hidden = true; });
    bindDialogs();
}

// ================================================================ cards
// Each card keeps to its own region. The shell calls initX() while binding and loadX() when the cards start.

// region:chooser begin
// Controller chooser in the header, the status badge and the two connection icons.
// Every answer about the selected controller carries the device generation it was asked for;
// an answer that arrives after the selection changed is dropped.
let deviceGeneration = 0;

function selectedHostname() { return $('controllerSelect').value || ''; }

function controllerLabel(c) { return c.alias || c.hostname || '(unnamed controller)'; }

function firmwarePill(version) {
    return el('span', { className: 'pill pill-' + getControllerFwBadgeClass(version), text: 'FW ' + version });
}

// Green when the link's flag says connected, red when it says not; without flags the status decides.
function linkColour(flag, status) {
    if (flag === true) return 'text-green';
    if (flag === false) return 'text-red';
    if (status === undefined || status === null) return 'text-muted';
    return status === 'UP' ? 'text-green' : 'text-red';
}

function chooserEntry(c) {
    const title = el('span', { className: 'entry-title' });
    if (c.alias && c.hostname) title.append(el('strong', { text: c.alias }), ' ', el('small', { text: '/ ' + c.hostname }));
    else title.append(el('strong', { text: controllerLabel(c) }));
    const pill = el('span', { className: 'fw-slot' });
    const fw = c.fwVersion || c.lastFirmwareVersion;
    if (fw) pill.append(' ', firmwarePill(fw));
    title.append(pill);
    const detail = el('span', { className: 'entry-detail' });
    const links = [];
    if (c.ethIp) links.push([icon('network', null, linkColour(c.ethConnected, c.status)), ' ' + c.ethIp]);
    if (c.wifiIp) links.push([icon('wifi', null, linkColour(c.wifiConnected, c.status)), ' ' + c.wifiIp]);
    links.forEach((l, i) => { if (i > 0) detail.append(' · '); detail.append(...l); });
    const li = menuItem([title, detail], () => chooseController(c.hostname || ''));
    li.firstChild.dataset.hostname = c.hostname || '';
    return li;
}

function chooseController(hostname) {
    $('controllerSelect').value = hostname;
    refreshChooserButton();
    onDeviceChange();
}

function refreshChooserButton() {
    const select = $('controllerSelect');
    const opt = select.selectedIndex >= 0 ? select.options[select.selectedIndex] : null;
    $('controllerMenuLabel').textContent = opt && opt.value ? opt.textContent : '—';
    for (const b of $('controllerMenu').querySelectorAll('[data-hostname]')) {
        b.classList.toggle('active', !!select.value && b.dataset.hostname === select.value);
    }
}

function fillChooserPlaceholder(text) {
    $('controllerSelect').replaceChildren(el('option', { text, attrs: { value: '' } }));
    $('controllerMenu').replaceChildren(menuItem(text, null, true));
}

// The fragment is only ever compared with listed names.
function hostnameFromFragment() {
    const raw = window.location.hash.replace(/^#/, '');
    try { return raw ? decodeURIComponent(raw) : ''; } catch (e) { return ''; }
}

function loadControllerList() {
    const chip = $('controllerChip');
    chip.classList.add('ic-spin');
    const previous = selectedHostname();
    apiCall('GET', './api/v2/management/controllers', null, {
        onSuccess: (list) => {
            const controllers = Array.isArray(list) ? list.filter((c) => c && typeof c === 'object') : [];
            const select = $('controllerSelect');
            if (controllers.length === 0) {
                fillChooserPlaceholder('(no controllers)');
            } else {
                const key = (c) => String(c.alias || c.hostname || '').toLowerCase();
                controllers.sort((a, b) => key(a).localeCompare(key(b)));
                select.replaceChildren(...controllers.map((c) => el('option', { text: controllerLabel(c), attrs: { value: c.hostname || '' } })));
                $('controllerMenu').replaceChildren(...controllers.map(chooserEntry));
            }
            const listed = Array.from(select.options).map((o) => o.value).filter((v) => v);
            const fragment = hostnameFromFragment();
            if (previous && listed.includes(previous)) select.value = previous;
            else if (fragment && listed.includes(fragment)) select.value = fragment;
            else select.selectedIndex = 0;
            refreshChooserButton();
            setTimeout(onDeviceChange, 0);
        },
        onError: () => {
            fillChooserPlaceholder('(unavailable)');
            refreshChooserButton();
        },
        onComplete: () => chip.classList.remove('ic-spin'),
    });
}

// Empties the chooser (after an interactive login, before the cards start).
function resetChooser() {
    $('controllerSelect').replaceChildren();
    $('controllerMenu').replaceChildren();
    refreshChooserButton();
}

function setChooserEntryFirmware(hostname, version) {
    for (const b of $('controllerMenu').querySelectorAll('[data-hostname]')) {
        const slot = b.dataset.hostname === hostname ? b.querySelector('.fw-slot') : null;
        if (slot) slot.replaceChildren(' ', firmwarePill(version));
    }
}

// Status badge: "UP", "DOWN", anything else "Unknown"; null status shows the spinner.
function setStatusBadge(status) {
    const b = $('statusBadge');
    b.classList.remove('status-up', 'status-down', 'status-unknown', 'status-busy');
    if (status === null) {
        b.classList.add('status-busy');
        b.replaceChildren(spinner());
        b.title = '';
        b.setAttribute('aria-label', 'Loading');
        return;
    }
    const kind = status === 'UP' ? 'up' : status === 'DOWN' ? 'down' : 'unknown';
    const label = kind === 'unknown' ? 'Unknown' : status;
    b.classList.add('status-' + kind);
    b.replaceChildren();
    b.title = label;
    b.setAttribute('aria-label', label);
}

function setLinkIcon(id, flag, onText, offText) {
    const i = $(id);
    i.classList.remove('text-green', 'text-red', 'text-muted');
    const title = flag === true ? onText : flag === false ? offText : '';
    i.classList.add(flag === true ? 'text-green' : flag === false ? 'text-red' : 'text-muted');
    i.title = title;
    if (title) { i.setAttribute('role', 'img'); i.setAttribute('aria-label', title); }
    else { i.removeAttribute('role'); i.removeAttribute('aria-label'); }
}

function setLinkIcons(eth, wifi) {
    setLinkIcon('ethLinkIcon', eth, 'Ethernet connected', 'Ethernet disconnected');
    setLinkIcon('wifiLinkIcon', wifi, 'Wi-Fi connected', 'Wi-Fi disconnected');
}

function onStatusBadge() {
    const hostname = selectedHostname();
    if (!hostname) return;
    const gen = deviceGeneration;
    setStatusBadge(null);
    apiCall('GET', './api/v2/management/health', null, {
        onSuccess: (body) => {
            if (gen !== deviceGeneration) return;
            const all = body && body.controllers && typeof body.controllers === 'object' ? body.controllers : {};
            const entry = Object.prototype.hasOwnProperty.call(all, hostname) ? all[hostname] : null;
            setStatusBadge(entry ? entry.status : undefined);
            setLinkIcons(entry ? entry.ethConnected : undefined, entry ? entry.wifiConnected : undefined);
        },
        onError: () => {
            if (gen !== deviceGeneration) return;
            setStatusBadge(undefined);
            setLinkIcons(undefined, undefined);
        },
    });
}

function initChooser() {
    $('controllerChip').addEventListener('click', loadControllerList);
    $('statusBadge').addEventListener('click', onStatusBadge);
    bindMenu($('controllerMenuButton'), $('controllerMenu'));
    refreshChooserButton();
    setStatusBadge(undefined);
    setLinkIcons(undefined, undefined);
}
// region:chooser end

// region:config begin
// Device change, health fetch, the editable configuration form and the "Controller Info".
const CONFIG_INPUTS = {
    brightness: 'cfgBrightness', segments: 'cfgSegments', ethIp: 'cfgEthIp', wifiSsid: 'cfgWifiSsid',
    wifiPassword: 'cfgWifiPassword', wifiEnabled: 'cfgWifiEnabled', wifiIp: 'cfgWifiIp', ethEnabled: 'cfgEthEnabled',
};
const CORNER_NAMES = { TL: 'Top Left', TR: 'Top Right', BL: 'Bottom Left', BR: 'Bottom Right' };
const INFO_FIELDS = ['infoShelves', 'infoLeds', 'infoTotalSegs', 'infoCorner', 'infoLedsPerShelf', 'infoSegsPerShelf'];

function dash(v) { return v === null || v === undefined || v === '' ? '—' : String(v); }

function readConfigForm() {
    const form = {};
    for (const [name, id] of Object.entries(CONFIG_INPUTS)) {
        const input = $(id);
        form[name] = input.type === 'checkbox' ? input.checked : input.value;
    }
    return form;
}

function onDeviceChange() {
    deviceGeneration++;
    AppState.resetController();
    AppState.config.initial = null;
    AppState.config.loadedFor = null;
    for (const name of ['brightness', 'segments', 'ethIp', 'wifiIp', 'wifiSsid', 'wifiPassword']) $(CONFIG_INPUTS[name]).value = '';
    $('cfgWifiPassword').type = 'password';
    $('cfgEthEnabled').checked = false;
    $('cfgWifiEnabled').checked = false;
    setLinkIcons(undefined, undefined);
    for (const id of INFO_FIELDS) $(id).replaceChildren('—');
    $('infoFwVersion').textContent = '—';
    $('infoHwVersion').textContent = '—';
    resetHealthDisplay();
    resetReadOnlyCard();
    const hostname = selectedHostname();
    if (!hostname) return;
    history.replaceState(null, '', '#' + encodeURIComponent(hostname));
    fetchHealth();
}

function resetHealthDisplay() {
    setStatusBadge(undefined);
    $('roFirmwarePart').hidden = true;
    applyFirmwareLocks(null);
    setLinkIcons(undefined, undefined);
    for (const id of ['cfgEthDhcpRow', 'cfgWifiDhcpRow', 'roEthDhcpRow', 'roWifiDhcpRow']) $(id).hidden = true;
}

// Health of the selected controller; also the "Load" button.
function fetchHealth() {
    const hostname = selectedHostname();
    if (!hostname) return;
    const gen = deviceGeneration;
    setStatusBadge(null);
    $('cfgEthMac').value = '';
    $('cfgWifiMac').value = '';
    apiCall('POST', './api/v2/management/health', { controllers: [{ hostname }] }, {
        onSuccess: (body) => {
            if (gen !== deviceGeneration) return;
            const all = body && body.controllers && typeof body.controllers === 'object' ? Object.values(body.controllers) : [];
            if (all.length && all[0] && typeof all[0] === 'object') applyHealthEntry(hostname, all[0]);
            else resetHealthDisplay();
        },
        onError: () => { if (gen === deviceGeneration) resetHealthDisplay(); },
    });
}

function showDhcpAddress(link, address) {
    for (const prefix of ['cfg', 'ro']) {
        $(prefix + link + 'DhcpRow').hidden = !address;
        $(prefix + link + 'Dhcp').textContent = address || '—';
    }
}

function applyHealthEntry(hostname, h) {
    const c = AppState.controller;
    c.ethDhcpIp = h.ethIsDhcp === true && h.ethIp ? String(h.ethIp) : null;
    c.wifiDhcpIp = h.wifiIsDhcp === true && h.wifiIp ? String(h.wifiIp) : null;
    showDhcpAddress('Eth', c.ethDhcpIp);
    showDhcpAddress('Wifi', c.wifiDhcpIp);
    $('cfgEthMac').value = h.ethMac ? String(h.ethMac) : '';
    $('cfgWifiMac').value = h.wifiMac ? String(h.wifiMac) : '';
    $('roEthMac').textContent = dash(h.ethMac);
    $('roWifiMac').textContent = dash(h.wifiMac);
    $('infoFwVersion').textContent = dash(h.fwVersion);
    $('infoHwVersion').textContent = dash(h.hwVersion);
    c.fwVersion = h.fwVersion ? String(h.fwVersion) : null;
    updateControllerFirmwareStatus();
    applyFirmwareLocks(c.fwVersion);
    setLinkIcons(h.ethConnected, h.wifiConnected);
    setStatusBadge(h.status);
    if (c.fwVersion) setChooserEntryFirmware(hostname, c.fwVersion);
    if (h.status === 'UP') loadConfiguration();
}

// Firmware below 2.0.0 takes only segments and brightness: the network part is locked,
// the Ethernet address too (the legacy commands would drop it without a word).
function applyFirmwareLocks(version) {
    const locked = !!version && !checkFirmwareVersion(version, LEGACY_FIRMWARE);
    $('cfgWifiBody').classList.toggle('locked', locked);
    $('cfgWifiBody').inert = locked;
    $('cfgEthIpRow').classList.toggle('locked', locked);
    $('cfgEthIp').disabled = locked;
    $('cfgEthLockBadge').hidden = !locked;
    $('cfgWifiLockBadge').hidden = !locked;
    $('cfgEthEnabled').disabled = locked;
    $('cfgWifiEnabled').disabled = locked;
    for (const b of document.querySelectorAll('[data-fx-modern]')) {
        b.disabled = locked;
        if (locked) b.setAttribute('aria-disabled', 'true'); else b.removeAttribute('aria-disabled');
        b.querySelector('.badge').hidden = !locked;
    }
    refreshWifiFieldRule();
}

function refreshWifiFieldRule() {
    const on = $('cfgWifiEnabled').checked;
    for (const id of ['cfgWifiSsid', 'cfgWifiPassword', 'cfgWifiShow', 'cfgWifiScan', 'cfgWifiNetworksButton', 'cfgWifiIp']) $(id).disabled = !on;
    if (AppState.loading.wifiScan) { $('cfgWifiScan').disabled = true; $('cfgWifiNetworksButton').disabled = true; }
    $('cfgWifiForget').disabled = !(on && $('cfgWifiSsid').value.trim() !== '');
}

function listWithWarning(list, title) {
    if (!Array.isArray(list) || list.length === 0) return ['—'];
    const out = [list.join(', ')];
    if (list.length > 1) out.push(' ', badge('!', 'yellow', title));
    return out;
}

function fillControllerInfo(c) {
    if (Number(c.totalSegs) > 0) AppState.controller.totalSegments = Number(c.totalSegs);
    $('infoShelves').replaceChildren(dash(c.shelvesCount));
    const leds = [dash(c.totalLeds)];
    if (Number(c.ignoredLeds) > 0) leds.push(' ', badge(String(c.ignoredLeds), 'yellow', 'Skipped LEDs included'));
    $('infoLeds').replaceChildren(...leds);
    $('infoTotalSegs').replaceChildren(dash(c.totalSegs));
    $('infoCorner').replaceChildren(c.corner ? CORNER_NAMES[c.corner] || String(c.corner) : '—');
    $('infoLedsPerShelf').replaceChildren(...listWithWarning(c.ledsPerShelf, 'Inconsistent LED count'));
    $('infoSegsPerShelf').replaceChildren(...listWithWarning(c.segsPerShelf, 'Inconsistent segment count'));
}

function loadConfiguration() {
    const hostname = selectedHostname();
    if (!hostname) return;
    const gen = deviceGeneration;
    apiCall('POST', './api/v2/setup/getconfigs', { controllers: [{ hostname }] }, {
        onSuccess: (body) => {
            if (gen !== deviceGeneration) return;
            // The bridge answers 200 and null for a controller that gave no usable answer.
            const c = body && typeof body === 'object' ? body[hostname] : null;
            if (c && typeof c === 'object') applyConfiguration(hostname, c);
            else showErrorToast('Error while loading the configuration');
        },
        onError: () => { if (gen === deviceGeneration) showErrorToast('Error while loading the configuration'); },
    });
}

function applyConfiguration(hostname, c) {
    $('cfgBrightness').value = c.brightness === null || c.brightness === undefined ? '' : String(c.brightness);
    $('cfgSegments').value = c.segments ? String(c.segments).trim() : '';
    if (c.ethIp !== null && c.ethIp !== undefined) $('cfgEthIp').value = String(c.ethIp).trim();
    $('cfgWifiSsid').value = c.wifiSsid ? String(c.wifiSsid) : '';
    $('cfgWifiPassword').value = c.wifiPasswordSet === true ? MASKED_WIFI_PASSWORD : '';
    $('cfgWifiEnabled').checked = c.wifiEnabled === true;
    $('cfgWifiIp').value = c.wifiIp ? String(c.wifiIp) : '';
    $('cfgEthEnabled').checked = c.ethEnabled === true;
    refreshWifiFieldRule();
    fillControllerInfo(c);
    fillReadOnlyCard(c);
    AppState.config.initial = readConfigForm();
    AppState.config.loadedFor = hostname;
}

function changedConfigMembers(form, initial) {
    const changes = {};
    for (const name of Object.keys(CONFIG_INPUTS)) {
        if (form[name] === initial[name]) continue;
        if (name === 'wifiPassword' && form[name] === MASKED_WIFI_PASSWORD) continue;
        changes[name] = name === 'brightness' ? parseInt(form[name], 10) : form[name];
    }
    return changes;
}

function saveConfiguration() {
    const hostname = selectedHostname();
    // Without a load of this controller there is no snapshot to compare with: send nothing.
    if (!hostname || !AppState.config.initial || AppState.config.loadedFor !== hostname) {
        showErrorToast('Load the controller configuration first.');
        return;
    }
    const gen = deviceGeneration;
    const form = readConfigForm();
    const changes = changedConfigMembers(form, AppState.config.initial);
    if (Object.keys(changes).length === 0) return;
    apiCall('POST', './api/v2/setup/setconfigs', { [hostname]: changes }, {
        onSuccess: (body) => {
            if (gen !== deviceGeneration) return;
            for (const name of Object.keys(changes)) AppState.config.initial[name] = form[name];
            if (body && body.needsReboot === true) {
                showInfoToast('warning', 'Reboot', 'The controller will reboot. Reloading the config in 5s.', true);
                setStatusBadge(null);
                setTimeout(() => { if (gen === deviceGeneration) fetchHealth(); }, DELAY_RELOAD_AFTER_REBOOT_MS);
            }
        },
        onError: (status, body) => {
            if (gen !== deviceGeneration) return;
            const text = body && typeof body === 'object' ? body.error || body.message : null;
            showErrorToast(text ? String(text) : 'Error while saving the configuration');
        },
    });
}

function forgetWifi() {
    const hostname = selectedHostname();
    if (!hostname) return;
    const gen = deviceGeneration;
    apiCall('POST', './api/v2/setup/clearwifi', { controllers: [{ hostname }] }, {
        onSuccess: (body) => {
            if (gen !== deviceGeneration) return;
            // The bridge answers 200 whatever the controller said; only the controller's result counts.
            const first = body && Array.isArray(body.controllers) ? body.controllers[0] : null;
            if (!first || first.status !== 'SUCCESS') { showErrorToast('Error while removing the WiFi connection'); return; }
            $('cfgWifiSsid').value = '';
            $('cfgWifiPassword').value = '';
            if (AppState.config.initial) { AppState.config.initial.wifiSsid = ''; AppState.config.initial.wifiPassword = ''; }
            refreshWifiFieldRule();
            setStatusBadge(null);
            setTimeout(() => { if (gen === deviceGeneration) fetchHealth(); }, DELAY_AFTER_WIFI_CLEAR_MS);
        },
        onError: () => { if (gen === deviceGeneration) showErrorToast('Error while removing the WiFi connection'); },
    });
}

function networkText(n, key) { return n && n[key] !== undefined && n[key] !== null ? String(n[key]) : ''; }

function setNetworkMenu(entries) { $('cfgWifiNetworks').replaceChildren(...entries); }

function scanWifi() {
    const hostname = selectedHostname();
    if (!hostname || AppState.loading.wifiScan) return;
    const gen = deviceGeneration;
    const scan = $('cfgWifiScan');
    AppState.loading.wifiScan = true;
    setButtonBusy(scan, true);
    refreshWifiFieldRule();
    apiCall('POST', './api/v2/setup/wifiscan', { controllers: [{ hostname }] }, {
        onSuccess: (body) => {
            if (gen !== deviceGeneration) return;
            const found = body && Array.isArray(body[hostname]) ? body[hostname] : [];
            if (found.length === 0) setNetworkMenu([menuItem('No network detected', null, true)]);
            else {
                setNetworkMenu(found.map((n) => menuItem([networkText(n, 'ssid'), ' ', el('small', { className: 'muted', text: networkText(n, 'rssi') + ' dBm' })], () => {
                    $('cfgWifiSsid').value = networkText(n, 'ssid');
                    refreshWifiFieldRule();
                })));
            }
            let summary = 'No networks found.';
            if (found.length) {
                summary = el('div');
                found.forEach((n) => summary.append(el('div', null, el('strong', { text: networkText(n, 'ssid') }), ' — ' + networkText(n, 'rssi') + ' dBm')));
            }
            showInfoToast('wifi', 'WiFi scan completed', summary, false);
            AppState.loading.wifiScan = false;
            setButtonBusy(scan, false);
            refreshWifiFieldRule();
            openMenu($('cfgWifiNetworksButton'), $('cfgWifiNetworks'), false);
        },
        onError: () => { if (gen === deviceGeneration) setNetworkMenu([menuItem('Scan error', null, true)]); },
        onComplete: () => {
            if (!AppState.loading.wifiScan) return;
            AppState.loading.wifiScan = false;
            setButtonBusy(scan, false);
            refreshWifiFieldRule();
        },
    });
}

// The password shows as text only while the button is held down.
function bindPasswordReveal() {
    const button = $('cfgWifiShow');
    const field = $('cfgWifiPassword');
    const reveal = () => { if (!button.disabled) field.type = 'text'; };
    const mask = () => { field.type = 'password'; };
    button.addEventListener('mousedown', reveal);
    button.addEventListener('touchstart', reveal, { passive: true });
    for (const e of ['mouseup', 'mouseleave', 'touchend', 'touchcancel', 'blur', 'keyup']) button.addEventListener(e, mask);
    button.addEventListener('keydown', (ev) => { if (ev.key === ' ' || ev.key === 'Enter') { ev.preventDefault(); reveal(); } });
}

function initConfig() {
    $('cfgLoad').addEventListener('click', fetchHealth);
    $('cfgSave').addEventListener('click', saveConfiguration);
    $('cfgWifiEnabled').addEventListener('change', refreshWifiFieldRule);
    $('cfgWifiSsid').addEventListener('input', refreshWifiFieldRule);
    $('cfgWifiForget').addEventListener('click', forgetWifi);
    $('cfgWifiScan').addEventListener('click', scanWifi);
    bindMenu($('cfgWifiNetworksButton'), $('cfgWifiNetworks'));
    setNetworkMenu([menuItem('No scan performed', null, true)]);
    bindPasswordReveal();
    refreshWifiFieldRule();
}

// The read-only twin of the configuration card and its firmware part.
const READ_ONLY_TEXTS = ['roBrightness', 'roSegments', 'roEthIp', 'roEthMac', 'roEthDhcp', 'roWifiIp', 'roWifiSsid', 'roWifiMac', 'roWifiDhcp'];

function setLinkBadge(id, enabled) {
    const b = $(id);
    b.className = 'badge badge-' + (enabled === true ? 'green' : 'grey');
    b.textContent = enabled === true ? 'Enabled' : enabled === false ? 'Disabled' : '—';
}

function resetReadOnlyCard() {
    for (const id of READ_ONLY_TEXTS) $(id).textContent = '—';
    setLinkBadge('roEthBadge', null);
    setLinkBadge('roWifiBadge', null);
}

function addressText(configured, dhcp) {
    if (configured) return configured;
    return dhcp ? dhcp + ' (DHCP)' : '—';
}

function fillReadOnlyCard(c) {
    $('roBrightness').textContent = dash(c.brightness);
    $('roSegments').textContent = dash(c.segments ? String(c.segments).trim() : '');
    setLinkBadge('roEthBadge', c.ethEnabled === true);
    setLinkBadge('roWifiBadge', c.wifiEnabled === true);
    $('roEthIp').textContent = addressText(c.ethIp ? String(c.ethIp).trim() : '', AppState.controller.ethDhcpIp);
    $('roWifiIp').textContent = addressText(c.wifiIp ? String(c.wifiIp) : '', AppState.controller.wifiDhcpIp);
    $('roWifiSsid').textContent = dash(c.wifiSsid);
}

function highestEntry(entries) {
    return entries.reduce((best, e) => (best === null || compareVersions(e.version, best.version) > 0 ? e : best), null);
}

function firmwareLine(text, from, to, colour) {
    return el('div', { className: 'fw-line' }, text + ' ', el('span', { className: colour, text: from }), ' → ', el('span', { className: colour, text: to }));
}

// Recomputes the read-only firmware part after the catalogue or the controller's version changed.
function updateControllerFirmwareStatus() {
    const part = $('roFirmwarePart');
    const current = AppState.controller.fwVersion;
    if (!current) { part.hidden = true; return; }
    const staged = AppState.firmwareCatalogue.filter((e) => e && e.staged === true && e.orphan !== true && e.version);
    const major = getMajorVersion(current);
    const ota = highestEntry(staged.filter((e) => getMajorVersion(e.version) === major && compareVersions(e.version, current) > 0));
    const upgrade = highestEntry(staged.filter((e) => getMajorVersion(e.version) > major));
    const lines = [];
    if (ota) lines.push(firmwareLine('OTA update available', current, String(ota.version), 'text-green'));
    if (upgrade) {
        const line = firmwareLine('Major upgrade available', current, String(upgrade.version), 'text-muted');
        line.append(' ', icon('warning', 'Major firmware update available : USB flashing required', 'text-red'));
        lines.push(line);
    }
    part.replaceChildren(...lines);
    part.hidden = lines.length === 0;
}
// region:config end

// region:control begin
// LED control of the selected controller; the answers are not read.
const LED_COLOURS = [['Red', 'R'], ['Green', 'G'], ['Blue', 'B'], ['White', 'W'], ['Off', '_'], ['Random', '*']];
const LED_EFFECTS = [['Blink', 'b', false], ['Chase', 'c', false], ['Knightrider', 'k', false],
    ['Odd/Even', 'o', true], ['Pulse', 'p', true], ['Wave', 'w', true]];

function ledCommand(command, hostname, data, options) {
    const item = { hostname };
    if (data !== undefined) item.data = data;
    return apiCall('POST', './api/v2/ledcontrol/' + command, { controllers: [item] }, options || {
        onError: (status) => console.warn('LED command ' + command + ' failed with status ' + status),
    });
}

function sendToSelected(command, data) {
    const hostname = selectedHostname();
    if (hostname) ledCommand(command, hostname, data);
}

// One item per segment of the loaded configuration; none before a load.
function perSegment(extra) {
    const total = AppState.controller.totalSegments;
    if (!(total > 0)) { showErrorToast('Load the controller configuration first.'); return null; }
    const items = [];
    for (let n = 1; n <= total; n++) items.push(Object.assign({ i: n }, extra));
    return items;
}

function sendSegments(extra) {
    if (!selectedHostname()) return;
    const items = perSegment(extra);
    if (items) sendToSelected('segmentsoverride', items);
}

function initControl() {
    $('ctlSegment').addEventListener('click', () => sendToSelected('randomSegments'));
    $('ctlLeds').addEventListener('click', () => sendToSelected('randomLeds'));
    $('ctlClear').addEventListener('click', () => sendToSelected('clear'));
    $('ctlColourMenu').replaceChildren(...LED_COLOURS.map(([name, c]) => menuItem(name, () => sendSegments({ c }))));
    $('ctlFxMenu').replaceChildren(...LED_EFFECTS.map(([name, f, modern]) => {
        const li = menuItem(name, () => sendSegments({ c: '*', f }));
        if (modern) {
            li.firstChild.dataset.fxModern = '1';
            const lock = badge('FW ≥ 2.0.0', 'grey');
            lock.hidden = true;
            li.firstChild.append(' ', lock);
        }
        return li;
    }));
    bindMenu($('ctlColourButton'), $('ctlColourMenu'));
    bindMenu($('ctlFxButton'), $('ctlFxMenu'));
}
// region:control end

// region:rawData begin
// Text that is not JSON goes out as a list holding the text.
function rawDataOf(text) {
    try { return JSON.parse(text); } catch (e) { return [text]; }
}

function sendRaw(fieldId, command) {
    const override = $('rawClear').checked;
    sendToSelected(override ? command + 'override' : command, rawDataOf($(fieldId).value));
}

function initRawData() {
    $('rawSegmentsSend').addEventListener('click', () => sendRaw('rawSegments', 'segments'));
    $('rawLedsSend').addEventListener('click', () => sendRaw('rawLeds', 'leds'));
}
// region:rawData end

// region:stressTest begin
// A steady stream of segment commands to the controller chosen at the start, paced by a worker.
const STRESS_FREQUENCIES_HZ = [1, 2, 4, 10];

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
    if (!(total > 0) || !selectedHostname()) { showErrorToast('Load the controller configuration first.'); return; }
    st.payload = [];
    for (let n = 1; n <= total; n++) st.payload.push({ i: n, c: '*' });
    if (typeof Worker === 'undefined') { showErrorToast('Your browser does not support Web Workers.'); return; }
    endStressWorker();
    st.hostname = selectedHostname();
    st.worker = new Worker('stressTestWorker.js');
    st.worker.onmessage = (ev) => { if (ev.data === 'tick') stressTick(); };
    st.worker.postMessage({ type: 'setFreq', freq: 1000 / st.frequencyHz });
    st.worker.postMessage('start');
    st.state = 'running';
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

function setStressTestFrequency(hz) {
    const st = AppState.stressTest;
    st.frequencyHz = hz;
    if (st.worker) st.worker.postMessage({ type: 'setFreq', freq: 1000 / hz });
    renderStressTest();
}

function initStressTest() {
    $('stressToggle').addEventListener('click', onStressToggle);
    $('stressStop').addEventListener('click', onStressStop);
    $('stressFreqMenu').replaceChildren(...STRESS_FREQUENCIES_HZ.map((hz) => menuItem(hz + 'Hz', () => setStressTestFrequency(hz))));
    bindMenu($('stressFreqButton'), $('stressFreqMenu'));
    renderStressTest();
}
// region:stressTest end

// region:debug begin
// "Controller Info" is filled by the configuration card; here are the management actions.
const DEBUG_ACTIONS = [['monitorEventLoops', 'monitor-event-loops'], ['monitorThreads', 'monitor-threads'],
    ['dumpSessions', 'dump-sessions'], ['clearSessions', 'clear-sessions']];

function showHttpDiagnostics() {
    apiCall('GET', './api/v2/debug/http-diagnostics', null, {
        onSuccess: (d) => {
            const f = (d && d.forkJoinPool) || {};
            const p = (d && d.httpConnectionPool) || {};
            const lines = [
                'parallelism=' + f.parallelism + ' poolSize=' + f.poolSize,
                'active=' + f.activeThreadCount + ' running=' + f.runningThreadCount,
                'queued=' + f.queuedSubmissions + ' stuckInSocketConnect=' + f.stuckInSocketConnect,
                'leased=' + p.leased + ' available=' + p.available + ' pending=' + p.pending + ' max=' + p.max,
            ];
            const warn = f.queuedSubmissions > 0 || f.stuckInSocketConnect > 0 || p.pending > 0;
            showInfoToast('info', 'HTTP Diagnostics', el('pre', { className: 'mono diag', text: lines.join('\n') }), warn);
        },
        onError: () => showErrorToast('HTTP Diagnostics failed'),
    });
}

function initDebug() {
    // The monitors answer 202 without a body and write to the bridge's log.
    $('dbgTrigMenu').replaceChildren(...DEBUG_ACTIONS.map(([label, path]) =>
        menuItem(label, () => apiCall('POST', './api/v2/debug/' + path, null, {}))));
    bindMenu($('dbgTrigButton'), $('dbgTrigMenu'));
    $('dbgHttpDiag').addEventListener('click', showHttpDiagnostics);
}
// region:debug end

// region:firmwares begin
// Catalogue of controller firmware: what the remote manifest offers and what is staged.
function firmwareReleaseTime(e) {
    const t = e.releaseDate ? Date.parse(e.releaseDate) : NaN;
    if (!Number.isNaN(t)) return t;
    const m = /_(\d{4})(\d{2})(\d{2})-(\d{2})(\d{2})(\d{2})-/.exec(e.filename || '');
    return m ? new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]).getTime() : 0;
}

function firmwareVersionOf(e) {
    if (e.version) return String(e.version);
    const m = /\d+\.\d+(?:\.\d+)?/.exec(e.filename || '');
    return m ? m[0] : '?';
}

function localDateOf(text) {
    const t = text ? Date.parse(text) : NaN;
    return Number.isNaN(t) ? null : new Date(t).toLocaleDateString();
}

function firmwareDateOf(e) {
    if (e.releaseDate) return localDateOf(e.releaseDate) || '—';
    const m = e.orphan === true ? /_(\d{4})(\d{2})(\d{2})-/.exec(e.filename || '') : null;
    return m ? new Date(+m[1], +m[2] - 1, +m[3]).toLocaleDateString() : '—';
}

// The change log is shown as text, its line breaks kept.
function changelogButton(version, changelog) {
    const b = iconButton('info', 'Changelog v' + version, 'btn-bare');
    attachPopover(b, 'Changelog v' + version, String(changelog));
    return b;
}

function firmwareRow(e) {
    const version = firmwareVersionOf(e);
    const orphan = e.orphan === true;
    const staged = e.staged === true;
    const vbadge = badge(version, orphan ? 'yellow' : staged ? 'green' : 'grey');
    if (e.filename) {
        vbadge.tabIndex = 0;
        setTooltip(vbadge, [String(e.filename), (Number(e.size) / 1024 || 0).toFixed(1) + ' KB']);
    }
    const cell = el('td', null, vbadge);
    if (orphan) cell.append(' ', icon('warning', 'Staged locally but no longer present in the remote manifest', 'text-yellow'));
    else if (staged) cell.append(' ', icon('shield', 'Signature verified', 'text-green'));
    if (e.changelog) cell.append(' ', changelogButton(version, e.changelog));
    let action;
    if (staged || orphan) {
        action = iconButton('trash', 'Delete staged firmware', 'btn-danger-outline');
        action.addEventListener('click', () => removeStagedFirmware(String(e.filename)));
    } else {
        action = iconButton('download', 'Download and stage', 'btn-primary-outline');
        action.addEventListener('click', () => stageFirmware(String(e.filename)));
    }
    return el('tr', { className: orphan ? 'row-warning' : '' }, cell, el('td', { text: firmwareDateOf(e) }), el('td', { className: 'actions' }, action));
}

function loadFirmwareCatalogue() {
    const body = $('fwBody');
    body.replaceChildren(el('div', { className: 'muted' }, spinner(), ' Loading…'));
    apiCall('GET', './api/v2/management/updatefw/firmwares', null, {
        onSuccess: (answer) => {
            const list = answer && Array.isArray(answer.firmwares) ? answer.firmwares.filter((e) => e && typeof e === 'object') : [];
            AppState.firmwareCatalogue = list;
            rebuildRegistryFirmwareCells();
            const sorted = list.slice().sort((a, b) => firmwareReleaseTime(b) - firmwareReleaseTime(a));
            if (sorted.length === 0) body.replaceChildren(el('div', { className: 'muted', text: 'No firmware available in the remote manifest.' }));
            else {
                body.replaceChildren(el('table', null,
                    el('thead', null, el('tr', null, el('th', { text: 'Version' }), el('th', { text: 'Date' }), el('th', { attrs: { 'aria-label': 'Actions' } }))),
                    el('tbody', null, sorted.map(firmwareRow))));
            }
            updateControllerFirmwareStatus();
        },
        onError: (status, answer) => {
            AppState.firmwareCatalogue = [];
            body.replaceChildren(el('div', { className: 'text-red' }, icon('warning'), ' ', errorText(answer, 'Failed to load the firmware manifest.')));
            updateControllerFirmwareStatus();
        },
    });
}

function disableFirmwareButtons() {
    for (const b of $('cardFirmwares').querySelectorAll('#fwBody button')) b.disabled = true;
}

function stageFirmware(filename) {
    disableFirmwareButtons();
    const bar = $('fwProgress');
    bar.value = 0;
    bar.hidden = false;
    apiCall('POST', './api/v2/management/updatefw/firmwares/stage', { firmware: filename }, {
        timeoutMs: STAGING_TIMEOUT_MS,
        onSuccess: () => showInfoToast('check', 'Firmware staged', filename + ' has been staged and verified.', false),
        onError: (status, answer) => showErrorToast(errorText(answer, 'Firmware staging failed')),
        onComplete: () => { bar.hidden = true; loadFirmwareCatalogue(); },
    });
}

function removeStagedFirmware(filename) {
    disableFirmwareButtons();
    apiCall('DELETE', './api/v2/management/updatefw/firmwares/staged?firmware=' + encodeURIComponent(filename), null, {
        onSuccess: () => showInfoToast('check', 'Firmware removed', filename + ' has been removed from staging.', false),
        onError: (status, answer) => showErrorToast(errorText(answer, 'Failed to delete from staging')),
        onComplete: () => loadFirmwareCatalogue(),
    });
}

function initFirmwares() {
    $('fwRefresh').addEventListener('click', loadFirmwareCatalogue);
}
// region:firmwares end

// region:selfUpdate begin
// The bridge's own versions: check, stage, delete and apply.
const selfUpdateView = { releases: [], current: null, failedVersion: null, failureText: null, stagingVersion: null };
const LAUNCH_MODE_TEXTS = { service: 'Running as a service', development: 'Running in development mode' };

function checkSelfUpdate() {
    const refresh = $('suRefresh');
    refresh.disabled = true;
    selfUpdateView.failedVersion = null;
    selfUpdateView.failureText = null;
    selfUpdateView.stagingVersion = null;
    apiCall('GET', './api/v2/management/self-update/check', null, {
        onSuccess: (answer) => {
            if (AppState.selfUpdate.applying) return;
            const a = answer && typeof answer === 'object' ? answer : {};
            selfUpdateView.releases = Array.isArray(a.releases) ? a.releases.filter((r) => r && typeof r === 'object') : [];
            selfUpdateView.current = a.currentVersion ? String(a.currentVersion) : null;
            const head = $('suCurrent');
            head.textContent = selfUpdateView.current ? 'v' + selfUpdateView.current : '';
            setTooltip(head, a.launchMode ? LAUNCH_MODE_TEXTS[a.launchMode] || 'Running in console mode' : []);
            drawBridgeVersions();
        },
        onError: (status, answer) => {
            if (AppState.selfUpdate.applying) return;
            $('suBody').replaceChildren(el('div', { className: 'alert alert-error', text: errorText(answer, 'Failed to fetch manifest') }));
        },
        onComplete: () => { if (!AppState.selfUpdate.applying) refresh.disabled = false; },
    });
}

function visibleReleases() {
    const list = selfUpdateView.releases;
    const newer = list.find((r) => r.isNewer === true);
    const previous = list.find((r) => r.isPrevious === true);
    return list.filter((r) => r.version === selfUpdateView.current || r === newer || r === previous || r.forceDisplay === true);
}

function releaseActions(r, canStage, staged, failed) {
    const cell = el('td', { className: 'actions' });
    const version = String(r.version);
    if (selfUpdateView.stagingVersion === r.version) {
        cell.append(spinner(), ' Staging');
    } else if (staged) {
        const apply = iconButton('play', 'Apply & restart', 'btn-primary');
        apply.addEventListener('click', () => applyBridgeVersion(version));
        const del = iconButton('trash', 'Delete staged download', 'btn-danger-outline');
        del.addEventListener('click', () => deleteBridgeVersion(version));
        cell.append(apply, ' ', del);
    } else if (failed && canStage) {
        const retry = iconButton('refresh', 'Retry download', 'btn-danger-outline');
        retry.addEventListener('click', () => stageBridgeVersion(version));
        const sign = icon('warning', null, 'text-red');
        sign.tabIndex = 0;
        setTooltip(sign, selfUpdateView.failureText || 'Verification failed');
        cell.append(sign, ' ', retry);
    } else if (canStage) {
        const look = r.isNewer === true ? 'btn-primary' : r.isPrevious === true ? 'btn-warning' : 'btn-outline';
        const b = iconButton('download', 'Download and stage', look);
        b.addEventListener('click', () => stageBridgeVersion(version));
        cell.append(b);
    }
    return cell;
}

function releaseRow(r) {
    const canStage = r.isInstallable === true || r.isNewer === true || r.isPrevious === true;
    const staged = canStage && r.isStaged === true;
    const failed = selfUpdateView.failedVersion === r.version;
    const current = r.version === selfUpdateView.current;
    const colour = failed ? 'red' : r.isNewer === true ? 'green' : r.isPrevious === true ? 'yellow' : 'grey';
    const cell = el('td', null, badge(String(r.version), colour));
    if (r.changelog) cell.append(' ', changelogButton(String(r.version), r.changelog));
    if (current) cell.append(' ', icon('check', 'Currently running', 'text-green'));
    if (staged) cell.append(' ', icon('shield', 'SHA256 & signature OK', 'text-green'));
    const info = current ? 'Current' : r.isNewer === true ? 'Newer' : r.isPrevious === true ? 'Previous' : 'Older';
    const rowClass = staged ? 'row-warning' : failed ? 'row-danger' : r.isNewer === true ? 'row-success' : r.isPrevious === true ? 'row-muted' : '';
    return el('tr', { className: rowClass }, cell, el('td', { text: localDateOf(r.releaseDate) || '—' }),
        el('td', null, badge(info, 'light')), releaseActions(r, canStage, staged, failed));
}

function drawBridgeVersions() {
    const visible = visibleReleases();
    if (visible.length === 0) {
        $('suBody').replaceChildren(el('div', { className: 'muted', text: 'No versions available in manifest.' }));
        return;
    }
    $('suBody').replaceChildren(el('table', null,
        el('thead', null, el('tr', null, el('th', { text: 'Version' }), el('th', { text: 'Date' }), el('th', { text: 'Info' }), el('th', { attrs: { 'aria-label': 'Actions' } }))),
        el('tbody', null, visible.map(releaseRow))));
}

function markStaged(version, staged) {
    for (const r of selfUpdateView.releases) if (r.version === version) r.isStaged = staged;
}

function stagingFailureText(answer) {
    const code = answer && typeof answer === 'object' ? answer.verificationError : null;
    if (code === 'SHA256_MISMATCH') return 'SHA256 mismatch — bundle may be corrupted.';
    if (code) return 'Signature invalid — bundle rejected.';
    return errorText(answer, 'Download failed.');
}

function stageBridgeVersion(version) {
    selfUpdateView.stagingVersion = version;
    selfUpdateView.failedVersion = null;
    selfUpdateView.failureText = null;
    drawBridgeVersions();
    for (const b of $('cardSelfUpdate').querySelectorAll('button')) b.disabled = true;
    apiCall('POST', './api/v2/management/self-update/download', { version }, {
        timeoutMs: STAGING_TIMEOUT_MS,
        onSuccess: (answer) => {
            const staged = answer && answer.version ? String(answer.version) : version;
            markStaged(staged, true);
            selfUpdateView.stagingVersion = null;
            drawBridgeVersions();
            showInfoToast('check', 'Bridge update staged', 'Version ' + staged + ' has been downloaded and verified.', false);
        },
        onError: (status, answer) => {
            const text = stagingFailureText(answer);
            selfUpdateView.stagingVersion = null;
            selfUpdateView.failedVersion = version;
            selfUpdateView.failureText = text;
            markStaged(version, false);
            drawBridgeVersions();
            showErrorToast('Failed to stage bridge update: ' + text);
        },
        onComplete: () => { if (!AppState.selfUpdate.applying) $('suRefresh').disabled = false; },
    });
}

function deleteBridgeVersion(version) {
    apiCall('DELETE', './api/v2/management/self-update/staged?version=' + encodeURIComponent(version), null, {
        onSuccess: () => { markStaged(version, false); drawBridgeVersions(); },
        onError: (status, answer) => showErrorToast('Failed to delete staged update: ' + errorText(answer, 'Unknown error')),
    });
}

// Reload only once the bridge answers again, so the page does not land on a browser error page
// while the new version starts.
function reloadWhenBridgeAnswers() {
    apiCall('GET', './api/auth/info', null, {
        timeoutMs: 1000,
        no401Rule: true,
        onSuccess: () => window.location.reload(),
        onError: () => setTimeout(reloadWhenBridgeAnswers, 1000),
    });
}

function applyBridgeVersion(version) {
    apiCall('POST', './api/v2/management/self-update/apply', { version }, {
        onSuccess: () => {
            AppState.selfUpdate.applying = true;
            $('suRefresh').disabled = true;
            let count = 5;
            const countdown = el('div', { text: 'Page reload in ' + count + 's' });
            $('suBody').replaceChildren(el('div', { className: 'alert alert-success' },
                el('div', null, spinner(), ' ', el('strong', { text: 'Applying v' + version + ' — bridge is restarting…' })),
                el('div', { text: 'The Bridge will be back in a few seconds.' }),
                countdown));
            const timer = setInterval(() => {
                count--;
                countdown.textContent = 'Page reload in ' + count + 's';
                if (count > 0) return;
                clearInterval(timer);
                reloadWhenBridgeAnswers();
            }, 1000);
        },
        onError: (status, answer) => {
            if (!AppState.selfUpdate.applying) showErrorToast('Failed to apply update: ' + errorText(answer, 'Unknown error'));
        },
    });
}

function initSelfUpdate() {
    $('suRefresh').addEventListener('click', checkSelfUpdate);
}
// region:selfUpdate end

// region:bridgeSettings begin
// Editable bridge settings and the live load of the login limiter.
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

function loadBridgeSettings() {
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
    return el('div', null, el('h3', { className: 'sub-title', text: title }), el('table', null,
        el('thead', null, el('tr', null, heads.map((h) => el('th', { text: h })))),
        el('tbody', null, buckets.map((b) => el('tr', null,
            el('td', { text: String(b.ip ?? '') }),
            withUser ? el('td', { text: String(b.username ?? '') }) : null,
            tokensCell(b),
            el('td', { text: bucketAge(b.lastTouchedMs) }))))));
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

function initBridgeSettings() {
    $('bsSave').addEventListener('click', saveBridgeSettings);
    $('bsRateEnabled').addEventListener('change', refreshRateLimitInputs);
    $('bsLoadRefresh').addEventListener('click', loadRateLimitLoad);
}
// region:bridgeSettings end

// ---------------------------------------------------------------- registry card

const Registry = { scanResults: [], rows: new Map() };

function registryPath(hostname) { return './api/v2/management/controllers/' + encodeURIComponent(hostname); }

function loadingLine() { return el('div', { className: 'text-muted' }, spinner(), ' Loading…'); }

function initRegistry() {
    $('registryRefresh').addEventListener('click', () => loadControllerManagementList());
    $('registryHealth').addEventListener('click', onRegistryHealthClick);
    $('registryScan').addEventListener('click', onRegistryScan);
    $('registryAddLegacy').addEventListener('click', openAddLegacyDialog);
    $('addLegacyEthIp').addEventListener('input', () => {
        $('addLegacySubmit').disabled = $('addLegacyEthIp').value.trim() === '';
    });
    $('addLegacyForm').addEventListener('submit', onAddLegacySubmit);
    $('editControllerForm').addEventListener('submit', onEditControllerSubmit);
    $('deleteControllerForm').addEventListener('submit', onDeleteControllerSubmit);
}

function addressCell(address, kind) {
    const td = el('td', { attrs: { 'data-col': kind } });
    if (!address) { td.textContent = '—'; return td; }
    td.append(icon(kind === 'eth' ? 'network' : 'wifi', null, 'link-icon'), ' ', el('span', { text: address }));
    return td;
}

function fwPill(version, colour) {
    return badge('FW ' + version, colour);
}

async function loadControllerManagementList() {
    const body = clear($('registryBody'));
    body.append(loadingLine());
    const r = await apiCall('GET', './api/v2/management/controllers');
    clear(body);
    Registry.rows = new Map();
    if (!r.ok || !Array.isArray(r.body)) { body.append(el('div', { className: 'text-red', text: 'Failed to load controllers.' })); return; }
    const controllers = r.body.filter((c) => c && typeof c === 'object');
    const registered = new Set(controllers.map((c) => c.hostname));
    const discovered = Registry.scanResults.filter((d) => d && d.hostname && !registered.has(d.hostname) && d.alreadyConfigured !== true);
    if (!controllers.length && !Registry.scanResults.length) { body.append(el('div', { className: 'text-muted', text: 'No controllers configured.' })); return; }
    if (!controllers.length && !discovered.length) { body.append(el('div', { className: 'text-muted', text: 'No controllers found.' })); return; }
    const tbody = el('tbody');
    const table = el('table', { attrs: { id: 'registryTable' } },
        el('thead', null, el('tr', null, el('th', { attrs: { 'aria-label': 'Status' } }), el('th', { text: 'Alias' }),
            el('th', { text: 'Hostname' }), el('th', { text: 'Connectivity' }), el('th', { text: 'ETH IP' }),
            el('th', { text: 'WiFi IP' }), el('th', { text: 'Firmware' }), el('th', { attrs: { 'aria-label': 'Actions' } }))),
        tbody);
    for (const c of controllers) {
        const version = c.lastFirmwareVersion || c.fwVersion || null;
        const dot = el('span', { className: 'dot' });
        const fwCell = el('td', { className: 'fw-cell' }, buildFirmwareCellContent(c.hostname, version));
        const edit = iconButton('edit', 'Edit controller');
        edit.addEventListener('click', () => openEditControllerDialog(c));
        const del = iconButton('trash', 'Delete', 'btn-danger-outline');
        del.addEventListener('click', () => openDeleteControllerDialog(c.hostname));
        const tr = el('tr', { attrs: { 'data-hostname': c.hostname ?? '' } },
            el('td', null, dot),
            el('td', { text: c.alias || '—' }),
            el('td', { text: c.hostname || '—' }),
            el('td', { text: c.connectivity || 'ETH' }),
            addressCell(c.ethIp, 'eth'),
            addressCell(c.wifiIp, 'wifi'),
            fwCell,
            el('td', { className: 'actions' }, edit, ' ', del));
        tbody.append(tr);
        Registry.rows.set(c.hostname, { tr, dot, fwCell, version });
    }
    for (const d of discovered) {
        const add = el('button', { className: 'btn btn-primary btn-sm', text: 'Add', attrs: { type: 'button' } });
        const actions = el('td', { className: 'actions' }, add);
        add.addEventListener('click', () => addDiscoveredController(d, add, actions));
        tbody.append(el('tr', { className: 'row-new', attrs: { 'data-discovered': d.hostname } },
            el('td'),
            el('td', null, badge('new', 'green')),
            el('td', { text: d.hostname }),
            el('td', { text: '—' }),
            addressCell(d.ethIp, 'eth'),
            addressCell(d.wifiIp, 'wifi'),
            el('td', null, d.fwVersion ? fwPill(d.fwVersion, getControllerFwBadgeClass(d.fwVersion)) : '—'),
            actions));
    }
    body.append(table);
    if (controllers.length) {
        const h = await apiCall('GET', './api/v2/management/health');
        if (h.ok) decorateRegistry(h.body);
    }
}

function colourLink(row, kind, connected, down) {
    const i = row.tr.querySelector('[data-col=' + kind + '] .link-icon');
    if (!i) return;
    i.classList.remove('text-green', 'text-red');
    if (connected === true && !down) i.classList.add('text-green');
    else if (connected === false || down) i.classList.add('text-red');
}

function decorateRegistry(body) {
    const list = body && typeof body.controllers === 'object' && body.controllers ? body.controllers : {};
    for (const [key, entry] of Object.entries(list)) {
        if (!entry || typeof entry !== 'object') continue;
        const row = Registry.rows.get(entry.hostname || key);
        if (!row) continue;
        row.dot.className = 'dot';
        row.dot.removeAttribute('title');
        if (entry.status === 'UP') { row.dot.classList.add('dot-green'); row.dot.title = 'UP'; }
        else if (entry.status === 'DOWN') { row.dot.classList.add('dot-red'); row.dot.title = 'DOWN'; }
        const down = entry.status === 'DOWN';
        colourLink(row, 'eth', entry.ethConnected, down);
        colourLink(row, 'wifi', entry.wifiConnected, down);
        if (entry.fwVersion) {
            row.version = entry.fwVersion;
            clear(row.fwCell).append(buildFirmwareCellContent(row.tr.getAttribute('data-hostname'), entry.fwVersion));
        }
    }
}

async function onRegistryHealthClick() {
    const btn = $('registryHealth');
    btn.disabled = true;
    btn.firstElementChild.classList.add('ic-spin');
    const h = await apiCall('GET', './api/v2/management/health');
    btn.firstElementChild.classList.remove('ic-spin');
    btn.disabled = false;
    if (h.ok) decorateRegistry(h.body); else showErrorToast('Health check failed.');
}

// The firmware cell: the version pill and, from the catalogue, the upload, newer and major signs.
function buildFirmwareCellContent(hostname, version) {
    const frag = document.createDocumentFragment();
    if (!version) { frag.append('—'); return frag; }
    const catalogue = AppState.firmwareCatalogue.filter((f) => f && f.version);
    const major = getMajorVersion(version);
    let colour;
    if (!checkFirmwareVersion(version, LEGACY_FIRMWARE)) colour = 'red';
    else if (catalogue.some((f) => !f.orphan && getMajorVersion(f.version) > major)) colour = 'yellow';
    else colour = getControllerFwBadgeClass(version);
    frag.append(fwPill(version, colour));
    const best = (list) => list.reduce((a, f) => (a === null || compareVersions(f.version, a.version) > 0 ? f : a), null);
    const sameMajor = catalogue.filter((f) => !f.orphan && getMajorVersion(f.version) === major);
    const staged = best(sameMajor.filter((f) => f.staged && compareVersions(f.version, version) >= 0));
    if (staged) {
        const title = compareVersions(staged.version, version) === 0 ? 'OTA reflash ' + staged.version : 'OTA → ' + staged.version;
        const up = iconButton('up', title, 'btn-sm');
        up.addEventListener('click', () => startFirmwareUpload(hostname, staged, up));
        frag.append(' ', up);
    } else {
        const newer = best(sameMajor.filter((f) => !f.staged && compareVersions(f.version, version) > 0));
        if (newer) frag.append(' ', icon('info', 'Version ' + newer.version + ' available — stage it to enable OTA update', 'text-muted'));
    }
    const higher = best(catalogue.filter((f) => !f.orphan && getMajorVersion(f.version) > major));
    if (higher) frag.append(' ', icon('usb', 'Major upgrade ' + higher.version + ' available — USB flash required', 'text-red'));
    return frag;
}

function rebuildRegistryFirmwareCells() {
    for (const [hostname, row] of Registry.rows) {
        if (row.version) clear(row.fwCell).append(buildFirmwareCellContent(hostname, row.version));
    }
}

async function startFirmwareUpload(hostname, entry, btn) {
    setButtonBusy(btn, true);
    const url = './api/v2/setup/updatefw?hostname=' + encodeURIComponent(hostname) + '&firmware=' + encodeURIComponent(entry.filename || '');
    const r = await apiCall('POST', url);
    if (r.ok) {
        showInfoToast('up', 'OTA update sent', 'Update sent to "' + hostname + '". The controller will reboot.');
        loadControllerManagementList();
        setTimeout(() => { loadControllerManagementList(); loadControllerList(); }, 3000);
        return;
    }
    setButtonBusy(btn, false);
    showErrorToast('OTA update failed: ' + errorText(r.body, 'Unknown error'));
}

async function onRegistryScan() {
    if (AppState.loading.mdnsScan) return;
    AppState.loading.mdnsScan = true;
    const btn = $('registryScan');
    setButtonBusy(btn, true);
    const r = await apiCall('GET', './api/v2/management/mdns/discover', null, { timeoutMs: MDNS_TIMEOUT_MS });
    setButtonBusy(btn, false);
    AppState.loading.mdnsScan = false;
    if (!r.ok) { showErrorToast('mDNS scan failed. Check the logs.'); return; }
    const found = Array.isArray(r.body) ? r.body.filter((d) => d && typeof d === 'object') : [];
    if (!found.length) { showInfoToast('satellite', 'mDNS scan complete', 'No new controller found on the network.'); return; }
    Registry.scanResults = found;
    showInfoToast('satellite', 'mDNS scan complete',
        found.length === 1 ? '1 new controller detected.' : found.length + ' new controllers detected.');
    loadControllerManagementList();
}

async function addDiscoveredController(d, btn, cell) {
    setButtonBusy(btn, true);
    // A controller announced without addresses is still reachable at the address it answered from.
    let ethIp = d.ethIp || null;
    const wifiIp = d.wifiIp || null;
    if (!ethIp && !wifiIp && d.ip) ethIp = d.ip;
    const r = await apiCall('POST', './api/v2/management/controllers',
        { hostname: d.hostname, ethIp, wifiIp, lastFirmwareVersion: d.fwVersion || null });
    if (r.ok) {
        clear(cell).append(icon('check', 'Added', 'text-green'));
        showInfoToast('check', 'Controller added', 'Controller "' + d.hostname + '" has been added.');
        loadControllerManagementList();
        loadControllerList();
        return;
    }
    setButtonBusy(btn, false);
    showErrorToast('Failed to add controller: ' + errorText(r.body, 'Unknown error'));
}

function openAddLegacyDialog() {
    $('addLegacyForm').reset();
    $('addLegacySubmit').disabled = true;
    openDialog($('dlgAddLegacy'), $('addLegacyAlias'));
}

async function onAddLegacySubmit(ev) {
    ev.preventDefault();
    const address = $('addLegacyEthIp').value.trim();
    if (!address) return;
    const alias = $('addLegacyAlias').value.trim();
    const hostname = 'LEGACY-' + address.slice(address.lastIndexOf('.') + 1);
    const btn = $('addLegacySubmit');
    btn.disabled = true;
    btn.textContent = 'Adding…';
    const r = await apiCall('POST', './api/v2/management/controllers',
        { hostname, ethIp: address, wifiIp: null, lastFirmwareVersion: null, alias: alias || null });
    btn.textContent = 'Add';
    btn.disabled = $('addLegacyEthIp').value.trim() === '';
    if (r.ok) {
        closeDialog($('dlgAddLegacy'));
        showInfoToast('check', 'Controller added', 'Legacy controller "' + hostname + '" has been added.');
        loadControllerManagementList();
        loadControllerList();
        return;
    }
    showErrorToast('Failed to add controller: ' + errorText(r.body, 'Unknown error'));
}

let editedController = null;

function openEditControllerDialog(c) {
    editedController = c.hostname;
    $('dlgEditControllerTitle').textContent = 'Edit — ' + (c.hostname ?? '');
    $('editControllerEthIp').value = c.ethIp || '';
    $('editControllerWifiIp').value = c.wifiIp || '';
    $('editControllerAlias').value = c.alias || '';
    $('editControllerConnectivity').value = c.connectivity === 'WIFI' ? 'WIFI' : 'ETH';
    openDialog($('dlgEditController'), $('editControllerEthIp'));
}

async function onEditControllerSubmit(ev) {
    ev.preventDefault();
    const hostname = editedController;
    const orNull = (id) => { const v = $(id).value.trim(); return v === '' ? null : v; };
    const btn = $('editControllerSave');
    btn.disabled = true;
    btn.textContent = 'Saving…';
    const r = await apiCall('PATCH', registryPath(hostname), {
        alias: orNull('editControllerAlias'), ethIp: orNull('editControllerEthIp'), wifiIp: orNull('editControllerWifiIp'),
        connectivity: $('editControllerConnectivity').value,
    });
    btn.textContent = 'Save';
    btn.disabled = false;
    if (r.ok) {
        closeDialog($('dlgEditController'));
        showInfoToast('check', 'Controller updated', 'Controller "' + hostname + '" has been updated.');
        loadControllerManagementList();
        loadControllerList();
        return;
    }
    showErrorToast('Failed to update controller: ' + errorText(r.body, 'Unknown error'));
}

let deletedController = null;

function openDeleteControllerDialog(hostname) {
    deletedController = hostname;
    $('deleteControllerName').textContent = hostname ?? '';
    openDialog($('dlgDeleteController'), $('deleteControllerSubmit'));
}

async function onDeleteControllerSubmit(ev) {
    ev.preventDefault();
    const hostname = deletedController;
    const btn = $('deleteControllerSubmit');
    btn.disabled = true;
    btn.textContent = 'Deleting…';
    const r = await apiCall('DELETE', registryPath(hostname));
    btn.textContent = 'Delete';
    btn.disabled = false;
    if (r.ok) {
        closeDialog($('dlgDeleteController'));
        showInfoToast('trash', 'Controller removed', 'Controller "' + hostname + '" has been removed from the configuration.');
        loadControllerManagementList();
        loadControllerList();
        return;
    }
    showErrorToast('Failed to delete controller: ' + errorText(r.body, 'Unknown error'));
}

// ---------------------------------------------------------------- users card

// Offered in this order and always sent in it.
const ROLE_CHOICES = [
    { role: ROLE_SETUP, label: 'Setup', note: '— Edit controller settings' },
    { role: ROLE_MANAGEMENT, label: 'Management', note: '— Bridge administration' },
    { role: ROLE_LEDCONTROL, label: 'Led Control', note: null },
];

function userPath(username) { return './api/v2/management/users/' + encodeURIComponent(username); }

function buildRoleBoxes(fieldset, prefix) {
    for (const c of ROLE_CHOICES) {
        const id = prefix + '_' + c.role;
        const label = el('label', { attrs: { for: id } }, c.label);
        if (c.note) label.append(' ', el('span', { className: 'muted', text: c.note }));
        fieldset.append(el('div', { className: 'check-row' },
            el('input', { attrs: { type: 'checkbox', id, value: c.role } }), label));
    }
}

function setRoleBoxes(fieldset, roles) {
    fieldset.querySelectorAll('input[type=checkbox]').forEach((b) => { b.checked = roles.includes(b.value); });
}

function tickedRoles(fieldset) {
    const ticked = new Set(Array.from(fieldset.querySelectorAll('input[type=checkbox]')).filter((b) => b.checked).map((b) => b.value));
    return ROLE_CHOICES.map((c) => c.role).filter((r) => ticked.has(r));
}

function initUsers() {
    buildRoleBoxes($('addUserRoles'), 'addUserRole');
    buildRoleBoxes($('editUserRoles'), 'editUserRole');
    $('usersRefresh').addEventListener('click', () => loadUsers());
    $('usersAdd').addEventListener('click', openAddUserDialog);
    $('addUserForm').addEventListener('submit', onAddUserSubmit);
    $('editUserForm').addEventListener('submit', onEditUserSubmit);
    $('userPasswordForm').addEventListener('submit', onUserPasswordSubmit);
    $('deleteUserForm').addEventListener('submit', onDeleteUserSubmit);
}

async function loadUsers() {
    const body = clear($('usersBody'));
    body.append(loadingLine());
    const r = await apiCall('GET', './api/v2/management/users');
    clear(body);
    if (!r.ok || !Array.isArray(r.body)) { body.append(el('div', { className: 'text-red', text: 'Failed to load users.' })); return; }
    const users = r.body.filter((u) => u && typeof u === 'object');
    if (!users.length) { body.append(el('div', { className: 'text-muted', text: 'No users configured.' })); return; }
    const tbody = el('tbody');
    for (const u of users) {
        const name = typeof u.username === 'string' ? u.username : '';
        const roles = Array.isArray(u.roles) ? u.roles.filter((x) => typeof x === 'string') : [];
        const edit = iconButton('edit', 'Edit roles');
        edit.addEventListener('click', () => openEditUserDialog(name, roles));
        const pw = iconButton('key', 'Change password');
        pw.addEventListener('click', () => openUserPasswordDialog(name));
        let del;
        if (name === Auth.username) {
            del = iconButton('trash', 'Cannot delete own account');
            del.disabled = true;
        } else {
            del = iconButton('trash', 'Delete');
            del.addEventListener('click', () => openDeleteUserDialog(name));
        }
        tbody.append(el('tr', { attrs: { 'data-username': name } },
            el('td', { text: name }),
            el('td', null, roles.map((x) => badge(x, 'light'))),
            el('td', { className: 'actions' }, edit, ' ', pw, ' ', del)));
    }
    body.append(el('table', { attrs: { id: 'usersTable' } },
        el('thead', null, el('tr', null, el('th', { text: 'Username' }), el('th', { text: 'Roles' }), el('th', { attrs: { 'aria-label': 'Actions' } }))),
        tbody));
}

function openAddUserDialog() {
    $('addUserForm').reset();
    $('addUserAlert').hidden = true;
    setRoleBoxes($('addUserRoles'), [ROLE_LEDCONTROL]);
    $('addUserSubmit').disabled = false;
    openDialog($('dlgAddUser'), $('addUserName'));
}

async function onAddUserSubmit(ev) {
    ev.preventDefault();
    const username = $('addUserName').value.trim();
    const btn = $('addUserSubmit');
    btn.disabled = true;
    const r = await apiCall('POST', './api/v2/management/users',
        { username, password: $('addUserPassword').value, roles: tickedRoles($('addUserRoles')) });
    btn.disabled = false;
    if (r.ok) {
        closeDialog($('dlgAddUser'));
        showInfoToast('user', 'User added', 'User "' + username + '" has been created.');
        loadUsers();
        return;
    }
    showAlert($('addUserAlert'), errorText(r.body, 'Failed to create user.'));
}

let editedUser = null;

function openEditUserDialog(name, roles) {
    editedUser = name;
    $('editUserAlert').hidden = true;
    $('editUserName').value = name;
    setRoleBoxes($('editUserRoles'), roles);
    $('editUserSubmit').disabled = false;
    openDialog($('dlgEditUser'), $('editUserName'));
}

async function onEditUserSubmit(ev) {
    ev.preventDefault();
    const before = editedUser;
    const btn = $('editUserSubmit');
    btn.disabled = true;
    const r = await apiCall('PATCH', userPath(before),
        { username: $('editUserName').value.trim(), roles: tickedRoles($('editUserRoles')) });
    btn.disabled = false;
    if (r.ok) {
        closeDialog($('dlgEditUser'));
        const after = r.body && typeof r.body.username === 'string' && r.body.username ? r.body.username : before;
        showInfoToast('user', 'User updated', 'User "' + after + '" has been updated.');
        loadUsers();
        return;
    }
    showAlert($('editUserAlert'), errorText(r.body, 'Failed to update user.'));
}

let passwordUser = null;

function openUserPasswordDialog(name) {
    passwordUser = name;
    $('userPasswordForm').reset();
    $('userPasswordAlert').hidden = true;
    $('dlgUserPasswordTitle').textContent = 'Change password — ' + name;
    $('userPasswordSubmit').disabled = false;
    openDialog($('dlgUserPassword'), $('userPasswordNew'));
}

async function onUserPasswordSubmit(ev) {
    ev.preventDefault();
    const name = passwordUser;
    const password = $('userPasswordNew').value;
    if (password === '') { showAlert($('userPasswordAlert'), 'Password is required.'); return; }
    const btn = $('userPasswordSubmit');
    btn.disabled = true;
    const r = await apiCall('PUT', userPath(name) + '/password', { password });
    btn.disabled = false;
    if (r.ok) {
        closeDialog($('dlgUserPassword'));
        showInfoToast('key', 'Password changed', 'Password for "' + name + '" has been updated.');
        return;
    }
    showAlert($('userPasswordAlert'), errorText(r.body, 'Failed to update password.'));
}

let deletedUser = null;

function openDeleteUserDialog(name) {
    deletedUser = name;
    $('deleteUserName').textContent = name;
    openDialog($('dlgDeleteUser'), $('deleteUserSubmit'));
}

async function onDeleteUserSubmit(ev) {
    ev.preventDefault();
    const name = deletedUser;
    const btn = $('deleteUserSubmit');
    btn.disabled = true;
    const r = await apiCall('DELETE', userPath(name));
    btn.disabled = false;
    closeDialog($('dlgDeleteUser'));
    if (r.ok) {
        showInfoToast('trash', 'User deleted', 'User "' + name + '" has been deleted.');
        loadUsers();
        return;
    }
    showErrorToast(errorText(r.body, 'Failed to delete user.'));
}

// ---------------------------------------------------------------- start-up

document.addEventListener('DOMContentLoaded', () => {
    bindShell();
    enableTooltips(document);
    initChooser();
    initConfig();
    initControl();
    initRawData();
    initStressTest();
    initDebug();
    initRegistry();
    initUsers();
    initFirmwares();
    initSelfUpdate();
    initBridgeSettings();
    setStressTestFrequency(2);
    loadAuthInfo();
});
