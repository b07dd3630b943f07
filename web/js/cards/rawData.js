// Raw JSON items sent to the selected controller; text that is not JSON goes out as a list holding the text.
import { $ } from '../dom.js';
import { sendToSelected } from './control.js';

function rawDataOf(text) {
    try { return JSON.parse(text); } catch (e) { return [text]; }
}

function sendRaw(fieldId, command) {
    const override = $('rawClear').checked;
    sendToSelected(override ? command + 'override' : command, rawDataOf($(fieldId).value));
}

export function initRawData() {
    $('rawSegmentsSend').addEventListener('click', () => sendRaw('rawSegments', 'segments'));
    $('rawLedsSend').addEventListener('click', () => sendRaw('rawLeds', 'leds'));
}
