// Test fixture of the browser tests: a real bridge (the built executable in a temp dir on a free port),
// fake controllers from tools/, and headless chromium whose page is watched for requests off the
// bridge's origin, CSP violations, page errors and JavaScript dialogs; any of them fails the test.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { chromium } from 'playwright-core';

export const ROOT = '/Orventis-Bridge/';
export const ADMIN = 'admin';
export const ADMIN_PASSWORD = 'Admin-Passwort-12';

const BRIDGE_EXE = process.env.ORV_BRIDGE_EXE;
const FAKE_EXE = process.env.ORV_FAKE_CONTROLLER_EXE;
const CHROMIUM = process.env.ORV_CHROMIUM || '/usr/bin/chromium';

// A port below the kernel's ephemeral range, where the outgoing connections of the tests beside
// this one never land, from a per-process offset; checked free on every address.
let nextPort = 0;
function isFree(port) {
    return new Promise((resolve) => {
        const s = net.createServer();
        s.once('error', () => resolve(false));
        s.listen({ port, host: '0.0.0.0', exclusive: true }, () => s.close(() => resolve(true)));
    });
}
async function freePort() {
    const [low] = fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/).map(Number);
    const span = (low > 11000 ? low : 32768) - 10000;
    const base = (process.pid * 7919) % span;
    for (let attempt = 0; attempt < 2000; ++attempt) {
        const port = 10000 + ((base + nextPort++) % span);
        if (await isFree(port)) return port;
    }
    throw new Error('no free listen port');
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits until fn() gives a truthy value, with a generous limit (machines are busy).
export async function waitFor(fn, what, limitMs = 20000) {
    const end = Date.now() + limitMs;
    let last;
    while (Date.now() < end) {
        try {
            last = await fn();
            if (last) return last;
        } catch (e) {
            if (e.fatal) throw e;
            last = e;
        }
        await sleep(50);
    }
    throw new Error('Timed out waiting for ' + what + (last instanceof Error ? ': ' + last.message : ''));
}

export class Bridge {
    constructor() {
        this.dir = null;
        this.port = 0;
        this.proc = null;
        this.origin = null;
    }

    // config: object written to conf/config.json before the start (optional).
    async start({ config, env } = {}) {
        if (!BRIDGE_EXE) throw new Error('ORV_BRIDGE_EXE is not set (run through ctest)');
        this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orv-web-'));
        if (config) {
            fs.mkdirSync(path.join(this.dir, 'conf'));
            fs.writeFileSync(path.join(this.dir, 'conf', 'config.json'), JSON.stringify(config, null, 2));
        }
        this.port = await freePort();
        this.origin = 'http://127.0.0.1:' + this.port;
        this.childEnv = { ...process.env, ORVBRIDGEPORT: String(this.port), ...(env || {}) };
        for (const k of ['INVOCATION_ID', 'JOURNAL_STREAM', 'ORVBRIDGE_LAUNCH_MODE', 'ORVBRIDGECONFIG']) {
            if (!(env && k in env)) delete this.childEnv[k];
        }
        await this.launch('w');
        return this;
    }

    async launch(mode) {
        const out = fs.openSync(path.join(this.dir, 'stdout.txt'), mode);
        this.proc = spawn(BRIDGE_EXE, [], { cwd: this.dir, env: this.childEnv, stdio: ['ignore', out, out] });
        fs.closeSync(out);
        // A bridge that ended (a port taken after all, a bad file) fails the start at once, with its output.
        await waitFor(async () => {
            if (this.proc.exitCode !== null || this.proc.signalCode !== null) {
                throw Object.assign(new Error('the bridge ended: ' + this.log()), { fatal: true });
            }
            return (await fetch(this.url('api/auth/info'))).status === 200;
        }, 'the bridge to listen', 30000);
    }

    // Stops the process and starts it again in the same directory on the same port after pauseMs.
    async restart(pauseMs = 0) {
        const done = once(this.proc, 'exit');
        this.proc.kill('SIGTERM');
        await done;
        await sleep(pauseMs);
        await this.launch('a');
    }

    url(rel) { return this.origin + ROOT + rel; }

    log() {
        try { return fs.readFileSync(path.join(this.dir, 'stdout.txt'), 'utf8'); } catch (e) { return ''; }
    }

    // A JSON request from the test itself; returns {status, body, headers}.
    async api(method, rel, { body, token, basic, headers } = {}) {
        const h = { ...(headers || {}) };
        if (body !== undefined) h['Content-Type'] = 'application/json';
        if (token) h.Authorization = 'Bearer ' + token;
        if (basic) h.Authorization = 'Basic ' + Buffer.from(basic[0] + ':' + basic[1], 'utf8').toString('base64');
        const resp = await fetch(this.url(rel), { method, headers: h, body: body === undefined ? undefined : JSON.stringify(body) });
        const text = await resp.text();
        let parsed = null;
        try { parsed = text ? JSON.parse(text) : null; } catch (e) { parsed = text; }
        return { status: resp.status, body: parsed, headers: resp.headers };
    }

