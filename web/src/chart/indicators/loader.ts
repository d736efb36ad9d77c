// The indicator library and the renderer load together, once, on first need. Later callers
// share the same request; a failed request is forgotten so that the next call tries again.
import type { IndicatorRenderer, RendererOptions } from './renderer';
import type { ChartLike } from './chartApi';
import type { IndicatorRegistry } from './types';

export interface IndicatorModules {
  registry: IndicatorRegistry;
  createRenderer(chart: ChartLike, options: RendererOptions): IndicatorRenderer;
}

export function createModuleLoader(importer: () => Promise<IndicatorModules>): () => Promise<IndicatorModules> {
  let pending: Promise<IndicatorModules> | null = null;
  return () => {
    if (pending) return pending;
    const request = importer();
    pending = request;
    request.catch(() => {
      if (pending === request) pending = null;
    });
    return request;
  };
}

export const loadIndicatorModules = createModuleLoader(async () => {
  const [library, renderer] = await Promise.all([import('./registry'), import('./renderer')]);
  return {
    registry: library.registry,
    createRenderer: (chart, options) => new renderer.IndicatorRenderer(chart, options),
  };
});

export async function loadRegistry(): Promise<IndicatorRegistry> {
  return (await loadIndicatorModules()).registry;
}
