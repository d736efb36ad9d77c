// A series primitive that paints one pane layer in media coordinates. The owner supplies the
// paint function; `onUpdate` runs on every chart update (scroll, zoom, resize, data) before the
// paint, which is where layers re-place their own DOM.
import type {
  IPrimitivePaneRenderer,
  IPrimitivePaneView,
  ISeriesPrimitive,
  PrimitivePaneViewZOrder,
  SeriesAttachedParameter,
  Time,
} from 'lightweight-charts';

export type Paint = (ctx: CanvasRenderingContext2D, size: { width: number; height: number }) => void;

export class PaneLayer implements ISeriesPrimitive<Time> {
  private requestUpdateFn: (() => void) | null = null;
  private readonly views: readonly IPrimitivePaneView[];
  private readonly paint: Paint;
  private readonly onUpdate: () => void;
  private readonly name: string;

  constructor(name: string, paint: Paint, onUpdate: () => void = () => {}, zOrder: PrimitivePaneViewZOrder = 'top') {
    this.name = name;
    this.paint = paint;
    this.onUpdate = onUpdate;
    const renderer: IPrimitivePaneRenderer = {
      draw: (target) => {
        target.useMediaCoordinateSpace(({ context, mediaSize }) => {
          context.save();
          try {
            context.beginPath();
            context.rect(0, 0, mediaSize.width, mediaSize.height);
            context.clip();
            this.paint(context, mediaSize);
          } catch (error) {
            console.error(`[chart] ${this.name} paint failed`, error);
          } finally {
            context.restore();
          }
        });
      },
    };
    this.views = [{ zOrder: () => zOrder, renderer: () => renderer }];
  }

  attached(param: SeriesAttachedParameter<Time>): void {
    this.requestUpdateFn = param.requestUpdate;
  }

  detached(): void {
    this.requestUpdateFn = null;
  }

  updateAllViews(): void {
    try {
      this.onUpdate();
    } catch (error) {
      console.error(`[chart] ${this.name} update failed`, error);
    }
  }

  paneViews(): readonly IPrimitivePaneView[] {
    return this.views;
  }

  requestUpdate(): void {
    this.requestUpdateFn?.();
  }
}
