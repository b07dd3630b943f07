// Catalogue of controller firmware: what the remote manifest offers and what is staged.
import { $, el, icon, spinner, iconButton, badge } from '../dom.js';
import { AppState, STAGING_TIMEOUT_MS } from '../state.js';
import { apiCall, errorText } from '../api.js';
import { cardToasts } from '../notify.js';
import { setTooltip, attachPopover } from '../ui.js';
import { rebuildRegistryFirmwareCells } from './registry.js';
import { updateControllerFirmwareStatus } from './config.js';

const toasts = cardToasts('firmwares');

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

export function localDateOf(text) {
    const t = text ? Date.parse(text) : NaN;
    return Number.isNaN(t) ? null : new Date(t).toLocaleDateString();
}

function firmwareDateOf(e) {
    if (e.releaseDate) return localDateOf(e.releaseDate) || '—';
    const m = e.orphan === true ? /_(\d{4})(\d{2})(\d{2})-/.exec(e.filename || '') : null;
    return m ? new Date(+m[1], +m[2] - 1, +m[3]).toLocaleDateString() : '—';
}

// The change log is shown as text, its line breaks kept.
export function changelogButton(version, changelog) {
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

export function loadFirmwareCatalogue() {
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

function elapsedText(ms) {
    const s = Math.floor(ms / 1000);
    return 'Staging ' + Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
}

// The bridge reports no progress while it downloads and verifies: the bar says that work is under
// way, and the time beside it that it has not stopped.
function showStagingUnderWay() {
    const row = $('fwProgressRow');
    const elapsed = $('fwElapsed');
    const started = Date.now();
    $('fwProgress').removeAttribute('value');
    elapsed.textContent = elapsedText(0);
    row.hidden = false;
    const timer = setInterval(() => { elapsed.textContent = elapsedText(Date.now() - started); }, 1000);
    return () => { clearInterval(timer); row.hidden = true; };
}

function stageFirmware(filename) {
    disableFirmwareButtons();
    const done = showStagingUnderWay();
    apiCall('POST', './api/v2/management/updatefw/firmwares/stage', { firmware: filename }, {
        timeoutMs: STAGING_TIMEOUT_MS,
        onSuccess: () => toasts.info('check', 'Firmware staged', filename + ' has been staged and verified.', false),
        onError: (status, answer) => toasts.error(errorText(answer, 'Firmware staging failed')),
        onComplete: () => { done(); loadFirmwareCatalogue(); },
    });
}

function removeStagedFirmware(filename) {
    disableFirmwareButtons();
    apiCall('DELETE', './api/v2/management/updatefw/firmwares/staged?firmware=' + encodeURIComponent(filename), null, {
        onSuccess: () => toasts.info('check', 'Firmware removed', filename + ' has been removed from staging.', false),
        onError: (status, answer) => toasts.error(errorText(answer, 'Failed to delete from staging')),
        onComplete: () => loadFirmwareCatalogue(),
    });
}

export function initFirmwares() {
    $('fwRefresh').addEventListener('click', loadFirmwareCatalogue);
}
