// Device change, health fetch, the editable configuration form, the "Controller Info" and the
// read-only twin of the configuration card with its firmware part.
import { $, el, icon, badge, dash, setButtonBusy } from '../dom.js';
import {
    AppState, MASKED_WIFI_PASSWORD, DELAY_RELOAD_AFTER_REBOOT_MS, DELAY_AFTER_WIFI_CLEAR_MS, LEGACY_FIRMWARE,
} from '../state.js';
import { apiCall } from '../api.js';
import { cardToasts } from '../notify.js';
import { checkFirmwareVersion, compareVersions, getMajorVersion, highestEntry } from '../versions.js';
import { menuItem, bindMenu, openMenu, closeMenu } from '../ui.js';
import { selectedHostname, setStatusBadge, setLinkIcons, setChooserEntryFirmware } from './chooser.js';

const CONFIG_INPUTS = {
    brightness: 'cfgBrightness', segments: 'cfgSegments', ethIp: 'cfgEthIp', wifiSsid: 'cfgWifiSsid',
    wifiPassword: 'cfgWifiPassword', wifiEnabled: 'cfgWifiEnabled', wifiIp: 'cfgWifiIp', ethEnabled: 'cfgEthEnabled',
};
const CORNER_NAMES = { TL: 'Top Left', TR: 'Top Right', BL: 'Bottom Left', BR: 'Bottom Right' };
const INFO_FIELDS = ['infoShelves', 'infoLeds', 'infoTotalSegs', 'infoCorner', 'infoLedsPerShelf', 'infoSegsPerShelf'];
const BRIGHTNESS_MIN = 1;
const BRIGHTNESS_MAX = 40;
const toasts = cardToasts('config');

// Every answer about the selected controller carries the device generation it was asked for;
// an answer that arrives after the selection changed is dropped.
let generation = 0;
export function deviceGeneration() { return generation; }

function readConfigForm() {
    const form = {};
    for (const [name, id] of Object.entries(CONFIG_INPUTS)) {
        const input = $(id);
        form[name] = input.type === 'checkbox' ? input.checked : input.value;
    }
    return form;
}

// ---------------------------------------------------------------- brightness

function brightnessInRange(text) {
    const t = String(text ?? '').trim();
    if (!/^\d+$/.test(t)) return false;
    const n = Number(t);
    return n >= BRIGHTNESS_MIN && n <= BRIGHTNESS_MAX;
}

// The field's invalid style and its hint: for a value typed in, or for one the controller reported.
function markBrightness(hint) {
    const field = $('cfgBrightness');
    const box = $('cfgBrightnessHint');
    if (hint) field.setAttribute('aria-invalid', 'true'); else field.removeAttribute('aria-invalid');
    box.textContent = hint || '';
    box.hidden = !hint;
}

function onBrightnessInput() {
    const v = $('cfgBrightness').value;
    markBrightness(v === '' || brightnessInRange(v) ? null : 'Enter a whole number from 1 to 40.');
}

function showReportedBrightness(value) {
    const known = value !== null && value !== undefined && value !== '';
    markBrightness(known && !brightnessInRange(value) ? 'The controller reports ' + value + ', outside 1-40.' : null);
}

// ---------------------------------------------------------------- device change and health

