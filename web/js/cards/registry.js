// The "Controllers" card: the registry with its live state, discovery, addition, editing, removal
// and the start of an over-the-air upload.
import { $, el, icon, iconButton, badge, clear, setButtonBusy, loadingLine } from '../dom.js';
import { AppState, LEGACY_FIRMWARE, MDNS_TIMEOUT_MS } from '../state.js';
import { apiCall, errorText } from '../api.js';
import { cardToasts } from '../notify.js';
import { checkFirmwareVersion, compareVersions, getMajorVersion, getControllerFwBadgeClass, highestEntry } from '../versions.js';
import { openDialog, closeDialog } from '../ui.js';
import { loadControllerList } from './chooser.js';

const Registry = { scanResults: [], rows: new Map() };
const toasts = cardToasts('registry');

function registryPath(hostname) { return './api/v2/management/controllers/' + encodeURIComponent(hostname); }

function addressCell(address, kind) {
    const td = el('td', { className: 'nowrap', attrs: { 'data-col': kind } });
    if (!address) { td.textContent = '—'; return td; }
    td.append(icon(kind === 'eth' ? 'network' : 'wifi', null, 'link-icon'), ' ', el('span', { text: address }));
    return td;
}

function fwPill(version, colour) {
    return badge('FW ' + version, colour);
}

// The scan's controllers that the table offers to add: neither registered nor marked as configured.
function newControllers(registered) {
    return Registry.scanResults.filter((d) => d && d.hostname && !registered.has(d.hostname) && d.alreadyConfigured !== true);
}

function registeredRow(c) {
    const version = c.lastFirmwareVersion || c.fwVersion || null;
    const dot = el('span', { className: 'dot' });
    const fwCell = el('td', { className: 'fw-cell nowrap' }, buildFirmwareCellContent(c.hostname, version));
    const edit = iconButton('edit', 'Edit controller');
    edit.addEventListener('click', () => openEditControllerDialog(c));
    const del = iconButton('trash', 'Delete', 'btn-danger-outline');
    del.addEventListener('click', () => openDeleteControllerDialog(c.hostname));
    const tr = el('tr', { attrs: { 'data-hostname': c.hostname ?? '' } },
        el('td', null, dot),
        el('td', { className: 'wrap', text: c.alias || '—' }),
        el('td', { className: 'wrap', text: c.hostname || '—' }),
        el('td', { text: c.connectivity || 'ETH' }),
        addressCell(c.ethIp, 'eth'),
        addressCell(c.wifiIp, 'wifi'),
        fwCell,
        el('td', { className: 'actions' }, edit, ' ', del));
    Registry.rows.set(c.hostname, { tr, dot, fwCell, version });
    return tr;
}

function discoveredRow(d) {
    const add = el('button', { className: 'btn btn-primary btn-sm', text: 'Add', attrs: { type: 'button' } });
    const actions = el('td', { className: 'actions' }, add);
    add.addEventListener('click', () => addDiscoveredController(d, add, actions));
    return el('tr', { className: 'row-new', attrs: { 'data-discovered': d.hostname } },
        el('td'),
        el('td', null, badge('new', 'green')),
        el('td', { className: 'wrap', text: d.hostname }),
        el('td', { text: '—' }),
        addressCell(d.ethIp, 'eth'),
        addressCell(d.wifiIp, 'wifi'),
        el('td', { className: 'nowrap' }, d.fwVersion ? fwPill(d.fwVersion, getControllerFwBadgeClass(d.fwVersion)) : '—'),
        actions);
}

export async function loadControllerManagementList() {
    const body = clear($('registryBody'));
    body.append(loadingLine());
    const r = await apiCall('GET', './api/v2/management/controllers');
    clear(body);
    Registry.rows = new Map();
    if (!r.ok || !Array.isArray(r.body)) { body.append(el('div', { className: 'text-red', text: 'Failed to load controllers.' })); return; }
    const controllers = r.body.filter((c) => c && typeof c === 'object');
    const discovered = newControllers(new Set(controllers.map((c) => c.hostname)));
    if (!controllers.length && !Registry.scanResults.length) { body.append(el('div', { className: 'text-muted', text: 'No controllers configured.' })); return; }
    if (!controllers.length && !discovered.length) { body.append(el('div', { className: 'text-muted', text: 'No controllers found.' })); return; }
    const table = el('table', { attrs: { id: 'registryTable' } },
        el('thead', null, el('tr', null, el('th', { attrs: { 'aria-label': 'Status' } }), el('th', { text: 'Alias' }),
            el('th', { text: 'Hostname' }), el('th', { text: 'Connectivity' }), el('th', { text: 'ETH IP' }),
            el('th', { text: 'WiFi IP' }), el('th', { text: 'Firmware' }), el('th', { attrs: { 'aria-label': 'Actions' } }))),
        el('tbody', null, controllers.map(registeredRow), discovered.map(discoveredRow)));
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
        if (row.dot.title) row.dot.dataset.tapTip = ''; else delete row.dot.dataset.tapTip;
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
    if (h.ok) { decorateRegistry(h.body); toasts.ok(); } else toasts.error('Health check failed.');
}

