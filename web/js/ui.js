// Tooltips, pop-ups, drop-down menus and dialogs: text only, kept inside the window.
import { $, el, clear } from './dom.js';

const EDGE_PX = 4;

// Keeps a positioned box inside the window's width: returns the left edge to use.
function clampLeft(left, width) {
    const right = window.scrollX + document.documentElement.clientWidth - width - EDGE_PX;
    return Math.max(window.scrollX + EDGE_PX, Math.min(left, right));
}

// ---------------------------------------------------------------- tooltips

// Text-only tooltip: lines are texts; the second and later lines are dimmed. Shown on hover and focus,
// and on a tap for anything that is not a button of its own (touch screens have no hover).
let tooltipTimer = null;
let tooltipOwner = null;

export function setTooltip(target, lines) {
    const list = (Array.isArray(lines) ? lines : [lines]).filter((l) => l !== null && l !== undefined && l !== '').map(String);
    target._tipLines = list;
    if (list.length) target.setAttribute('aria-description', list.join(' '));
    else target.removeAttribute('aria-description');
    if (target.tagName !== 'BUTTON') target.dataset.tapTip = '';
    if (target._tipBound) return;
    target._tipBound = true;
    const open = () => {
        clearTimeout(tooltipTimer);
        tooltipTimer = setTimeout(() => showTooltip(target), 300);
    };
    const close = () => {
        clearTimeout(tooltipTimer);
        tooltipTimer = setTimeout(() => hideTooltip(target), 100);
    };
    target.addEventListener('mouseenter', open);
    target.addEventListener('focus', open);
    target.addEventListener('mouseleave', close);
    target.addEventListener('blur', close);
}

function tipLinesOf(target) {
    if (target._tipLines) return target._tipLines;
    return target.title ? [target.title] : [];
}

function showTooltip(target) {
    const lines = tipLinesOf(target);
    const tip = $('tooltip');
    if (!lines.length || !target.isConnected) return;
    clear(tip);
    lines.forEach((l, i) => tip.append(el('div', { className: i ? 'tip-dim' : '', text: l })));
    tip.hidden = false;
    const r = target.getBoundingClientRect();
    tip.style.top = (r.bottom + window.scrollY + 6) + 'px';
    tip.style.left = clampLeft(r.left + window.scrollX, tip.offsetWidth) + 'px';
    tooltipOwner = target;
}

function hideTooltip(target) {
    if (target && tooltipOwner !== target) return;
    $('tooltip').hidden = true;
    tooltipOwner = null;
}

// Static markup may ask for a tooltip with data-tip.
export function enableTooltips(root) {
    (root || document).querySelectorAll('[data-tip]').forEach((n) => setTooltip(n, n.getAttribute('data-tip').split('\n')));
}

// A tap on an element marked data-tap-tip shows its tooltip at once; a second tap, or one elsewhere, hides it.
function onTapTip(ev) {
    const target = ev.target.closest ? ev.target.closest('[data-tap-tip]') : null;
    if (target && tooltipOwner === target) { hideTooltip(target); return; }
    if (tooltipOwner && !target) hideTooltip();
    if (!target) return;
    clearTimeout(tooltipTimer);
    showTooltip(target);
}

// ---------------------------------------------------------------- pop-ups

// Text-only pop-up with a title; line breaks of the text are kept.
let openPopover = null;

export function attachPopover(trigger, title, text) {
    trigger.setAttribute('aria-haspopup', 'dialog');
    trigger.setAttribute('aria-expanded', 'false');
    if (!trigger.hasAttribute('tabindex') && trigger.tagName !== 'BUTTON') trigger.tabIndex = 0;
    const toggle = (ev) => {
        ev.preventDefault();
        ev.stopPropagation();
        if (openPopover && openPopover.trigger === trigger) { closePopover(); return; }
        closePopover();
        const id = 'pop' + Math.random().toString(36).slice(2);
        const pop = el('div', { className: 'popover', attrs: { role: 'dialog', id, 'aria-labelledby': id + 't' } },
            el('div', { className: 'popover-title', text: title, attrs: { id: id + 't' } }),
            el('div', { className: 'popover-body', text }));
        document.body.append(pop);
        const r = trigger.getBoundingClientRect();
        pop.style.top = (r.bottom + window.scrollY + 6) + 'px';
        pop.style.left = clampLeft(r.left + window.scrollX, pop.offsetWidth) + 'px';
        trigger.setAttribute('aria-expanded', 'true');
        openPopover = { trigger, pop };
    };
    trigger.addEventListener('click', toggle);
    trigger.addEventListener('keydown', (ev) => { if (ev.key === 'Enter' || ev.key === ' ') toggle(ev); });
}

export function closePopover() {
    if (!openPopover) return;
    openPopover.pop.remove();
    openPopover.trigger.setAttribute('aria-expanded', 'false');
    openPopover = null;
}

// ---------------------------------------------------------------- menus

// Drop-down menu: button toggles it; items are the menu's [role=menuitem] elements, found when it opens.
let openMenuState = null;

function menuItems(menu) {
    return Array.from(menu.querySelectorAll('[role=menuitem]')).filter((i) => !i.disabled && i.getAttribute('aria-disabled') !== 'true');
}

