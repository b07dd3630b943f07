// The session: token, roles and user name, kept per tab when the bridge allows remembering.
import { $ } from './dom.js';
import { ROLE_SETUP, ROLE_MANAGEMENT, ROLE_LEDCONTROL } from './state.js';

const SESSION_KEY = 'orvbridge_session';
const REMEMBER_PREF_KEY = 'orvbridge_remember_pref';

export function rememberTicked() {
    const box = $('rememberMe');
    return !!box && box.checked;
}

export const Auth = {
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

export function readRememberPref() {
    try { return localStorage.getItem(REMEMBER_PREF_KEY) === '1'; } catch (e) { return false; }
}

export function writeRememberPref(on) {
    try { localStorage.setItem(REMEMBER_PREF_KEY, on ? '1' : '0'); } catch (e) { /* ignored */ }
}

export function base64Utf8(text) {
    const bytes = new TextEncoder().encode(text);
    let bin = '';
    for (const b of bytes) bin += String.fromCharCode(b);
    return btoa(bin);
}

// A password meets the policy: at least 12 characters, upper, lower, digit and another character.
export function passwordMeetsPolicy(p) {
    return typeof p === 'string' && p.length >= 12 && /[A-Z]/.test(p) && /[a-z]/.test(p) && /[0-9]/.test(p)
        && /[^A-Za-z0-9]/.test(p);
}
