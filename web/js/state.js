// Constants and the page state shared by the cards.
export const MASKED_WIFI_PASSWORD = '**********';
export const DELAY_RELOAD_AFTER_REBOOT_MS = 5000;
export const DELAY_AFTER_WIFI_CLEAR_MS = 3000;
export const MDNS_TIMEOUT_MS = 8000;
export const STAGING_TIMEOUT_MS = 300000;
export const LEGACY_FIRMWARE = '2.0.0';
export const ROLE_SETUP = 'setup';
export const ROLE_MANAGEMENT = 'management';
export const ROLE_LEDCONTROL = 'ledcontrol';

export const AppState = {
    stressTest: {
        success: 0, failure: 0, lastSuccess: null, lastFailure: null,
        worker: null, state: 'idle', payload: null, frequencyHz: 2, hostname: null,
    },
    controller: { totalSegments: null, fwVersion: null, ethDhcpIp: null, wifiDhcpIp: null },
    config: { initial: null },
    loading: { wifiScan: false, mdnsScan: false },
    selfUpdate: { applying: false },
    firmwareCatalogue: [],
    resetController() {
        this.controller = { totalSegments: null, fwVersion: null, ethDhcpIp: null, wifiDhcpIp: null };
    },
};
