// Undoable changes to the drawing list. A command gives a new list both ways and never shares
// objects with the list it was given, so undo always restores exactly what was there.
import { copyDrawing, type Drawing, type DrawingAnchor, type DrawingStyle } from './document';

export interface DrawingCommand {
  apply(list: readonly Drawing[]): Drawing[];
  undo(list: readonly Drawing[]): Drawing[];
}

const copyAll = (list: readonly Drawing[]) => list.map(copyDrawing);
const byZ = (list: Drawing[]) => list.sort((a, b) => a.z - b.z);

function update(list: readonly Drawing[], id: string, change: (d: Drawing) => Drawing): Drawing[] {
  return list.map((d) => (d.id === id ? change(copyDrawing(d)) : copyDrawing(d)));
}

export function addCommand(drawing: Drawing): DrawingCommand {
  const kept = copyDrawing(drawing);
  return {
    apply: (list) => byZ([...copyAll(list), copyDrawing(kept)]),
    undo: (list) => copyAll(list).filter((d) => d.id !== kept.id),
  };
}

export function removeCommand(id: string): DrawingCommand {
  let kept: Drawing | null = null;
  return {
    apply: (list) => {
      const found = list.find((d) => d.id === id);
      kept = found ? copyDrawing(found) : null;
      return copyAll(list).filter((d) => d.id !== id);
    },
    undo: (list) => (kept ? byZ([...copyAll(list), copyDrawing(kept)]) : copyAll(list)),
  };
}

export function setAnchorsCommand(id: string, anchors: readonly DrawingAnchor[]): DrawingCommand {
  let old: DrawingAnchor[] | null = null;
  return {
    apply: (list) =>
      update(list, id, (d) => {
        old = d.anchors.map((a) => ({ ...a }));
        return { ...d, anchors: anchors.map((a) => ({ ...a })) };
      }),
    undo: (list) => update(list, id, (d) => (old ? { ...d, anchors: old.map((a) => ({ ...a })) } : d)),
  };
}

export function setTextCommand(id: string, text: string): DrawingCommand {
  let old: string | undefined;
  return {
    apply: (list) =>
      update(list, id, (d) => {
        old = d.text;
        return { ...d, text };
      }),
    undo: (list) =>
      update(list, id, (d) => {
        const next = { ...d };
        if (old === undefined) delete next.text;
        else next.text = old;
        return next;
      }),
  };
}

export function stylePatchCommand(id: string, patch: DrawingStyle): DrawingCommand {
  let old: DrawingStyle | null = null;
  return {
    apply: (list) =>
      update(list, id, (d) => {
        old = structuredClone(d.style);
        return { ...d, style: { ...d.style, ...structuredClone(patch) } };
      }),
    undo: (list) => update(list, id, (d) => (old ? { ...d, style: structuredClone(old) } : d)),
  };
}

export function replaceCommand(next: Drawing): DrawingCommand {
  const replacement = copyDrawing(next);
  let old: Drawing | null = null;
  return {
    apply: (list) =>
      byZ(
        list.map((d) => {
          if (d.id !== replacement.id) return copyDrawing(d);
          old = copyDrawing(d);
          return copyDrawing(replacement);
        }),
      ),
    undo: (list) => byZ(list.map((d) => (d.id === replacement.id && old ? copyDrawing(old) : copyDrawing(d)))),
  };
}

function flagCommand(key: 'locked' | 'hidden', id: string, value: boolean): DrawingCommand {
  let had = false;
  let old: boolean | undefined;
  return {
    apply: (list) =>
      update(list, id, (d) => {
        had = key in d && d[key] !== undefined;
        old = d[key];
        return { ...d, [key]: value };
      }),
    undo: (list) =>
      update(list, id, (d) => {
        const next = { ...d };
        if (had) next[key] = old;
        else delete next[key];
        return next;
      }),
  };
}

export const setLockedCommand = (id: string, locked: boolean) => flagCommand('locked', id, locked);
export const setHiddenCommand = (id: string, hidden: boolean) => flagCommand('hidden', id, hidden);

export function setZOrderCommand(zById: ReadonlyMap<string, number>): DrawingCommand {
  const old = new Map<string, number>();
  return {
    apply: (list) =>
      byZ(
        list.map((d) => {
          const z = zById.get(d.id);
          if (z === undefined) return copyDrawing(d);
          old.set(d.id, d.z);
          return { ...copyDrawing(d), z };
        }),
      ),
    undo: (list) => byZ(list.map((d) => (old.has(d.id) ? { ...copyDrawing(d), z: old.get(d.id)! } : copyDrawing(d)))),
  };
}

export function removeMatchingCommand(test: (d: Drawing) => boolean): DrawingCommand {
  let removed: { index: number; drawing: Drawing }[] = [];
  return {
    apply: (list) => {
      removed = [];
      const kept: Drawing[] = [];
      list.forEach((d, index) => {
        if (test(d)) removed.push({ index, drawing: copyDrawing(d) });
        else kept.push(copyDrawing(d));
      });
      return kept;
    },
    undo: (list) => {
      const out = copyAll(list);
      for (const { index, drawing } of removed) out.splice(Math.min(index, out.length), 0, copyDrawing(drawing));
      return out;
    },
  };
}

export function compositeCommand(parts: readonly DrawingCommand[]): DrawingCommand {
  return {
    apply: (list) => parts.reduce<Drawing[]>((acc, c) => c.apply(acc), copyAll(list)),
    undo: (list) => [...parts].reverse().reduce<Drawing[]>((acc, c) => c.undo(acc), copyAll(list)),
  };
}

export const MAX_COMMANDS = 100;

export class DrawingCommandStack {
  private undoList: DrawingCommand[] = [];
  private redoList: DrawingCommand[] = [];

  execute(command: DrawingCommand, list: readonly Drawing[]): Drawing[] {
    const next = command.apply(list);
    this.undoList.push(command);
    if (this.undoList.length > MAX_COMMANDS) this.undoList.shift();
    this.redoList = [];
    return next;
  }

  // The list after undoing the newest command, or null when there is none.
  undo(list: readonly Drawing[]): Drawing[] | null {
    const command = this.undoList.pop();
    if (!command) return null;
    this.redoList.push(command);
    return command.undo(list);
  }

  redo(list: readonly Drawing[]): Drawing[] | null {
    const command = this.redoList.pop();
    if (!command) return null;
    this.undoList.push(command);
    return command.apply(list);
  }

  get canUndo(): boolean {
    return this.undoList.length > 0;
  }
  get canRedo(): boolean {
    return this.redoList.length > 0;
  }
  get size(): number {
    return this.undoList.length;
  }
}

// New z values after moving one drawing of the "drawings" layer; null when nothing changes.
export function zOrderAfterMove(list: readonly Drawing[], id: string, move: 'up' | 'down' | 'front' | 'back'): Map<string, number> | null {
  const layer = list.filter((d) => d.layer === undefined || d.layer === 'drawings').sort((a, b) => a.z - b.z);
  if (layer.length < 2) return null;
  const from = layer.findIndex((d) => d.id === id);
  if (from < 0) return null;
  const to = { up: Math.min(layer.length - 1, from + 1), down: Math.max(0, from - 1), front: layer.length - 1, back: 0 }[move];
  if (to === from) return null;
  const [moved] = layer.splice(from, 1);
  layer.splice(to, 0, moved);
  return new Map(layer.map((d, i) => [d.id, i + 1]));
}
