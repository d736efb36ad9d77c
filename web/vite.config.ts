/// <reference types="vitest/config" />
import { fileURLToPath } from 'node:url';
import tailwindcss from '@tailwindcss/vite';
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vite';

const here = (path: string) => fileURLToPath(new URL(path, import.meta.url));

export default defineConfig(({ mode }) => ({
  // Relative asset paths: the pages are served under a per-process token prefix.
  base: './',
  plugins: [react(), tailwindcss()],
  // A debug build (`vite build --mode development`) keeps the chart's diagnostics lines on the page.
  define: { __ZELK_DEBUG_BUILD__: JSON.stringify(mode === 'development') },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The pages ship without maps; the build's release check refuses any.
    sourcemap: false,
    // Inline scripts and data URLs would need the policy to allow them; keep every asset a file.
    assetsInlineLimit: 0,
    rolldownOptions: {
      input: {
        main: here('ui/index.html'),
        controller: here('ui/controller.html'),
        chart: here('ui/chart.html'),
      },
    },
  },
  test: {
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    environment: 'node',
    // Component tests render real React trees; on a loaded 2-core machine 5 s is too tight.
    testTimeout: 30_000,
  },
}));
