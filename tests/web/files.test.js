// The served files seen from a plain HTTP client: HEAD, the manifest's content and the icon file.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Bridge } from './support/fixture.js';

let bridge;
before(async () => {
    bridge = new Bridge();
    await bridge.start();
});
after(async () => { await bridge.stop(); });

test('HEAD answers like GET without a body', async () => {
    const get = await fetch(bridge.url('index.html'));
    const head = await fetch(bridge.url('index.html'), { method: 'HEAD' });
    assert.equal(head.status, 200);
    for (const h of ['content-type', 'content-length', 'cache-control', 'content-security-policy', 'referrer-policy', 'x-content-type-options']) {
        assert.equal(head.headers.get(h), get.headers.get(h), h);
    }
    assert.equal(await head.text(), '');
    assert.ok((await get.text()).length > 0);
});

test('the manifest names the two android icons and the colours', async () => {
    const r = await fetch(bridge.url('site.webmanifest'));
    assert.equal(r.headers.get('content-type'), 'application/manifest+json');
    assert.deepEqual(await r.json(), {
        name: '',
        short_name: '',
        icons: [
            { src: 'android-chrome-192x192.png', sizes: '192x192', type: 'image/png' },
            { src: 'android-chrome-512x512.png', sizes: '512x512', type: 'image/png' },
        ],
        theme_color: '#ffffff',
        background_color: '#ffffff',
        display: 'standalone',
    });
});

test('the browser icon holds 16, 32 and 48 pixel images', async () => {
    const b = Buffer.from(await (await fetch(bridge.url('favicon.ico'))).arrayBuffer());
    assert.equal(b.readUInt16LE(2), 1);
    const n = b.readUInt16LE(4);
    const sizes = [];
    for (let i = 0; i < n; i++) sizes.push(b[6 + 16 * i]);
    assert.deepEqual(sizes, [16, 32, 48]);
});