export function onDeviceChange() {
    generation++;
    AppState.resetController();
    AppState.config.initial = null;
    AppState.config.loadedFor = null;
    for (const name of ['brightness', 'segments', 'ethIp', 'wifiIp', 'wifiSsid', 'wifiPassword']) $(CONFIG_INPUTS[name]).value = '';
    markBrightness(null);
    $('cfgWifiPassword').type = 'password';
    $('cfgEthEnabled').checked = false;
    $('cfgWifiEnabled').checked = false;
    resetNetworkMenu();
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
    const gen = generation;
    setStatusBadge(null);
    $('cfgEthMac').value = '';
    $('cfgWifiMac').value = '';
    apiCall('POST', './api/v2/management/health', { controllers: [{ hostname }] }, {
        onSuccess: (body) => {
            if (gen !== generation) return;
            const all = body && body.controllers && typeof body.controllers === 'object' ? Object.values(body.controllers) : [];
            if (all.length && all[0] && typeof all[0] === 'object') applyHealthEntry(hostname, all[0]);
            else resetHealthDisplay();
        },
        onError: () => { if (gen === generation) resetHealthDisplay(); },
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

// ---------------------------------------------------------------- configuration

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
    const gen = generation;
    apiCall('POST', './api/v2/setup/getconfigs', { controllers: [{ hostname }] }, {
        onSuccess: (body) => {
            if (gen !== generation) return;
            // The bridge answers 200 and null for a controller that gave no usable answer.
            const c = body && typeof body === 'object' ? body[hostname] : null;
            if (c && typeof c === 'object') applyConfiguration(hostname, c);
            else toasts.error('Error while loading the configuration');
        },
        onError: () => { if (gen === generation) toasts.error('Error while loading the configuration'); },
    });
}

function applyConfiguration(hostname, c) {
    $('cfgBrightness').value = c.brightness === null || c.brightness === undefined ? '' : String(c.brightness);
    showReportedBrightness(c.brightness);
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
    toasts.ok();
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
        toasts.error('Load the controller configuration first.');
        return;
    }
    const gen = generation;
    const form = readConfigForm();
    const changes = changedConfigMembers(form, AppState.config.initial);
    if (Object.keys(changes).length === 0) return;
    // A brightness outside the field's range is never sent, and neither is the rest of the change.
    if ('brightness' in changes && !brightnessInRange(form.brightness)) {
        markBrightness('Enter a whole number from 1 to 40.');
        $('cfgBrightness').focus();
        return;
    }
    apiCall('POST', './api/v2/setup/setconfigs', { [hostname]: changes }, {
        onSuccess: (body) => {
            if (gen !== generation) return;
            for (const name of Object.keys(changes)) AppState.config.initial[name] = form[name];
            toasts.ok();
            if (body && body.needsReboot === true) {
                toasts.info('warning', 'Reboot', 'The controller will reboot. Reloading the config in 5s.', true);
                setStatusBadge(null);
                setTimeout(() => { if (gen === generation) fetchHealth(); }, DELAY_RELOAD_AFTER_REBOOT_MS);
            }
        },
        onError: (status, body) => {
            if (gen !== generation) return;
            const text = body && typeof body === 'object' ? body.error || body.message : null;
            toasts.error(text ? String(text) : 'Error while saving the configuration');
        },
    });
}

// ---------------------------------------------------------------- Wi-Fi

function forgetWifi() {
    const hostname = selectedHostname();
    if (!hostname) return;
    const gen = generation;
    apiCall('POST', './api/v2/setup/clearwifi', { controllers: [{ hostname }] }, {
        onSuccess: (body) => {
            if (gen !== generation) return;
            // The bridge answers 200 whatever the controller said; only the controller's result counts.
            const first = body && Array.isArray(body.controllers) ? body.controllers[0] : null;
            if (!first || first.status !== 'SUCCESS') { toasts.error('Error while removing the WiFi connection'); return; }
            toasts.ok();
            $('cfgWifiSsid').value = '';
            $('cfgWifiPassword').value = '';
            if (AppState.config.initial) { AppState.config.initial.wifiSsid = ''; AppState.config.initial.wifiPassword = ''; }
            refreshWifiFieldRule();
            setStatusBadge(null);
            setTimeout(() => { if (gen === generation) fetchHealth(); }, DELAY_AFTER_WIFI_CLEAR_MS);
        },
        onError: () => { if (gen === generation) toasts.error('Error while removing the WiFi connection'); },
    });
}

function networkText(n, key) { return n && n[key] !== undefined && n[key] !== null ? String(n[key]) : ''; }

function setNetworkMenu(entries) { $('cfgWifiNetworks').replaceChildren(...entries); }

// The networks belong to the controller that was scanned: another one starts without a scan.
function resetNetworkMenu() {
    if (!$('cfgWifiNetworks').hidden) closeMenu();
    setNetworkMenu([menuItem('No scan performed', null, true)]);
}

function scanWifi() {
    const hostname = selectedHostname();
    if (!hostname || AppState.loading.wifiScan) return;
    const gen = generation;
    const scan = $('cfgWifiScan');
    AppState.loading.wifiScan = true;
    setButtonBusy(scan, true);
    refreshWifiFieldRule();
    apiCall('POST', './api/v2/setup/wifiscan', { controllers: [{ hostname }] }, {
        onSuccess: (body) => {
            if (gen !== generation) return;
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
            toasts.info('wifi', 'WiFi scan completed', summary, false);
            AppState.loading.wifiScan = false;
            setButtonBusy(scan, false);
            refreshWifiFieldRule();
            openMenu($('cfgWifiNetworksButton'), $('cfgWifiNetworks'), false);
        },
        onError: () => { if (gen === generation) setNetworkMenu([menuItem('Scan error', null, true)]); },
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

export function initConfig() {
    $('cfgLoad').addEventListener('click', fetchHealth);
    $('cfgSave').addEventListener('click', saveConfiguration);
    $('cfgBrightness').addEventListener('input', onBrightnessInput);
    $('cfgWifiEnabled').addEventListener('change', refreshWifiFieldRule);
    $('cfgWifiSsid').addEventListener('input', refreshWifiFieldRule);
    $('cfgWifiForget').addEventListener('click', forgetWifi);
    $('cfgWifiScan').addEventListener('click', scanWifi);
    bindMenu($('cfgWifiNetworksButton'), $('cfgWifiNetworks'));
    resetNetworkMenu();
    bindPasswordReveal();
    refreshWifiFieldRule();
}

// ---------------------------------------------------------------- read-only twin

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
    const brightness = [dash(c.brightness)];
    if (c.brightness !== null && c.brightness !== undefined && !brightnessInRange(c.brightness)) {
        brightness.push(' ', badge('!', 'yellow', 'Outside 1-40'));
    }
    $('roBrightness').replaceChildren(...brightness);
    $('roSegments').textContent = dash(c.segments ? String(c.segments).trim() : '');
    setLinkBadge('roEthBadge', c.ethEnabled === true);
    setLinkBadge('roWifiBadge', c.wifiEnabled === true);
    $('roEthIp').textContent = addressText(c.ethIp ? String(c.ethIp).trim() : '', AppState.controller.ethDhcpIp);
    $('roWifiIp').textContent = addressText(c.wifiIp ? String(c.wifiIp) : '', AppState.controller.wifiDhcpIp);
    $('roWifiSsid').textContent = dash(c.wifiSsid);
}

function firmwareLine(text, from, to, colour) {
    return el('div', { className: 'fw-line' }, text + ' ', el('span', { className: colour, text: from }), ' → ', el('span', { className: colour, text: to }));
}

// Recomputes the read-only firmware part after the catalogue or the controller's version changed.
export function updateControllerFirmwareStatus() {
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
