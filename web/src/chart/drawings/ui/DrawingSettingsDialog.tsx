// The modal settings dialog of one drawing: name, style, text, anchors and timeframe visibility.
// Every change is previewed on the chart at once; "Ok" commits the whole edit as one step and
// "Cancel" puts the drawing and the kind's tool defaults back as they were at opening.
import { type ReactNode, useEffect, useRef, useState } from 'react';
import type { StorageLike } from '../../../shared/storage';
import { Button } from '../../../shared/ui/primitives';
import { Dialog } from '../../../shared/ui/Dialog';
import { FIB_TREND_LINE, textFamily } from '../catalogue';
import type { Drawing, DrawingKind, DrawingStyle, VisibilityUnit } from '../document';
import { copyDrawing, VISIBILITY_UNITS } from '../document';
import { readToolDefaults, restoreToolDefaults } from '../preferences';
import {
  anchorFields,
  anchorLabel,
  applyChannelOffset,
  applyDefaultsToSettings,
  applyTemplateToSettings,
  barIndexForTime,
  buildPatch,
  channelOffset,
  commitSettings,
  commonLevelColor,
  dialogTitle,
  extendLabel,
  formatAnchorTime,
  hasAlignControls,
  HIGHLIGHTER_WIDTHS,
  initialTab,
  LABEL_FONT_SIZES,
  levelsOf,
  NO_ANCHORS,
  NO_TEXT_OPTIONS,
  okEnabled,
  openSettings,
  parseAnchorTime,
  parseCoefficient,
  priceLabelTicked,
  readAlign,
  readBackground,
  readChoice,
  readColor,
  readLineStyle,
  readLineWidth,
  readRectMiddleLine,
  readStatsPosition,
  readTextBackground,
  readTextFontSize,
  readTransparency,
  renameValue,
  resetSettings,
  setAllLevelColors,
  setLevel,
  setLevelsLine,
  setUnitFrom,
  setUnitOn,
  setUnitTo,
  settingsTabs,
  STATS_CHOICES,
  STATS_POSITIONS,
  styleSections,
  textAreaRows,
  textKeys,
  tickedOnlyWhenTrue,
  tickedUnlessFalse,
  timeForBar,
  UNIT_LABELS,
  UNIT_MAX,
  verticalAlignChoices,
  writeBackground,
  writeColor,
  writeLevels,
  writeTextBackground,
  type SectionSpec,
  type SettingsPatch,
  type SettingsState,
  type SettingsTab,
  type ShownColor,
} from '../settingsRules';
import type { SettingsPatch as ControllerPatch } from '../controller';
import { ColorPanel } from './ColorPanel';
import type { Point } from './Menu';
import { TemplatesMenu } from './Templates';
import { ToolbarIcon } from './toolbarIcons';

export interface DrawingSettingsDialogProps {
  drawing: Drawing;
  // The chart's ascending bar open times (ms), for the bar index fields; empty without a chart.
  barTimes: readonly number[];
  lockAll: boolean;
  storage: StorageLike | null;
  // The tab the caller asks for; the kind's first fitting tab otherwise.
  tab?: SettingsTab;
  onPreview: (patch: ControllerPatch) => void;
  onRestore: (snapshot: Drawing) => void;
  onCommit: (snapshot: Drawing, patch: ControllerPatch, resetDefaults: boolean) => void;
  onClose: () => void;
}

// The controller merges a patch's style into the drawing's; a key the dialog dropped (by a
// template or a reset) is sent as cleared so the result is the dialog's style exactly.
function asControllerPatch(patch: SettingsPatch, seenKeys: Set<string>): ControllerPatch {
  const style: DrawingStyle = { ...patch.style };
  for (const k of seenKeys) if (!(k in style) && k !== 'text') style[k] = undefined;
  for (const k of Object.keys(patch.style)) seenKeys.add(k);
  const out: ControllerPatch = { name: patch.name, anchors: patch.anchors, style, visibility: patch.visibility };
  if (patch.text !== undefined) out.text = patch.text;
  return out;
}

const field = 'h-7 rounded-zelk-control border border-zelk-border bg-zelk-surface px-1.5 text-zelk-text-primary disabled:opacity-45';

function Row({ label, children }: { label?: ReactNode; children: ReactNode }) {
  return (
    <div className="flex min-h-8 items-center gap-2 py-0.5">
      {label !== undefined && <span className="w-32 shrink-0 text-zelk-text-secondary">{label}</span>}
      <div className="flex flex-1 flex-wrap items-center gap-2">{children}</div>
    </div>
  );
}

function Check({ label, checked, onChange, testId, disabled }: { label: string; checked: boolean; onChange: (v: boolean) => void; testId?: string; disabled?: boolean }) {
  return (
    <label className="inline-flex items-center gap-1.5">
      <input type="checkbox" checked={checked} disabled={disabled} data-testid={testId} onChange={(e) => onChange(e.target.checked)} />
      {label}
    </label>
  );
}

