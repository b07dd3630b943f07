// Dotted version texts read part by part as integers, and the firmware badge rule.
import { AppState, LEGACY_FIRMWARE } from './state.js';

function versionParts(v) {
    return String(v ?? '').split('.').map((p) => {
        const n = parseInt(p, 10);
        return Number.isNaN(n) ? 0 : n;
    });
}

export function compareVersions(a, b) {
    const pa = versionParts(a), pb = versionParts(b);
    const n = Math.max(pa.length, pb.length);
    for (let i = 0; i < n; i++) {
        const d = (pa[i] || 0) - (pb[i] || 0);
        if (d !== 0) return d;
    }
    return 0;
}

export function checkFirmwareVersion(current, minimum) { return compareVersions(current, minimum) >= 0; }

export function getMajorVersion(v) {
    const n = parseInt(String(v ?? '').split('.')[0], 10);
    return Number.isNaN(n) ? 0 : n;
}

export function localTimestampSec(date) {
    const d = date || new Date();
    const p = (n) => String(n).padStart(2, '0');
    return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) + ' '
        + p(d.getHours()) + ':' + p(d.getMinutes()) + ':' + p(d.getSeconds());
}

// Badge colour of a controller's firmware against the catalogue: red, green or yellow.
export function getControllerFwBadgeClass(version) {
    if (!checkFirmwareVersion(version, LEGACY_FIRMWARE)) return 'red';
    let highest = null;
    for (const f of AppState.firmwareCatalogue) {
        if (f && !f.orphan && f.version && (highest === null || compareVersions(f.version, highest) > 0)) highest = f.version;
    }
    if (highest !== null && compareVersions(version, highest) >= 0) return 'green';
    return 'yellow';
}

// The entry of highest version in a list, or null.
export function highestEntry(entries) {
    return entries.reduce((best, e) => (best === null || compareVersions(e.version, best.version) > 0 ? e : best), null);
}
