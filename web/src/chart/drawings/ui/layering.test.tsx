// @vitest-environment jsdom
// The rail's fly-outs open beside the pane, where the selected-drawing toolbar can sit: they must
// stack over it (and over the object tree and favourites bar), or their rows cannot be clicked.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { cleanup, render, screen } from '@testing-library/react';
import { afterEach, expect, it } from 'vitest';
import { MemoryStorage } from '../../../shared/testing/memoryStorage';
import { defaultStyle } from '../catalogue';
import { SelectedToolbar } from './SelectedToolbar';

afterEach(cleanup);

// Vitest runs from the web folder (the stylesheet is not loaded into jsdom, so read it as text).
const css = readFileSync(join(process.cwd(), 'src/chart/drawings/ui/drawings.css'), 'utf8');

const zOf = (selector: string) => {
  const rule = css.match(new RegExp(`(?:^|\\n)${selector.replace('.', '\\.')}\\s*\\{([^}]*)\\}`));
  const z = rule?.[1].match(/z-index:\s*(\d+)/);
  if (!z) throw new Error(`no z-index for ${selector}`);
  return Number(z[1]);
};

it('a rail fly-out stacks over the selected-drawing toolbar, the object tree and the favourites bar', () => {
  render(
    <SelectedToolbar
      drawings={[{ id: 'd1', kind: 'rectangle', anchors: [{ t_msc: 1000, price: 1.1 }], style: defaultStyle('rectangle'), z: 1 }]}
      anchorPoints={[{ x: 100, y: 100 }]}
      paneSize={{ width: 800, height: 500 }}
      storage={new MemoryStorage()}
      interactive
      resolution="1"
      clipboard={null}
      onApplyMixed={() => {}}
      onApplyBatch={() => {}}
      onOpenSettings={() => {}}
      onToggleLocked={() => {}}
      onRemove={() => {}}
      onZOrder={() => {}}
      onClone={() => {}}
      onHide={() => {}}
      onShow={() => {}}
    />,
  );
  const toolbarZ = Number(screen.getByTestId('drawing-toolbar').className.match(/z-\[(\d+)\]/)?.[1]);
  expect(toolbarZ).toBeGreaterThan(0);
  const flyout = zOf('.dr-flyout');
  expect(flyout).toBeGreaterThan(toolbarZ);
  expect(flyout).toBeGreaterThan(zOf('.dr-tree'));
  expect(flyout).toBeGreaterThan(zOf('.dr-favorites'));
});