function Choice<T extends string | number>({ label, value, options, onChange, testId, disabled }: { label: string; value: T; options: readonly (readonly [T, string])[]; onChange: (v: T) => void; testId?: string; disabled?: boolean }) {
  return (
    <select
      aria-label={label}
      data-testid={testId}
      disabled={disabled}
      value={String(value)}
      onChange={(e) => {
        const hit = options.find(([v]) => String(v) === e.target.value);
        if (hit) onChange(hit[0]);
      }}
      className={field}
    >
      {options.map(([v, text]) => (
        <option key={String(v)} value={String(v)}>
          {text}
        </option>
      ))}
    </select>
  );
}

const widthOptions = [1, 2, 3, 4].map((w) => [w, `${w}px`] as const);
const styleOptions = [
  ['solid', 'Solid'],
  ['dashed', 'Dashed'],
  ['dotted', 'Dotted'],
] as const;
const sizeOptions = LABEL_FONT_SIZES.map((n) => [n, String(n)] as const);
const horzOptions = [
  ['left', 'Left'],
  ['center', 'Center'],
  ['right', 'Right'],
] as const;

export function DrawingSettingsDialog({ drawing, barTimes, lockAll, storage, tab, onPreview, onRestore, onCommit, onClose }: DrawingSettingsDialogProps) {
  const kind = drawing.kind;
  const [opening] = useState(() => ({
    state: openSettings(drawing, barTimes),
    snapshot: copyDrawing(drawing),
    defaults: kind === 'stub' ? undefined : readToolDefaults(storage)[kind],
  }));
  const [state, setState] = useState<SettingsState>(opening.state);
  const [current, setCurrent] = useState<SettingsTab>(() => initialTab(kind, tab));
  const [panel, setPanel] = useState<{ id: string; at: Point } | null>(null);
  const [templatesAt, setTemplatesAt] = useState<Point | null>(null);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [coordError, setCoordError] = useState<string[]>([]);
  const seenKeys = useRef(new Set(Object.keys(opening.snapshot.style)));
  const rendered = useRef(false);
  const renameField = useRef<HTMLInputElement>(null);
  const locked = !okEnabled(drawing, lockAll);

  // Every change after the first rendering is previewed, unless the drawing is locked.
  useEffect(() => {
    if (!rendered.current) {
      rendered.current = true;
      return;
    }
    if (locked) return;
    const patch = buildPatch(kind, state);
    if (patch) onPreview(asControllerPatch(patch, seenKeys.current));
    // The error text alone is no change of the drawing.
  }, [state.name, state.text, state.style, state.visibility, state.coordinates]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    if (renaming !== null) renameField.current?.select();
  }, [renaming !== null]); // eslint-disable-line react-hooks/exhaustive-deps

  const cancel = () => {
    restoreToolDefaults(storage, kind, opening.defaults);
    onRestore(copyDrawing(opening.snapshot));
    onClose();
  };

  // Escape, the backdrop and "×": an open rename field, template menu or colour panel closes
  // first; otherwise the whole edit is cancelled.
  const dismiss = () => {
    if (renaming !== null) setRenaming(null);
    else if (templatesAt) setTemplatesAt(null);
    else if (panel) setPanel(null);
    else cancel();
  };

  const ok = () => {
    if (locked) return;
    const result = commitSettings(kind, state);
    if ('state' in result) {
      setState(result.state);
      return;
    }
    onCommit(copyDrawing(opening.snapshot), asControllerPatch(result.patch, seenKeys.current), state.resetDefaults);
    onClose();
  };

  const finishRename = () => {
    if (renaming === null) return;
    const v = renameValue(renaming, state.name);
    setRenaming(null);
    if (v !== null) setState((s) => ({ ...s, name: v }));
  };

  const setStyle = (patch: DrawingStyle) => setState((s) => ({ ...s, style: { ...s.style, ...patch } }));
  const style = state.style;

  // ---- colour fields ----
  const colorField = (
    id: string,
    label: string,
    color: ShownColor | null,
    onChange: (c: ShownColor) => void,
    extra: { opacity?: boolean; thickness?: { value: number; onChange: (w: number) => void }; lineStyle?: { value: string; onChange: (s: string) => void } } = {},
  ) => {
    const shown = color ?? { hex: '#FFFFFF', opacity: 100 };
    const withOpacity = extra.opacity !== false;
    return (
      <span className="relative inline-flex">
        <button
          type="button"
          aria-label={label}
          title={label}
          data-testid={`settings-color-${id}`}
          data-color={color ? writeColor(shown) : 'mixed'}
          onClick={(e) => {
            const r = e.currentTarget.getBoundingClientRect();
            setPanel((p) => (p?.id === id ? null : { id, at: { left: r.left, top: r.bottom + 4 } }));
          }}
          className="h-7 w-9 rounded-zelk-control border border-zelk-border p-1"
        >
          <span
            className="block h-full w-full rounded-sm"
            style={{ background: color ? shown.hex : 'linear-gradient(135deg, #f23645, #2962ff, #089981)', opacity: color ? Math.max(0.15, shown.opacity / 100) : 1 }}
          />
        </button>
        {panel?.id === id && (
          <ColorPanel
            label={label}
            color={shown.hex}
            opacity={withOpacity ? shown.opacity : null}
            storage={storage}
            at={panel.at}
            testId={`settings-panel-${id}`}
            onPick={(hex, opacity) => onChange({ hex, opacity: withOpacity ? opacity : 100 })}
            onOpacity={(opacity) => onChange({ hex: shown.hex, opacity })}
            onClose={() => setPanel(null)}
            thickness={extra.thickness}
            lineStyle={extra.lineStyle}
          />
        )}
      </span>
    );
  };

  const colorOf = (key: string, fallback: string) => readColor(typeof style[key] === 'string' ? style[key] : fallback);
  const simpleColor = (id: string, label: string, key: string, fallback: string) =>
    colorField(id, label, colorOf(key, fallback), (c) => setStyle({ [key]: writeColor(c) }));

  // ---- style sections ----
  const lineControl = (spec: SectionSpec, withStyle: boolean, withEnds: boolean) => (
    <Row key={spec.section} label={spec.label ?? 'Line'}>
      {colorField('line', `${spec.label ?? 'Line'} color`, colorOf('color', '#ffffff'), (c) => setStyle({ color: writeColor(c) }), {
        thickness: { value: readLineWidth(style.lineWidth), onChange: (w) => setStyle({ lineWidth: w }) },
        lineStyle: withStyle ? { value: readLineStyle(style.lineStyle), onChange: (v) => setStyle({ lineStyle: v }) } : undefined,
      })}
      <Choice label="Line width" testId="settings-line-width" value={readLineWidth(style.lineWidth)} options={widthOptions} onChange={(w) => setStyle({ lineWidth: w })} />
      {withStyle && <Choice label="Line style" testId="settings-line-style" value={readLineStyle(style.lineStyle)} options={styleOptions} onChange={(v) => setStyle({ lineStyle: v })} />}
      {withEnds &&
        (['leftEnd', 'rightEnd'] as const).map((key) => (
          <Choice
            key={key}
            label={key === 'leftEnd' ? 'Left end' : 'Right end'}
            testId={`settings-${key}`}
            value={style[key] === 1 ? 1 : 0}
            options={[
              [0, 'Normal'],
              [1, 'Arrow'],
            ]}
            onChange={(v) => setStyle({ [key]: v })}
          />
        ))}
    </Row>
  );

  const extendControl = (key: string) => (
    <Row key={key} label="Extend">
      <span className="text-zelk-text-muted" data-testid="settings-extend-summary">
        {extendLabel(style)}
      </span>
      <Check label="Extend left" checked={style.extendLeft === true} onChange={(v) => setStyle({ extendLeft: v })} />
      <Check label="Extend right" checked={style.extendRight === true} onChange={(v) => setStyle({ extendRight: v })} />
    </Row>
  );

  const statsControl = (rangeRule: boolean) => (
    <div key={rangeRule ? 'rangeStats' : 'stats'}>
      <div className="mt-2 font-semibold text-zelk-text-strong">Info</div>
      <Row label="Stats">
        {STATS_CHOICES.map(([key, label]) => (
          <Check key={key} label={label} checked={rangeRule ? tickedUnlessFalse(style[key]) : tickedOnlyWhenTrue(style[key])} onChange={(v) => setStyle({ [key]: v })} />
        ))}
      </Row>
      {!rangeRule && (
        <>
          <Row label="Stats position">
            <Choice label="Stats position" value={readStatsPosition(style.statsPosition)} options={STATS_POSITIONS.map((p, i) => [i, p] as const)} onChange={(v) => setStyle({ statsPosition: v })} />
          </Row>
          <Row>
            <Check label="Always show stats" checked={style.showStats === true} onChange={(v) => setStyle({ showStats: v })} />
          </Row>
        </>
      )}
    </div>
  );

  const levelsControl = () => {
    const levels = levelsOf(kind, style);
    const write = (next: typeof levels) => setState((s) => ({ ...s, style: writeLevels(s.style, next) }));
    const w = readLineWidth(levels[0]?.width);
    const st = readLineStyle(levels[0]?.style);
    const common = commonLevelColor(levels);
    return (
      <div key="levels">
        <Row label="Levels line">
          <Choice label="Levels line width" value={w} options={widthOptions} onChange={(v) => write(setLevelsLine(levels, v, st))} />
          <Choice label="Levels line style" value={st} options={styleOptions} onChange={(v) => write(setLevelsLine(levels, w, v))} />
        </Row>
        <div className="grid grid-cols-2 gap-x-4" data-testid="settings-levels">
          {levels.map((l, i) => (
            <div key={i} className="flex items-center gap-1.5 py-0.5">
              <input type="checkbox" aria-label={`Level ${i + 1} visible`} checked={l.visible} onChange={(e) => write(setLevel(levels, i, { visible: e.target.checked }))} />
              <input
                aria-label={`Level ${i + 1} coefficient`}
                defaultValue={String(l.coeff)}
                key={`${i}-${l.coeff}`}
                onKeyDown={(e) => {
                  if (e.key !== 'Enter') return;
                  const v = parseCoefficient(e.currentTarget.value);
                  if (v === null) e.currentTarget.value = String(l.coeff);
                  else write(setLevel(levels, i, { coeff: v }));
                }}
                className={`${field} w-16`}
              />
              {colorField(`level-${i}`, `Level ${i + 1} color`, readColor(l.color), (c) => write(setLevel(levels, i, { color: writeColor(c) })))}
            </div>
          ))}
        </div>
        <Row label="Use one color">{colorField('levels-all', 'Use one color', common === null ? null : readColor(common), (c) => write(setAllLevelColors(levels, writeColor(c))))}</Row>
        {'fillBackground' in style && (
          <Row label="Background">
            <Check label="Background" checked={style.fillBackground === true} onChange={(v) => setStyle({ fillBackground: v })} />
            <input type="range" min={0} max={100} aria-label="Transparency" value={readTransparency(style)} onChange={(e) => setStyle({ transparency: Number(e.target.value) })} />
          </Row>
        )}
      </div>
    );
  };

  const section = (spec: SectionSpec): ReactNode => {
    switch (spec.section) {
      case 'line':
        return lineControl(spec, true, false);
      case 'lineWithEnds':
        return lineControl(spec, true, true);
      case 'lineWithoutStyle':
        return lineControl(spec, false, false);
      case 'lineWithEndsWithoutStyle':
        return lineControl(spec, false, true);
      case 'color':
        return <Row key="color" label={spec.label ?? 'Color'}>{simpleColor('line', `${spec.label ?? 'Line'} color`, 'color', '#ffffff')}</Row>;
      case 'thickness':
        return (
          <Row key="thickness" label="Thickness">
            <Choice label="Thickness" testId="settings-thickness" value={readChoice(style.lineWidth, HIGHLIGHTER_WIDTHS, 8)} options={HIGHLIGHTER_WIDTHS.map((w) => [w, `${w}px`] as const)} onChange={(w) => setStyle({ lineWidth: w })} />
          </Row>
        );
      case 'extend':
      case 'rangeExtend':
        return extendControl(spec.section);
      case 'middlePoint':
        return <Row key="middlePoint"><Check label="Middle point" checked={style.showMiddlePoint === true} onChange={(v) => setStyle({ showMiddlePoint: v })} /></Row>;
      case 'middleLine':
        return <Row key="middleLine"><Check label="Middle line" checked={tickedUnlessFalse(style.middleLine)} onChange={(v) => setStyle({ middleLine: v })} /></Row>;
      case 'verticalExtend':
        return <Row key="verticalExtend"><Check label="Extend" checked={tickedUnlessFalse(style.extendLine)} onChange={(v) => setStyle({ extendLine: v })} /></Row>;
      case 'priceLabel':
        return <Row key="priceLabel"><Check label={spec.label ?? 'Price label'} testId="settings-price-label" checked={priceLabelTicked(kind, style)} onChange={(v) => setStyle({ showPriceLabels: v })} /></Row>;
      case 'timeLabel':
        return <Row key="timeLabel"><Check label="Time label" checked={tickedUnlessFalse(style.showTime)} onChange={(v) => setStyle({ showTime: v })} /></Row>;
      case 'stats':
        return statsControl(false);
      case 'rangeStats':
        return statsControl(true);
      case 'background': {
        const bg = readBackground(style);
        return (
          <Row key="background" label="Background">
            <Check label="Background" testId="settings-background" checked={bg.on} onChange={(v) => setStyle({ fillBackground: v })} />
            {colorField('fill', 'Fill color', bg.color, (c) => setState((s) => ({ ...s, style: writeBackground(s.style, c) })))}
          </Row>
        );
      }
      case 'rectMiddleLine': {
        const m = readRectMiddleLine(style);
        const set = (patch: Partial<typeof m>) => setStyle({ rectMiddleLine: { ...m, ...patch } });
        return (
          <Row key="rectMiddleLine" label="Middle line">
            <Check label="Middle line" checked={m.visible} onChange={(v) => set({ visible: v })} />
            {colorField('middle-line', 'Middle line color', readColor(m.color), (c) => set({ color: writeColor(c) }))}
            <Choice label="Middle line width" value={m.width} options={widthOptions} onChange={(v) => set({ width: v })} />
            <Choice label="Middle line style" value={readLineStyle(m.style)} options={styleOptions} onChange={(v) => set({ style: v })} />
          </Row>
        );
      }
      case 'fibTrendLine': {
        const raw = typeof style.fibTrendLine === 'object' && style.fibTrendLine !== null ? (style.fibTrendLine as Record<string, unknown>) : {};
        const t: Record<string, unknown> = { ...FIB_TREND_LINE, ...raw };
        const set = (patch: Record<string, unknown>) => setStyle({ fibTrendLine: { ...t, ...patch } });
        return (
          <Row key="fibTrendLine" label="Trend line">
            <Check label="Trend line" checked={t.visible !== false} onChange={(v) => set({ visible: v })} />
            {colorField('trend-line', 'Trend line color', readColor(t.color), (c) => set({ color: writeColor(c) }))}
            <Choice label="Trend line width" value={readLineWidth(t.width, 2)} options={widthOptions} onChange={(v) => set({ width: v })} />
            <Choice label="Trend line style" value={readLineStyle(t.style)} options={styleOptions} onChange={(v) => set({ style: v })} />
          </Row>
        );
      }
      case 'levels':
        return levelsControl();
      case 'reverse':
        return <Row key="reverse"><Check label="Reverse" checked={style.reverse === true} onChange={(v) => setStyle({ reverse: v })} /></Row>;
      case 'logScale':
        return <Row key="logScale"><Check label="Fib levels based on log scale" checked={style.fibLevelsBasedOnLogScale === true} onChange={(v) => setStyle({ fibLevelsBasedOnLogScale: v })} /></Row>;
      case 'fibLabels':
        return (
          <div key="fibLabels">
            <Row><Check label="Prices" checked={tickedUnlessFalse(style.showPrices)} onChange={(v) => setStyle({ showPrices: v })} /></Row>
            <Row>
              <Check label="Levels" checked={tickedUnlessFalse(style.showCoeffs)} onChange={(v) => setStyle({ showCoeffs: v })} />
              <Choice label="Levels as" value={style.fibLevelsAsPercents === true ? 'percents' : 'values'} options={[['values', 'Values'], ['percents', 'Percents']] as const} onChange={(v) => setStyle({ fibLevelsAsPercents: v === 'percents' })} />
            </Row>
            <Row label="Labels">
              <Choice label="Labels horizontal" value={readChoice(style.horzLabelsAlign, ['left', 'center', 'right'], 'left')} options={horzOptions} onChange={(v) => setStyle({ horzLabelsAlign: v })} />
              <Choice label="Labels vertical" value={readChoice(style.vertLabelsAlign, ['top', 'middle', 'bottom'], 'middle')} options={[['top', 'Top'], ['middle', 'Middle'], ['bottom', 'Bottom']] as const} onChange={(v) => setStyle({ vertLabelsAlign: v })} />
            </Row>
            <Row>
              <Check label="Text" checked={style.showText === true} onChange={(v) => setStyle({ showText: v })} />
              <Choice label="Text horizontal" value={readChoice(style.horzTextAlign, ['left', 'center', 'right'], 'center')} options={horzOptions} onChange={(v) => setStyle({ horzTextAlign: v })} />
              <Choice label="Text vertical" value={readChoice(style.vertTextAlign, ['top', 'middle', 'bottom'], 'middle')} options={[['top', 'Top'], ['middle', 'Middle'], ['bottom', 'Bottom']] as const} onChange={(v) => setStyle({ vertTextAlign: v })} />
            </Row>
            <Row label="Font size">
              <Choice label="Font size" value={readChoice(style.labelFontSize, LABEL_FONT_SIZES, 12)} options={sizeOptions} onChange={(v) => setStyle({ labelFontSize: v })} />
            </Row>
          </div>
        );
      case 'rangeLabel':
        return (
          <div key="rangeLabel">
            <Row label="Label">
              {simpleColor('label-text', 'Label color', 'textColor', '#ffffff')}
              <Choice label="Label size" value={readChoice(style.fontSize, LABEL_FONT_SIZES, 12)} options={sizeOptions} onChange={(v) => setStyle({ fontSize: v })} />
            </Row>
            <Row>
              <Check label="Label background" checked={tickedUnlessFalse(style.fillLabelBackground)} onChange={(v) => setStyle({ fillLabelBackground: v })} />
              {simpleColor('label-background', 'Label background color', 'labelBackgroundColor', typeof style.color === 'string' ? style.color : '#2962ff')}
            </Row>
          </div>
        );
      case 'rangeBorder':
        return (
          <Row key="rangeBorder" label="Border">
            <Check label="Border" checked={style.drawBorder === true} onChange={(v) => setStyle({ drawBorder: v })} />
            {simpleColor('border', 'Border color', 'borderColor', typeof style.color === 'string' ? style.color : '#ffffff')}
            <Choice label="Border width" value={readLineWidth(style.borderWidth)} options={widthOptions} onChange={(v) => setStyle({ borderWidth: v })} />
          </Row>
        );
      case 'positionColors':
        return (
          <Row key="positionColors" label="Colors">
            <span>Stop color</span>
            {simpleColor('stop', 'Stop color', 'stopColor', '#f23645')}
            <span>Target color</span>
            {simpleColor('target', 'Target color', 'targetColor', '#089981')}
          </Row>
        );
      case 'positionText':
        return (
          <div key="positionText">
            <Row label="Text">
              {simpleColor('position-text', 'Text color', 'textColor', '#ffffff')}
              <Choice label="Text size" value={readChoice(style.fontSize, LABEL_FONT_SIZES, 12)} options={sizeOptions} onChange={(v) => setStyle({ fontSize: v })} />
            </Row>
            <Row><Check label="Price labels" checked={tickedUnlessFalse(style.showPriceLabels)} onChange={(v) => setStyle({ showPriceLabels: v })} /></Row>
          </div>
        );
    }
  };

  // ---- text tab ----
  const textTab = () => {
    if (textFamily(kind) === 'none') return <p className="text-zelk-text-secondary">{NO_TEXT_OPTIONS}</p>;
    const keys = textKeys(kind);
    const align = readAlign(kind, style);
    const isBox = kind === 'text' || kind === 'callout';
    const bg = readTextBackground(kind, style);
    return (
      <div>
        <label className="flex flex-col gap-1 text-zelk-text-secondary">
          On-chart text
          <textarea
            data-testid="settings-text"
            rows={textAreaRows(kind)}
            placeholder="Add text"
            value={state.text}
            onChange={(e) => {
              const text = e.target.value;
              setState((s) => ({ ...s, text }));
            }}
            className="rounded-zelk-control border border-zelk-border bg-zelk-surface p-1.5 text-zelk-text-primary"
          />
        </label>
        <Row>
          {colorField('text', 'Text color', colorOf(keys.color, '#FFFFFF'), (c) => setStyle({ [keys.color]: writeColor(c) }))}
          <button type="button" aria-label="Bold" aria-pressed={style[keys.bold] === true} data-testid="settings-bold" onClick={() => setStyle({ [keys.bold]: style[keys.bold] !== true })} className={`${field} font-bold`}>
            B
          </button>
          <button type="button" aria-label="Italic" aria-pressed={style[keys.italic] === true} data-testid="settings-italic" onClick={() => setStyle({ [keys.italic]: style[keys.italic] !== true })} className={`${field} italic`}>
            I
          </button>
          <Choice label="Text size" testId="settings-text-size" value={readTextFontSize(kind, style)} options={sizeOptions} onChange={(v) => setStyle({ [keys.size]: v })} />
        </Row>
        {hasAlignControls(kind) && (
          <>
            <Row label="Horizontal align">
              <Choice label="Horizontal align" value={align.horz} options={horzOptions} onChange={(v) => setStyle({ horzLabelsAlign: v })} />
            </Row>
            <Row label="Vertical align">
              <Choice label="Vertical align" testId="settings-vertical-align" value={align.vert} options={verticalAlignChoices(kind).map((c) => [c.value, c.label] as const)} onChange={(v) => setStyle({ vertLabelsAlign: v })} />
            </Row>
          </>
        )}
        {kind === 'vertical' && (
          <Row label="Text orientation">
            <Choice label="Text orientation" value={style.textOrientation === 'horizontal' ? 'horizontal' : 'vertical'} options={[['vertical', 'Vertical'], ['horizontal', 'Horizontal']] as const} onChange={(v) => setStyle({ textOrientation: v })} />
          </Row>
        )}
        {isBox && (
          <>
            <Row>
              <Check label="Background" checked={style.fillBackground === true} onChange={(v) => setStyle({ fillBackground: v })} />
              {colorField('text-background', 'Background color', bg, (c) => setState((s) => ({ ...s, style: writeTextBackground(s.style, c) })))}
            </Row>
            <Row>
              <Check label="Border" checked={style.drawBorder === true} onChange={(v) => setStyle({ drawBorder: v })} />
              {simpleColor('text-border', 'Border color', 'borderColor', kind === 'callout' && typeof style.color === 'string' ? style.color : '#707070')}
            </Row>
            <Row>
              <Check label="Text wrap" checked={style.wordWrap === true} onChange={(v) => setStyle({ wordWrap: v })} />
            </Row>
          </>
        )}
      </div>
    );
  };

  // ---- coordinates tab ----
  const setEntry = (i: number, patch: Partial<SettingsState['coordinates'][number]>) =>
    setState((s) => ({ ...s, coordinates: s.coordinates.map((e, k) => (k === i ? { ...e, ...patch } : e)) }));

  const coordinatesTab = () => {
    if (state.coordinates.length === 0) return <p className="text-zelk-text-secondary">{NO_ANCHORS}</p>;
    const f = anchorFields(kind);
    return (
      <div>
        {state.coordinates.map((e, i) => (
          <Row key={i} label={anchorLabel(kind, i)}>
            {f.price && <input aria-label={`Price ${i + 1}`} data-testid={`settings-price-${i}`} value={e.price} onChange={(ev) => setEntry(i, { price: ev.target.value })} className={`${field} w-28`} />}
            {f.bar && (
              <input
                aria-label={`Bar ${i + 1}`}
                data-testid={`settings-bar-${i}`}
                value={e.bar}
                disabled={barTimes.length === 0}
                onChange={(ev) => {
                  const t = timeForBar(barTimes, ev.target.value);
                  setEntry(i, t === null ? { bar: ev.target.value } : { bar: ev.target.value, time: formatAnchorTime(t) });
                }}
                className={`${field} w-20`}
              />
            )}
            {f.time && (
              <input
                aria-label={`Time ${i + 1} (UTC)`}
                data-testid={`settings-time-${i}`}
                value={e.time}
                onChange={(ev) => {
                  const time = ev.target.value;
                  const read = parseAnchorTime(time);
                  const bar = read.ok ? barIndexForTime(barTimes, read.t_msc) : null;
                  setEntry(i, bar === null ? { time } : { time, bar: String(bar) });
                  setCoordError((errs) => {
                    const next = [...errs];
                    next[i] = read.ok || time.trim() === '' ? '' : read.error;
                    return next;
                  });
                }}
                className={`${field} w-44`}
              />
            )}
            {coordError[i] && (
              <span role="alert" data-testid={`settings-time-error-${i}`} className="w-full text-ws-meta text-zelk-sell-light">
                {coordError[i]}
              </span>
            )}
          </Row>
        ))}
        {kind === 'parallelChannel' && state.coordinates.length >= 3 && (
          <Row label="Price offset">
            <input
              aria-label="Price offset"
              data-testid="settings-price-offset"
              defaultValue={channelOffset(state.coordinates)}
              key={channelOffset(state.coordinates)}
              onKeyDown={(ev) => {
                if (ev.key === 'Enter') {
                  const typed = ev.currentTarget.value;
                  setState((s) => ({ ...s, coordinates: applyChannelOffset(s.coordinates, typed) }));
                }
              }}
              onBlur={(ev) => {
                const typed = ev.currentTarget.value;
                setState((s) => ({ ...s, coordinates: applyChannelOffset(s.coordinates, typed) }));
              }}
              className={`${field} w-28`}
            />
          </Row>
        )}
      </div>
    );
  };

  // ---- visibility tab ----
  const unitRow = (unit: VisibilityUnit) => {
    const r = state.visibility[unit];
    const set = (next: SettingsState['visibility']) => setState((s) => ({ ...s, visibility: next }));
    return (
      <Row key={unit}>
        <span className="w-24">
          <Check label={UNIT_LABELS[unit]} testId={`settings-unit-${unit}`} checked={r.on} onChange={(v) => set(setUnitOn(state.visibility, unit, v))} />
        </span>
        <input
          aria-label={`${UNIT_LABELS[unit]} from`}
          data-testid={`settings-${unit}-from`}
          disabled={!r.on}
          defaultValue={String(r.from)}
          key={`from-${r.from}`}
          onBlur={(e) => set(setUnitFrom(state.visibility, unit, e.currentTarget.value))}
          onKeyDown={(e) => e.key === 'Enter' && set(setUnitFrom(state.visibility, unit, e.currentTarget.value))}
          className={`${field} w-14`}
        />
        <span className="relative inline-flex w-32 flex-col">
          <input type="range" aria-label={`${UNIT_LABELS[unit]} from slider`} min={1} max={UNIT_MAX[unit]} value={r.from} disabled={!r.on} onChange={(e) => set(setUnitFrom(state.visibility, unit, Number(e.target.value)))} />
          <input type="range" aria-label={`${UNIT_LABELS[unit]} to slider`} min={1} max={UNIT_MAX[unit]} value={r.to} disabled={!r.on} onChange={(e) => set(setUnitTo(state.visibility, unit, Number(e.target.value)))} />
        </span>
        <input
          aria-label={`${UNIT_LABELS[unit]} to`}
          data-testid={`settings-${unit}-to`}
          disabled={!r.on}
          defaultValue={String(r.to)}
          key={`to-${r.to}`}
          onBlur={(e) => set(setUnitTo(state.visibility, unit, e.currentTarget.value))}
          onKeyDown={(e) => e.key === 'Enter' && set(setUnitTo(state.visibility, unit, e.currentTarget.value))}
          className={`${field} w-14`}
        />
      </Row>
    );
  };

  const visibilityTab = () => (
    <div>
      <Row><Check label="Ticks" testId="settings-ticks" checked={state.visibility.ticks} onChange={(v) => setState((s) => ({ ...s, visibility: { ...s.visibility, ticks: v } }))} /></Row>
      {VISIBILITY_UNITS.map(unitRow)}
      <Row><Check label="Ranges" testId="settings-ranges" checked={state.visibility.ranges} onChange={(v) => setState((s) => ({ ...s, visibility: { ...s.visibility, ranges: v } }))} /></Row>
    </div>
  );

  const tabs = settingsTabs(kind);
  const title = state.name || dialogTitle({ ...drawing, name: undefined });

  const header = (
    <span className="flex items-center gap-2">
      {renaming === null ? (
        <>
          <span data-testid="settings-title">{title}</span>
          <button type="button" aria-label="Rename" title="Rename" data-testid="settings-rename" onClick={() => setRenaming(title)} className="text-zelk-text-muted hover:text-zelk-text-primary">
            <ToolbarIcon name="pencil" size={18} />
          </button>
        </>
      ) : (
        <input
          ref={renameField}
          aria-label="Drawing name"
          data-testid="settings-name"
          value={renaming}
          onChange={(e) => setRenaming(e.target.value)}
          onBlur={finishRename}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              finishRename();
            }
          }}
          className={`${field} text-ws-body`}
        />
      )}
      <button type="button" aria-label="Close drawing settings" data-testid="settings-close" onClick={cancel} className="ml-auto text-zelk-text-muted hover:text-zelk-text-primary">
        ×
      </button>
    </span>
  );

  const body = (
    <div
      data-testid="drawing-settings"
      // Pointer and key events inside the dialog stay away from the chart.
      onPointerDown={(e) => e.stopPropagation()}
      onKeyDown={(e) => e.stopPropagation()}
      className="text-ws-body text-zelk-text-primary"
    >
      <div role="tablist" aria-label="Drawing settings" className="mb-2 flex gap-1 border-b border-zelk-border-muted">
        {tabs.map((t) => (
          <button
            key={t}
            type="button"
            role="tab"
            aria-selected={t === current}
            data-testid={`settings-tab-${t}`}
            onClick={() => {
              setCurrent(t);
              setPanel(null);
            }}
            className={`px-2 py-1 ${t === current ? 'border-b-2 border-zelk-focus text-zelk-text-strong' : 'text-zelk-text-secondary'}`}
          >
            {t}
          </button>
        ))}
      </div>
      <div role="tabpanel" aria-label={current} data-testid={`settings-panel-${current}`} className="max-h-[60vh] overflow-y-auto">
        {current === 'Style' && styleSections(kind).map(section)}
        {current === 'Text' && textTab()}
        {current === 'Coordinates' && coordinatesTab()}
        {current === 'Visibility' && visibilityTab()}
      </div>
      {state.error && (
        <p role="alert" data-testid="settings-error" className="mt-2 text-zelk-sell-light">
          {state.error}
        </p>
      )}
      {templatesAt && (
        <TemplatesMenu
          kind={kind}
          storage={storage}
          variant="dialog"
          at={templatesAt}
          portal={false}
          current={() => {
            const family = textFamily(kind);
            return family === 'none' ? { style: state.style } : { style: state.style, text: state.text };
          }}
          onApply={(t) => setState((s) => applyTemplateToSettings(kind, s, t))}
          onApplyDefaults={() => setState((s) => applyDefaultsToSettings(kind, s))}
          onClose={() => setTemplatesAt(null)}
        />
      )}
    </div>
  );

  // The dialog floats over the page through a portal, but its events still bubble through the
  // React tree of the caller (the chart); they stop here.
  const stop = (e: { stopPropagation: () => void }) => e.stopPropagation();
  return (
    <span style={{ display: 'contents' }} onPointerDown={stop} onMouseDown={stop} onClick={stop} onDoubleClick={stop} onContextMenu={stop} onWheel={stop} onKeyDown={stop}>
      <Dialog open title={header} label={`${title} settings`} onClose={dismiss} body={body} widthClass="w-[560px]">
        <div className="mr-auto flex gap-2">
          <Button
            variant="secondary"
            data-testid="settings-template"
            onClick={(e) => {
              const r = e.currentTarget.getBoundingClientRect();
              setTemplatesAt((at) => (at ? null : { left: r.left, top: r.bottom + 4 }));
            }}
          >
            Template
          </Button>
          <Button variant="ghost" data-testid="settings-reset" onClick={() => setState((s) => resetSettings(opening.snapshot, s))}>
            Reset Defaults
          </Button>
        </div>
        {locked && (
          <span aria-label="Drawing is locked" data-testid="settings-locked" className="self-center text-zelk-text-muted">
            Locked
          </span>
        )}
        <Button variant="secondary" data-testid="settings-cancel" onClick={cancel}>
          Cancel
        </Button>
        <Button variant="primary" data-testid="settings-ok" disabled={locked} onClick={ok}>
          Ok
        </Button>
      </Dialog>
    </span>
  );
}

export type { DrawingKind };
