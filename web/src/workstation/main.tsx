import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import '../shared/styles.css';
import { commands } from '../shared/commands';
import { events } from '../shared/events';
import { pageIntentBuilder } from '../shared/intents';
import { simStore } from '../shared/page';
import { pageStorage } from '../shared/storage';
import { WorkstationApp, type WorkstationDeps } from './WorkstationApp';

const log = { error: console.error.bind(console), warn: console.warn.bind(console) };
const now = () => Date.now();

const deps: WorkstationDeps = {
  commands,
  events,
  storage: pageStorage(),
  store: simStore,
  now,
  log,
  keyTarget: window,
  launchpad: {
    commands,
    intents: pageIntentBuilder,
    random: Math.random,
    now,
    log,
    loadChartLaunch: () => import('./launchpad/launchChart'),
    loadCloseChart: () => import('./launchpad/closeChartWindow'),
  },
};

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <WorkstationApp deps={deps} />
  </StrictMode>,
);
