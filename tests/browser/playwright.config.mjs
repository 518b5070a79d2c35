// Browser tests of the workbench in the system's Chromium (no browser
// download), one worker: the server holds one opened file for everyone.
import { defineConfig } from '@playwright/test';

export default defineConfig({
  testDir: '.',
  testMatch: '*.test.mjs',
  globalSetup: './global-setup.mjs',
  workers: 1,
  fullyParallel: false,
  reporter: [['list']],
  outputDir: process.env.TARNWICK_BROWSER_OUTPUT || '../../build/browser-results',
  use: {
    viewport: { width: 1280, height: 800 },
    launchOptions: { executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium' },
  },
});
