import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import '../shared/styles.css';
import { WindowShell } from '../shared/WindowShell';

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <WindowShell title="Chart" />
  </StrictMode>,
);