    async setupAdmin(username = ADMIN, password = ADMIN_PASSWORD) {
        const r = await this.api('POST', 'api/auth/setup', { body: { username, password } });
        if (r.status < 200 || r.status >= 300) throw new Error('setup failed: ' + r.status + ' ' + JSON.stringify(r.body));
    }

    async login(username = ADMIN, password = ADMIN_PASSWORD) {
        const r = await this.api('POST', 'api/auth/login', { basic: [username, password] });
        if (r.status !== 200) throw new Error('login failed: ' + r.status);
        return r.body.token;
    }

    async stop() {
        if (this.proc && this.proc.exitCode === null) {
            this.proc.kill('SIGTERM');
            const done = once(this.proc, 'exit');
            const t = setTimeout(() => this.proc.kill('SIGKILL'), 10000);
            await done;
            clearTimeout(t);
        }
        if (this.dir) fs.rmSync(this.dir, { recursive: true, force: true });
    }
}

// Fake controllers (tools/fake_controller) on consecutive loopback addresses from `first`.
export class FakeControllers {
    // name: host name prefix; delayMs: every answer's delay; answers: {path: [status, body]} for every device.
    async start({ first, count = 1, firmware = '2.1.0', name, delayMs, answers }) {
        if (!FAKE_EXE) throw new Error('ORV_FAKE_CONTROLLER_EXE is not set (run through ctest)');
        const args = ['--first', first, '--count', String(count), '--firmware', firmware];
        if (name) args.push('--name', name);
        if (delayMs) args.push('--delay-ms', String(delayMs));
        for (const [p, [status, body]] of Object.entries(answers || {})) args.push('--answer', p + '=' + status + (body ? ':' + body : ''));
        this.proc = spawn(FAKE_EXE, args, { stdio: ['pipe', 'pipe', 'inherit'] });
        this.devices = [];
        this.pending = [];
        const rl = readline.createInterface({ input: this.proc.stdout });
        let ready = false;
        await new Promise((resolve, reject) => {
            const t = setTimeout(() => reject(new Error('fake controllers did not start')), 20000);
            this.proc.once('exit', (c) => reject(new Error('fake controllers exited with ' + c)));
            rl.on('line', (line) => {
                if (ready) { this.onAnswerLine(line); return; }
                if (line === 'ready') { ready = true; clearTimeout(t); resolve(); return; }
                const [hostname, address] = line.split(' ');
                this.devices.push({ hostname, address });
            });
        });
        return this;
    }

    onAnswerLine(line) {
        const cmd = this.pending[0];
        if (!cmd) return;
        if (line === 'end') { this.pending.shift(); cmd.resolve(cmd.lines); } else cmd.lines.push(line);
    }

    // One stdin command of the fake controller tool; resolves its answer lines.
    command(line) {
        return new Promise((resolve) => {
            this.pending.push({ lines: [], resolve });
            this.proc.stdin.write(line + '\n');
        });
    }

    // Requests a controller has read so far: [{method, target, body}].
    async requests(address) {
        const lines = await this.command('requests ' + address);
        return lines.filter((l) => l.startsWith('request ')).map((l) => JSON.parse(l.slice(8)));
    }

    clearRequests(address) { return this.command('clear ' + address); }

    listen(address, on) { return this.command('listen ' + address + ' ' + (on ? 'on' : 'off')); }

    async stop() {
        if (!this.proc || this.proc.exitCode !== null) return;
        const done = once(this.proc, 'exit');
        this.proc.stdin.end();
        const t = setTimeout(() => this.proc.kill('SIGKILL'), 10000);
        await done;
        clearTimeout(t);
    }
}

