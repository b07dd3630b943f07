// The two notifications of the page. A card names itself when it shows one, so that its own newer
// success takes away its older error instead of leaving both on screen.
import { $, clear } from './dom.js';

const ERROR_SHOWN_MS = 8000;
const INFO_SHOWN_MS = 6000;

let errorToastTimer = null;
let infoToastTimer = null;
let errorFrom = null;

export function showErrorToast(message, card) {
    $('errorToastText').textContent = String(message ?? '');
    $('errorToast').hidden = false;
    errorFrom = card || null;
    clearTimeout(errorToastTimer);
    errorToastTimer = setTimeout(() => { $('errorToast').hidden = true; }, ERROR_SHOWN_MS);
}

// Takes the error notification away when it came from that card.
export function clearErrorToast(card) {
    if (!card || errorFrom !== card) return;
    $('errorToast').hidden = true;
    errorFrom = null;
}

// body: text, or a node built with el(); never markup.
export function showInfoToast(iconName, title, body, warning, card) {
    const t = $('infoToast');
    $('infoToastIcon').className = 'ic ic-' + (iconName || 'info');
    $('infoToastTitle').textContent = String(title ?? '');
    const b = clear($('infoToastBody'));
    if (body instanceof Node) b.append(body);
    else b.textContent = String(body ?? '');
    t.classList.toggle('toast-warning', !!warning);
    t.hidden = false;
    clearTimeout(infoToastTimer);
    infoToastTimer = setTimeout(() => { t.hidden = true; }, INFO_SHOWN_MS);
    if (!warning) clearErrorToast(card);
}

// The notifications of one card: error(text), info(icon, title, body, warning) and ok() for a success
// that shows nothing of its own.
export function cardToasts(card) {
    return {
        error: (message) => showErrorToast(message, card),
        info: (iconName, title, body, warning) => showInfoToast(iconName, title, body, warning, card),
        ok: () => clearErrorToast(card),
    };
}

export function bindToasts() {
    $('errorToastClose').addEventListener('click', () => { $('errorToast').hidden = true; });
    $('infoToastClose').addEventListener('click', () => { $('infoToast').hidden = true; });
}
