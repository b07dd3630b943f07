// Contrast and names checked inside the page under test: axe-core (the pinned npm copy, never
// fetched) for text, names and labels, and a check of its own for the icon glyphs, which are
// drawn by the stylesheet and which axe does not look at.
import fs from 'node:fs';
import { createRequire } from 'node:module';

const source = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// The violations of the WCAG 2 A and AA rules in what the page shows now, as
// "rule: target (summary)" lines; with `incomplete`, also the contrasts axe could not decide.
// The script goes in through the driver, not through the page's policy, which would refuse it.
export async function axeViolations(page, { incomplete = false } = {}) {
    if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(source);
    return page.evaluate(async (withIncomplete) => {
        const r = await window.axe.run(document, {
            runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] },
            resultTypes: withIncomplete ? ['violations', 'incomplete'] : ['violations'],
        });
        const lines = (list, kind) => list.flatMap((v) => v.nodes.map((n) => kind + v.id + ': ' + n.target.join(' ')
            + ' (' + (n.failureSummary || (n.any[0] && n.any[0].message) || '').replace(/\s+/g, ' ').trim() + ')'));
        return [...lines(r.violations, ''), ...(withIncomplete ? lines(r.incomplete.filter((v) => v.id === 'color-contrast'), 'undecided ') : [])];
    }, incomplete);
}

// Every visible icon glyph of an enabled control or sign whose contrast against what it is drawn
// on stays below 4.5:1, as "selector: ratio" lines.
export function glyphContrastFaults(page) {
    return page.evaluate(() => {
        const parse = (c) => {
            const m = /rgba?\(([^)]+)\)/.exec(c || '');
            if (!m) return null;
            const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
            return { r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1 };
        };
        const over = (top, below) => ({
            r: top.r * top.a + below.r * (1 - top.a), g: top.g * top.a + below.g * (1 - top.a),
            b: top.b * top.a + below.b * (1 - top.a), a: 1,
        });
        const background = (e) => {
            const layers = [];
            for (let n = e; n; n = n.parentElement) {
                const c = parse(getComputedStyle(n).backgroundColor);
                if (c && c.a > 0) { layers.push(c); if (c.a >= 1) break; }
            }
            return layers.reverse().reduce((bg, l) => over(l, bg), { r: 255, g: 255, b: 255, a: 1 });
        };
        const lum = (c) => [c.r, c.g, c.b].map((v) => v / 255).map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4))
            .reduce((s, v, i) => s + v * [0.2126, 0.7152, 0.0722][i], 0);
        const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
        // Inactive controls are exempt, as WCAG has it.
        const inactive = (e) => !!e.closest('button:disabled, [inert], .locked, [aria-disabled=true]');
        const out = [];
        for (const e of document.querySelectorAll('.ic')) {
            const r = e.getBoundingClientRect();
            const content = getComputedStyle(e, '::before').content;
            if (!r.width || !r.height || !e.checkVisibility() || inactive(e) || content === 'none' || content === '""') continue;
            const fg = parse(getComputedStyle(e).color);
            const bg = background(e);
            const q = ratio(over(fg, bg), bg);
            if (q < 4.5) {
                const owner = e.closest('button, [id]');
                out.push((owner ? (owner.id ? '#' + owner.id : owner.title || owner.tagName) : '') + ' .' + e.className.split(' ').join('.') + ': ' + q.toFixed(2));
            }
        }
        return out;
    });
}
