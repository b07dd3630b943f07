// Small DOM helpers shared by the shell and the cards.
// Text from the network only ever goes into the page through textContent or createElement.

export function $(id) { return document.getElementById(id); }

// Builds an element; props: className, text, title, attrs {name: value}, children [].
// Text goes in as text; there is deliberately no way to pass markup.
export function el(tag, props, ...children) {
    const e = document.createElement(tag);
    if (props) {
        if (props.className) e.className = props.className;
        if (props.text !== undefined && props.text !== null) e.textContent = String(props.text);
        if (props.title) { e.title = props.title; }
        if (props.attrs) for (const [k, v] of Object.entries(props.attrs)) if (v !== null && v !== undefined) e.setAttribute(k, v);
    }
    for (const c of children.flat()) {
        if (c === null || c === undefined || c === false) continue;
        e.append(typeof c === 'string' ? document.createTextNode(c) : c);
    }
    return e;
}

// An icon from the stylesheet's glyphs. With a title it is announced by that title, and a tap shows
// the title (touch screens have no hover); without one it is hidden from readers.
export function icon(name, title, extraClass) {
    const s = el('span', { className: 'ic ic-' + name + (extraClass ? ' ' + extraClass : '') });
    if (title) {
        s.title = title;
        s.setAttribute('role', 'img');
        s.setAttribute('aria-label', title);
        s.dataset.tapTip = '';
    } else {
        s.setAttribute('aria-hidden', 'true');
    }
    return s;
}

export function spinner(label) {
    const s = el('span', { className: 'spinner', attrs: { role: 'status' } });
    s.setAttribute('aria-label', label || 'Loading');
    return s;
}

// An icon-only button: its accessible name equals its title.
export function iconButton(name, title, className) {
    const b = el('button', { className: 'btn btn-icon' + (className ? ' ' + className : ''), attrs: { type: 'button' } });
    b.title = title;
    b.setAttribute('aria-label', title);
    b.append(icon(name));
    return b;
}

export function badge(text, colour, title) {
    const b = el('span', { className: 'badge badge-' + (colour || 'grey'), text });
    if (title) { b.title = title; b.dataset.tapTip = ''; }
    return b;
}

export function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); return node; }

// Replaces a button's content with a spinner while busy and puts the old content back after.
export function setButtonBusy(btn, busy, busyText) {
    if (busy) {
        if (!btn._savedContent) btn._savedContent = Array.from(btn.childNodes);
        btn.disabled = true;
        clear(btn);
        btn.append(spinner());
        if (busyText) btn.append(' ' + busyText);
    } else {
        if (btn._savedContent) { clear(btn); btn.append(...btn._savedContent); btn._savedContent = null; }
        btn.disabled = false;
    }
}

export function escapeHtml(text) {
    return String(text ?? '')
        .replace(/&/g, '&amp;')
        .replace(/</g, '&lt;')
        .replace(/>/g, '&gt;')
        .replace(/"/g, '&quot;')
        .replace(/'/g, '&#39;');
}

export function dash(v) { return v === null || v === undefined || v === '' ? '—' : String(v); }

export function loadingLine() { return el('div', { className: 'text-muted' }, spinner(), ' Loading…'); }
