// The drawing tools' Alt hotkeys, listened for on the whole window.
import { useEffect, useRef } from 'react';
import { toolForHotkey, type ToolKind } from '../catalogue';

// Typing into a field must never switch tools.
function isTypingTarget(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement) return true;
  return target.isContentEditable || target.closest('[contenteditable=""], [contenteditable="true"]') !== null;
}

// The tool a key press asks for, or null. With Alt held some layouts turn the letter into
// another character (Alt+T gives "†" on a Mac layout), so the physical key stands in then.
export function hotkeyTool(e: KeyboardEvent): ToolKind | null {
  if (e.ctrlKey || e.metaKey || !e.altKey) return null;
  if (isTypingTarget(e.target)) return null;
  const direct = toolForHotkey(e);
  if (direct) return direct;
  const m = /^Key([A-Z])$/.exec(e.code ?? '');
  if (!m || /^[a-z]$/i.test(e.key)) return null;
  return toolForHotkey({ key: m[1], altKey: true, shiftKey: e.shiftKey });
}

export function useToolHotkeys(onTool: (tool: ToolKind) => void): void {
  const latest = useRef(onTool);
  useEffect(() => {
    latest.current = onTool;
  }, [onTool]);
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      const tool = hotkeyTool(e);
      if (tool === null) return;
      e.preventDefault();
      latest.current(tool);
    };
    window.addEventListener('keydown', key);
    return () => window.removeEventListener('keydown', key);
  }, []);
}