// The firmware cell: the version pill and, from the catalogue, the upload, newer and major signs.
export function buildFirmwareCellContent(hostname, version) {
    const frag = document.createDocumentFragment();
    if (!version) { frag.append('—'); return frag; }
    const catalogue = AppState.firmwareCatalogue.filter((f) => f && f.version);
    const major = getMajorVersion(version);
    let colour;
    if (!checkFirmwareVersion(version, LEGACY_FIRMWARE)) colour = 'red';
    else if (catalogue.some((f) => !f.orphan && getMajorVersion(f.version) > major)) colour = 'yellow';
    else colour = getControllerFwBadgeClass(version);
    frag.append(fwPill(version, colour));
    const sameMajor = catalogue.filter((f) => !f.orphan && getMajorVersion(f.version) === major);
    const staged = highestEntry(sameMajor.filter((f) => f.staged && compareVersions(f.version, version) >= 0));
    if (staged) {
        const title = compareVersions(staged.version, version) === 0 ? 'OTA reflash ' + staged.version : 'OTA → ' + staged.version;
        const up = iconButton('up', title, 'btn-sm');
        up.addEventListener('click', () => startFirmwareUpload(hostname, staged, up));
        frag.append(' ', up);
    } else {
        const newer = highestEntry(sameMajor.filter((f) => !f.staged && compareVersions(f.version, version) > 0));
        if (newer) frag.append(' ', icon('info', 'Version ' + newer.version + ' available — stage it to enable OTA update', 'text-muted'));
    }
    const higher = highestEntry(catalogue.filter((f) => !f.orphan && getMajorVersion(f.version) > major));
    if (higher) frag.append(' ', icon('usb', 'Major upgrade ' + higher.version + ' available — USB flash required', 'text-red'));
    return frag;
}

export function rebuildRegistryFirmwareCells() {
    for (const [hostname, row] of Registry.rows) {
        if (row.version) clear(row.fwCell).append(buildFirmwareCellContent(hostname, row.version));
    }
}

async function startFirmwareUpload(hostname, entry, btn) {
    setButtonBusy(btn, true);
    const url = './api/v2/setup/updatefw?hostname=' + encodeURIComponent(hostname) + '&firmware=' + encodeURIComponent(entry.filename || '');
    const r = await apiCall('POST', url);
    if (r.ok) {
        toasts.info('up', 'OTA update sent', 'Update sent to "' + hostname + '". The controller will reboot.');
        loadControllerManagementList();
        setTimeout(() => { loadControllerManagementList(); loadControllerList(); }, 3000);
        return;
    }
    setButtonBusy(btn, false);
    toasts.error('OTA update failed: ' + errorText(r.body, 'Unknown error'));
}

function detectedText(count) {
    if (count === 0) return 'No new controller found on the network.';
    return count === 1 ? '1 new controller detected.' : count + ' new controllers detected.';
}

async function onRegistryScan() {
    if (AppState.loading.mdnsScan) return;
    AppState.loading.mdnsScan = true;
    const btn = $('registryScan');
    setButtonBusy(btn, true);
    const r = await apiCall('GET', './api/v2/management/mdns/discover', null, { timeoutMs: MDNS_TIMEOUT_MS });
    setButtonBusy(btn, false);
    AppState.loading.mdnsScan = false;
    if (!r.ok) { toasts.error('mDNS scan failed. Check the logs.'); return; }
    const found = Array.isArray(r.body) ? r.body.filter((d) => d && typeof d === 'object') : [];
    if (!found.length) { toasts.info('satellite', 'mDNS scan complete', detectedText(0)); return; }
    Registry.scanResults = found;
    // The count is of the rows the table offers to add, not of every answer.
    toasts.info('satellite', 'mDNS scan complete', detectedText(newControllers(new Set(Registry.rows.keys())).length));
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
        toasts.info('check', 'Controller added', 'Controller "' + d.hostname + '" has been added.');
        loadControllerManagementList();
        loadControllerList();
        return;
    }
    setButtonBusy(btn, false);
    toasts.error('Failed to add controller: ' + errorText(r.body, 'Unknown error'));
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
        toasts.info('check', 'Controller added', 'Legacy controller "' + hostname + '" has been added.');
        loadControllerManagementList();
        loadControllerList();
        return;
    }
    toasts.error('Failed to add controller: ' + errorText(r.body, 'Unknown error'));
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
        toasts.info('check', 'Controller updated', 'Controller "' + hostname + '" has been updated.');
        loadControllerManagementList();
        loadControllerList();
        return;
    }
    toasts.error('Failed to update controller: ' + errorText(r.body, 'Unknown error'));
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
        toasts.info('trash', 'Controller removed', 'Controller "' + hostname + '" has been removed from the configuration.');
        loadControllerManagementList();
        loadControllerList();
        return;
    }
    toasts.error('Failed to delete controller: ' + errorText(r.body, 'Unknown error'));
}

export function initRegistry() {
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
