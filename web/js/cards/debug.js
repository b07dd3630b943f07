// "Controller Info" is filled by the configuration card; here are the management actions.
import { $, el, icon } from '../dom.js';
import { apiCall } from '../api.js';
import { cardToasts } from '../notify.js';
import { menuItem, bindMenu } from '../ui.js';

const DEBUG_ACTIONS = [['monitorEventLoops', 'monitor-event-loops'], ['monitorThreads', 'monitor-threads'],
    ['dumpSessions', 'dump-sessions'], ['clearSessions', 'clear-sessions']];
const TRIG_STATUS_SHOWN_MS = 4000;
const toasts = cardToasts('debug');
let trigStatusTimer = null;

function showHttpDiagnostics() {
    apiCall('GET', './api/v2/debug/http-diagnostics', null, {
        onSuccess: (d) => {
            const f = (d && d.forkJoinPool) || {};
            const p = (d && d.httpConnectionPool) || {};
            const lines = [
                'parallelism=' + f.parallelism + ' poolSize=' + f.poolSize,
                'active=' + f.activeThreadCount + ' running=' + f.runningThreadCount,
                'queued=' + f.queuedSubmissions + ' stuckInSocketConnect=' + f.stuckInSocketConnect,
                'leased=' + p.leased + ' available=' + p.available + ' pending=' + p.pending + ' max=' + p.max,
            ];
            const warn = f.queuedSubmissions > 0 || f.stuckInSocketConnect > 0 || p.pending > 0;
            toasts.info('info', 'HTTP Diagnostics', el('pre', { className: 'mono diag', text: lines.join('\n') }), warn);
        },
        onError: () => toasts.error('HTTP Diagnostics failed'),
    });
}

// The monitors answer without a body and write to the bridge's log; the line beside the menu
// says that the bridge took the request.
function showTrigStatus(label, accepted) {
    const status = $('dbgTrigStatus');
    clearTimeout(trigStatusTimer);
    status.className = 'trig-status ' + (accepted ? 'text-green' : 'text-red');
    status.replaceChildren(icon(accepted ? 'check' : 'warning'), ' ', label + (accepted ? ' sent' : ' failed'));
    status.hidden = false;
    trigStatusTimer = setTimeout(() => { status.hidden = true; }, TRIG_STATUS_SHOWN_MS);
}

function trig(label, path) {
    apiCall('POST', './api/v2/debug/' + path, null, {
        onComplete: (r) => { if (r.status !== 401) showTrigStatus(label, r.status >= 200 && r.status < 300); },
    });
}

export function initDebug() {
    $('dbgTrigMenu').replaceChildren(...DEBUG_ACTIONS.map(([label, path]) => menuItem(label, () => trig(label, path))));
    bindMenu($('dbgTrigButton'), $('dbgTrigMenu'));
    $('dbgHttpDiag').addEventListener('click', showHttpDiagnostics);
}
