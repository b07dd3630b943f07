// The bridge's own versions: check, stage, delete and apply.
import { $, el, icon, spinner, iconButton, badge } from '../dom.js';
import { AppState, STAGING_TIMEOUT_MS } from '../state.js';
import { apiCall, errorText } from '../api.js';
import { cardToasts } from '../notify.js';
import { setTooltip } from '../ui.js';
import { changelogButton, localDateOf } from './firmwares.js';

const selfUpdateView = { releases: [], current: null, failedVersion: null, failureText: null, stagingVersion: null };
const LAUNCH_MODE_TEXTS = { service: 'Running as a service', development: 'Running in development mode' };
const toasts = cardToasts('selfUpdate');

export function checkSelfUpdate() {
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

// The red sign of a failed staging: its text shows on hover, focus and tap.
function failureSign(text) {
    const sign = icon('warning', null, 'text-red');
    sign.removeAttribute('aria-hidden');
    sign.setAttribute('role', 'img');
    sign.setAttribute('aria-label', text);
    sign.tabIndex = 0;
    setTooltip(sign, text);
    return sign;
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
        cell.append(failureSign(selfUpdateView.failureText || 'Verification failed'), ' ', retry);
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
            toasts.info('check', 'Bridge update staged', 'Version ' + staged + ' has been downloaded and verified.', false);
        },
        onError: (status, answer) => {
            const text = stagingFailureText(answer);
            selfUpdateView.stagingVersion = null;
            selfUpdateView.failedVersion = version;
            selfUpdateView.failureText = text;
            markStaged(version, false);
            drawBridgeVersions();
            toasts.error('Failed to stage bridge update: ' + text);
        },
        onComplete: () => { if (!AppState.selfUpdate.applying) $('suRefresh').disabled = false; },
    });
}

function deleteBridgeVersion(version) {
    apiCall('DELETE', './api/v2/management/self-update/staged?version=' + encodeURIComponent(version), null, {
        onSuccess: () => { markStaged(version, false); drawBridgeVersions(); toasts.ok(); },
        onError: (status, answer) => toasts.error('Failed to delete staged update: ' + errorText(answer, 'Unknown error')),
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
            if (!AppState.selfUpdate.applying) toasts.error('Failed to apply update: ' + errorText(answer, 'Unknown error'));
        },
    });
}

export function initSelfUpdate() {
    $('suRefresh').addEventListener('click', checkSelfUpdate);
}