// A menu hangs from its button's left or right edge; one that would leave the window is moved back in.
function keepMenuInView(menu) {
    menu.style.transform = '';
    const r = menu.getBoundingClientRect();
    const width = document.documentElement.clientWidth;
    let dx = 0;
    if (r.right > width - EDGE_PX) dx = width - EDGE_PX - r.right;
    if (r.left + dx < EDGE_PX) dx = EDGE_PX - r.left;
    if (dx !== 0) menu.style.transform = 'translateX(' + Math.round(dx) + 'px)';
}

export function openMenu(button, menu, focusFirst) {
    closeMenu();
    menu.hidden = false;
    button.setAttribute('aria-expanded', 'true');
    openMenuState = { button, menu };
    const r = button.getBoundingClientRect();
    menu.style.minWidth = Math.min(r.width, document.documentElement.clientWidth - 2 * EDGE_PX) + 'px';
    keepMenuInView(menu);
    if (focusFirst) { const items = menuItems(menu); if (items.length) items[0].focus(); }
}

export function closeMenu(returnFocus) {
    if (!openMenuState) return;
    const { button, menu } = openMenuState;
    menu.hidden = true;
    button.setAttribute('aria-expanded', 'false');
    openMenuState = null;
    if (returnFocus) button.focus();
}

export function bindMenu(button, menu) {
    button.setAttribute('aria-haspopup', 'menu');
    button.setAttribute('aria-expanded', 'false');
    if (!menu.id) menu.id = 'menu' + Math.random().toString(36).slice(2);
    button.setAttribute('aria-controls', menu.id);
    menu.setAttribute('role', 'menu');
    menu.hidden = true;
    button.addEventListener('click', (ev) => {
        ev.stopPropagation();
        if (openMenuState && openMenuState.menu === menu) closeMenu();
        else openMenu(button, menu, ev.detail === 0);
    });
    button.addEventListener('keydown', (ev) => {
        if (ev.key === 'ArrowDown') { ev.preventDefault(); openMenu(button, menu, true); }
    });
    menu.addEventListener('keydown', (ev) => {
        const items = menuItems(menu);
        const i = items.indexOf(document.activeElement);
        if (ev.key === 'ArrowDown') { ev.preventDefault(); if (items.length) items[(i + 1) % items.length].focus(); }
        else if (ev.key === 'ArrowUp') { ev.preventDefault(); if (items.length) items[(i - 1 + items.length) % items.length].focus(); }
        else if (ev.key === 'Home') { ev.preventDefault(); if (items.length) items[0].focus(); }
        else if (ev.key === 'End') { ev.preventDefault(); if (items.length) items[items.length - 1].focus(); }
        else if (ev.key === 'Escape') { ev.preventDefault(); ev.stopPropagation(); closeMenu(true); }
        else if (ev.key === 'Tab') closeMenu();
    });
    menu.addEventListener('click', (ev) => {
        if (ev.target.closest('[role=menuitem]')) closeMenu(true);
    });
}

// A menu entry: a button with role menuitem; content is nodes or text.
export function menuItem(content, onChoose, disabled) {
    const b = el('button', { className: 'menu-item', attrs: { type: 'button', role: 'menuitem' } });
    if (Array.isArray(content)) b.append(...content); else b.append(content);
    if (disabled) { b.disabled = true; b.setAttribute('aria-disabled', 'true'); }
    if (onChoose) b.addEventListener('click', () => onChoose());
    return el('li', { attrs: { role: 'none' } }, b);
}

// ---------------------------------------------------------------- sideways scroll

// Marks a box while its content is wider than it, for the stylesheet's edge shadows.
export function watchSidewaysScroll(box) {
    const update = () => box.classList.toggle('scrolls-sideways', box.scrollWidth > box.clientWidth + 1);
    const sizes = new ResizeObserver(update);
    sizes.observe(box);
    new MutationObserver(() => {
        for (const c of box.children) sizes.observe(c);
        update();
    }).observe(box, { childList: true });
}

// ---------------------------------------------------------------- dialogs and alerts

export function openDialog(dialog, focusTarget) {
    closeMenu();
    closePopover();
    if (!dialog.open) dialog.showModal();
    if (focusTarget) focusTarget.focus();
}

export function closeDialog(dialog) { if (dialog.open) dialog.close(); }

export function closeEverything() {
    closeMenu();
    closePopover();
    hideTooltip();
    document.querySelectorAll('dialog[open]').forEach((d) => d.close());
}

export function bindDialogs() {
    document.querySelectorAll('dialog').forEach((d) => {
        d.querySelectorAll('[data-close]').forEach((b) => b.addEventListener('click', () => closeDialog(d)));
    });
    document.addEventListener('click', (ev) => {
        if (openMenuState && !openMenuState.menu.contains(ev.target)) closeMenu();
        if (openPopover && !openPopover.pop.contains(ev.target)) closePopover();
        onTapTip(ev);
    });
    document.addEventListener('keydown', (ev) => {
        if (ev.key !== 'Escape') return;
        if (openPopover) { const t = openPopover.trigger; closePopover(); t.focus(); }
        else if (openMenuState) closeMenu(true);
        else hideTooltip();
    });
}

export function showAlert(box, text, kind) {
    box.className = 'alert alert-' + (kind || 'error');
    box.textContent = text;
    box.hidden = false;
}
