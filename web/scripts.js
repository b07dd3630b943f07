// Orventis-Bridge web client: the entry module. Plain modules, no libraries: everything the page
// needs comes from the bridge. The shell, the session and the request helper live in js/, one module
// per card in js/cards/.
import { AppState } from './js/state.js';
import { Auth } from './js/session.js';
import { enableTooltips, watchSidewaysScroll } from './js/ui.js';
import { bindShell, startCards, loadAuthInfo } from './js/shell.js';
import { initChooser } from './js/cards/chooser.js';
import { initConfig } from './js/cards/config.js';
import { initControl } from './js/cards/control.js';
import { initRawData } from './js/cards/rawData.js';
import { initStressTest, setStressTestFrequency } from './js/cards/stressTest.js';
import { initDebug } from './js/cards/debug.js';
import { initRegistry } from './js/cards/registry.js';
import { initUsers } from './js/cards/users.js';
import { initFirmwares } from './js/cards/firmwares.js';
import { initSelfUpdate } from './js/cards/selfUpdate.js';
import { initBridgeSettings } from './js/cards/bridgeSettings.js';

// The page's state stays reachable from the browser's console, as it was before the split.
Object.assign(window, { AppState, Auth, startCards });

function start() {
    bindShell();
    enableTooltips(document);
    document.querySelectorAll('.card-body').forEach(watchSidewaysScroll);
    initChooser();
    initConfig();
    initControl();
    initRawData();
    initStressTest();
    initDebug();
    initRegistry();
    initUsers();
    initFirmwares();
    initSelfUpdate();
    initBridgeSettings();
    setStressTestFrequency(2);
    loadAuthInfo();
}

// Modules run after the document is parsed; the event may already have fired.
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
