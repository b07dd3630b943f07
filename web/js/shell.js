// The frame of the page: the login and setup overlays, the role rule, the user menu and the start
// of the cards.
import { $ } from './dom.js';
import { AppState } from './state.js';
import { Auth, rememberTicked, readRememberPref, writeRememberPref, base64Utf8, passwordMeetsPolicy } from './session.js';
import { apiCall, errorText, onUnauthorizedAnswer, onBridgeBack } from './api.js';
import { bindToasts } from './notify.js';
import { setTooltip, bindMenu, openDialog, bindDialogs, closeEverything, showAlert } from './ui.js';
import { loadControllerList, resetChooser } from './cards/chooser.js';
import { loadControllerManagementList } from './cards/registry.js';
import { loadUsers } from './cards/users.js';
import { loadFirmwareCatalogue } from './cards/firmwares.js';
import { checkSelfUpdate } from './cards/selfUpdate.js';
import { loadBridgeSettings } from './cards/bridgeSettings.js';

function showLoginOverlay(o) {
    const opts = o || {};
    $('setupOverlay').hidden = true;
    $('mainView').hidden = true;
    closeEverything();
    $('loginOverlay').hidden = false;
    const err = $('loginError');
    if (opts.error) { err.textContent = opts.error; err.hidden = false; } else { err.textContent = 'Invalid credentials'; err.hidden = true; }
    if (opts.username) $('loginUsername').value = opts.username;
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

// 401: the session is over. Several answers of one session arriving at once bring the overlay up once.
// The name stays in the form: a restored session never had it typed there.
function onUnauthorized(sentEpoch) {
    if (AppState.selfUpdate.applying) return;
    if (sentEpoch !== Auth.epoch) return;
    const username = Auth.userLabel();
    Auth.clear();
    showLoginOverlay({ error: 'Invalid credentials', focusPassword: true, emptyPassword: true, username });
}

// Back after a silence: the cards read everything again (a restarted bridge refuses the old token).
function onBridgeAnswersAgain() {
    if (!$('mainView').hidden && Auth.token) startCards();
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

export function startCards() {
    loadControllerList();
    loadControllerManagementList();
    loadUsers();
    loadFirmwareCatalogue();
    checkSelfUpdate();
    loadBridgeSettings();
}

export async function loadAuthInfo() {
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

export function bindShell() {
    onUnauthorizedAnswer(onUnauthorized);
    onBridgeBack(onBridgeAnswersAgain);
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
    bindToasts();
    bindDialogs();
}
