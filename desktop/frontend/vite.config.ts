import tailwindcss from '@tailwindcss/vite';
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';

// The rules' tests read dates in a fixed zone and locale; forked test workers inherit these.
if (process.env.VITEST) {
  process.env.TZ = 'America/New_York';
  process.env.LANG = 'en_US.UTF-8';
  process.env.LC_ALL = 'en_US.UTF-8';
}

// Every asset (fonts included) is bundled into dist/; the page fetches nothing from elsewhere.
export default defineConfig({
  base: './',
  plugins: [react(), tailwindcss()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 1500,
    rollupOptions: {
      output: {
        // The call library and the remote-screen viewer load when first used, each in a chunk of
        // its own name (the page tests check that the first screen loads neither).
        manualChunks(id) {
          if (id.includes('/node_modules/livekit-client/')) return 'calls';
          if (id.includes('/node_modules/@novnc/')) return 'remote-screen';
          return undefined;
        },
      },
    },
  },
  test: {
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    environment: 'node',
  },
});
