// LED control of the selected controller; the answers are not read.
import { $, badge } from '../dom.js';
import { AppState } from '../state.js';
import { apiCall } from '../api.js';
import { cardToasts } from '../notify.js';
import { menuItem, bindMenu } from '../ui.js';
import { selectedHostname } from './chooser.js';

const LED_COLOURS = [['Red', 'R'], ['Green', 'G'], ['Blue', 'B'], ['White', 'W'], ['Off', '_'], ['Random', '*']];
const LED_EFFECTS = [['Blink', 'b', false], ['Chase', 'c', false], ['Knightrider', 'k', false],
    ['Odd/Even', 'o', true], ['Pulse', 'p', true], ['Wave', 'w', true]];
const toasts = cardToasts('control');

export function ledCommand(command, hostname, data, options) {
    const item = { hostname };
    if (data !== undefined) item.data = data;
    return apiCall('POST', './api/v2/ledcontrol/' + command, { controllers: [item] }, options || {
        onError: (status) => console.warn('LED command ' + command + ' failed with status ' + status),
    });
}

export function sendToSelected(command, data) {
    const hostname = selectedHostname();
    if (hostname) ledCommand(command, hostname, data);
}

// One item per segment of the loaded configuration; none before a load.
function perSegment(extra) {
    const total = AppState.controller.totalSegments;
    if (!(total > 0)) { toasts.error('Load the controller configuration first.'); return null; }
    const items = [];
    for (let n = 1; n <= total; n++) items.push(Object.assign({ i: n }, extra));
    return items;
}

function sendSegments(extra) {
    if (!selectedHostname()) return;
    const items = perSegment(extra);
    if (items) sendToSelected('segmentsoverride', items);
}

export function initControl() {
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
