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
    return !!box && !box.closest('[hidden]') && box.checked;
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
// Controller chooser in the header.
function initChooser() {}
function loadControllerList() {}
// Empties the chooser (after an interactive login, before the cards start).
function resetChooser() {}
// region:chooser end

// region:config begin
// Controller configuration (editable and read-only), health and "Controller Info".
function initConfig() {}
// Recomputes the read-only firmware part after the catalogue changed.
function updateControllerFirmwareStatus() {}
// region:config end

// region:control begin
function initControl() {}
// region:control end

// region:rawData begin
function initRawData() {}
// region:rawData end

// region:stressTest begin
function initStressTest() {}
function setStressTestFrequency(hz) { AppState.stressTest.frequencyHz = hz; }
// region:stressTest end

// region:debug begin
function initDebug() {}
// region:debug end

// region:firmwares begin
function initFirmwares() {}
function loadFirmwareCatalogue() {}
// region:firmwares end

// region:selfUpdate begin
function initSelfUpdate() {}
function checkSelfUpdate() {}
// region:selfUpdate end

// region:bridgeSettings begin
function initBridgeSettings() {}
function loadBridgeSettings() {}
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
