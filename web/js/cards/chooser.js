// Controller chooser in the header, the status badge and the two connection icons.
import { $, el, icon, spinner } from '../dom.js';
import { apiCall } from '../api.js';
import { getControllerFwBadgeClass } from '../versions.js';
import { menuItem, bindMenu } from '../ui.js';
import { onDeviceChange, deviceGeneration } from './config.js';

export function selectedHostname() { return $('controllerSelect').value || ''; }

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

export function loadControllerList() {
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
export function resetChooser() {
    $('controllerSelect').replaceChildren();
    $('controllerMenu').replaceChildren();
    refreshChooserButton();
}

export function setChooserEntryFirmware(hostname, version) {
    for (const b of $('controllerMenu').querySelectorAll('[data-hostname]')) {
        const slot = b.dataset.hostname === hostname ? b.querySelector('.fw-slot') : null;
        if (slot) slot.replaceChildren(' ', firmwarePill(version));
    }
}

// Status badge: "UP", "DOWN", anything else "Unknown"; null status shows the spinner.
export function setStatusBadge(status) {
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
    if (title) { i.setAttribute('role', 'img'); i.setAttribute('aria-label', title); i.dataset.tapTip = ''; }
    else { i.removeAttribute('role'); i.removeAttribute('aria-label'); delete i.dataset.tapTip; }
}

export function setLinkIcons(eth, wifi) {
    setLinkIcon('ethLinkIcon', eth, 'Ethernet connected', 'Ethernet disconnected');
    setLinkIcon('wifiLinkIcon', wifi, 'Wi-Fi connected', 'Wi-Fi disconnected');
}

function onStatusBadge() {
    const hostname = selectedHostname();
    if (!hostname) return;
    const gen = deviceGeneration();
    setStatusBadge(null);
    apiCall('GET', './api/v2/management/health', null, {
        onSuccess: (body) => {
            if (gen !== deviceGeneration()) return;
            const all = body && body.controllers && typeof body.controllers === 'object' ? body.controllers : {};
            const entry = Object.prototype.hasOwnProperty.call(all, hostname) ? all[hostname] : null;
            setStatusBadge(entry ? entry.status : undefined);
            setLinkIcons(entry ? entry.ethConnected : undefined, entry ? entry.wifiConnected : undefined);
        },
        onError: () => {
            if (gen !== deviceGeneration()) return;
            setStatusBadge(undefined);
            setLinkIcons(undefined, undefined);
        },
    });
}

export function initChooser() {
    $('controllerChip').addEventListener('click', loadControllerList);
    $('statusBadge').addEventListener('click', onStatusBadge);
    bindMenu($('controllerMenuButton'), $('controllerMenu'));
    refreshChooserButton();
    setStatusBadge(undefined);
    setLinkIcons(undefined, undefined);
}
