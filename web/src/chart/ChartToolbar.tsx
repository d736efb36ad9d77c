import { Fragment, useEffect, useRef, useState } from 'react';
import { useStore } from 'zustand';
import { menuSections, toolbarGroups } from './controls';
import type { ThemeStore } from './theme';
import { type Timeframe, UNIT_TITLES, longLabel, shortLabel } from './timeframes';

export interface ChartToolbarProps {
  symbol: string;
  timeframe: string;
  favorites: Timeframe[];
  failedTimeframe: string | null;
  theme: ThemeStore;
  onTimeframe(tf: Timeframe): void;
  onToggleFavorite(tf: Timeframe): void;
  onRetry(): void;
  onEndSession(): void;
  // The number of indicator instances on the chart, and the picker's opener.
  indicatorCount: number;
  onIndicators(): void;
}

// The bar over the chart: symbol, favourite timeframes, the timeframe menu, indicators, the load
// failure alert, grid and theme switches and "End session".
export function ChartToolbar(props: ChartToolbarProps) {
  const { symbol, timeframe, favorites, failedTimeframe, theme } = props;
  const mode = useStore(theme, (s) => s.mode);
  const grid = useStore(theme, (s) => s.gridVisible);
  const [menuOpen, setMenuOpen] = useState(false);
  const menuButton = useRef<HTMLButtonElement>(null);
  const groups = toolbarGroups(favorites, timeframe);
  const other = mode === 'dark' ? 'light' : 'dark';

  return (
    <div className="chart-toolbar" data-testid="chart-toolbar">
      <span className="chart-symbol-chip" data-testid="chart-symbol">
        {symbol}
      </span>
      {groups.map((group, i) => (
        <Fragment key={group.join()}>
          {i > 0 && <span className="chart-toolbar-divider" aria-hidden="true" />}
          {group.map((tf) => (
            <button
              key={tf}
              type="button"
              className="chart-tf-button"
              aria-pressed={tf === timeframe}
              data-testid={`chart-tf-${tf}`}
              title={longLabel(tf)}
              onClick={() => props.onTimeframe(tf)}
            >
              {shortLabel(tf)}
            </button>
          ))}
        </Fragment>
      ))}
      <button
        ref={menuButton}
        type="button"
        className="chart-tool-button"
        aria-label="Choose timeframe"
        aria-expanded={menuOpen}
        onClick={() => setMenuOpen((open) => !open)}
      >
        ▾
      </button>
      {menuOpen && (
        <TimeframeMenu
          anchor={menuButton.current}
          current={timeframe}
          favorites={favorites}
          onChoose={(tf) => {
            setMenuOpen(false);
            props.onTimeframe(tf);
          }}
          onToggleFavorite={props.onToggleFavorite}
          onClose={() => setMenuOpen(false)}
        />
      )}
      <span className="chart-toolbar-divider" aria-hidden="true" />
      <button
        type="button"
        className="chart-tool-button chart-indicators-button"
        title="Indicators"
        aria-label={props.indicatorCount > 0 ? `Indicators (${props.indicatorCount} active)` : 'Indicators'}
        data-testid="chart-indicators-button"
        onClick={props.onIndicators}
      >
        <span className="chart-indicators-icon" aria-hidden="true">
          ƒx
        </span>
        <span className="chart-indicators-label">Indicators</span>
        {props.indicatorCount > 0 && (
          <span className="chart-badge" data-testid="chart-indicators-count">
            {props.indicatorCount}
          </span>
        )}
      </button>
      <span className="flex-1" />
      {failedTimeframe && (
        <span role="alert" className="chart-load-failed" data-testid="chart-load-failed">
          {failedTimeframe} load failed
          <button type="button" className="chart-tool-button" onClick={props.onRetry}>
            Retry
          </button>
        </span>
      )}
      <button
        type="button"
        className="chart-tool-button"
        aria-label="Toggle chart grid"
        aria-pressed={grid}
        title={grid ? 'Hide background grid' : 'Show background grid'}
        onClick={() => theme.getState().toggleGrid()}
      >
        #
      </button>
      <button
        type="button"
        className="chart-tool-button"
        data-testid="chart-theme-toggle"
        aria-label={`Switch to ${other} theme`}
        title={`Switch to ${other} theme`}
        onClick={() => theme.getState().toggle()}
      >
        {mode === 'dark' ? '☀' : '☾'}
      </button>
      <button type="button" className="chart-end-session" title="End the simulation session" onClick={props.onEndSession}>
        End session
      </button>
    </div>
  );
}

interface MenuProps {
  anchor: HTMLElement | null;
  current: string;
  favorites: Timeframe[];
  onChoose(tf: Timeframe): void;
  onToggleFavorite(tf: Timeframe): void;
  onClose(): void;
}

function TimeframeMenu({ anchor, current, favorites, onChoose, onToggleFavorite, onClose }: MenuProps) {
  const menu = useRef<HTMLDivElement>(null);
  const rect = anchor?.getBoundingClientRect();
  const width = 190;
  const left = rect ? Math.max(4, Math.min(rect.left, window.innerWidth - width - 4)) : 4;
  const top = rect ? rect.bottom + 3 : 40;

  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onClose();
    };
    const press = (e: PointerEvent) => {
      if (menu.current?.contains(e.target as Node) || anchor?.contains(e.target as Node)) return;
      onClose();
    };
    window.addEventListener('keydown', key);
    window.addEventListener('pointerdown', press, true);
    window.addEventListener('resize', onClose);
    return () => {
      window.removeEventListener('keydown', key);
      window.removeEventListener('pointerdown', press, true);
      window.removeEventListener('resize', onClose);
      const active = document.activeElement;
      if (active instanceof HTMLElement && menu.current?.contains(active) && !(active instanceof HTMLInputElement)) active.blur();
    };
  }, [anchor, onClose]);

  return (
    <div ref={menu} role="menu" aria-label="Timeframes" className="chart-popover chart-tf-menu" style={{ left, top, width }}>
      {menuSections().map((section) => (
        <div key={section.unit} role="group" aria-label={UNIT_TITLES[section.unit]}>
          <div className="chart-menu-section">{UNIT_TITLES[section.unit]}</div>
          {section.items.map((tf) => {
            const fav = favorites.includes(tf);
            return (
              <div key={tf} className="chart-menu-row">
                <button type="button" role="menuitemradio" aria-checked={tf === current} onClick={() => onChoose(tf)}>
                  <span className="chart-menu-check">{tf === current ? '✓' : ''}</span>
                  <span className="chart-menu-short">{shortLabel(tf)}</span>
                  <span className="chart-menu-long">{longLabel(tf)}</span>
                </button>
                <button
                  type="button"
                  className="chart-menu-star"
                  aria-pressed={fav}
                  aria-label={fav ? `Remove ${shortLabel(tf)} from favorites` : `Add ${shortLabel(tf)} to favorites`}
                  onClick={() => onToggleFavorite(tf)}
                >
                  {fav ? '★' : '☆'}
                </button>
              </div>
            );
          })}
        </div>
      ))}
    </div>
  );
}