// Headless chromium with pages that fail the test on anything leaving the bridge's origin.
export class Browser {
    async start() {
        this.browser = await chromium.launch({
            executablePath: CHROMIUM,
            headless: true,
            args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run',
                '--disable-background-networking', '--disable-component-update', '--disable-default-apps',
                '--disable-sync', '--metrics-recording-only', '--disable-features=Translate,OptimizationHints,MediaRouter'],
        });
        this.problems = [];
        return this;
    }

    // A fresh profile (no storage shared with other contexts); options: viewport, hasTouch, isMobile.
    async newContext(bridge, options = {}) {
        const context = await this.browser.newContext({ ...options, baseURL: bridge.origin, serviceWorkers: 'block' });
        // Generous waits: other builds and tests share the machine.
        context.setDefaultTimeout(60000);
        context.on('page', (p) => this.watch(p, bridge));
        return context;
    }

    async newPage(context) {
        return context.newPage();
    }

    watch(page, bridge) {
        const problems = this.problems;
        page.on('request', (req) => {
            const u = req.url();
            if (u.startsWith('data:') || u === 'about:blank') return;
            let origin;
            try { origin = new URL(u).origin; } catch (e) { origin = u; }
            if (origin !== bridge.origin) problems.push('request off the bridge origin: ' + u);
        });
        page.on('pageerror', (err) => problems.push('page error: ' + err.message));
        page.on('dialog', (d) => { problems.push('JavaScript dialog: ' + d.type() + ' ' + d.message()); d.dismiss().catch(() => {}); });
        page.on('console', (msg) => {
            const t = msg.text();
            if (/Content Security Policy|Refused to/i.test(t)) problems.push('CSP: ' + t);
            if (/Bearer [A-Za-z0-9]|orvbridge_session/i.test(t)) problems.push('token in the console: ' + t);
        });
        page.exposeBinding('__orvCspViolation', (_src, text) => problems.push('CSP violation: ' + text)).catch(() => {});
        page.addInitScript(() => {
            document.addEventListener('securitypolicyviolation', (e) => {
                window.__orvCspViolation(e.violatedDirective + ' ' + e.blockedURI);
            });
        }).catch(() => {});
    }

    // Throws when anything unwanted happened since the last check.
    assertClean() {
        const p = this.problems.splice(0);
        if (p.length) throw new Error('Browser problems:\n  ' + p.join('\n  '));
    }

    async stop() { if (this.browser) await this.browser.close(); }
}

// Opens the page in a context (a fresh one unless given) and waits for one of the three states.
export async function openPage(browser, bridge, context) {
    const ctx = context || await browser.newContext(bridge);
    const page = await ctx.newPage();
    await page.goto(ROOT);
    await page.waitForFunction(() => ['loginOverlay', 'setupOverlay', 'mainView']
        .some((id) => { const e = document.getElementById(id); return e && !e.hidden; }));
    return { ctx, page };
}

// Submits the login form; `remember` ticks or clears the box first.
export async function login(page, user, password, remember) {
    await page.fill('#loginUsername', user);
    await page.fill('#loginPassword', password);
    if (remember !== undefined) await page.setChecked('#rememberMe', remember);
    await page.click('#loginSubmit');
}

// Logs in through the form and waits for the main view.
export async function loginThroughPage(page, user = ADMIN, password = ADMIN_PASSWORD, { remember } = {}) {
    await login(page, user, password, remember);
    await page.waitForSelector('#mainView:not([hidden])');
}

// Opens the page and logs in; resolves once the main view shows.
export async function openLoggedIn(browser, bridge, user = ADMIN, password = ADMIN_PASSWORD) {
    const r = await openPage(browser, bridge);
    await loginThroughPage(r.page, user, password);
    return r;
}

export const focusedId = (page) => page.evaluate(() => document.activeElement && document.activeElement.id);

// Manifest addresses on loopback where nothing listens: a bridge under test never reaches out.
export const OFFLINE_MANIFESTS = {
    selfUpdate: { manifestUrl: 'https://127.0.0.1:9/bridge-manifest.json' },
    firmwareUpdate: { manifestUrl: 'https://127.0.0.1:9/firmware-manifest.json' },
};

// The plain configuration of the tests: the administrator (unless withAdmin is false) and the given
// users, a login limiter that only the limiter test meets, the given controllers, offline manifests.
export function testConfig({ controllers = [], users = [], allowRememberMe = false, withAdmin = true } = {}) {
    return {
        ...OFFLINE_MANIFESTS,
        controllers,
        auth: {
            allowRememberMe,
            loginRateLimit: {
                ipCapacity: 10000, ipRefillTokens: 10000, ipRefillSeconds: 1,
                ipUserCapacity: 3, ipUserRefillTokens: 1, ipUserRefillSeconds: 3600,
            },
            users: [...(withAdmin ? [{ username: ADMIN, password: ADMIN_PASSWORD, roles: ['setup', 'management', 'ledcontrol'] }] : []), ...users],
        },
    };
}

// One test file's peers: fake controller groups (each {first, count, firmware}), a bridge started with
// `config(fakes)` and a browser. `stop` ends them all.
export async function startEnv({ fakes = [], config } = {}) {
    const env = { fakes: [] };
    env.stop = async () => {
        if (env.browser) await env.browser.stop().catch(() => {});
        if (env.bridge) await env.bridge.stop().catch(() => {});
        for (const f of env.fakes) await f.stop().catch(() => {});
    };
    // A start that fails ends what it started, so no child is left to keep the test running.
    try {
        for (const f of fakes) {
            const group = new FakeControllers();
            env.fakes.push(group);
            await group.start(f);
        }
        env.bridge = new Bridge();
        await env.bridge.start({ config: config ? config(env.fakes) : undefined });
        env.browser = await new Browser().start();
    } catch (e) {
        await env.stop();
        throw e;
    }
    return env;
}
